/*
 * Keeps a file record in a shared, reference-counted block, so copying a record copies one
 * pointer. A default record has no block, and its getters return empty values. Setters and
 * removeBaseFromPath go through data(), which creates or unshares the block before the write.
 * Constructors and the destructor keep a count of living record objects, not of blocks. Comparison
 * and the path methods work from the path text alone.
 */
#include "model/fsobject.h"

#include "core/stringutil.h"

#include <QDir>
#include <QStringList>

#include <utility>

const QString FsObject::directoryType = QStringLiteral("d");
const QString FsObject::fileType = QStringLiteral("f");
QAtomicInt FsObject::instanceCount;

namespace {

// Cleaning resolves "." and ".." and doubled slashes: "a//b/../c/" gives "a" and "c". An empty
// path and "/" both give no parts.
QStringList cleanParts(const QString& path)
{
    return QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

} // namespace

FsObject::FsObject()
{
    instanceCount.ref();
}

FsObject::FsObject(QString objectId, QString path, qint64 size, QDateTime localMtime,
    QDateTime remoteMtime, QString remoteAccess, QString type, QString checksum, QString parentId)
    : _d(new Data)
{
    Data& d = *_d;
    d.objectId = std::move(objectId);
    // An "e" followed by a combining accent becomes the single composed letter, so both spellings
    // of a name give one path text.
    d.path = path.isEmpty() ? std::move(path) : path.normalized(QString::NormalizationForm_C);
    d.size = size;
    d.localMtime = std::move(localMtime);
    d.remoteMtime = std::move(remoteMtime);
    d.remoteAccess = std::move(remoteAccess);
    // The two types share one text each, however many records are made (a stored state of
    // many files otherwise holds one copy of "f" per row).
    d.type = type == fileType ? fileType : type == directoryType ? directoryType : std::move(type);
    d.checksum = std::move(checksum);
    d.parentId = std::move(parentId);
    instanceCount.ref();
}

FsObject::FsObject(const FsObject& other)
    : _d(other._d)
{
    instanceCount.ref();
}

FsObject::FsObject(FsObject&& other) noexcept
    : _d(std::move(other._d))
{
    // A moved-from record is still destroyed and lowers the count then, so the new object has to
    // be counted as well.
    instanceCount.ref();
}

FsObject& FsObject::operator=(const FsObject& other)
{
    if (this == &other)
        return *this;
    _d = other._d;
    // Assigning a default record also lands here, as its time is the empty one. The instance count
    // stays, since no object is made or destroyed.
    if (localMtime() == QDateTime())
        qWarning("FsObject::operator= - localMtime initialized with QDateTime's default "
                 "constructor");
    return *this;
}

FsObject& FsObject::operator=(FsObject&& other) noexcept
{
    if (this == &other)
        return *this;
    _d = std::move(other._d);
    if (localMtime() == QDateTime())
        qWarning("FsObject::operator= - localMtime initialized with QDateTime's default "
                 "constructor");
    return *this;
}

FsObject::~FsObject()
{
    instanceCount.deref();
}

// Getters return references, so the empty value must outlive the call.
const QString& FsObject::emptyText()
{
    static const QString empty;
    return empty;
}

const QDateTime& FsObject::emptyTime()
{
    static const QDateTime empty;
    return empty;
}

FsObject::Data& FsObject::data()
{
    // constData() tests for a block without unsharing it; the non-const data() below copies the
    // block if another record still uses it.
    if (!_d.constData())
        _d = new Data;
    return *_d.data();
}

void FsObject::setLocalMtime(const QDateTime& localMtime)
{
    Data& d = data();
    d.localMtime = localMtime;
    // A caller that knows the nanoseconds must set them after this call, or they are lost.
    d.localMtimeNsPart = -1;
    if (localMtime == QDateTime())
        qWarning("FsObject::setLocalMtime - localMtime initialized with QDateTime's default "
                 "constructor");
}

QString FsObject::name() const
{
    // The last component of the cleaned path, which has no empty component but the root.
    const QString clean = QDir::cleanPath(path());
    // Without a slash lastIndexOf gives -1, so the cut starts at 0 and the whole text is the name.
    const QString last = clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
    return last.isEmpty() ? QString() : last;
}

// "a/b/c.txt" gives "a/b"; a single component has no parent and gives an empty text.
QString FsObject::parent() const
{
    QStringList parts = cleanParts(path());
    if (parts.size() < 2)
        return QString();
    parts.removeLast();
    return parts.join(QLatin1Char('/'));
}

int FsObject::depth() const
{
    return int(cleanParts(path()).size());
}

// Cuts "a/b" off "a/b/c/d" to leave "c/d". Whole components are compared, so "a/b" does not match
// "a/bc/d". On false the path is unchanged.
bool FsObject::removeBaseFromPath(const QString& base)
{
    if (base.isEmpty())
        return true;
    const QString cleanBase = QDir::cleanPath(base);
    if (cleanBase.isEmpty() || cleanBase == QLatin1String("/"))
        return true;
    // The stored path is in form C, so the base must be brought to it before the parts can match.
    const QStringList baseParts = base.normalized(QString::NormalizationForm_C)
                                      .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList pathParts = path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A base as long as the path is refused too, as cutting it would leave an empty path and so an
    // invalid record.
    if (baseParts.size() >= pathParts.size())
        return false;
    for (int i = 0; i < baseParts.size(); ++i) {
        if (baseParts.at(i) != pathParts.at(i))
            return false;
    }
    data().path = pathParts.mid(baseParts.size()).join(QLatin1Char('/'));
    return true;
}

int FsObject::compareLocalMtime(const FsObject& other) const
{
    return compareLocalMtimes(
        localMtime(), localMtimeNsPart(), other.localMtime(), other.localMtimeNsPart());
}

int FsObject::compareLocalMtimes(const QDateTime& a, int nsPartA, const QDateTime& b, int nsPartB)
{
    // Equal instants first: two times of one offset compare by their stored milliseconds,
    // without the conversion a local time costs.
    if (!(a.isValid() && b.isValid() && a == b)) {
        // An invalid time counts as the epoch, 0 ms.
        const qint64 msA = a.isValid() ? a.toMSecsSinceEpoch() : 0;
        const qint64 msB = b.isValid() ? b.toMSecsSinceEpoch() : 0;
        if (msA != msB)
            return msA < msB ? -1 : 1;
    }
    // Reached only with equal milliseconds. Unknown nanoseconds match anything: 5 and 9 both equal
    // -1 yet differ from each other, so this result is no basis for sorting.
    if (nsPartA < 0 || nsPartB < 0 || nsPartA == nsPartB)
        return 0;
    return nsPartA < nsPartB ? -1 : 1;
}

bool FsObject::operator<(const FsObject& other) const
{
    return StringUtil::issmaller(path(), other.path());
}

bool FsObject::operator==(const FsObject& other) const
{
    return StringUtil::equals(path(), other.path());
}

QString FsObject::toString() const
{
    return QStringLiteral("objectId: ") + objectId() + QStringLiteral(" path: ") + path()
           + QStringLiteral(" size: ") + QString::number(size()) + QStringLiteral(" localMtime: ")
           + localMtime().toString(Qt::TextDate) + QStringLiteral(" remoteMtime: ")
           + remoteMtime().toString(Qt::TextDate) + QStringLiteral(" checksum: ") + checksum()
           + QStringLiteral(" parentId: ") + parentId() + QStringLiteral(" type: ") + type();
}

int FsObject::getInstanceCount()
{
    // A momentary value; other threads may change it at once.
    return instanceCount.loadRelaxed();
}
