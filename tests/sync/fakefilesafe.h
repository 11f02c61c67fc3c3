#pragma once

#include "model/safetype.h"
#include "net/ifilesaferi.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <unordered_map>

class FilesafeRI;
class SyncSetting;

// The server of the sync engine's tests: safes holding a tree of folders and files (ids,
// contents, upload times, checksums) and a trash, behind the engine's server interface. Its
// answers look like the file-safe facade's over the local test gateway: the same listing
// order, paths, time texts, checksums, upload and folder replies and download sink, and the
// same failures: a call the server refuses (unknown object NOT_FOUND, taken name NAME_TAKEN,
// no trash NO_TRASH, invalid request INVALID) answers the code FileService::refusalCode gives
// its status, with "Unexpected status in decrypted response: <status>"; a refused download
// answers the same code.
//
// A call is carried out when its answer is delivered, so the tree may still change between
// the call and its answer. Answers come from the event loop (the default), at once inside the
// call, or only when the test releases them. Faults spoil the answers of a call kind, for every
// path or for one path, either before the server acts or after it (the change is made, the
// answer still fails).
//
// Paths of the test operations are relative to the safe's root, "/"-separated; a leading "/"
// and doubled slashes are ignored. They refer to the current safe (the first one unless
// changed).
class FakeFilesafe : public QObject, public IFilesafeRI
{
    Q_OBJECT
public:
    enum Call {
        List,
        Download,
        Upload,
        DeleteFile,
        DeleteDir,
        CreateDir,
        MoveFile,
        MoveDir,
        RenameFile,
        RenameDir,
    };
    Q_ENUM(Call)

    enum class Delivery {
        EventLoop, // queued, one answer per event, in call order
        Immediate, // inside the call
        Held, // until releaseNext / releaseAll
    };

    struct Node
    {
        qint64 id = 0;
        qint64 parentId = 0; // 0 for a root folder
        qint64 safeId = 0;
        QString name;
        bool folder = false;
        QByteArray content;
        QString uploadDate; // ISO 8601 UTC with milliseconds, as the server writes it
        QList<qint64> children; // in the order they arrived
        qint64 trashedFrom = 0; // former parent while in the trash
    };

    struct Safe
    {
        qint64 safeId = 0;
        SafeType type = SafeType::Team;
        qint64 rootFolderId = 0;
        qint64 trashRootFolderId = 0; // 0: the safe has no trash
    };

    struct Fault
    {
        Call call = List;
        QString path; // empty: every path
        ErrorCode code = EC_SERVER;
        QString message;
        int count = -1; // answers it spoils; -1: every one
        bool afterEffect = false; // the server carries the call out, the answer fails
    };

    // One call as the fake saw it: its kind, the path it concerns (see pathOf) and the code it
    // was answered with (-1 while pending).
    struct Record
    {
        Call call = List;
        QString path;
        int code = -1;
        qint64 sequence = 0;
    };

    static constexpr qint64 DEFAULT_SAFE_ID = 4711;
    // The statuses of the server's refusals (those of the local test gateway).
    static constexpr int NOT_FOUND = 10904;
    static constexpr int NAME_TAKEN = 409;
    static constexpr int NO_TRASH = 10909;
    static constexpr int INVALID = 10901;
    static const QString ABORT_MESSAGE; // "Aborted by user."

    // One team safe (DEFAULT_SAFE_ID) with a trash.
    explicit FakeFilesafe(QObject* parent = nullptr);
    ~FakeFilesafe() override;

    // ---- the tree ----
    Safe addSafe(qint64 safeId, SafeType type, bool withTrash = true);
    void setCurrentSafe(qint64 safeId);
    Safe safe() const { return m_current; }
    QList<Safe> safes() const { return m_safes; }
    // Writes the current safe's ids and type (in the older model's words) into the setting.
    void applyTo(SyncSetting& setting) const;

