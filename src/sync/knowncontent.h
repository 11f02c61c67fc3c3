#pragma once

#include "sync/syncaction.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <vector>

class SyncState;

// The checksums of local files that move detection can know without reading the files, from
// the stored record of the last sync. A file counts as unchanged since the last sync when its
// size and its local modification time equal those of the stored record (the rule by which the
// plan itself leaves unchanged files alone); its content is then the stored checksum. Only
// the stored checksum in the exact form a computed one has is taken, so that comparisons give
// what computing would give.
//
// Two cases:
// - a new local file (UploadFile) inside a folder created locally whose relative path, below
//   that folder, is the one of a file deleted locally (DeleteRemoteFile) inside a folder
//   deleted locally, the two folders having the same parent or the same name (a folder moved
//   or renamed with its files): the new file is the deleted one when it is unchanged against
//   the deleted file's stored record;
// - a local file that the plan deletes (DeleteLocalFile), unchanged against its own stored
//   record.
class KnownContent
{
public:
    KnownContent(const QList<SyncAction>& actions, const SyncState& lastState);

    // The checksum of the upload's local file, or an empty text when it is not known this way
    // or not in the given algorithm.
    QString movedUploadChecksum(const SyncAction& upload, const QString& algorithm) const;

    // The index (in the actions given) of the DeleteRemoteFile whose stored record shows the
    // upload's file unchanged, with that record's checksum, or -1.
    qsizetype movedUploadOrigin(const SyncAction& upload, QString* checksum) const;

    // The checksum of the local file of a DeleteLocalFile, or an empty text.
    QString unchangedLocalChecksum(const SyncAction& deletion, const QString& algorithm) const;

    // True when text is a checksum in the form FileUtil::calculateCheckSum gives with the
    // named algorithm ("sha256:" and 64 lower-case hex digits, ...).
    static bool isComputedForm(const QString& text, const QString& algorithm);

private:
    // A file delete inside a deleted folder, found by its path relative to that folder. The
    // origins of one relative path are chained in the order of the actions.
    struct Origin
    {
        qsizetype action; // index of the DeleteRemoteFile
        qsizetype folder; // index in _deletedDirs
        qsizetype next; // the next origin of the same relative path, or -1
        QString path; // the deleted file (full path)
    };
    struct Chain
    {
        qsizetype first;
        qsizetype last;
    };

    // algorithm empty: whichever the stored checksum has.
    QString storedChecksum(const QString& path, qint64 size, const QDateTime& localMtime,
        const QString& algorithm) const;
    qsizetype origin(const SyncAction& upload, const QString& algorithm, QString* checksum) const;

    const SyncState& _lastState;
    QSet<QString> _createdDirs; // CreateRemoteDir full paths
    QList<QString> _deletedDirs; // DeleteRemoteDir full paths
    std::vector<Origin> _origins;
    // Relative path -> its origins. The keys are views into the origins' paths (no copies: one
    // entry per deleted file).
    QHash<QString, Chain> _byRelativePath;
};
