// Password cell with show/hide. Main thread.
#include "settings/ui/PallexPasswordTableCellView.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QShowEvent>
#include <QToolButton>

namespace pallex {

// Holds one password in two line edits, a masked and a plain one, and shows one of them at a time.
// Whether textField_ is hidden is the only record of the mode; the plain field, the icon and
// password() all follow from it. The texts are brought together when an edit ends, when the button
// switches fields and when the cell is shown, so between those moments only the visible field is
// current.
PallexPasswordTableCellView::PallexPasswordTableCellView(QWidget* parent)
    : QWidget(parent),
      textField_(new QLineEdit(this)),
      showPasswordTextField_(new QLineEdit(this)),
      showPasswordButton_(new QToolButton(this)) {
    textField_->setEchoMode(QLineEdit::Password);
    showPasswordTextField_->setHidden(true);
    showPasswordButton_->setFocusPolicy(Qt::NoFocus);
    showPasswordButton_->setToolTip(tr("Show or hide the password"));
    setImageNamed(QStringLiteral("EyeSlash"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textField_);
    layout->addWidget(showPasswordTextField_);
    layout->addWidget(showPasswordButton_);

    connect(showPasswordButton_, &QToolButton::clicked, this,
            &PallexPasswordTableCellView::onShowPasswordButton);
    for (QLineEdit* field : {textField_, showPasswordTextField_}) {
        // The other field is updated before the signal goes out, so a listener finds the same text
        // in both.
        connect(field, &QLineEdit::editingFinished, this, [this, field] {
            textDidEndEditing(field);
            emit editingFinished();
        });
    }
}

PallexPasswordTableCellView::~PallexPasswordTableCellView() {
    textField_->disconnect(this);
    showPasswordTextField_->disconnect(this);
    showPasswordButton_->disconnect(this);
}

// Asks isHidden() rather than isVisible(), because both fields count as not visible until the
// window is shown.
QString PallexPasswordTableCellView::password() const {
    return textField_->isHidden() ? showPasswordTextField_->text() : textField_->text();
}

// Fills both fields so that either mode shows the new password. setText() does not emit
// editingFinished(), so this is not reported as a user's edit.
void PallexPasswordTableCellView::setPassword(const QString& password) {
    textField_->setText(password);
    showPasswordTextField_->setText(password);
}

void PallexPasswordTableCellView::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, as when a minimised window returns.
    // Copying then would overwrite text still being typed in the plain field with the older text
    // of the secure one.
    if (!event->spontaneous()) viewWillMoveToWindow();
    QWidget::showEvent(event);
}

void PallexPasswordTableCellView::viewWillMoveToWindow() {
    showPasswordTextField_->setText(textField_->text());
    showPasswordTextField_->setHidden(!textField_->isHidden());
}

void PallexPasswordTableCellView::onShowPasswordButton() {
    // The visible field may still be in an edit that has not ended (the button takes no focus): carry its
    // text over so that switching never loses what was typed.
    QLineEdit* visible = textField_->isHidden() ? showPasswordTextField_ : textField_;
    textDidEndEditing(visible);
    textField_->setHidden(!textField_->isHidden());
    // Reads the state just changed on the line above, so the order matters: once textField_ is
    // hidden, this shows the plain field.
    showPasswordTextField_->setHidden(!textField_->isHidden());
    setImageNamed(textField_->isHidden() ? QStringLiteral("Eye") : QStringLiteral("EyeSlash"));
}

void PallexPasswordTableCellView::textDidEndEditing(QLineEdit* field) {
    if (field == textField_) {
        showPasswordTextField_->setText(textField_->text());
    } else if (field == showPasswordTextField_) {
        textField_->setText(showPasswordTextField_->text());
    }
}

void PallexPasswordTableCellView::setImageNamed(const QString& name) {
    // "Eye" offers to hide the shown password, "EyeSlash" to show the hidden one; the theme's reveal and
    // conceal symbols draw them.
    showPasswordButton_->setProperty("imageName", name);
    showPasswordButton_->setIcon(QIcon::fromTheme(name == QLatin1String("Eye")
                                                      ? QStringLiteral("view-conceal-symbolic")
                                                      : QStringLiteral("view-reveal-symbolic")));
    // A theme may lack the symbol; the button then shows a word, so that it is not blank.
    if (showPasswordButton_->icon().isNull()) {
        showPasswordButton_->setText(name == QLatin1String("Eye") ? tr("Hide") : tr("Show"));
    }
}

}  // namespace pallex
