#pragma once
#include <QString>

namespace pellago {

// Shows a file selected in the desktop's file manager
// (org.freedesktop.FileManager1.ShowItems); when no file manager answers,
// opens the folder that holds it.
void ShowInFileManager(const QString& path);

// Opens a file or folder with the desktop's default application.
void OpenWithDesktop(const QString& path);

}  // namespace pellago
