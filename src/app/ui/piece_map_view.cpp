/*
 * Shows a download's pieces as a grid of small squares, filled blue where the piece's bit is set,
 * inside a scroll area that scrolls only vertically. The private canvas paints the squares and
 * asks the view for the piece count and bits. The view keeps the total size, block size and
 * bitfield, and Relayout sizes the canvas to the viewport width and the number of rows whenever
 * the map or the view's size changes.
 */
#include "piece_map_view.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>

namespace pellago {

namespace {

constexpr int kPitch = 8;  // pixels per square, outline included
const QColor kOutline(192, 192, 192);
const QColor kDone(0, 0, 255);

}  // namespace

class PieceMapCanvas : public QWidget {
public:
    explicit PieceMapCanvas(PieceMapView* view) : QWidget(view), m_pView(view) {}

    // Columns follow the viewport width, with at least one even when the viewport is narrower than
    // a square: an 800-pixel viewport gives 100 columns.
    int Columns() const { return std::max(1, m_pView->viewport()->width() / kPitch); }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.fillRect(event->rect(), palette().base());
        const int64_t pieces = m_pView->PieceCount();
        const int columns = Columns();
        // Only the rows the exposed area touches.
        const int64_t firstRow = event->rect().top() / kPitch;
        const int64_t lastRow = event->rect().bottom() / kPitch;
        painter.setPen(kOutline);
        for (int64_t row = firstRow; row <= lastRow; ++row) {
            for (int column = 0; column < columns; ++column) {
                int64_t piece = row * columns + column;
                // Pieces run row by row, so once one is past the end every later square is too,
                // and painting stops.
                if (piece >= pieces) return;
                // Sized kPitch - 1 so that the drawn outline fits inside its cell.
                QRect square(column * kPitch, static_cast<int>(row * kPitch), kPitch - 1, kPitch - 1);
                painter.setBrush(m_pView->IsPieceSet(piece) ? kDone : Qt::white);
                painter.drawRect(square);
            }
        }
    }

private:
    PieceMapView* m_pView;
};

PieceMapView::PieceMapView(QWidget* parent) : QScrollArea(parent), m_pCanvas(new PieceMapCanvas(this)) {
    setWidget(m_pCanvas);
    // The canvas keeps the size Relayout gives it rather than being stretched to the viewport.
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::StyledPanel);
    Relayout();
}

bool PieceMapView::SetMap(int64_t totalSize, int64_t blockSize, const QByteArray& bitfield) {
    if (totalSize <= 0 || blockSize <= 0 || bitfield.isEmpty()) return false;
    // Returns false and skips the repaint when the same map is set again.
    if (totalSize == m_nTotalSize && blockSize == m_nBlockSize && bitfield == m_bitfield) return false;
    m_nTotalSize = totalSize;
    m_nBlockSize = blockSize;
    m_bitfield = bitfield;
    Relayout();
    m_pCanvas->update();
    return true;
}

void PieceMapView::Clear() {
    m_nTotalSize = m_nBlockSize = 0;
    m_bitfield.clear();
    Relayout();
    m_pCanvas->update();
}

int64_t PieceMapView::PieceCount() const {
    if (m_nTotalSize <= 0 || m_nBlockSize <= 0) return 0;
    // Rounds up, so a short last piece still counts: 10 MiB in 4 MiB blocks gives 3 pieces.
    return (m_nTotalSize + m_nBlockSize - 1) / m_nBlockSize;
}

bool PieceMapView::IsPieceSet(int64_t piece) const {
    const int64_t byte = piece / 8;
    if (piece < 0 || byte >= m_bitfield.size()) return false;
    // Most significant bit first: piece 0 is bit 7 of byte 0, and piece 9 is bit 6 of byte 1.
    // Pieces past the bitfield read as not set.
    return (static_cast<unsigned char>(m_bitfield[static_cast<qsizetype>(byte)]) >> (7 - piece % 8)) & 1;
}

void PieceMapView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    Relayout();
}

void PieceMapView::Relayout() {
    const int columns = m_pCanvas->Columns();
    // For example, 100 pieces over 12 columns need 9 rows, or 72 pixels.
    const int64_t rows = (PieceCount() + columns - 1) / columns;
    // Qt widgets are at most 16777215 pixels tall; a map past that is cut.
    const int height = static_cast<int>(std::min<int64_t>(rows * kPitch, 16777215));
    // The canvas is at least as tall as the viewport, so the base colour fills the visible area
    // even for a short map.
    m_pCanvas->resize(viewport()->width(), std::max(height, viewport()->height()));
}

}  // namespace pellago
