// Pane appearance hook. Main thread.
#include "settings/ui/SettingsViewController.h"

#include <QCoreApplication>
#include <QShowEvent>

namespace pallex {

SettingsViewController::~SettingsViewController() {
    for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
    if (QCoreApplication* application = QCoreApplication::instance()) application->disconnect(this);
}

void SettingsViewController::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system (un-minimising), not from the pane being shown.
    if (!event->spontaneous()) viewWillAppear();
    QWidget::showEvent(event);
}

}  // namespace pallex
