// The Sensors settings pane as far as the registry goes today: the registered sensors, favourites first
// marked with a star, kept current as sensors are added, removed, changed or re-sorted. Main thread only.
#pragma once

#include <QWidget>

class QLabel;
class QListWidget;

namespace pallex {

class PallexSensors;

class SensorListPane final : public QWidget {
    Q_OBJECT

public:
    explicit SensorListPane(PallexSensors& sensors, QWidget* parent = nullptr);

    QListWidget* list() const { return list_; }

private:
    void reload();

    PallexSensors& sensors_;
    QListWidget* list_;
    QLabel* empty_;
};

}  // namespace pallex
