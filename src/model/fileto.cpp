/*
 * Turns the JSON reply for one uploaded file into an object and back. Loading converts the scalars
 * first, then replaces the metadata groups, and only then checks the file id and the name and
 * path, so a bad group is reported ahead of a missing id. Values of the wrong type fall back to 0,
 * empty or false instead of failing. The return value decides whether the object may be used,
 * since fields are overwritten along the way.
 */
#include "model/fileto.h"

#include "core/jsonutil.h"
#include "model/remotepathcheck.h"

#include <QJsonArray>

namespace {

// Qt's variant rules for a 64-bit number, with whole JSON numbers read exactly: a number
// gives its integer value, a decimal integer text that integer, a boolean 1 or 0, anything
// else 0.
qint64 lenientInt64(const QJsonValue& value)
{
    if (value.isDouble())
        return JsonUtil::toInt64(value);
    if (value.isString()) {
        bool ok = false;
        // Text must be a whole decimal number once outer spaces are gone: " 42 " gives 42, while
        // "4.5", "0x10" and a value beyond 64 bits give 0.
        const qint64 n = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    return 0;
}

QString stringOrEmpty(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QString();
}

} // namespace

FileTO::FileTO(qint64 fileId, const QString& name, const QString& path, qint64 size,
    bool readStatus, qint64 folderId, qint64 rootFolderId, const QString& uploadDate,
    const QList<FileMetadataGroupTO>& metadataGroups)
    : _fileId(fileId)
    , _name(name)
    , _path(path)
    , _size(size)
    , _readStatus(readStatus)
    , _folderId(folderId)
    , _rootFolderId(rootFolderId)
    , _uploadDate(uploadDate)
    , _metadataGroups(metadataGroups)
{
}

bool FileTO::loadFromJsonObject(const QJsonObject& json)
{
    // An absent key yields an undefined value, which the helper turns into 0, so missing and
    // unusable ids meet in the same check below.
    _fileId = lenientInt64(json.value(QStringLiteral("fileId")));
    _size = lenientInt64(json.value(QStringLiteral("size")));
    _folderId = lenientInt64(json.value(QStringLiteral("folderId")));
    _rootFolderId = lenientInt64(json.value(QStringLiteral("rootFolderId")));
    _name = stringOrEmpty(json.value(QStringLiteral("name")));
    _path = stringOrEmpty(json.value(QStringLiteral("path")));
    _uploadDate = stringOrEmpty(json.value(QStringLiteral("uploadDate")));
    const QJsonValue readStatus = json.value(QStringLiteral("readStatus"));
    _readStatus = readStatus.isBool() ? readStatus.toBool() : false;

    // Emptied first so that loading into a used object does not add to its old groups.
    _metadataGroups.clear();
    // A missing or non-array member becomes an empty array and is accepted; a wrong element inside
    // a real array is not.
    const QJsonArray groups = json.value(QStringLiteral("metadataGroups")).toArray();
    for (const QJsonValue& element : groups) {
        if (!element.isObject()) {
            _errorMsg = QStringLiteral("Invalid metadataGroups element");
            return false;
        }
        FileMetadataGroupTO group;
        if (!group.loadFromJsonObject(element.toObject())) {
            // The group is a local that ends with this return, so its message is copied out first.
            _errorMsg = group.errorMsg();
            return false;
        }
        _metadataGroups.append(group);
    }

    // A file without its id cannot be addressed later; id 0 never leaves a successful read.
    if (_fileId == 0) {
        _errorMsg = QStringLiteral("Missing or invalid 'fileId'");
        return false;
    }
    // An empty reason means that the name and path were accepted.
    const QString reason = RemotePathCheck::unsafeReason(_path, _name);
    if (!reason.isEmpty()) {
        const QString named = RemotePathCheck::describe(_path, _name);
        qWarning("FileTO::loadFromJsonObject: refusing remote file with unsafe name or path "
                 "'%s': %s",
            qUtf8Printable(named), qUtf8Printable(reason));
        // The two-argument arg() fills both places in one pass, so a "%2" inside the remote name
        // stays as it is.
        _errorMsg = QStringLiteral("Unsafe name or path '%1': %2").arg(named, reason);
        return false;
    }
    return true;
}

QJsonObject FileTO::toJsonObject() const
{
    QJsonArray groups;
    for (const FileMetadataGroupTO& group : _metadataGroups)
        groups.append(group.toJsonObject());
    return QJsonObject{
        {QStringLiteral("fileId"), _fileId},
        {QStringLiteral("name"), _name},
        {QStringLiteral("path"), _path},
        {QStringLiteral("size"), _size},
        {QStringLiteral("readStatus"), _readStatus},
        {QStringLiteral("folderId"), _folderId},
        {QStringLiteral("rootFolderId"), _rootFolderId},
        {QStringLiteral("uploadDate"), _uploadDate},
        {QStringLiteral("metadataGroups"), groups},
    };
}

QString FileTO::toString() const
{
    // Numbers are converted first because this arg() overload takes only strings. It replaces all
    // nine places together, which keeps a "%3" in a file name from being filled in.
    return QStringLiteral("FileTO{fileId=%1, name=%2, path=%3, size=%4, readStatus=%5, "
                          "folderId=%6, rootFolderId=%7, uploadDate=%8, metadataGroups=%9}")
        .arg(QString::number(_fileId), _name, _path, QString::number(_size),
            _readStatus ? QStringLiteral("true") : QStringLiteral("false"),
            QString::number(_folderId), QString::number(_rootFolderId), _uploadDate,
            QString::number(_metadataGroups.size()));
}
