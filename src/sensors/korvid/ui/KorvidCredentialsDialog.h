// The sensor login dialog: user name, password and a "Remember" check box. Main thread.
#pragma once

#include <QDialog>
#include <optional>

#include "sensors/korvid/KorvidCredentials.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace pallex {

class KorvidCredentialsDialog final : public QDialog {
    Q_OBJECT
public:
    KorvidCredentialsDialog(const QString& name, const QString& hostname, const QString& suggestedUser,
                            QWidget* parent = nullptr);

    KorvidCredentials credentials() const;
    bool remember() const;

    QLineEdit* userField() const { return user_; }
    QLineEdit* passwordField() const { return password_; }
    QCheckBox* rememberBox() const { return remember_; }
    QPushButton* connectButton() const { return connect_; }

    // Shows the dialog modally; nullopt when cancelled.
    static std::optional<KorvidCredentials> ask(const QString& name, const QString& hostname,
                                                const QString& suggestedUser, bool* persist, QWidget* parent = nullptr);

private:
    QLineEdit* user_;
    QLineEdit* password_;
    QCheckBox* remember_;
    QPushButton* connect_;
};

}  // namespace pallex
