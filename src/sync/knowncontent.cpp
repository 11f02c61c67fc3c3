/*
 * Takes a deleted local file's checksum from its stored record of the last sync instead of reading
 * the file. Size, modification time and text form must all fit; otherwise the answer is an empty
 * text, which callers must treat as unknown.
 */
#include "sync/knowncontent.h"

#include "core/fileutil.h"
#include "model/syncstate.h"

namespace {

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
    // No known digest length; isComputedForm refuses such an algorithm.
    return 0;
}

} // namespace

KnownContent::KnownContent(const SyncState& lastState)
    : _lastState(lastState)
{ }

bool KnownContent::isComputedForm(const QString& text, const QString& algorithm)
{
    const int digits = hexDigits(FileUtil::validateCheckSumAlogrithm(algorithm));
    // For "sha256" the text needs 6 + 1 + 64 = 71 characters. The length is tested first, so at()
    // stays inside the text.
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

QString KnownContent::unchangedLocalChecksum(
    const SyncAction& deletion, const QString& algorithm) const
{
    if (deletion.actionType() != SyncAction::DeleteLocalFile || algorithm.isEmpty()
        || !deletion.localMtime().isValid())
        return QString();
    const FsObject* stored = _lastState.record(deletion.fullPath());
    if (!stored || !stored->isFile() || stored->size() != deletion.localSize())
        return QString();
    const QString& sum = stored->checksum();
    if (!isComputedForm(sum, algorithm) || stored->localMtime() != deletion.localMtime())
        return QString();
    return sum;
}
