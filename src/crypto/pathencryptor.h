#pragma once

#include "crypto/aesencryptorfactory.h"
#include "crypto/aesgcmcalculator.h"
#include "crypto/iencryptionprogress.h"
#include "model/syncsetting.h"

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <fstream>

class SafeFileOperations;

// The codec between plain names and the numbered names of a locally encrypted safe's shadow
// folder, the keeper of its name table, and the revert of such a folder into a plain one.
//
// Names are AES-256-GCM ciphertexts without a tag, under the setting's name key (kind 1: the
// 16-byte key twice; other kinds: the 32-byte key). Every decrypted name is checked against
// the SHA-256 stored beside it, so a wrong key is detected before any name is trusted. File
// contents (8-byte nonce + AES-256-CTR) carry no length and no tag: a truncated file cannot
// be told from a short one, and a content key built with the wrong key-text mapping decrypts
// to wrong bytes without any error.
//
// The encryptor holds a reference to the caller's setting, which must outlive it.
class PathEncryptor
{
public:
    // One record of the name table.
    struct NameRecord
    {
        quint32 number = 0;
        QByteArray checksum; // SHA-256 of the UTF-8 plain name, 32 bytes
        QByteArray iv; // 12 bytes
        QByteArray ciphertext;
    };
    // (new path, former path) of every entry moved by migrateFolder.
    using Moves = QList<QPair<QString, QString>>;

    // file operations: null for the standard set; not owned. mapping: the key-text mapping
    // of the content key (see KeyTextMapping).
    explicit PathEncryptor(const SyncSetting& setting,
        halvard::daemon::KeyTextMapping mapping = halvard::daemon::KeyTextMapping::Legacy,
        SafeFileOperations* fileOperations = nullptr);
    // With the receiver of the migration's progress (the database object; not owned, may be
    // null) and the two counts to start from.
    PathEncryptor(IEncryptionProgress* database, const SyncSetting& setting,
        unsigned int processedCount, unsigned int secondCount);
    PathEncryptor(const PathEncryptor&) = delete;
    PathEncryptor& operator=(const PathEncryptor&) = delete;

    // The file name of the name table at the top of the shadow folder: ".iv_list". Such a
    // file is never synced.
    static const QString namesIVsFile;

    // The number (decimal text) of a plain name, adding the name to the table when it is new.
    QString encodeOne(const QString& name);
    // The plain name of a numbered entry. Throws std::invalid_argument unless the text is the
    // canonical decimal form of a 32-bit number, std::runtime_error for a number without a
    // record or whose decrypted name does not match its stored checksum (a wrong key).
    QString decodeOne(const QString& numberText);
    // Enters every record of the name table into the number table (a later record with the
    // same number replaces an earlier one); the revert does this first.
    void readNameTable();
    // True for the canonical decimal text of a 32-bit number: "3", not "03", "+3", "3 copy"
    // or "4294967296".
    static bool isNumberName(const QString& text, quint32* number = nullptr);

    // Appends one record to the name table in the working folder; throws when it cannot.
    void storeNameEncryptionData(quint32 number, const QByteArray& checksum, const QByteArray& iv,
        const QByteArray& ciphertext) const;
    void storeNameEncryptionData(std::ofstream& out, quint32 number, const QByteArray& checksum,
        const QByteArray& iv, const QByteArray& ciphertext) const;
    // The records of the name table in the shadow folder, in file order; empty when it cannot
    // be opened. A record cut short by the end of the file is dropped. Where no table is in
    // place but a compaction's former table set aside, the records of that copy.
    QList<NameRecord> loadNameEncryptionData() const;

    static QList<QString> splitPath(const QString& path);
    // Compacts an oversized name table to the names still in use. Does nothing unless every
    // record's name verifies against its checksum under this key. The compacted table is
    // written beside the table and synced, the table set aside, the compacted one renamed into
    // its place and the folder synced; only then is the former table removed. Never throws.
    void tryToCleanup(const QList<QString>& allPaths);
    static bool ivFileExists(const SyncSetting& setting);

