// The Sensors pane's table model over the registry. Main thread.
#include "sensors/ui/SensorsTableModel.h"

#include <QApplication>
#include <QDataStream>
#include <QIcon>
#include <QMimeData>
#include <QPalette>

#include "sensors/PallexSensors.h"

namespace pallex {
namespace {

QString key(const char* name) {
    return QString::fromLatin1(name);
}

// The port a record shows: empty when none is stored, or when 22 is (an import may store it).
QString portText(const QVariantMap& record) {
    const std::optional<int> port = sensorPortFromValue(record.value(key(SensorKey::Port)));
    return port && *port != kDefaultSensorPort ? QString::number(*port) : QString();
}

}  // namespace

SensorsTableModel::SensorsTableModel(PallexSensors& registry, QObject* parent)
    : QAbstractTableModel(parent), registry_(registry) {
    connect(&registry_, &PallexSensors::sensorAddedNotification, this, &SensorsTableModel::reload);
    connect(&registry_, &PallexSensors::sensorRemovedNotification, this, &SensorsTableModel::reload);
    connect(&registry_, &PallexSensors::sensorSortingChangedNotification, this, &SensorsTableModel::reload);
    connect(&registry_, &PallexSensors::sensorChangedNotification, this, [this] {
        if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
    });
}

QString SensorsTableModel::identifier(int column) {
    switch (column) {
        case NameColumn:
            return key(SensorKey::Name);
        case AddressColumn:
            return key(SensorKey::Address);
        case PortColumn:
            return key(SensorKey::Port);
        case FavoriteColumn:
            return key(SensorKey::Favorite);
        default:
            return {};
    }
}

bool SensorsTableModel::isLocal(const QVariantMap& record) {
    return record.value(key(SensorKey::Local)).toBool();
}

std::optional<QVariantMap> SensorsTableModel::editedRecord(const QVariantMap& record,
                                                           const QString& identifier, const QString& text) {
    const QString trimmed = text.trimmed();
    QVariantMap edited = record;
    if (identifier == key(SensorKey::Port)) {
        bool ok = false;
        const int port = trimmed.toInt(&ok, 10);
        if (trimmed.isEmpty() || (ok && port == kDefaultSensorPort)) {
            edited.remove(key(SensorKey::Port));
        } else if (ok && port >= 1 && port <= 65535) {
            edited.insert(key(SensorKey::Port), port);
        }
    } else if (!trimmed.isEmpty()) {
        edited.insert(identifier, trimmed);
    }
    if (edited == record) return std::nullopt;
    return edited;
}

int SensorsTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(registry_.sensors().size());
}

int SensorsTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant SensorsTableModel::data(const QModelIndex& index, int role) const {
    const std::optional<QVariantMap> record = registry_.sensorAtIndex(index.row());
    if (!index.isValid() || !record) return {};
    switch (index.column()) {
        case NameColumn:
            if (role == Qt::DisplayRole || role == Qt::EditRole) return record->value(key(SensorKey::Name));
            // The status menu's pictures: a discovered sensor, a sensor of the user's list.
            if (role == Qt::DecorationRole) {
                return QIcon::fromTheme(isLocal(*record) ? QStringLiteral("network-wired")
                                                         : QStringLiteral("network-server"));
            }
            break;
        case AddressColumn:
            if (role == Qt::DisplayRole || role == Qt::EditRole)
                return record->value(key(SensorKey::Address));
            if (role == Qt::ToolTipRole) return record->value(key(SensorKey::Address));
            break;
        case PortColumn: {
            const QString port = portText(*record);
            if (role == Qt::EditRole) return port;
            if (role == PlaceholderRole) return port.isEmpty();
            if (role == Qt::DisplayRole) return port.isEmpty() ? QString::number(kDefaultSensorPort) : port;
            if (role == Qt::ForegroundRole && port.isEmpty())
                return QApplication::palette().brush(QPalette::PlaceholderText);
            break;
        }
        case FavoriteColumn:
            if (role == Qt::CheckStateRole)
                return record->value(key(SensorKey::Favorite)).toBool() ? Qt::Checked : Qt::Unchecked;
            break;
        default:
            break;
    }
    return {};
}

