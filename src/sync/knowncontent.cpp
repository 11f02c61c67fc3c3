#include "sync/knowncontent.h"

#include "core/fileutil.h"
#include "model/syncstate.h"

namespace {

// Origins looked at for one relative path below one created folder: a longer list only
// happens when many deleted folders hold the same relative path; the file is then read
// instead.
constexpr qsizetype MAX_ORIGINS = 16;

QString parentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString nameOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// A folder moved under its own name or renamed in place: the only folder moves there are.
bool movedOrRenamed(const QString& from, const QString& to)
{
    return nameOf(from) == nameOf(to) || parentOf(from) == parentOf(to);
}

int hexDigits(FileUtil::CheckSumAlgorithm algorithm)
{
    switch (algorithm) {
    case FileUtil::MD5:
        return 32;
    case FileUtil::SHA1:
        return 40;
    case FileUtil::SHA256:
        return 64;
    case FileUtil::SHA512:
        return 128;
    case FileUtil::None:
        break;
    }
    return 0;
}

} // namespace

KnownContent::KnownContent(const QList<SyncAction>& actions, const SyncState& lastState)
    : _lastState(lastState)
{
    QSet<QString> deletedDirs;
    for (const SyncAction& action : actions) {
        if (action.statusIsError())
            continue;
        if (action.actionType() == SyncAction::DeleteRemoteDir)
            deletedDirs.insert(action.fullPath());
        else if (action.actionType() == SyncAction::CreateRemoteDir)
            _createdDirs.insert(action.fullPath());
    }
    if (deletedDirs.isEmpty() || _createdDirs.isEmpty()) {
        _createdDirs.clear();
        return;
    }
    for (qsizetype i = 0; i < actions.size(); ++i) {
        const SyncAction& action = actions.at(i);
        if (action.actionType() != SyncAction::DeleteRemoteFile || action.statusIsError())
            continue;
        const QString path = action.fullPath();
        for (qsizetype slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
             slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
            QString folder = path.left(slash);
            if (deletedDirs.contains(folder))
                _byRelativePath[path.mid(slash + 1)].append({ i, std::move(folder), path });
        }
    }
}

bool KnownContent::isComputedForm(const QString& text, const QString& algorithm)
{
    const int digits = hexDigits(FileUtil::validateCheckSumAlogrithm(algorithm));
    if (digits == 0 || text.size() != algorithm.size() + 1 + digits || !text.startsWith(algorithm)
        || text.at(algorithm.size()) != QLatin1Char(':'))
        return false;
    for (qsizetype i = algorithm.size() + 1; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QString KnownContent::storedChecksum(
    const QString& path, qint64 size, const QDateTime& localMtime, const QString& algorithm) const
{
    if (!localMtime.isValid())
        return QString();
    const FsObject* stored = _lastState.record(path);
    if (!stored || !stored->isFile() || stored->size() != size)
        return QString();
    const QString& sum = stored->checksum();
    if (!isComputedForm(sum, algorithm.isEmpty() ? FileUtil::getCheckSumAlgorithm(sum) : algorithm)
        || stored->localMtime() != localMtime)
        return QString();
    return sum;
}

QString KnownContent::movedUploadChecksum(const SyncAction& upload, const QString& algorithm) const
{
    QString sum;
    return algorithm.isEmpty() || origin(upload, algorithm, &sum) < 0 ? QString() : sum;
}

qsizetype KnownContent::movedUploadOrigin(const SyncAction& upload, QString* checksum) const
{
    return origin(upload, QString(), checksum);
}

qsizetype KnownContent::origin(
    const SyncAction& upload, const QString& algorithm, QString* checksum) const
{
    if (_createdDirs.isEmpty() || upload.actionType() != SyncAction::UploadFile)
        return -1;
    const QString path = upload.fullPath();
    for (qsizetype slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        const QString folder = path.left(slash);
        if (!_createdDirs.contains(folder))
            continue;
        const auto origins = _byRelativePath.constFind(path.mid(slash + 1));
        if (origins == _byRelativePath.cend())
            continue;
        const qsizetype count = qMin(origins->size(), MAX_ORIGINS);
        for (qsizetype o = 0; o < count; ++o) {
            const Origin& from = origins->at(o);
            if (!movedOrRenamed(from.folder, folder))
                continue;
            QString sum
                = storedChecksum(from.path, upload.localSize(), upload.localMtime(), algorithm);
            if (!sum.isEmpty()) {
                *checksum = std::move(sum);
                return from.action;
            }
        }
    }
    return -1;
}

QString KnownContent::unchangedLocalChecksum(
    const SyncAction& deletion, const QString& algorithm) const
{
    if (deletion.actionType() != SyncAction::DeleteLocalFile || algorithm.isEmpty())
        return QString();
    return storedChecksum(
        deletion.fullPath(), deletion.localSize(), deletion.localMtime(), algorithm);
}