    // Creates the folders of the path that do not exist yet; the id of the last one (0 when a
    // file is in the way).
    qint64 makeFolders(const QString& path);
    // Creates or replaces a file (its folders are made); the upload time is the clock's when
    // none is given. Returns the file's id.
    qint64 putFile(
        const QString& path, const QByteArray& content, const QDateTime& uploadDate = QDateTime());
    // The changes another client makes; false when the path is missing or the name is taken.
    bool trashPath(const QString& path);
    bool movePath(const QString& path, const QString& newParentPath);
    bool renamePath(const QString& path, const QString& newName);

    const Node* find(const QString& path) const;
    const Node* findInTrash(const QString& path) const;
    const Node* node(qint64 id) const;
    qint64 idOf(const QString& path) const;
    // The path of a node below its root folder (root or trash root), without leading "/".
    QString pathOf(qint64 id) const;
    // Every file of the current safe's tree: path -> content; every folder path.
    QMap<QString, QByteArray> files() const;
    QStringList folders() const;
    // The same for the current safe's trash (names as the trash gave them).
    QMap<QString, QByteArray> trashFiles() const;

    // The upload times the server gives: the clock's time (the system's UTC time by default).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    QDateTime now() const;

    // ---- answers ----
    void setDelivery(Delivery delivery) { m_delivery = delivery; }
    Delivery delivery() const { return m_delivery; }
    int pendingCount() const { return int(m_pending.size()); }
    // Delivers the oldest held answer; false when none is pending.
    bool releaseNext();
    void releaseAll();

    void addFault(const Fault& fault);
    void failCall(Call call, ErrorCode code, int count = -1);
    void failPath(Call call, const QString& path, ErrorCode code, int count = -1);
    void clearFaults() { m_faults.clear(); }

    // Runs right before a call is carried out (at its delivery), e.g. to change the local disk
    // while an upload is in flight.
    void setOnDeliver(std::function<void(Call, const QString& path)> hook)
    {
        m_onDeliver = std::move(hook);
    }
    // Change what the server answers.
    void setListingHook(std::function<void(FilesafeObjectsTO&)> hook)
    {
        m_listingHook = std::move(hook);
    }
    void setUploadReplyHook(std::function<void(FilesafeObjectTO&)> hook)
    {
        m_uploadHook = std::move(hook);
    }
    // The byte count a successful download reports (a facade that miscounts).
    void setDownloadCountHook(std::function<void(long long&)> hook)
    {
        m_downloadCountHook = std::move(hook);
    }

    // The downloads the engine said it will ask for soon (prefetchFile), as (path, the
    // sequence number of the last call before the hint), and how often it let go of them.
    struct Hint
    {
        QString path;
        qint64 after = 0;
    };
    QList<Hint> hints() const { return m_hints; }
    int hintDrops() const { return m_hintDrops; }

    QList<Record> records() const { return m_records; }
    int callCount(Call call) const;
    void clearRecords() { m_records.clear(); }

