#pragma once

#include "sync/syncaction.h"

#include <QString>

class SyncState;

// The checksums of local files that move detection can know without reading the files, from
// each file's own stored record of the last sync. A file counts as unchanged since the last
// sync when its size and its local modification time equal those of its stored record (the
// rule by which the plan itself leaves unchanged files alone); its content is then the stored
// checksum. Only the stored checksum in the exact form a computed one has is taken, so that
// comparisons give what computing would give.
//
// Only a local file that the plan deletes (DeleteLocalFile) is known this way. A new local file
// has no record of its own: the record of another path with its size and time may describe
// other content (look-alike files, copies that keep their times), so such a file is read.
class KnownContent
{
public:
    explicit KnownContent(const SyncState& lastState);

    // The checksum of the local file of a DeleteLocalFile, or an empty text when it is not
    // known this way or not in the given algorithm.
    QString unchangedLocalChecksum(const SyncAction& deletion, const QString& algorithm) const;

    // True when text is a checksum in the form FileUtil::calculateCheckSum gives with the
    // named algorithm ("sha256:" and 64 lower-case hex digits, ...).
    static bool isComputedForm(const QString& text, const QString& algorithm);

private:
    const SyncState& _lastState;
};
