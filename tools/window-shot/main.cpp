// Saves one X11 window as a PNG: window-shot WINDOW_ID OUT.png
// Used by tools/screenshot.sh under Xvfb, where no desktop tool exists.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: window-shot WINDOW_ID OUT.png\n");
        return 2;
    }
    bool ok = false;
    WId window = QByteArray(argv[1]).toULongLong(&ok, 0);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!ok || screen == nullptr) return 2;
    QPixmap shot = screen->grabWindow(window);
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
