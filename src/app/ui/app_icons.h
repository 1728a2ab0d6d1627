#pragma once
// The program's pictures: desktop theme icons where the theme has them,
// the bundled ones otherwise.
#include <QIcon>

namespace pellago {

// Registers the bundled icons and the built-in English texts.
void EnsureUiResources();

enum class ToolIcon { kCreate, kStart, kStop, kDelete, kPlay, kSettings };

// The task list's state images; a row keeps the number.
enum StateImage : int {
    kStateImageNew = 0,
    kStateImageCompleted = 1,
    kStateImageStarting = 2,
    kStateImageError = 3,
    kStateImageStopped = 4,
    kStateImageSeeding = 5,
    kStateImageDownloading = 6,
    kStateImageQueued = 7,  // waiting in the download queue
    kStateImageCount = 8
};

// The picture of a StateImage; a null icon for any other number.
QIcon StateIcon(int index);
QIcon ToolbarIcon(ToolIcon which);
QIcon ApplicationIcon();
// The tray shows this while downloads are active.
QIcon ActiveTrayIcon();
QIcon TorrentFileIcon();
QIcon GenericFileIcon();

}  // namespace pellago
