/*
 * Caches theme icons in two separate hashes: one for file names, matched by extension, and one for
 * existing files, matched by content. Each lookup falls back to the theme's generic icon for the
 * type, then to GenericFileIcon.
 */
#include "file_icon_cache.h"

#include <QFileInfo>

#include "app_icons.h"

namespace pellago {

QIcon FileIconCache::IconForName(const QString& name) {
    auto found = m_hashByName.constFind(name);
    if (found != m_hashByName.constEnd()) return *found;
    QMimeType type = m_mimeDatabase.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), GenericFileIcon()));
    m_hashByName.insert(name, icon);
    return icon;
}

QIcon FileIconCache::IconForPath(const QString& path) {
    auto found = m_hashByPath.constFind(path);
    if (found != m_hashByPath.constEnd()) return *found;
    QIcon icon;
    QFileInfo info(path);
    if (info.isFile()) {
        // By content, as the file manager would show it.
        QMimeType type = m_mimeDatabase.mimeTypeForFile(info);
        icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), GenericFileIcon()));
    }
    // A path with no file there is stored with its null icon too, so later calls for that path
    // return the null icon even after a file appears.
    m_hashByPath.insert(path, icon);
    return icon;
}

}  // namespace pellago
