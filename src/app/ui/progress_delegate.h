#pragma once
// Draws the progress column: a frame in the list's blue, filled up to the
// task's percent, with the percent centred on it.
#include <QStyledItemDelegate>

namespace pellago {

class ProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace pellago
