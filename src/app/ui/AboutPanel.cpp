// The about panel. Main thread only.
#include "app/ui/AboutPanel.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPointer>

#include "platform/ApplicationInfo.h"

namespace pallex {

// An unreadable resource gives an empty string, so show() still opens the box, only without
// credits.
QString AboutPanel::credits() {
    QFile file(QStringLiteral(":/pallex/Credits.html"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QMessageBox* AboutPanel::show(QWidget* parent) {
    // Becomes null by itself once WA_DeleteOnClose destroys the closed box, so the next call
    // builds a new one rather than using a dangling pointer.
    static QPointer<QMessageBox> open;
    if (open) {
        open->raise();
        open->activateWindow();
        return open;
    }
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("About Pallex"));
    box->setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    box->setTextFormat(Qt::RichText);
    // The box renders rich text, so the application text is escaped to keep characters such as <
    // and & from being read as markup.
    box->setText(
        QStringLiteral("<b>%1</b>").arg(QString::fromStdString(userApplicationText()).toHtmlEscaped()));
    box->setInformativeText(credits());
    box->setStandardButtons(QMessageBox::Ok);
    box->setModal(false);
    box->show();
    open = box;
    return box;
}

}  // namespace pallex
