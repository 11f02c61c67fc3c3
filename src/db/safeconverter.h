#pragma once

#include "crypto/aesencryptorfactory.h"
#include "model/dirutil.h"
#include "model/syncsetting.h"

#include <QDir>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class IFileObjectDao;
class ISyncSettingsDao;
class PathEncryptor;
class SafeFileOperations;

// Turns a locally encrypted safe folder back into a plain folder and records that the safe is
// no longer encrypted, as a sequence of named states with recovery by the state reached.
//
// The plain tree is decrypted into a new sibling folder, checked, renamed into the local
// folder's place and synced (a power cut after the record finds every file), and the database
// is updated; only then is the shadow folder renamed aside (kept as a hidden sibling, since a
// wrong key-text mapping of the contents cannot be detected). A failure before that point
// removes only what this run wrote, and only while the shadow folder still holds every file:
// the safe is left as it was, still encrypted. What a killed run left is removed the same way
// by the next run, before it starts over.
//
// The key comes with the setting (SyncSetting::AESKey); the caller supplies it. It lives in
// the database layer because it updates the sync-setting store.
class SafeConverter : public QObject
{
    Q_OBJECT
public:
    enum State {
        INITIALISATION = 0,
        MOVE_OLD_DIR_TO_NEW = 1,
        STORE_NEW_KEY = 2,
        ADD_NEW_DRIVER = 3,
        ADD_NEW_DIR = 4,
        CHECK_DISK_SPACE = 5,
        COPY_DATA = 6,
        UPDATE_DB = 7,
        REMOVE_OLD_DIR = 8,
        REMOVE_OLD_DRIVER = 9,
        MOVE_NEW_DIR_TO_OLD = 10,
        FINISHED = 11,
    };
    Q_ENUM(State)
    enum ErrorType { GenericError = 0, OverflowError = 1, FileTooBigError = 2 };
    Q_ENUM(ErrorType)
    enum SafeConversionResult {
        ConversionDone = 0,
        ConversionHadErrors = 1,
        ConversionAborted = 2
    };
    Q_ENUM(SafeConversionResult)

    // How the contents key is read from the key text, and the file operations (null: the
    // local file system; not owned).
    struct Options
    {
        Options()
            : mapping(halvard::daemon::KeyTextMapping::Legacy)
            , fileOperations(nullptr)
        { }
        halvard::daemon::KeyTextMapping mapping;
        SafeFileOperations* fileOperations;
    };

    // The setting id on success, 0 on failure. Throws std::runtime_error "Only decrypting!"
    // for a setting that is not encrypted.
    static unsigned int convert(ISyncSettingsDao& settingsDao, IFileObjectDao& fileObjectDao,
        const SyncSetting& setting, QPointer<QObject> parent, const Options& options = Options());
    // Converts in list order, stopping at the first failure.
    static bool convert(ISyncSettingsDao& settingsDao, IFileObjectDao& fileObjectDao,
        const QList<SyncSetting>& settings, QPointer<QObject> parent,
        const Options& options = Options());

    SafeConverter(
        ISyncSettingsDao& settingsDao, IFileObjectDao& fileObjectDao, QPointer<QObject> parent);
    ~SafeConverter() override;

    void setOptions(const Options& options);
    State state() const { return _state; }

    bool initialise(const SyncSetting& setting);
    unsigned int convertImplementation(const SyncSetting& setting);
    // A free sibling of the local folder, ending with "/"; empty when none is free.
    QString getTemporaryPath(const QString& localPath);
    // The folders among the local folder and the siblings that getTemporaryPath tries before
    // the first free one, in its order: where an interrupted conversion may have written.
    QStringList takenTemporaryPaths(const QString& localPath);
    // Throws std::overflow_error when the volume of the temporary folder lacks the room.
    void checkDiskSpace(const SyncSetting& setting, const QString& tempPath);
    unsigned int countElements(const QString& path);
    void recover(const SyncSetting& setting, const QString& localPath, const QString& tempPath,
        const QString& message);
    unsigned int copyElements_r(const QString& source, const QString& target, QDir::Filter filter,
        unsigned int level, bool countOnly);
    static bool copyFile(const QString& source, const QString& target);
    void finalise();

    virtual void prepareFolderAndDriver(const SyncSetting& setting, const SyncSetting& newSetting,
        const QString& localPath, const QString& tempPath)
        = 0;
    virtual bool recoverAddDriver(const SyncSetting&, const QString&, const QString&) = 0;
    virtual bool recoverFailedCopy(
        const SyncSetting& setting, const QString& localPath, const QString& tempPath)
        = 0;
    virtual bool recoverRemoveDriver(const SyncSetting& setting, const QString& tempPath) = 0;
    // Removes what a conversion of the setting that was killed or lost its power left, as
    // recoverFailedCopy removes a failed one's, before a new one starts.
    virtual void recoverInterruptedCopy(const SyncSetting& setting, const QString& localPath) = 0;

protected:
    void setState(State state);
    SafeFileOperations& ops() const;
    static qint64 measure(const QString& folder);
    // Makes a written tree durable: its file system synced where one syncfs does that, each
    // file and folder (and the parent folder) otherwise. 0 or the first errno.
    static int syncTree(const QString& folder);

    QPointer<QObject> parent;
    ISyncSettingsDao& settingsDao;
    IFileObjectDao& fileObjectDao;
    DirUtil dirUtil;
    State _state = INITIALISATION;
    qint64 lastLocalSize = 0;
    qint64 copiedBytes = 0;
    Options options;
    // The setting the encryptor of this run refers to, and the encryptor.
    SyncSetting encryptorSetting;
    std::unique_ptr<PathEncryptor> encryptor;
    // This run made the temporary folder.
    bool tempCreated = false;
    // The plain tree of this run stands at the local folder.
    bool revertedInPlace = false;
};
