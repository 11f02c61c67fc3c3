#include "sync/knowncontent.h"

#include "core/fileutil.h"
#include "model/syncstate.h"

namespace {

// Origins looked at for one relative path below one created folder: a longer list only
// happens when many deleted folders hold the same relative path; the file is then read
// instead.
constexpr qsizetype MAX_ORIGINS = 16;

// A view into text (no copy): text must outlive it and stay unchanged.
QString viewOf(const QString& text, qsizetype from, qsizetype length)
{
    return QString::fromRawData(text.constData() + from, length);
}

QStringView parentOf(QStringView path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringView() : path.left(slash);
}

QStringView nameOf(QStringView path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// A folder moved under its own name or renamed in place: the only folder moves there are.
bool movedOrRenamed(QStringView from, QStringView to)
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
    QHash<QString, qsizetype> deletedDirs;
    qsizetype deletedFiles = 0;
    for (const SyncAction& action : actions) {
        if (action.statusIsError())
            continue;
        if (action.actionType() == SyncAction::DeleteRemoteFile) {
            ++deletedFiles;
        } else if (action.actionType() == SyncAction::DeleteRemoteDir) {
            const QString path = action.fullPath();
            if (!deletedDirs.contains(path)) {
                deletedDirs.insert(path, _deletedDirs.size());
                _deletedDirs.append(path);
            }
        } else if (action.actionType() == SyncAction::CreateRemoteDir) {
            _createdDirs.insert(action.fullPath());
        }
    }
    if (deletedDirs.isEmpty() || _createdDirs.isEmpty()) {
        _createdDirs.clear();
        _deletedDirs.clear();
        return;
    }
    // Most deleted files lie in one deleted folder: about one origin each.
    _origins.reserve(size_t(deletedFiles));
    _byRelativePath.reserve(deletedFiles);
    for (qsizetype i = 0; i < actions.size(); ++i) {
        const SyncAction& action = actions.at(i);
        if (action.actionType() != SyncAction::DeleteRemoteFile || action.statusIsError())
            continue;
        const QString path = action.fullPath();
        for (qsizetype slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
             slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
            const auto folder = deletedDirs.constFind(viewOf(path, 0, slash));
            if (folder == deletedDirs.cend())
                continue;
            const qsizetype at = qsizetype(_origins.size());
            _origins.push_back({ i, folder.value(), -1, path });
            // The key views the copy of the path the origin holds.
            const QString& held = _origins.back().path;
            const QString key = viewOf(held, slash + 1, held.size() - slash - 1);
            const auto chain = _byRelativePath.find(key);
            if (chain == _byRelativePath.end()) {
                _byRelativePath.insert(key, { at, at });
            } else {
                _origins[size_t(chain->last)].next = at;
                chain->last = at;
            }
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
        const QString folder = viewOf(path, 0, slash);
        if (!_createdDirs.contains(folder))
            continue;
        const auto chain
            = _byRelativePath.constFind(viewOf(path, slash + 1, path.size() - slash - 1));
        if (chain == _byRelativePath.cend())
            continue;
        qsizetype o = chain->first;
        for (qsizetype looked = 0; o >= 0 && looked < MAX_ORIGINS; ++looked) {
            const Origin& from = _origins[size_t(o)];
            o = from.next;
            if (!movedOrRenamed(_deletedDirs.at(from.folder), folder))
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
