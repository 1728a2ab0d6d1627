#pragma once
// The general tab's piece map: one 8x8 square per piece, blue when its bit
// is set, left to right and row by row, scrolled when taller than the view.
#include <QByteArray>
#include <QScrollArea>
#include <cstdint>

namespace pellago {

class PieceMapCanvas;

class PieceMapView : public QScrollArea {
    Q_OBJECT
public:
    explicit PieceMapView(QWidget* parent = nullptr);

    // Repaints only when the three values differ from the ones shown.
    // Returns whether they did.
    bool SetMap(int64_t totalSize, int64_t blockSize, const QByteArray& bitfield);
    void Clear();
    int64_t PieceCount() const;
    bool IsPieceSet(int64_t piece) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class PieceMapCanvas;
    void Relayout();

    PieceMapCanvas* m_pCanvas;
    int64_t m_nTotalSize = 0;
    int64_t m_nBlockSize = 0;
    QByteArray m_bitfield;
};

}  // namespace pellago