QVariant SensorsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case NameColumn:
            return tr("Name");
        case AddressColumn:
            return tr("Address");
        case PortColumn:
            return tr("Port");
        case FavoriteColumn:
            return tr("Favorite");
        default:
            return {};
    }
}

Qt::ItemFlags SensorsTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::ItemIsDropEnabled;  // between rows
    const std::optional<QVariantMap> record = registry_.sensorAtIndex(index.row());
    if (!record) return Qt::NoItemFlags;
    if (isLocal(*record)) {
        // Seen and selectable (for the diagnosis), never changed: the favourite box shows, disabled.
        return index.column() == FavoriteColumn ? Qt::ItemIsSelectable | Qt::ItemIsUserCheckable
                                                : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    flags |= index.column() == FavoriteColumn ? Qt::ItemIsUserCheckable : Qt::ItemIsEditable;
    return flags;
}

bool SensorsTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    const std::optional<QVariantMap> record = registry_.sensorAtIndex(index.row());
    if (!index.isValid() || !record || isLocal(*record)) return false;
    std::optional<QVariantMap> edited;
    if (index.column() == FavoriteColumn && role == Qt::CheckStateRole) {
        edited = *record;
        edited->insert(key(SensorKey::Favorite), value.toInt() == Qt::Checked);
    } else if (index.column() != FavoriteColumn && role == Qt::EditRole) {
        edited = editedRecord(*record, identifier(index.column()), value.toString());
    } else {
        return false;
    }
    if (edited && *edited != *record) {
        registry_.replaceSensorAtIndex(index.row(), *edited);
    } else {
        // An edit that changes nothing still redraws the row: the old value comes back into the cell.
        emit dataChanged(this->index(index.row(), 0), this->index(index.row(), ColumnCount - 1));
    }
    return true;
}

QStringList SensorsTableModel::mimeTypes() const {
    return {key(kPasteboardType)};
}

QMimeData* SensorsTableModel::mimeData(const QModelIndexList& indexes) const {
    if (indexes.isEmpty()) return nullptr;
    const int row = indexes.constFirst().row();
    const std::optional<QVariantMap> record = registry_.sensorAtIndex(row);
    if (!record || isLocal(*record)) return nullptr;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << QList<qint64>{row};
    auto* data = new QMimeData;
    data->setData(key(kPasteboardType), bytes);
    return data;
}

std::optional<int> SensorsTableModel::draggedRow(const QMimeData* data) {
    if (data == nullptr || !data->hasFormat(key(kPasteboardType))) return std::nullopt;
    QByteArray bytes = data->data(key(kPasteboardType));
    QDataStream in(&bytes, QIODevice::ReadOnly);
    QList<qint64> rows;
    in >> rows;
    if (in.status() != QDataStream::Ok || rows.isEmpty()) return std::nullopt;
    return static_cast<int>(rows.constFirst());
}

bool SensorsTableModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                        const QModelIndex& parent) const {
    (void)column;
    if (action != Qt::MoveAction || parent.isValid() || !draggedRow(data)) return false;
    const int gap = row < 0 ? rowCount() : row;  // below the last row: the end
    const std::optional<QVariantMap> above = registry_.sensorAtIndex(gap - 1);
    return !(above && isLocal(*above));
}

bool SensorsTableModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                     const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent)) return false;
    const int from = *draggedRow(data);
    const int gap = row < 0 ? rowCount() : row;
    const std::optional<QVariantMap> moved = registry_.sensorAtIndex(from);
    if (!moved || isLocal(*moved) || !registry_.moveSensorAtIndex(from, gap)) return false;
    emit sensorMoved(from < gap ? gap - 1 : gap);
    return true;
}

void SensorsTableModel::reload() {
    beginResetModel();
    endResetModel();
}

}  // namespace pallex
