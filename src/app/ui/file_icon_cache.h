#pragma once
// File-type icons for the task list, looked up once per file name and once
// per path: the list asks for them every second.
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>
#include <QString>

namespace pellago {

class FileIconCache {
public:
    // The desktop's icon for the file type the name suggests.
    QIcon IconForName(const QString& name);
    // The icon of the file at the path, or a null icon when no file is
    // there (the caller then uses the name). Looked up once per path.
    QIcon IconForPath(const QString& path);

    qsizetype Size() const { return m_hashByName.size() + m_hashByPath.size(); }

private:
    QMimeDatabase m_mimeDatabase;
    QHash<QString, QIcon> m_hashByName;
    QHash<QString, QIcon> m_hashByPath;
};

}  // namespace pellago
