// Draws a channel item's mark (" (DFS)", " (PSC)") after its number in a quieter colour, as a menu's tertiary
// label would. The marked title ("52 (DFS)") is read from a role of the item; items without one draw as
// usual. Main thread only.
#pragma once

#include <QStyledItemDelegate>

namespace pallex {

class MarkedChannelDelegate final : public QStyledItemDelegate {
public:
    MarkedChannelDelegate(int markedTitleRole, QObject* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    int markedTitleRole_;
};

}  // namespace pallex
