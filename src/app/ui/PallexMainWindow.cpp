// The window shown in place of the tray icon. Main thread only.
#include "app/ui/PallexMainWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPalette>
#include <QVBoxLayout>

#include "app/ui/StatusMenu.h"
#include "app/ui/TrayDisplay.h"

namespace pallex {

PallexMainWindow::PallexMainWindow(StatusMenu& statusMenu, TrayDisplay& display, std::function<bool()> onClose,
                                   QWidget* parent)
    : QMainWindow(parent),
      statusMenu_(statusMenu),
      display_(display),
      onClose_(std::move(onClose)),
      icon_(new QLabel),
      status_(new QLabel),
      detail_(new QLabel) {
    setWindowTitle(QStringLiteral("Pallex"));
    setObjectName(QStringLiteral("PallexMainWindow"));
    // The same items as the tray's menu, but here their shortcuts work (the window has the focus).
    menuBar()->addMenu(statusMenu_.windowMenu());

    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    row->addWidget(icon_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    QFont bold = status_->font();
    bold.setBold(true);
    status_->setFont(bold);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_->setWordWrap(true);
    detail_->setText(QStringLiteral("No system tray was found, so the Pallex menu is in this window."));
    detail_->setEnabled(false);  // the dimmer colour of secondary text
    texts->addWidget(status_);
    texts->addWidget(detail_);
    texts->addStretch();
    row->addLayout(texts, 1);
    setCentralWidget(central);
    setMinimumWidth(440);

    connect(&statusMenu_, &StatusMenu::changed, this, &PallexMainWindow::refresh);
    connect(&display_, &TrayDisplay::statusItemChanged, this, [this] {
        // A capture started or ended: the menu's items (and so its shortcuts) follow without it being opened.
        statusMenu_.validate();
        refresh();
    });
    statusMenu_.validate();
    refresh();
}

PallexMainWindow::~PallexMainWindow() {
    // The menu belongs to the status menu, which outlives the window and rebuilds it.
    menuBar()->clear();
}

QString PallexMainWindow::statusLine() const {
    return status_->text();
}

void PallexMainWindow::refresh() {
    const QColor color = palette().color(QPalette::WindowText);
    icon_->setPixmap(QPixmap::fromImage(TrayDisplay::renderStatusIcon(
        display_.statusText(), color, devicePixelRatioF(), display_.showsRecordingMark())));
    QString line;
    if (display_.showsRecordingMark()) {
        line = display_.captureText();
    } else if (const MenuItem* status = statusMenu_.model().item(QStringLiteral("statusMenuItem"))) {
        line = status->title;
        if (!display_.statusText().isEmpty()) line += QStringLiteral(" (%1)").arg(display_.statusText());
    }
    status_->setText(line);
}

void PallexMainWindow::closeEvent(QCloseEvent* event) {
    // Until the application quits (after a running capture has been delivered), the window stays.
    if (onClose_ && !onClose_()) event->ignore();
}

}  // namespace pallex
