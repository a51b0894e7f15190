// The "Sensors" pane of the settings window: the registry's main list as an editable table (user sensors
// added, renamed, re-addressed, given a port, marked as favourites, reordered, removed, exported and
// imported; discovered sensors read-only) and the diagnosis of the selected sensor. Main thread.
#pragma once

#include <QPointer>
#include <QString>
#include <memory>

#include "settings/ui/SettingsViewController.h"

class QAction;
class QDialog;
class QLineEdit;
class QModelIndex;
class QPushButton;
class QTableView;

namespace pallex {

class KorvidDiagnosticsView;
class PallexSensors;
class Presenter;
class SensorsTableModel;

class SensorsSettingsViewController final : public SettingsViewController {
    Q_OBJECT

public:
    // presenter asks the questions (remove, errors) and the export destination; null: the widget presenter.
    SensorsSettingsViewController(PallexSensors& registry, Presenter* presenter, QWidget* parent = nullptr);
    ~SensorsSettingsViewController() override;

    void viewWillAppear() override;

    // Opens the sheet asking for the new sensor's address; "Add" adds it through addSensorWithAddress.
    void onAddSensor();
    // "New sensor" at that address ahead of the discovered sensors, its name cell opened for editing; an
    // address of only white space adds nothing.
    void addSensorWithAddress(const QString& address);
    void onRemoveSensor();
    void onImport();
    // Imports the file, or shows why it could not be.
    void importFromFile(const QString& path);
    void onExport();
    void onRunDiagnostics();
    // A double-click on a user sensor's text cell edits it.
    void onDoubleAction(const QModelIndex& index);

    // A user sensor is selected.
    bool canRemoveSensor() const;
    // Whether a command may run now: the diagnosis while a row is selected.
    bool validateUserInterfaceItem(const QAction* item) const;

    QTableView* tableView() const { return tableView_; }
    SensorsTableModel* model() const { return model_; }
    QPushButton* addSensorButton() const { return addSensorButton_; }
    QPushButton* removeSensorButton() const { return removeSensorButton_; }
    QPushButton* importButton() const { return importButton_; }
    QPushButton* exportButton() const { return exportButton_; }
    QPushButton* diagnosticsButton() const { return diagnosticsButton_; }
    QAction* diagnosticsAction() const { return diagnosticsAction_; }
    // The open add sheet and diagnosis, while they are shown.
    QDialog* addSensorSheet() const;
    QLineEdit* addSensorField() const;
    KorvidDiagnosticsView* diagnosticsView() const;

private:
    void updateButtons();
    int selectedRow() const;
    void showError(const QString& message, const QString& detail);

    PallexSensors& registry_;
    Presenter* presenter_;
    std::unique_ptr<Presenter> ownPresenter_;  // when none is given
    SensorsTableModel* model_;
    QTableView* tableView_;
    QPushButton* addSensorButton_;
    QPushButton* removeSensorButton_;
    QPushButton* importButton_;
    QPushButton* exportButton_;
    QPushButton* diagnosticsButton_;
    QAction* diagnosticsAction_;
    QPointer<QDialog> addSensorSheet_;
    QPointer<QLineEdit> addSensorField_;
    QPointer<KorvidDiagnosticsView> diagnosticsView_;
};

}  // namespace pallex
