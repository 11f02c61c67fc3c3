#ifndef ORB_CRYPTO_DOWNLOADFILE_H
#define ORB_CRYPTO_DOWNLOADFILE_H

#include "core/checksumdigest.h"
#include "crypto/ciphercalculator.h"
#include "crypto/downloadguard.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// Decrypting sink of one downloaded file body (AES-256-CBC under the session's shared secret,
// IV from the reply's "X-Transport-IV" header). Each piece is decrypted and written at once
// into a temporary file, so memory stays bounded by one piece whatever the file's size.
//
// Life: start → update... → finish → rename onto the destination → destroyed. rename replaces
// the destination atomically (rename(2) over it): the previous destination stays in place,
// untouched, until the complete new file takes its name, and stays so when that fails; it
// succeeds only once the new name is on disk too (the folder synced). A sink
// destroyed before a successful rename removes the temporary file it created. With the
// guard's placeLater the finished file is handed over instead (handOver → DownloadPlacement),
// which then owns it.
// A sink lives on the thread of its request and holds no lock.
class DownloadFile : public QObject
{
    Q_OBJECT
public:
    // filePath: the temporary file to write (see temporaryPathFor); key: 32 bytes.
    DownloadFile(const QString& filePath, const QByteArray& key);
    ~DownloadFile() override;

    // The temporary path for a download into destination: in the destination's folder, named
    // "~$$" + name + "_XXXXXX." + name with the internal application name. The "~$" start keeps
    // it out of every sync (silent exclude list); the six X are literal.
    static QString temporaryPathFor(const QString& destination, const QString& appNameInternal);

    bool isStarted() const { return started; }

    // Decodes the base64 IV (exactly 16 bytes), checks the key (32 bytes), starts the
    // decryption and creates the temporary file afresh (a leftover of an earlier run is
    // replaced). False, with nothing created, when any step fails or the sink already started.
    bool start(const QByteArray& ivBase64);
    // Decrypts one piece and appends its plaintext; false when not started, after finish, when
    // the cipher refuses the piece or when the write is short.
    bool update(const QByteArray& chunk);
    // Final step with the padding check, last write, flush to disk and close (with the guard's
    // placeLater: no flush, and the file stays open for handOver). False when not started, on
    // bad padding or an incomplete last block, or on a short write.
    bool finish();
    // Size on disk of the temporary file (0 when there is none).
    qint64 getSize() const;
    // What the final rename may do to the destination (Replace by default); finish and
    // rename report into guard.written what was written and whether the rename was refused.
    void setGuard(const DownloadGuard& guard) { this->guard = guard; }
    // The last rename was refused by the guard.
    bool refusedByGuard() const { return guard.written && guard.written->refused; }
    // Moves the finished file onto newName, replacing an existing file there atomically (as
    // the guard allows), then syncs newName's folder. Refused unless finish succeeded. When the
    // move fails the destination is untouched and the temporary file is removed at once; when
    // only the folder's sync fails the file stays at newName, but the answer is false.
    bool rename(QString newName);
    // Why the last rename failed, for messages (e.g. "its folder not synced to disk: Input/output
    // error"); empty when it did not fail, or was refused by the guard.
    const QString& failure() const { return lastFailure; }
    // With the guard's placeLater, after finish: the finished file goes to a placement (also
    // given in the guard's written->placement) that puts it onto destination later, with
    // others; the sink no longer removes it. Null when the sink holds no such file.
    std::shared_ptr<DownloadPlacement> handOver(const QString& destination);

    enum class Move {
        Moved,
        Refused, // by the guard: the destination is not what the scan saw
        Failed,
    };
    // Moves temporary onto destination as the guard allows (see DownloadGuard); on refusal it
    // sets refused, once moved settled, in written (guard.written when null). The temporary
    // file stays where it is unless moved.
    static Move moveInto(const QString& temporary, const QString& destination,
        const DownloadGuard& guard, DownloadGuard::Written* written = nullptr);
    // Makes what was renamed into folder durable (fsync of the folder): until then a crash can
    // lose the new name although the file's bytes are on disk. Answers 0 or the errno.
    static int syncFolder(const QString& folder);
    // Tests: what syncFolder does instead (an empty function: the real sync again).
    static void setFolderSync(std::function<int(const QString& folder)> sync);
    // The reason a placed download fails when its folder's sync answered error.
    static QString folderNotSynced(int error);
    // The message of a download that could not be put in place, with its reason if known.
    static QString renameFailed(const QString& reason);

private:
    void removeTemporary();

    QString filePath;
    QByteArray key;
    CipherCalculator cipher;
    bool started = false;
    QFile file;
    bool kept = false;
    bool finished = false;
    bool created = false;
    // finish flushed the file to disk (not so with the guard's placeLater).
    bool onDisk = false;
    DownloadGuard guard;
    CheckSumDigest hash { FileUtil::SHA256 };
    qint64 writtenBytes = 0;
    QString lastFailure;
};

#endif // ORB_CRYPTO_DOWNLOADFILE_H
