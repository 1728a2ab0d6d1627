/*
 * Paints the progress column's cell. It first draws the style's own item background, with the text
 * and icon removed, so selection highlighting stays. It then draws a frame filled up to the
 * percent read from kProgressRole, with that percent centred on it. A negative value leaves only
 * the empty frame.
 */
#include "progress_delegate.h"

#include <QApplication>
#include <QPainter>

#include "task_list_model.h"

namespace pellago {

namespace {

const QColor kBarColour(70, 150, 200);

}  // namespace

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Selection and row background as the style draws them.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // Clearing the text and icon makes the style draw only the selection and background; the bar
    // and its own text are drawn over them.
    background.text.clear();
    background.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const double value = index.data(TaskListModel::kProgressRole).toDouble();
    QRect frame = option.rect.adjusted(0, 5, -10, -5);
    // The frame is inset 5 pixels at the top and bottom and 10 on the right; a cell that leaves 2
    // pixels or less either way is left bare.
    if (frame.width() <= 2 || frame.height() <= 2) return;
    painter->save();
    painter->setPen(QPen(kBarColour, 1));
    painter->setBrush(option.palette.base());
    painter->drawRect(frame.adjusted(0, 0, -1, -1));
    if (value >= 0) {
        // Truncates toward zero: a 200-pixel frame at 37.5 fills 75 pixels.
        int filled = static_cast<int>(frame.width() * value / 100.0);
        painter->fillRect(QRect(frame.left(), frame.top(), filled, frame.height()), kBarColour);
        QString text = option.fontMetrics.elidedText(QString::asprintf("%.2f%%", value), Qt::ElideRight, frame.width());
        // Readable over both the filled and the empty part.
        painter->setPen(value >= 50 ? Qt::white : option.palette.color(QPalette::Text));
        painter->drawText(frame, Qt::AlignCenter | Qt::TextSingleLine, text);
    }
    painter->restore();
}

}  // namespace pellago