    // Decrypts the whole shadow folder into targetPath (created, or an existing empty folder
    // whose parent exists) and renames it to the setting's local folder, which must not exist.
    // Every entry is checked before anything is written; no encrypted original is removed.
    // On failure everything this run wrote is removed again and the result is false; on
    // success the shadow folder is still complete, to be put aside by the caller once the
    // change is recorded (setShadowFolderAside). Never throws.
    bool revert(const QString& targetPath);
    // Decrypts one folder of the shadow tree into a target folder, recursively, after checking
    // every entry below it. Throws on any failure.
    void revertFolder(const QDir& source, const QDir& target);
    // Writes the decrypted contents of one encrypted file to a new file at targetPath and
    // checks its size. Throws on failure.
    void decryptFile(
        const QString& sourcePath, const SyncSetting& setting, const QString& targetPath);

    // Renames the shadow folder to a free hidden sibling whose name begins with its own
    // (".Safe-encrypted.reverted", ".Safe-encrypted.reverted-2", ...). Its path in *asidePath.
    bool setShadowFolderAside(QString* asidePath = nullptr);
    // Removes everything the last revert wrote (files, then folders, newest first) below
    // root, which is where the revert's target folder now is. Removes nothing else.
    bool removeWritten(const QString& root);
    // Takes a plain tree that an interrupted revert left at root as this revert's writing, for
    // removeWritten: true only when root holds entries and each of them is one the shadow
    // folder decodes to, of the same kind, each file the decrypted original or a first part of
    // it (what a kill or a power cut leaves). Anything else there, and nothing is taken: no
    // file goes whose only copy is below root.
    bool takeLeftover(const QString& root);
    // Entries the last revert found to decode, and wrote.
    unsigned int foundCount() const { return _foundCount; }
    unsigned int writtenCount() const { return _writtenCount; }

    unsigned int countElements() const;
    static unsigned int countElements(const QDir& folder);

    // Moves a plain folder tree into target under numbered names (contents as they are),
    // appending each move to moves; every entry counts as processed, and is reported to the
    // progress receiver, once its name is encoded. Throws at the first failure.
    void migrateFolder(const QDir& source, const QDir& target, Moves& moves);
    // Undoes the recorded moves in list order; stops at the first rename that fails.
    void migrationRollback(const Moves& moves);
    unsigned int processedCount() const { return _processedCount; }
    unsigned int secondCount() const { return _secondCount; }

private:
    struct NameEntry
    {
        QByteArray checksum;
        QByteArray iv;
        QByteArray ciphertext;
    };
    struct PlanItem
    {
        QString source;
        QString relative; // plain path below the target
        bool folder = false;
    };

    static QByteArray nameKey(const SyncSetting& setting);
    // The name table's path, or the former table that a compaction set aside where none is in
    // place.
    QString nameTableToRead() const;
    static QByteArray sha256(const QByteArray& data);
    static bool isSkippedName(const QString& name);
    static QFileInfoList entriesOf(const QDir& folder);
    static bool isAcceptableName(const QString& name);
    void planFolder(
        const QDir& source, const QString& relative, QList<PlanItem>& plan, QStringList& strays);
    void cleanupFailedRevert(const QString& target, bool targetCreated);
    // The plain file holds the decrypted bytes of the encrypted one, or their first part.
    bool holdsPartOf(const QString& sourcePath, const QString& plainPath);

    quint32 lastNumber = 0;
    QHash<QByteArray, quint32> checksums;
    QHash<quint32, NameEntry> numbers;
    const SyncSetting& setting;
    QDir workingFolder;
    AESGCMCalculator nameCalculator;
    halvard::daemon::KeyTextMapping mapping;
    SafeFileOperations* ops;
    IEncryptionProgress* database = nullptr;
    unsigned int _processedCount = 0;
    unsigned int _secondCount = 0;
    unsigned int _foundCount = 0;
    unsigned int _writtenCount = 0;
    // Relative paths written by the last revert, in order.
    QList<QPair<QString, bool>> written;
};
