// The Sensors settings pane: layout, the commands and their questions. Main thread.
#include "sensors/ui/SensorsSettingsViewController.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>

#include "platform/ApplicationResources.h"
#include "platform/Presenter.h"
#include "sensors/PallexSensors.h"
#include "sensors/korvid/KorvidClient.h"
#include "sensors/korvid/ui/KorvidDiagnosticsView.h"
#include "sensors/ui/SensorsTableModel.h"
#include "ui/FileDialogLayout.h"
#include "ui/WidgetPresenter.h"

namespace pallex {
namespace {

}  // namespace

SensorsSettingsViewController::SensorsSettingsViewController(PallexSensors& registry, Presenter* presenter,
                                                             QWidget* parent)
    : SettingsViewController(parent),
      registry_(registry),
      presenter_(presenter),
      model_(new SensorsTableModel(registry, this)),
      tableView_(new QTableView(this)),
      addSensorButton_(new QPushButton(QStringLiteral("+"), this)),
      removeSensorButton_(new QPushButton(QStringLiteral("−"), this)),
      importButton_(new QPushButton(tr("Import…"), this)),
      exportButton_(new QPushButton(tr("Export…"), this)),
      diagnosticsButton_(new QPushButton(tr("Run Diagnostics…"), this)),
      diagnosticsAction_(new QAction(tr("Run Diagnostics…"), this)) {
    if (presenter_ == nullptr) {
        ownPresenter_ = std::make_unique<WidgetPresenter>(this);
        presenter_ = ownPresenter_.get();
    }
    auto* layout = new QVBoxLayout(this);
    tableView_->setModel(model_);
    tableView_->verticalHeader()->hide();
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    tableView_->horizontalHeader()->setSectionResizeMode(SensorsTableModel::NameColumn, QHeaderView::Stretch);
    tableView_->horizontalHeader()->setSectionResizeMode(SensorsTableModel::AddressColumn,
                                                         QHeaderView::Stretch);
    tableView_->setColumnWidth(SensorsTableModel::PortColumn, 70);
    tableView_->setColumnWidth(SensorsTableModel::FavoriteColumn, 70);
    // Rows move by drag and drop within the table only, between rows.
    tableView_->setDragEnabled(true);
    tableView_->setAcceptDrops(true);
    tableView_->setDropIndicatorShown(true);
    tableView_->setDragDropOverwriteMode(false);
    tableView_->setDragDropMode(QAbstractItemView::InternalMove);
    tableView_->setDefaultDropAction(Qt::MoveAction);
    tableView_->setContextMenuPolicy(Qt::ActionsContextMenu);
    tableView_->addAction(diagnosticsAction_);
    layout->addWidget(tableView_, 1);

    auto* buttons = new QHBoxLayout;
    addSensorButton_->setToolTip(tr("Add a sensor"));
    addSensorButton_->setAccessibleName(tr("Add"));
    removeSensorButton_->setToolTip(tr("Remove the selected sensor"));
    removeSensorButton_->setAccessibleName(tr("Remove"));
    for (QPushButton* small : {addSensorButton_, removeSensorButton_}) small->setFixedWidth(32);
    buttons->addWidget(addSensorButton_);
    buttons->addWidget(removeSensorButton_);
    buttons->addStretch(1);
    buttons->addWidget(diagnosticsButton_);
    buttons->addWidget(importButton_);
    buttons->addWidget(exportButton_);
    layout->addLayout(buttons);

    connect(addSensorButton_, &QPushButton::clicked, this, &SensorsSettingsViewController::onAddSensor);
    connect(removeSensorButton_, &QPushButton::clicked, this, &SensorsSettingsViewController::onRemoveSensor);
    connect(importButton_, &QPushButton::clicked, this, &SensorsSettingsViewController::onImport);
    connect(exportButton_, &QPushButton::clicked, this, &SensorsSettingsViewController::onExport);
    connect(diagnosticsButton_, &QPushButton::clicked, this,
            &SensorsSettingsViewController::onRunDiagnostics);
    connect(diagnosticsAction_, &QAction::triggered, this, &SensorsSettingsViewController::onRunDiagnostics);
    connect(tableView_, &QTableView::doubleClicked, this, &SensorsSettingsViewController::onDoubleAction);
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SensorsSettingsViewController::updateButtons);
    // A reset (a sensor added, removed or moved) drops the selection without a selection change signal.
    connect(model_, &QAbstractItemModel::modelReset, this, &SensorsSettingsViewController::updateButtons);
    connect(model_, &SensorsTableModel::sensorMoved, this, [this](int row) {
        tableView_->selectRow(row);
        updateButtons();
    });
    updateButtons();
}

SensorsSettingsViewController::~SensorsSettingsViewController() = default;

QDialog* SensorsSettingsViewController::addSensorSheet() const {
    return addSensorSheet_;
}

QLineEdit* SensorsSettingsViewController::addSensorField() const {
    return addSensorField_;
}

KorvidDiagnosticsView* SensorsSettingsViewController::diagnosticsView() const {
    return diagnosticsView_;
}

void SensorsSettingsViewController::viewWillAppear() {
    model_->reload();
    updateButtons();
}

int SensorsSettingsViewController::selectedRow() const {
    const QModelIndexList rows = tableView_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.constFirst().row();
}

bool SensorsSettingsViewController::canRemoveSensor() const {
    const std::optional<QVariantMap> record = registry_.sensorAtIndex(selectedRow());
    return record && !SensorsTableModel::isLocal(*record);
}

