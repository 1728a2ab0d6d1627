#pragma once
// The program's pictures: desktop theme icons where the theme has them,
// the bundled ones otherwise.
#include <QIcon>

namespace pellago {

// Registers the bundled icons and the built-in English texts.
void EnsureUiResources();

enum class ToolIcon { kCreate, kStart, kStop, kDelete, kPlay, kSettings };

// The task list's state images, by the index the list computes (0..6).
QIcon StateIcon(int index);
QIcon ToolbarIcon(ToolIcon which);
QIcon ApplicationIcon();
// The tray shows this while downloads are active.
QIcon ActiveTrayIcon();
QIcon TorrentFileIcon();
QIcon GenericFileIcon();

}  // namespace pellago
