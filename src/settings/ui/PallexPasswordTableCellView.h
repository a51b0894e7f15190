// A password cell: a secure field and a plain field in the same place, exactly one of them visible, and a
// button that switches between them. Main thread.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

namespace pallex {

class PallexPasswordTableCellView final : public QWidget {
    Q_OBJECT

public:
    explicit PallexPasswordTableCellView(QWidget* parent = nullptr);
    // Stops observing both fields before QWidget deletes them (a field losing the focus as it goes).
    ~PallexPasswordTableCellView() override;

    QLineEdit* textField() const { return textField_; }  // the secure field
    QLineEdit* showPasswordTextField() const { return showPasswordTextField_; }
    QToolButton* showPasswordButton() const { return showPasswordButton_; }

    // The password, from whichever field is being shown.
    QString password() const;
    void setPassword(const QString& password);

    // The cell is about to be shown in a window: the plain field starts from the secure field's text.
    void viewWillMoveToWindow();
    // Shows the password in the clear, or hides it again.
    void onShowPasswordButton();
    // Editing ended in one of the two fields: the other takes its text.
    void textDidEndEditing(QLineEdit* field);

signals:
    // The user finished editing the password (either field).
    void editingFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setImageNamed(const QString& name);

    QLineEdit* textField_;
    QLineEdit* showPasswordTextField_;
    QToolButton* showPasswordButton_;
};

}  // namespace pallex