bool SensorsSettingsViewController::validateUserInterfaceItem(const QAction* item) const {
    if (item == diagnosticsAction_) return selectedRow() >= 0;
    return true;
}

void SensorsSettingsViewController::updateButtons() {
    removeSensorButton_->setEnabled(canRemoveSensor());
    const bool diagnose = validateUserInterfaceItem(diagnosticsAction_);
    diagnosticsAction_->setEnabled(diagnose);
    diagnosticsButton_->setEnabled(diagnose);
}

void SensorsSettingsViewController::onAddSensor() {
    if (addSensorSheet_ && addSensorSheet_->isVisible()) return;  // one question at a time
    auto* sheet = new QDialog(this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(tr("Add Sensor"));
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(new QLabel(tr("Enter the address of the remote sensor:"), sheet));
    auto* field = new QLineEdit(sheet);
    field->setFixedSize(300, 24);
    layout->addWidget(field);
    auto* box = new QDialogButtonBox(sheet);
    QPushButton* add = box->addButton(tr("Add"), QDialogButtonBox::AcceptRole);
    box->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    add->setDefault(true);
    connect(box, &QDialogButtonBox::accepted, sheet, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    layout->addWidget(box);
    connect(sheet, &QDialog::accepted, this, [this, field] { addSensorWithAddress(field->text()); });
    addSensorSheet_ = sheet;
    addSensorField_ = field;
    sheet->open();
    field->setFocus();
}

void SensorsSettingsViewController::addSensorWithAddress(const QString& address) {
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty()) return;
    const qsizetype row = registry_.indexForNewUserSensor();
    registry_.addSensorWithName(tr("New sensor"), trimmed, std::nullopt, row);
    model_->reload();
    const QModelIndex name = model_->index(static_cast<int>(row), SensorsTableModel::NameColumn);
    tableView_->setCurrentIndex(name);
    tableView_->selectRow(static_cast<int>(row));
    tableView_->edit(name);
    updateButtons();
}

void SensorsSettingsViewController::onRemoveSensor() {
    const int row = selectedRow();
    const std::optional<QVariantMap> record = registry_.sensorAtIndex(row);
    if (!record || SensorsTableModel::isLocal(*record)) return;
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.messageText = tr("Are you sure you want to remove the selected sensor?");
    alert.informativeText = tr("This operation cannot be undone.");
    alert.buttons = QStringList{tr("Remove"), tr("Cancel")};
    if (presenter_->runModal(alert).button != 0) return;
    registry_.removeSensor(*record);
    model_->reload();
    updateButtons();
}

void SensorsSettingsViewController::onImport() {
    QFileDialog dialog(this, tr("Import Sensors"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters({tr("JSON files (*.json)"), tr("All files (*)")});
    dialog.setLabelText(QFileDialog::Accept, tr("Import"));
    FileDialogLayout::apply(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    importFromFile(dialog.selectedFiles().constFirst());
}

void SensorsSettingsViewController::importFromFile(const QString& path) {
    const Result<SensorImportSummary> imported = registry_.importFromURL(QUrl::fromLocalFile(path));
    model_->reload();
    updateButtons();
    if (!imported) {
        showError(tr("The sensors could not be imported."), QString::fromStdString(imported.error().message));
        return;
    }
    // Entries that were not sensors (no name or address, a port that is no port) are left out; say so, as
    // the user expects to find every line of the file in the list.
    if (imported->skipped > 0) {
        Alert alert;
        alert.style = Alert::Style::Informational;
        alert.messageText = tr("Some entries were not imported.");
        alert.informativeText =
            (imported->skipped == 1 ? tr("One entry of the file is not a sensor")
                                    : tr("%1 entries of the file are not sensors").arg(imported->skipped)) +
            QStringLiteral(": %1.").arg(PallexSensors::importedEntryRule());
        presenter_->runModal(alert);
    }
}

void SensorsSettingsViewController::onExport() {
    SaveRequest request;
    request.prompt = tr("Export");
    request.suggestedName = tr("Sensors.json");
    request.allowedExtension = QStringLiteral("json");
    request.nameFieldLabel = tr("%1:").arg(tr("Export As"));
    request.otherTypesAllowed = true;
    const std::optional<QString> path = presenter_->chooseSaveDestination(request);
    if (!path) return;
    const Result<void> exported = registry_.exportToURL(QUrl::fromLocalFile(*path));
    if (!exported) {
        showError(tr("The sensors could not be exported."), QString::fromStdString(exported.error().message));
    }
}

void SensorsSettingsViewController::onRunDiagnostics() {
    const std::optional<QVariantMap> record = registry_.sensorAtIndex(selectedRow());
    if (!record) return;
    const Result<QString> script = applicationResourcePath(QStringLiteral("rdiag"), QStringLiteral("sh"));
    if (!script) {
        showError(tr("Cannot run the diagnostics."), QString::fromStdString(script.error().message));
        return;
    }
    auto client = korvidClientForSensor(*record);
    auto* view = new KorvidDiagnosticsView(std::move(client), *script, this);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowModality(Qt::WindowModal);
    diagnosticsView_ = view;
    view->open();
}

void SensorsSettingsViewController::onDoubleAction(const QModelIndex& index) {
    if (index.isValid() && (model_->flags(index) & Qt::ItemIsEditable)) tableView_->edit(index);
}

void SensorsSettingsViewController::showError(const QString& message, const QString& detail) {
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = message;
    alert.informativeText = detail;
    presenter_->runModal(alert);
}

}  // namespace pallex