    // ---- IFilesafeRI ----
    void getFilesafeObjects(const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& folderId,
        const Callback<FilesafeObjectsTO>& callback) override;
    void downloadFile(const FileIdTO& fileId, const QString& localDestFilePath, qint64 expectedSize,
        const Callback<long long>& callback, Progress progress = Progress()) override;
    // The sink's guarded rename, as the facade's file service does it: the guard decides
    // whether the destination may be replaced, and its record receives what was written.
    void downloadFileGuarded(const FileIdTO& fileId, const QString& localDestFilePath,
        qint64 expectedSize, const DownloadGuard& guard, const Callback<long long>& callback,
        Progress progress = Progress()) override;
    void prefetchFile(const FileIdTO& fileId, qint64 expectedSize) override
    {
        Q_UNUSED(expectedSize);
        m_hints.append(Hint { pathOf(fileId.fileId()), m_sequence });
    }
    void dropPrefetched() override { ++m_hintDrops; }
    bool uploadFile(const QString& objectId, const QString& localPath, const FolderId& folder,
        const Callback<FilesafeObjectsTO>& callback, Progress progress = Progress()) override;
    void deleteFile(const QString& objectId, const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& trashRootFolderId,
        const Callback<Nothing>& callback) override;
    void deleteDir(const QString& objectId, const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& trashRootFolderId, bool hasTrash,
        const Callback<Nothing>& callback) override;
    void createDir(const QString& safeId, const QString& safeType, const QString& rootFolderId,
        const QString& parentFolderId, const QString& name,
        const Callback<FilesafeObjectsTO>& callback) override;
    void moveFile(qint64 fileId, qint64 destinationFolderId, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback) override;
    void moveDir(qint64 folderId, qint64 destinationFolderId, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback) override;
    void renameFile(qint64 fileId, const QString& newName, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback) override;
    void renameDir(qint64 folderId, const QString& newName, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback) override;
    void abortRequests() override;

private:
    struct Pending
    {
        qint64 sequence = 0;
        std::function<void()> run;
        std::function<void()> abort;
    };
    // The outcome of carrying a call out on the tree: code 0 or an error with its message.
    struct Outcome
    {
        ErrorCode code = EC_OK;
        QString message;
    };

    static Outcome refusal(int serverStatus);
    template <typename T>
    void submit(Call call, const QString& path, const Callback<T>& callback,
        std::function<Outcome(T&)> perform);
    void enqueue(Pending pending);
    void deliverQueued();
    void deliver(Pending pending);
    std::shared_ptr<const Fault> takeFault(Call call, const QString& path);
    void answered(qint64 sequence, ErrorCode code);

    const Node& at(qint64 id) const { return m_nodes.at(id); }
    Node& at(qint64 id) { return m_nodes.at(id); }
    Node& newNode(qint64 parentId, qint64 safeId, const QString& name, bool folder);
    const Safe* safeById(qint64 safeId) const;
    const Node* child(const Node& folder, const QString& name) const;
    const Node* findBelow(qint64 rootId, const QString& path) const;
    QString serverPath(qint64 id) const; // "/" + path below the root
    bool isInside(qint64 id, qint64 ancestorId) const;
    qint64 rootOf(qint64 id) const;
    void detach(Node& node);
    void attach(Node& node, qint64 parentId);
    void collect(qint64 folderId, const QString& prefix, QMap<QString, QByteArray>* files,
        QStringList* folders) const;

    // Server-side checks of an addressed object (the gateway's rules): the safe exists and is
    // of the named type, the root is the safe's root or trash root, the object lies below it
    // and is of the kind. Sets the outcome and returns null when one fails.
    Node* address(qint64 safeId, SafeType type, qint64 rootId, qint64 objectId, bool folder,
        Outcome& outcome);
    Outcome checkName(const Node& folder, const QString& name, const Node* ignore) const;
    Outcome trash(Node& node, qint64 trashRootId);
    Outcome move(Node& node, Node& destination);
    Outcome rename(Node& node, const QString& name);
    void listInto(const Node& folder, FilesafeObjectsTO& list) const;

    QList<Safe> m_safes;
    Safe m_current;
    std::unordered_map<qint64, Node> m_nodes; // references stay valid while nodes are added
    qint64 m_nextId = 1000;
    std::function<QDateTime()> m_clock;

    Delivery m_delivery = Delivery::EventLoop;
    QList<Pending> m_pending;
    QList<Fault> m_faults;
    QList<Record> m_records;
    qint64 m_sequence = 0;
    QList<Hint> m_hints;
    int m_hintDrops = 0;
    std::function<void(Call, const QString&)> m_onDeliver;
    std::function<void(FilesafeObjectsTO&)> m_listingHook;
    std::function<void(long long&)> m_downloadCountHook;
    std::function<void(FilesafeObjectTO&)> m_uploadHook;
    std::unique_ptr<FilesafeRI> m_mapper; // the facade's own mapping of upload replies
};
