// The Sensors pane's list. Main thread only; the registry's notifications arrive there.
#include "sensors/ui/SensorListPane.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "sensors/PallexSensors.h"

namespace pallex {

SensorListPane::SensorListPane(PallexSensors& sensors, QWidget* parent)
    : QWidget(parent), sensors_(sensors), list_(new QListWidget(this)), empty_(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Remote sensors"), this));
    layout->addWidget(list_, 1);  // the list, or the empty line, takes the pane's height
    empty_->setText(QStringLiteral("No sensors have been added."));
    empty_->setAlignment(Qt::AlignCenter);
    layout->addWidget(empty_, 1);
    const auto refresh = [this] { reload(); };
    connect(&sensors_, &PallexSensors::sensorAddedNotification, this, refresh);
    connect(&sensors_, &PallexSensors::sensorRemovedNotification, this, refresh);
    connect(&sensors_, &PallexSensors::sensorChangedNotification, this, refresh);
    connect(&sensors_, &PallexSensors::sensorSortingChangedNotification, this, refresh);
    reload();
}

void SensorListPane::reload() {
    list_->clear();
    for (const QVariantMap& sensor : sensors_.sensors()) {
        const QString name = sensor.value(QStringLiteral("name")).toString();
        const QString address = sensor.value(QStringLiteral("address")).toString();
        const bool favourite = sensor.value(QStringLiteral("favorite")).toBool();
        list_->addItem(QStringLiteral("%1%2 \u2014 %3")
                           .arg(favourite ? QStringLiteral("\u2605 ") : QString(), name, address));
    }
    list_->setVisible(list_->count() > 0);
    empty_->setVisible(list_->count() == 0);
}

}  // namespace pallex
