// The sensor login dialog. Main thread.
#include "sensors/korvid/ui/KorvidCredentialsDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace pallex {

// Builds a modal login form and turns it into an optional login. ask() is the usual way in: it
// creates the dialog, runs it until the user accepts or cancels, and reads the fields before the
// dialog is destroyed. The Connect button follows the user name field, so an accepted login has a
// non-blank user name.
KorvidCredentialsDialog::KorvidCredentialsDialog(const QString& name, const QString& hostname,
                                                 const QString& suggestedUser, QWidget* parent)
    : QDialog(parent),
      user_(new QLineEdit(suggestedUser, this)),
      password_(new QLineEdit(this)),
      remember_(new QCheckBox(tr("Remember"), this)) {
    setWindowTitle(tr("Log in to %1").arg(name));
    auto* intro = new QLabel(tr("Enter the user name and password for the sensor %1 (%2).").arg(name, hostname), this);
    intro->setWordWrap(true);
    password_->setEchoMode(QLineEdit::Password);
    auto* form = new QFormLayout;
    form->addRow(tr("User name:"), user_);
    form->addRow(tr("Password:"), password_);
    // The empty label puts the check box in the column of the input fields.
    form->addRow(QString(), remember_);
    auto* buttons = new QDialogButtonBox(this);
    connect_ = buttons->addButton(tr("Connect"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect_->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A login needs a user name; the password may be empty.
    auto update = [this] { connect_->setEnabled(!user_->text().trimmed().isEmpty()); };
    connect(user_, &QLineEdit::textChanged, this, update);
    // textChanged fires only on later edits, so the first state is set by hand. A suggested "ops"
    // starts with Connect enabled, an empty or blank suggestion with it disabled.
    update();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addWidget(buttons);
    (suggestedUser.isEmpty() ? user_ : password_)->setFocus();
}

KorvidCredentials KorvidCredentialsDialog::credentials() const {
    // The user name is trimmed, so " ops " becomes "ops". The password is passed on exactly as
    // typed, because spaces may belong to it.
    return {user_->text().trimmed(), password_->text()};
}

bool KorvidCredentialsDialog::remember() const { return remember_->isChecked(); }

std::optional<KorvidCredentials> KorvidCredentialsDialog::ask(const QString& name, const QString& hostname,
                                                              const QString& suggestedUser, bool* persist,
                                                              QWidget* parent) {
    KorvidCredentialsDialog dialog(name, hostname, suggestedUser, parent);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // Cancelling reports false even when the box is ticked, so a caller cannot be told to keep a
    // login that was not given.
    if (persist) *persist = accepted && dialog.remember();
    if (!accepted) return std::nullopt;
    return dialog.credentials();
}

}  // namespace pallex
