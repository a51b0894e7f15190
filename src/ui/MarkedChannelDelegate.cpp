// Channel items drawn with their mark in a quieter colour. Main thread only.
#include "ui/MarkedChannelDelegate.h"

#include <QPainter>

namespace pallex {
namespace {

// The mark starts at " (": "52 (DFS)" is "52" and " (DFS)".
qsizetype markStart(const QString& marked) {
    // For "52 (DFS)" this is 2. A title without a mark gives its full length, so the number is the
    // whole title and the mark is empty.
    const qsizetype start = marked.indexOf(QLatin1String(" ("));
    return start < 0 ? marked.size() : start;
}

}  // namespace

MarkedChannelDelegate::MarkedChannelDelegate(int markedTitleRole, QObject* parent)
    : QStyledItemDelegate(parent), markedTitleRole_(markedTitleRole) {}

// The style draws the item without its text, then number and mark are painted over it in two
// colours, which a single item text cannot have.
void MarkedChannelDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    const QString marked = index.data(markedTitleRole_).toString();
    if (marked.isEmpty()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    // Without this the style would draw the item's own title underneath the two parts painted
    // below.
    plain.text.clear();
    QStyle* style = plain.widget ? plain.widget->style() : nullptr;
    if (style) style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
    const QRect textRect =
        style ? style->subElementRect(QStyle::SE_ItemViewItemText, &plain, plain.widget) : option.rect;
    const QString number = marked.left(markStart(marked));
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    // The pen is changed twice; save() and restore() keep that from leaking into the items painted
    // next with the same painter.
    painter->save();
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, number);
    // The mark starts where the number ends: if "52" is 14 pixels wide, the left edge moves right
    // by 14.
    const int offset = option.fontMetrics.horizontalAdvance(number);
    // On a selected row both parts use the highlight's text colour, since the placeholder colour
    // is not meant for that background.
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
    painter->drawText(textRect.adjusted(offset, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                      marked.mid(number.size()));
    painter->restore();
}

// The base size covers only the item's own title. With title "52" and marked title "52 (DFS)", the
// width of " (DFS)" is added; if the title already carries the mark, nothing is.
QSize MarkedChannelDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const QString marked = index.data(markedTitleRole_).toString();
    // Room for the mark when the item's own title is the bare number.
    if (!marked.isEmpty() && index.data().toString() != marked) {
        size.rwidth() += option.fontMetrics.horizontalAdvance(marked.mid(markStart(marked)));
    }
    return size;
}

}  // namespace pallex
