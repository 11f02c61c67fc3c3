#include "model/fsobject.h"

#include "core/stringutil.h"

#include <QDir>
#include <QStringList>

#include <utility>

const QString FsObject::directoryType = QStringLiteral("d");
const QString FsObject::fileType = QStringLiteral("f");
QAtomicInt FsObject::instanceCount;

namespace {

QStringList cleanParts(const QString& path)
{
    return QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

} // namespace

FsObject::FsObject()
    : _size(0)
{
    instanceCount.ref();
}

FsObject::FsObject(const QString& objectId, const QString& path, qint64 size,
    const QDateTime& localMtime, const QDateTime& remoteMtime, const QString& remoteAccess,
    const QString& type, const QString& checksum, const QString& parentId)
    : _objectId(objectId)
    , _path(path.isEmpty() ? path : path.normalized(QString::NormalizationForm_C))
    , _size(size)
    , _localMtime(localMtime)
    , _remoteMtime(remoteMtime)
    , _remoteAccess(remoteAccess)
    , _type(type)
    , _checksum(checksum)
    , _parentId(parentId)
{
    instanceCount.ref();
}

FsObject::FsObject(const FsObject& other)
    : _objectId(other._objectId)
    , _path(other._path)
    , _size(other._size)
    , _localMtime(other._localMtime)
    , _remoteMtime(other._remoteMtime)
    , _remoteAccess(other._remoteAccess)
    , _type(other._type)
    , _checksum(other._checksum)
    , _parentId(other._parentId)
{
    instanceCount.ref();
}

FsObject::FsObject(FsObject&& other) noexcept
    : _objectId(std::move(other._objectId))
    , _path(std::move(other._path))
    , _size(other._size)
    , _localMtime(std::move(other._localMtime))
    , _remoteMtime(std::move(other._remoteMtime))
    , _remoteAccess(std::move(other._remoteAccess))
    , _type(std::move(other._type))
    , _checksum(std::move(other._checksum))
    , _parentId(std::move(other._parentId))
{
    instanceCount.ref();
}

FsObject& FsObject::operator=(const FsObject& other)
{
    if (this == &other)
        return *this;
    _objectId = other._objectId;
    _path = other._path;
    _size = other._size;
    _localMtime = other._localMtime;
    _remoteMtime = other._remoteMtime;
    _remoteAccess = other._remoteAccess;
    _type = other._type;
    _checksum = other._checksum;
    _parentId = other._parentId;
    if (_localMtime == QDateTime())
        qWarning("FsObject::operator= - localMtime initialized with QDateTime's default "
                 "constructor");
    return *this;
}

FsObject& FsObject::operator=(FsObject&& other) noexcept
{
    if (this == &other)
        return *this;
    _objectId = std::move(other._objectId);
    _path = std::move(other._path);
    _size = other._size;
    _localMtime = std::move(other._localMtime);
    _remoteMtime = std::move(other._remoteMtime);
    _remoteAccess = std::move(other._remoteAccess);
    _type = std::move(other._type);
    _checksum = std::move(other._checksum);
    _parentId = std::move(other._parentId);
    if (_localMtime == QDateTime())
        qWarning("FsObject::operator= - localMtime initialized with QDateTime's default "
                 "constructor");
    return *this;
}

FsObject::~FsObject()
{
    instanceCount.deref();
}

void FsObject::setLocalMtime(const QDateTime& localMtime)
{
    _localMtime = localMtime;
    if (_localMtime == QDateTime())
        qWarning("FsObject::setLocalMtime - localMtime initialized with QDateTime's default "
                 "constructor");
}

QString FsObject::name() const
{
    const QStringList parts = cleanParts(_path);
    return parts.isEmpty() ? QString() : parts.last();
}

QString FsObject::parent() const
{
    QStringList parts = cleanParts(_path);
    if (parts.size() < 2)
        return QString();
    parts.removeLast();
    return parts.join(QLatin1Char('/'));
}

int FsObject::depth() const
{
    return int(cleanParts(_path).size());
}

bool FsObject::removeBaseFromPath(const QString& base)
{
    if (base.isEmpty())
        return true;
    const QString cleanBase = QDir::cleanPath(base);
    if (cleanBase.isEmpty() || cleanBase == QLatin1String("/"))
        return true;
    const QStringList baseParts = base.normalized(QString::NormalizationForm_C)
                                      .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList pathParts = _path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (baseParts.size() >= pathParts.size())
        return false;
    for (int i = 0; i < baseParts.size(); ++i) {
        if (baseParts.at(i) != pathParts.at(i))
            return false;
    }
    _path = pathParts.mid(baseParts.size()).join(QLatin1Char('/'));
    return true;
}

bool FsObject::operator<(const FsObject& other) const
{
    return StringUtil::issmaller(_path, other._path);
}

bool FsObject::operator==(const FsObject& other) const
{
    return StringUtil::equals(_path, other._path);
}

QString FsObject::toString() const
{
    return QStringLiteral("objectId: ") + _objectId + QStringLiteral(" path: ") + _path
           + QStringLiteral(" size: ") + QString::number(_size) + QStringLiteral(" localMtime: ")
           + _localMtime.toString(Qt::TextDate) + QStringLiteral(" remoteMtime: ")
           + _remoteMtime.toString(Qt::TextDate) + QStringLiteral(" checksum: ") + _checksum
           + QStringLiteral(" parentId: ") + _parentId + QStringLiteral(" type: ") + _type;
}

int FsObject::getInstanceCount()
{
    return instanceCount.loadRelaxed();
}
