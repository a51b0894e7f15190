// The Sensors pane's table: every row is the registry's record at that index, user sensors editable and
// movable by drag and drop, discovered ones read-only. Main thread; the registry's notifications arrive
// there.
#pragma once

#include <QAbstractTableModel>
#include <QVariantMap>
#include <optional>

namespace pallex {

class PallexSensors;

class SensorsTableModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { NameColumn, AddressColumn, PortColumn, FavoriteColumn, ColumnCount };
    // The type under which a dragged row travels.
    static constexpr char kPasteboardType[] = "com.quorvane.pallex.pasteboard.sensor";
    // True in the port column when the cell shows the placeholder "22" (no port stored, or 22).
    static constexpr int PlaceholderRole = Qt::UserRole + 1;

    explicit SensorsTableModel(PallexSensors& registry, QObject* parent = nullptr);

    // The column's identifier: "name", "address", "port", "favorite".
    static QString identifier(int column);
    // The record after typing text into the identifier's cell, or nullopt when the edit changes nothing:
    // "port" takes 1…65535 (22 or nothing removes it, anything else keeps the old port); other cells ignore
    // an empty text.
    static std::optional<QVariantMap> editedRecord(const QVariantMap& record, const QString& identifier,
                                                   const QString& text);
    static bool isLocal(const QVariantMap& record);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    QStringList mimeTypes() const override;
    // The first index's row, for a user sensor only.
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    // Between rows only (an invalid parent), never right below a discovered sensor.
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    void reload();

signals:
    // A dropped record now lives at row.
    void sensorMoved(int row);

private:
    static std::optional<int> draggedRow(const QMimeData* data);

    PallexSensors& registry_;
};

}  // namespace pallex
