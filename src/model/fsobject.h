#pragma once

#include <QAtomicInt>
#include <QDateTime>
#include <QString>

// The last-synced state of one file or folder of a synced safe. The path is relative to the
// synced folder, "/"-separated and always held in Unicode normalisation form C. Records are
// equal and ordered by path alone.
class FsObject
{
public:
    static const QString directoryType; // "d"
    static const QString fileType; // "f"

    FsObject();
    FsObject(const QString& objectId, const QString& path, qint64 size,
        const QDateTime& localMtime, const QDateTime& remoteMtime, const QString& remoteAccess,
        const QString& type, const QString& checksum, const QString& parentId);
    FsObject(const FsObject& other);
    FsObject(FsObject&& other) noexcept;
    FsObject& operator=(const FsObject& other);
    FsObject& operator=(FsObject&& other) noexcept;
    ~FsObject();

    QString objectId() const { return _objectId; }
    QString path() const { return _path; }
    qint64 size() const { return _size; }
    QDateTime localMtime() const { return _localMtime; }
    QDateTime remoteMtime() const { return _remoteMtime; }
    QString remoteAccess() const { return _remoteAccess; }
    QString type() const { return _type; }
    QString checksum() const { return _checksum; }
    QString parentId() const { return _parentId; }

    void setSize(qint64 size) { _size = size; }
    void setLocalMtime(const QDateTime& localMtime);
    void setRemoteMtime(const QDateTime& remoteMtime) { _remoteMtime = remoteMtime; }
    void setChecksum(const QString& checksum) { _checksum = checksum; }

    bool isValid() const { return !_path.isEmpty(); }
    bool isEmpty() const { return _path.isEmpty(); }
    bool isFile() const { return _type == fileType; }
    bool isDir() const { return _type == directoryType; }

    // Path arithmetic on the cleaned path: last component, the components before it joined
    // with "/" (no leading or trailing "/"), and the number of components.
    QString name() const;
    QString parent() const;
    int depth() const;

    // Cuts the components of base off the front of the path; see the implementation.
    bool removeBaseFromPath(const QString& base);

    bool operator<(const FsObject& other) const;
    bool operator==(const FsObject& other) const;

    QString toString() const;

    static int getInstanceCount();

private:
    static QAtomicInt instanceCount;

    QString _objectId;
    QString _path;
    qint64 _size;
    QDateTime _localMtime;
    QDateTime _remoteMtime;
    QString _remoteAccess;
    QString _type;
    QString _checksum;
    QString _parentId;
};
