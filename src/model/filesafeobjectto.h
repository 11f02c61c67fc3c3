#pragma once

#include "model/fsobject.h"

#include <QJsonObject>
#include <QString>

// One file or folder of a safe in the listing model ("object_id", "path", "size", "mtime",
// "access", "type", "checksum"). The file service sets the public fields directly.
class FilesafeObjectTO
{
public:
    FilesafeObjectTO() = default;

    // All seven members required; a failed read changes no field.
    bool loadFromJsonObject(const QJsonObject& json);
    QString errorMsg() const { return _errorMsg; }
    QString toString() const;
    // The JSON form read by loadFromJsonObject.
    QJsonObject toJsonObject() const;

    // The file state record of this remote object (remote time parsed from mtime, no local
    // time, no parent id).
    FsObject toFsObject() const;
    // The same record under another path (the object's key in a synced folder), and with the
    // remote time given, already read from mtime by StringUtil::parseDateTime2.
    FsObject toFsObject(QString recordPath) const;
    FsObject toFsObject(QString recordPath, QDateTime remoteMtime) const;

    // Whether path names a safe place inside the safe (see RemotePathCheck).
    bool hasSafePath() const;

    // Path tests on the components of path ("/"-separated, empty parts dropped).
    QString name() const;
    bool isDescendantOf(const QString& path) const;
    bool isDescendantOf(const FilesafeObjectTO& other) const { return isDescendantOf(other.path); }
    bool isChildOf(const QString& path) const;
    bool isChildOf(const FilesafeObjectTO& other) const { return isChildOf(other.path); }

    QString objectId;
    QString path;
    qint64 size = 0;
    QString mtime;
    QString access;
    QString type;
    QString checksum;

private:
    QString _errorMsg;
};
