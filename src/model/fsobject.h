#pragma once

#include <QAtomicInt>
#include <QDateTime>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

// The last-synced state of one file or folder of a synced safe. The path is relative to the
// synced folder, "/"-separated and always held in Unicode normalisation form C. Records are
// equal and ordered by path alone. Copies share their fields until one of them is changed.
class FsObject
{
public:
    static const QString directoryType; // "d"
    static const QString fileType; // "f"

    FsObject();
    // The fields are taken over: texts and times passed as temporaries are moved in.
    FsObject(QString objectId, QString path, qint64 size, QDateTime localMtime,
        QDateTime remoteMtime, QString remoteAccess, QString type, QString checksum,
        QString parentId);
    FsObject(const FsObject& other);
    FsObject(FsObject&& other) noexcept;
    FsObject& operator=(const FsObject& other);
    FsObject& operator=(FsObject&& other) noexcept;
    ~FsObject();

    const QString& objectId() const { return _d ? _d->objectId : emptyText(); }
    const QString& path() const { return _d ? _d->path : emptyText(); }
    qint64 size() const { return _d ? _d->size : 0; }
    const QDateTime& localMtime() const { return _d ? _d->localMtime : emptyTime(); }
    const QDateTime& remoteMtime() const { return _d ? _d->remoteMtime : emptyTime(); }
    const QString& remoteAccess() const { return _d ? _d->remoteAccess : emptyText(); }
    const QString& type() const { return _d ? _d->type : emptyText(); }
    const QString& checksum() const { return _d ? _d->checksum : emptyText(); }
    const QString& parentId() const { return _d ? _d->parentId : emptyText(); }
    // The nanoseconds of the local modification time past its millisecond (0 to 999999); -1
    // when not known (a record kept with milliseconds only).
    int localMtimeNsPart() const { return _d ? _d->localMtimeNsPart : -1; }
    // The record of the local file was taken while the file could still change without its
    // size or time changing (FileStamp::settled): the next scan compares the file's content
    // with the record instead of trusting an equal time.
    bool localRacy() const { return _d && _d->localRacy; }

    void setSize(qint64 size) { data().size = size; }
    // Also forgets the nanoseconds: the time is known to the millisecond.
    void setLocalMtime(const QDateTime& localMtime);
    void setLocalMtimeNsPart(int ns) { data().localMtimeNsPart = ns; }
    void setLocalRacy(bool racy) { data().localRacy = racy; }
    void setRemoteMtime(const QDateTime& remoteMtime) { data().remoteMtime = remoteMtime; }
    void setChecksum(const QString& checksum) { data().checksum = checksum; }

    bool isValid() const { return !path().isEmpty(); }
    bool isEmpty() const { return path().isEmpty(); }
    bool isFile() const { return type() == fileType; }
    bool isDir() const { return type() == directoryType; }

    // Path arithmetic on the cleaned path: last component, the components before it joined
    // with "/" (no leading or trailing "/"), and the number of components.
    QString name() const;
    QString parent() const;
    int depth() const;

    // Cuts the components of base off the front of the path; see the implementation.
    bool removeBaseFromPath(const QString& base);

    // The local modification time against other's: -1 earlier, 0 the same, 1 later; to the
    // nanosecond where both records know it, else to the millisecond.
    int compareLocalMtime(const FsObject& other) const;
    // The same for two local times given with their nanoseconds past the millisecond (-1: not
    // known).
    static int compareLocalMtimes(const QDateTime& a, int nsPartA, const QDateTime& b, int nsPartB);

    bool operator<(const FsObject& other) const;
    bool operator==(const FsObject& other) const;

    QString toString() const;

    static int getInstanceCount();

private:
    // The fields, shared between copies until one of them changes (a copy or move of a record
    // is one reference count, not one per text); none for a default record.
    struct Data : QSharedData
    {
        QString objectId;
        QString path;
        qint64 size = 0;
        QDateTime localMtime;
        int localMtimeNsPart = -1;
        bool localRacy = false;
        QDateTime remoteMtime;
        QString remoteAccess;
        QString type;
        QString checksum;
        QString parentId;
    };

    static const QString& emptyText();
    static const QDateTime& emptyTime();
    // The fields for writing: created when absent, unshared first.
    Data& data();

    static QAtomicInt instanceCount;

    QSharedDataPointer<Data> _d;
};
