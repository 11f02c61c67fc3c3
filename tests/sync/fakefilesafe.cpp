#include "fakefilesafe.h"

#include "core/fileutil.h"
#include "crypto/downloadfile.h"
#include "crypto/downloadplacement.h"
#include "model/fileto.h"
#include "model/remotepathcheck.h"
#include "model/syncsetting.h"
#include "net/filesaferi.h"
#include "net/fileservice.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

const QString FakeFilesafe::ABORT_MESSAGE = QStringLiteral("Aborted by user.");

namespace {

// Empty parts are dropped, so "/a//b/" and "a/b" both give a, b, and "" or "/" gives an empty
// list, which the lookups take as the root itself.
QStringList components(const QString& path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// An empty parent adds no slash, so paths inside the fake never begin with one: "" and "a" give
// "a", "a" and "b" give "a/b". serverPath adds the leading slash where it is wanted.
QString joined(const QString& parent, const QString& name)
{
    return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

// Converts to UTC before formatting, because the Z is literal text in the pattern: 12:30 at UTC+2
// becomes T10:30:00.000Z.
QString isoText(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// A slash would split the name into two components on the next lookup, so such a node could never
// be found by path. The test is otherwise exact: spaces are not trimmed and case is kept.
bool validName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
        && name != QLatin1String("..");
}

} // namespace

FakeFilesafe::Outcome FakeFilesafe::refusal(int serverStatus)
{
    // the status of the server's encrypted reply, as the file service reports it
    return { FileService::refusalCode(serverStatus),
        QStringLiteral("Unexpected status in decrypted response: %1").arg(serverStatus) };
}

// The FilesafeRI is built on a null argument and is used here only to map upload replies to
// listing records. One team safe with a trash is created and made current, so a test can use paths
// straight away.
FakeFilesafe::FakeFilesafe(QObject* parent)
    : QObject(parent)
    , m_mapper(std::make_unique<FilesafeRI>(nullptr))
{
    m_current = addSafe(DEFAULT_SAFE_ID, SafeType::Team, true);
}

FakeFilesafe::~FakeFilesafe() = default;

// ---- the tree ----

FakeFilesafe::Node& FakeFilesafe::newNode(
    qint64 parentId, qint64 safeId, const QString& name, bool folder)
{
    // A parentId of 0 makes a root, which has no parent to be listed under. Neither the name nor a
    // clash with a sibling is checked here; callers do that first where the rules ask for it.
    Node node;
    node.id = m_nextId++;
    node.parentId = parentId;
    node.safeId = safeId;
    node.name = name;
    node.folder = folder;
    // Only files get an upload date; a folder's stays as Node initialises it.
    if (!folder)
        node.uploadDate = isoText(now());
    // The node is stored before its id is added to the parent, so children never names an id that
    // is absent from m_nodes. Callers get the stored node, not the local copy, and may change it.
    Node& stored = m_nodes[node.id] = node;
    if (parentId)
        at(parentId).children.append(stored.id);
    return stored;
}

// Creates one or two nameless root folders for the safe. Without a trash the trash root is 0,
// which means "no node" throughout and makes deletions fail with NO_TRASH. The new safe does not
// become the current one; that takes setCurrentSafe.
FakeFilesafe::Safe FakeFilesafe::addSafe(qint64 safeId, SafeType type, bool withTrash)
{
    Safe safe;
    safe.safeId = safeId;
    safe.type = type;
    safe.rootFolderId = newNode(0, safeId, QString(), true).id;
    safe.trashRootFolderId = withTrash ? newNode(0, safeId, QString(), true).id : 0;
    m_safes.append(safe);
    return safe;
}

void FakeFilesafe::setCurrentSafe(qint64 safeId)
{
    // An unknown id leaves the current safe as it was. m_current is a copy, not a pointer into
    // m_safes, so adding further safes cannot invalidate it.
    if (const Safe* safe = safeById(safeId))
        m_current = *safe;
}

// Writes the ids of the current safe into the setting as decimal text, so that requests built from
// it address this tree. A later setCurrentSafe does not reach a setting already filled; apply it
// again. A safe without a trash writes "0" as its trash root.
void FakeFilesafe::applyTo(SyncSetting& setting) const
{
    setting.setSafeId(QString::number(m_current.safeId));
    setting.setSafeType(m_current.type == SafeType::Personal ? QStringLiteral("PRIVATE")
            : m_current.type == SafeType::Team               ? QStringLiteral("TEAMSAFE")
                                                             : QStringLiteral("UNKNOWN"));
    setting.setRootFolderId(QString::number(m_current.rootFolderId));
    setting.setTrashRootFolderId(QString::number(m_current.trashRootFolderId));
}

// The pointer leads into m_safes, so use it before another safe is added.
const FakeFilesafe::Safe* FakeFilesafe::safeById(qint64 safeId) const
{
    for (const Safe& safe : m_safes) {
        if (safe.safeId == safeId)
            return &safe;
    }
    return nullptr;
}

// Uses the test's clock when one is set, which makes upload dates predictable, and the system time
// otherwise.
QDateTime FakeFilesafe::now() const
{
    return m_clock ? m_clock().toUTC() : QDateTime::currentDateTimeUtc();
}

// Compares names exactly, so "A" and "a" are two different children.
const FakeFilesafe::Node* FakeFilesafe::child(const Node& folder, const QString& name) const
{
    for (qint64 id : folder.children) {
        const Node& candidate = at(id);
        if (candidate.name == name)
            return &candidate;
    }
    return nullptr;
}

// Walks down one component at a time. An empty path yields the root itself, and a path that goes
// on below a file yields null: with a file "a", "a/b" is not found.
const FakeFilesafe::Node* FakeFilesafe::findBelow(qint64 rootId, const QString& path) const
{
    const Node* node = this->node(rootId);
    if (!node)
        return nullptr;
    for (const QString& part : components(path)) {
        if (!node->folder)
            return nullptr;
        node = child(*node, part);
        if (!node)
            return nullptr;
    }
    return node;
}

const FakeFilesafe::Node* FakeFilesafe::find(const QString& path) const
{
    return findBelow(m_current.rootFolderId, path);
}

const FakeFilesafe::Node* FakeFilesafe::findInTrash(const QString& path) const
{
    return findBelow(m_current.trashRootFolderId, path);
}

const FakeFilesafe::Node* FakeFilesafe::node(qint64 id) const
{
    const auto it = m_nodes.find(id);
    return it == m_nodes.end() ? nullptr : &it->second;
}

// Returns 0 when nothing is at the path. An empty path gives the id of the root folder.
qint64 FakeFilesafe::idOf(const QString& path) const
{
    const Node* node = find(path);
    return node ? node->id : 0;
}

// Climbs to the root and leaves the root's own empty name out. An unknown id and a root both give
// an empty path. Objects in the trash get a path below the trash root, so "x" alone does not tell
// whether the object is live or trashed.
QString FakeFilesafe::pathOf(qint64 id) const
{
    QStringList parts;
    const Node* node = this->node(id);
    while (node && node->parentId) {
        parts.prepend(node->name);
        node = this->node(node->parentId);
    }
    return parts.join(QLatin1Char('/'));
}

// The root becomes "/" and a file b in folder a becomes "/a/b". An unknown id also gives "/".
QString FakeFilesafe::serverPath(qint64 id) const
{
    return QLatin1Char('/') + pathOf(id);
}

// The result tells the live tree from the trash: it is the id of the root folder that the climb
// ends at, or 0 for an unknown id.
qint64 FakeFilesafe::rootOf(qint64 id) const
{
    const Node* node = this->node(id);
    while (node && node->parentId)
        node = this->node(node->parentId);
    return node ? node->id : 0;
}

// A node counts as inside itself, which lets move refuse a folder as its own destination with the
// same test that refuses its subfolders.
bool FakeFilesafe::isInside(qint64 id, qint64 ancestorId) const
{
    for (const Node* node = this->node(id); node; node = this->node(node->parentId)) {
        if (node->id == ancestorId)
            return true;
        if (!node->parentId)
            break;
    }
    return false;
}

// Takes the node out of its parent's children but leaves parentId unchanged, so attach must follow
// at once; in between, the two directions of the tree disagree.
void FakeFilesafe::detach(Node& node)
{
    if (node.parentId)
        at(node.parentId).children.removeOne(node.id);
}

// Expects a node that was detached first and a destination that is not inside it. Otherwise the id
// would be listed under two parents, or the tree would get a loop on which the walks up and down
// never end.
void FakeFilesafe::attach(Node& node, qint64 parentId)
{
    node.parentId = parentId;
    Node& parent = at(parentId);
    parent.children.append(node.id);
    // a subtree takes the safe of its new folder
    QList<qint64> pending { node.id };
    while (!pending.isEmpty()) {
        Node& n = at(pending.takeFirst());
        n.safeId = parent.safeId;
        pending += n.children;
    }
}

// Creates what is missing and returns the id of the last folder, the root for an empty path. It
// returns 0 if a component is a file. This leaves no half-made chain: a folder created here is
// empty, so a clash can only come before the first creation.
qint64 FakeFilesafe::makeFolders(const QString& path)
{
    qint64 id = m_current.rootFolderId;
    for (const QString& part : components(path)) {
        const Node* existing = child(at(id), part);
        if (existing && !existing->folder)
            return 0;
        id = existing ? existing->id : newNode(id, m_current.safeId, part, true).id;
    }
    return id;
}

// Creates or overwrites a file, with missing parent folders made on the way. An overwrite keeps
// the node's id. It returns 0 for an empty path, or where a folder holds the name or a file blocks
// the way.
qint64 FakeFilesafe::putFile(
    const QString& path, const QByteArray& content, const QDateTime& uploadDate)
{
    QStringList parts = components(path);
    if (parts.isEmpty())
        return 0;
    const QString name = parts.takeLast();
    const qint64 folderId = makeFolders(parts.join(QLatin1Char('/')));
    if (!folderId)
        return 0;
    const Node* existing = child(at(folderId), name);
    if (existing && existing->folder)
        return 0;
    Node& file = existing ? at(existing->id) : newNode(folderId, m_current.safeId, name, false);
    file.content = content;
    // An invalid date stands for the current time of the fake's clock.
    file.uploadDate = isoText(uploadDate.isValid() ? uploadDate : now());
    return file.id;
}

// Applies the same rules as a delete request, but at once. The path has to be found in the live
// tree, so trashing the same path twice returns false the second time unless something new was put
// there.
bool FakeFilesafe::trashPath(const QString& path)
{
    const Node* found = find(path);
    return found && found->parentId
        && trash(at(found->id), m_current.trashRootFolderId).code == EC_OK;
}

// An empty newParentPath means the root folder, since find resolves it to the root. The name is
// kept, so a child of that name in the destination makes the move fail.
bool FakeFilesafe::movePath(const QString& path, const QString& newParentPath)
{
    const Node* found = find(path);
    const Node* destination = find(newParentPath);
    return found && destination && destination->folder
        && move(at(found->id), at(destination->id)).code == EC_OK;
}

bool FakeFilesafe::renamePath(const QString& path, const QString& newName)
{
    const Node* found = find(path);
    return found && rename(at(found->id), newName).code == EC_OK;
}

// Recurses depth first, with a folder entered before what it contains. Either output may be null
// when the caller wants only files or only folders. A root id of 0, as for a safe without a trash,
// adds nothing.
void FakeFilesafe::collect(qint64 folderId, const QString& prefix, QMap<QString, QByteArray>* files,
    QStringList* folders) const
{
    const Node* folder = node(folderId);
    if (!folder)
        return;
    for (qint64 id : folder->children) {
        const Node& n = at(id);
        const QString path = joined(prefix, n.name);
        if (n.folder) {
            if (folders)
                folders->append(path);
            collect(n.id, path, files, folders);
        } else if (files) {
            files->insert(path, n.content);
        }
    }
}

// Folders appear here only as prefixes of file paths, so an empty folder is visible through
// folders() alone.
QMap<QString, QByteArray> FakeFilesafe::files() const
{
    QMap<QString, QByteArray> result;
    collect(m_current.rootFolderId, QString(), &result, nullptr);
    return result;
}

QStringList FakeFilesafe::folders() const
{
    QStringList result;
    collect(m_current.rootFolderId, QString(), nullptr, &result);
    // Sorted so that tests can compare the list without depending on the order in which the
    // folders were created or moved.
    result.sort();
    return result;
}

// Keys are paths below the trash root, under the names the objects got there: a second "a.txt"
// trashed beside the first shows up as "a.txt (2)".
QMap<QString, QByteArray> FakeFilesafe::trashFiles() const
{
    QMap<QString, QByteArray> result;
    collect(m_current.trashRootFolderId, QString(), &result, nullptr);
    return result;
}

// ---- server rules ----

FakeFilesafe::Node* FakeFilesafe::address(
    qint64 safeId, SafeType type, qint64 rootId, qint64 objectId, bool folder, Outcome& outcome)
{
    const Safe* safe = safeById(safeId);
    if (!safe) {
        outcome = refusal(NOT_FOUND); // "Safe %1 not found"
        return nullptr;
    }
    if (type != safe->type) {
        outcome = refusal(INVALID); // the safe is of another type
        return nullptr;
    }
    // The test for 0 is needed because a safe without a trash has 0 as its trash root, so a
    // request with root 0 would otherwise match it.
    if (rootId == 0 || (rootId != safe->rootFolderId && rootId != safe->trashRootFolderId)) {
        outcome = refusal(NOT_FOUND); // root folder not found in the safe
        return nullptr;
    }
    const auto it = m_nodes.find(objectId);
    // The object must be of the requested kind and hang below the very root that the request
    // names. A file that has been trashed is therefore no longer found under the live root, though
    // its id still exists, but it is found under the trash root.
    if (it == m_nodes.end() || it->second.folder != folder || it->second.safeId != safeId
        || rootOf(objectId) != rootId) {
        outcome = refusal(NOT_FOUND); // folder or file not found
        return nullptr;
    }
    return &it->second;
}

// Pass the node being renamed as ignore, so that giving it the name it already has is no clash.
// With null, any child of that name is a clash.
FakeFilesafe::Outcome FakeFilesafe::checkName(
    const Node& folder, const QString& name, const Node* ignore) const
{
    if (!validName(name))
        return refusal(INVALID);
    const Node* other = child(folder, name);
    if (other && other != ignore)
        return refusal(NAME_TAKEN);
    return {};
}

// Moves the node, with everything below it, directly under the trash root, whatever its depth was
// before. The checks come before the first change, so a refusal leaves the tree as it was.
FakeFilesafe::Outcome FakeFilesafe::trash(Node& node, qint64 trashRootId)
{
    const Safe* safe = safeById(node.safeId);
    if (!safe || !safe->trashRootFolderId)
        return refusal(NO_TRASH);
    if (trashRootId != safe->trashRootFolderId)
        return refusal(NOT_FOUND); // trash root folder not found
    if (!node.parentId || rootOf(node.id) != safe->rootFolderId)
        return refusal(NOT_FOUND); // already in the trash
    const Node& trashRoot = at(safe->trashRootFolderId);
    // Looks for a free name: if the trash already holds "a" and "a (2)", the next "a" becomes "a
    // (3)". The number goes after the whole name, so "a.txt" becomes "a.txt (2)".
    QString name = node.name;
    for (int n = 2; child(trashRoot, name); ++n)
        name = QStringLiteral("%1 (%2)").arg(node.name).arg(n);
    // Read before attach overwrites parentId with the trash root.
    const qint64 from = node.parentId;
    detach(node);
    node.name = name;
    attach(node, safe->trashRootFolderId);
    node.trashedFrom = from;
    return {};
}

// Because the name check ignores no node, moving an object into the folder it is already in is
// refused with NAME_TAKEN. As in trash, nothing changes before the last check has passed.
FakeFilesafe::Outcome FakeFilesafe::move(Node& node, Node& destination)
{
    if (!node.parentId)
        return refusal(NOT_FOUND); // a root folder cannot be moved
    if (node.folder && isInside(destination.id, node.id))
        return refusal(NOT_FOUND); // a folder cannot be moved into itself
    const Outcome clash = checkName(destination, node.name, nullptr);
    if (clash.code != EC_OK)
        return clash;
    detach(node);
    attach(node, destination.id);
    return {};
}

// Only the name changes; the id, the parent and the children stay. Paths are computed by climbing
// the tree, so those of a folder's contents follow without further work.
FakeFilesafe::Outcome FakeFilesafe::rename(Node& node, const QString& name)
{
    if (!node.parentId)
        return refusal(NOT_FOUND); // a root folder cannot be renamed
    const Outcome clash = checkName(at(node.parentId), name, &node);
    if (clash.code == EC_OK)
        node.name = name;
    return clash;
}

// The listing as the file service builds it from the server's reply: the listed folder's
// subtree breadth first, folders before files, each object's path joined from its parent's
// server path and its name.
void FakeFilesafe::listInto(const Node& folder, FilesafeObjectsTO& list) const
{
    QList<FilesafeObjectTO> folders;
    QList<FilesafeObjectTO> files;
    QList<qint64> pending = folder.children;
    while (!pending.isEmpty()) {
        const Node& n = at(pending.takeFirst());
        const QString parentPath = serverPath(n.parentId);
        // A rejected folder is skipped before its children are queued, so its whole subtree is
        // missing from the listing, not just the folder.
        if (!RemotePathCheck::acceptObject("FileService::getFiles", parentPath, n.name))
            continue;
        FilesafeObjectTO record;
        record.objectId = QString::number(n.id);
        record.path = FileService::joinAndNormalizePath(parentPath, n.name);
        record.access = QStringLiteral("crud");
        if (n.folder) {
            record.size = 0;
            record.type = QStringLiteral("d");
            folders.append(record);
            pending += n.children;
        } else {
            record.size = n.content.size();
            record.mtime = FileService::listingTime(n.uploadDate);
            record.type = QStringLiteral("f");
            record.checksum = QStringLiteral("sha256:")
                + QString::fromLatin1(
                    QCryptographicHash::hash(n.content, QCryptographicHash::Sha256).toHex());
            files.append(record);
        }
    }
    list.objects = folders + files;
}

// ---- delivery ----

std::shared_ptr<const FakeFilesafe::Fault> FakeFilesafe::takeFault(Call call, const QString& path)
{
    // The first matching fault in the order of adding wins, and an empty path matches every path.
    // A fault for all paths added early therefore hides a later one for a single path until it is
    // used up.
    for (int i = 0; i < m_faults.size(); ++i) {
        Fault& fault = m_faults[i];
        if (fault.call != call || (!fault.path.isEmpty() && fault.path != path))
            continue;
        // Copied before the count drops, because the entry may be removed below while the request
        // still needs the code and the message at delivery.
        auto taken = std::make_shared<Fault>(fault);
        if (taken->message.isEmpty())
            taken->message = QStringLiteral("Injected fault (code %1)").arg(int(fault.code));
        // With a count of 2 the first match leaves 1 and the second removes the entry. A negative
        // count is never decremented, so that fault stays in force.
        if (fault.count > 0 && --fault.count == 0)
            m_faults.removeAt(i);
        return taken;
    }
    return nullptr;
}

// The path is brought to the form pathOf gives, so "/a//b/" matches requests for "a/b". A path
// made of slashes alone becomes empty and so matches every path.
void FakeFilesafe::addFault(const Fault& fault)
{
    Fault stored = fault;
    const QStringList parts = components(fault.path);
    stored.path = parts.join(QLatin1Char('/'));
    // A count of 0 has to be dropped here: takeFault removes an entry only when a positive count
    // runs out, so a stored 0 would act as an endless fault.
    if (stored.count != 0)
        m_faults.append(stored);
}

void FakeFilesafe::failCall(Call call, ErrorCode code, int count)
{
    Fault fault;
    fault.call = call;
    fault.code = code;
    fault.count = count;
    addFault(fault);
}

void FakeFilesafe::failPath(Call call, const QString& path, ErrorCode code, int count)
{
    Fault fault;
    fault.call = call;
    fault.path = path;
    fault.code = code;
    fault.count = count;
    addFault(fault);
}

// Counts requests from the moment they are submitted, including those still pending, failed or
// aborted. Calls turned down before submit, such as an upload of an unreadable file, are not
// counted.
int FakeFilesafe::callCount(Call call) const
{
    int count = 0;
    for (const Record& record : m_records)
        count += record.call == call ? 1 : 0;
    return count;
}

void FakeFilesafe::answered(qint64 sequence, ErrorCode code)
{
    // Searches from the newest record, where the match usually is, and does nothing if no record
    // has that sequence number.
    for (int i = int(m_records.size()) - 1; i >= 0; --i) {
        if (m_records[i].sequence == sequence) {
            m_records[i].code = int(code);
            return;
        }
    }
}

template <typename T>
void FakeFilesafe::submit(
    Call call, const QString& path, const Callback<T>& callback, std::function<Outcome(T&)> perform)
{
    const qint64 sequence = ++m_sequence;
    Record record;
    record.call = call;
    record.path = path;
    record.sequence = sequence;
    m_records.append(record);
    // The fault is taken on submission, not on delivery. One added while a request is held does
    // not touch that request, and a request aborted later has still used up its share of the
    // count.
    const std::shared_ptr<const Fault> fault = takeFault(call, path);

    Pending pending;
    pending.sequence = sequence;
    pending.run = [this, call, path, callback, perform, fault, sequence]() {
        // Runs before the effect, so the hook can change the tree between the request and its
        // execution, as another client of the server would.
        if (m_onDeliver)
            m_onDeliver(call, path);
        Result<T> result;
        if (fault && !fault->afterEffect) {
            result = Result<T>::failure(fault->code, fault->message);
        } else {
            T value {};
            const Outcome outcome = perform(value);
            // Here the fault is of the afterEffect kind: the change was made but the caller sees a
            // failure, as when a reply is lost. The fault's code also replaces a refusal that
            // perform returned.
            if (fault)
                result = Result<T>::failure(fault->code, fault->message);
            else if (outcome.code != EC_OK)
                result = Result<T>::failure(outcome.code, outcome.message);
            else
                result = Result<T> { EC_OK, QString(), value };
        }
        answered(sequence, result.code);
        callback(result); // may delete this fake: nothing of it is used afterwards
    };
    // Neither the delivery hook nor perform runs on this way out, so an aborted request leaves the
    // tree unchanged.
    pending.abort = [this, callback, sequence]() {
        answered(sequence, EC_ABORTED);
        callback(Result<T>::failure(EC_ABORTED, ABORT_MESSAGE));
    };
    enqueue(std::move(pending));
}

void FakeFilesafe::enqueue(Pending pending)
{
    switch (m_delivery) {
    case Delivery::Immediate:
        // The callback runs before the interface call has returned to its caller, so calls made
        // from callbacks nest.
        deliver(std::move(pending));
        return;
    case Delivery::EventLoop:
        m_pending.append(std::move(pending));
        QMetaObject::invokeMethod(this, &FakeFilesafe::deliverQueued, Qt::QueuedConnection);
        return;
    case Delivery::Held:
        m_pending.append(std::move(pending));
        return;
    }
}

// One event is posted for each queued request, and each event delivers the oldest one. Requests
// may have been released or aborted since, or the mode switched to Held, so an event can find
// nothing to do. Requests left over by a switch to Held wait for releaseNext.
void FakeFilesafe::deliverQueued()
{
    if (m_delivery == Delivery::Held || m_pending.isEmpty())
        return;
    deliver(m_pending.takeFirst());
}

// Takes the request by value: its closures live in this frame, not in m_pending, so a callback may
// submit or abort requests, or delete the fake, while one of them runs.
void FakeFilesafe::deliver(Pending pending)
{
    pending.run();
}

bool FakeFilesafe::releaseNext()
{
    if (m_pending.isEmpty())
        return false;
    deliver(m_pending.takeFirst());
    return true;
}

void FakeFilesafe::releaseAll()
{
    // A callback may delete the fake, so the guard is tested before each step. Requests that
    // callbacks add to the queue are delivered in the same loop.
    QPointer<FakeFilesafe> self(this);
    while (self && releaseNext()) { }
}

void FakeFilesafe::abortRequests()
{
    // The queue is emptied before the first callback runs. A request submitted from one of these
    // callbacks therefore lands in the new queue and is not aborted with the rest.
    const QList<Pending> pending = std::exchange(m_pending, {});
    for (const Pending& p : pending)
        p.abort();
}

// ---- IFilesafeRI ----

void FakeFilesafe::getFilesafeObjects(const QString& safeId, const QString& safeType,
    const QString& rootFolderId, const QString& folderId,
    const Callback<FilesafeObjectsTO>& callback)
{
    const SafeType type = safeTypeFromString(safeType);
    // An unknown type fails at once through the callback, in every delivery mode. It leaves no
    // record and uses up no fault, since submit is never reached.
    if (type == SafeType::Unknown) {
        qCritical().noquote() << "FilesafeRI::getFilesafeObjects: Unrecognized safe type:"
                              << safeType << "for safeId:" << safeId << "- aborting request";
        callback(Result<FilesafeObjectsTO>::failure(
            EC_BAD_RESPONSE, QStringLiteral("Unrecognized safe type: %1").arg(safeType)));
        return;
    }
    const qint64 safe = FileService::idFromText(safeId);
    const qint64 root = FileService::idFromText(rootFolderId);
    const qint64 folder = FileService::idFromText(folderId);
    submit<FilesafeObjectsTO>(
        List, pathOf(folder), callback, [this, safe, type, root, folder](FilesafeObjectsTO& list) {
            Outcome outcome;
            const Node* listed = address(safe, type, root, folder, true, outcome);
            if (!listed)
                return outcome;
            listInto(*listed, list);
            // The hook gets the finished list and may alter it, so a test can present a listing
            // that differs from the tree.
            if (m_listingHook)
                m_listingHook(list);
            return outcome;
        });
}

// The default guard has neither placeLater nor written in use, so the file is moved to its
// destination within the request.
void FakeFilesafe::downloadFile(const FileIdTO& fileId, const QString& localDestFilePath,
    qint64 expectedSize, const Callback<long long>& callback, Progress progress)
{
    downloadFileGuarded(
        fileId, localDestFilePath, expectedSize, DownloadGuard(), callback, std::move(progress));
}

void FakeFilesafe::downloadFileGuarded(const FileIdTO& fileId, const QString& localDestFilePath,
    qint64 expectedSize, const DownloadGuard& guard, const Callback<long long>& callback,
    Progress progress)
{
    if (fileId.safeId().type() == SafeType::Unknown) {
        callback(Result<long long>::failure(
            EC_BAD_RESPONSE, QStringLiteral("Cannot download file: unrecognized safe type")));
        return;
    }
    submit<long long>(Download, pathOf(fileId.fileId()), callback,
        [this, fileId, localDestFilePath, expectedSize, guard, progress](long long& written) {
            Outcome outcome;
            const Node* file = address(fileId.safeId().id(), fileId.safeId().type(),
                fileId.rootFolderId(), fileId.fileId(), false, outcome);
            // the server answers a refused download with a JSON envelope, whose code the file
            // service reports
            if (!file)
                return outcome;
            // Keeps its own copy, so the size check, the checksum and the bytes written agree even
            // if the progress callback changes the tree.
            const QByteArray content = file->content;
            // the file service's sink: a temporary file beside the destination, moved onto it
            // once complete and of the expected size
            const QString temporary = FileService::uniqueTemporaryPath(localDestFilePath);
            if (temporary.isEmpty())
                return Outcome { EC_TRANSFER, QStringLiteral("Could not rename file.") };
            QFile sink(temporary);
            // NewOnly makes the open fail if something has appeared at the temporary path in the
            // meantime, instead of overwriting it.
            if (!sink.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                return Outcome { EC_TRANSFER,
                    QStringLiteral("Unable to initiate download file decryption") };
            if (progress)
                progress(content.size(), content.size());
            // The flush belongs to the test because write may only fill QFile's buffer; an error
            // such as a full disk can show up first when the buffer is written out.
            const bool complete = sink.write(content) == content.size() && sink.flush();
            // a file put in place later keeps the descriptor it was written through
            const int writtenFd = complete && guard.placeLater && guard.written
                ? ::fcntl(sink.handle(), F_DUPFD_CLOEXEC, 0)
                : -1;
            sink.close();
            if (!complete) {
                QFile::remove(temporary);
                return Outcome { EC_TRANSFER, QStringLiteral("Unable to decrypt download file.") };
            }
            // With 10 bytes expected and 12 stored, the download fails and the destination is not
            // touched, because only the temporary file has been written so far.
            if (content.size() != expectedSize) {
                if (writtenFd >= 0)
                    ::close(writtenFd);
                QFile::remove(temporary);
                return Outcome { EC_TRANSFER,
                    QStringLiteral("Download size mismatch (expected: %1, received: %2)")
                        .arg(expectedSize)
                        .arg(content.size()) };
            }
            // What was written, as the sink reports it (also when the rename is refused).
            struct stat info;
            // Taken after the sink is closed and before the move, so the stamp describes the
            // temporary file with its final contents.
            if (guard.written && ::lstat(QFile::encodeName(temporary).constData(), &info) == 0) {
                guard.written->valid = true;
                guard.written->size = content.size();
                guard.written->stamp = FileStamp::of(info);
                guard.written->mtimeMs = guard.written->stamp.mtimeMs();
                guard.written->checksum = QStringLiteral("sha256:")
                    + QString::fromLatin1(
                        QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
            }
            if (guard.placeLater && guard.written) {
                // handed over unmoved, as the file service does
                const int fd = writtenFd;
                if (fd < 0) {
                    QFile::remove(temporary);
                    return Outcome { EC_TRANSFER, QStringLiteral("Could not rename file.") };
                }
                // The placement receives both the temporary path and the descriptor, so on this
                // way neither is removed or closed here. The request succeeds although nothing is
                // at the destination yet.
                guard.written->placement
                    = std::make_shared<DownloadPlacement>(temporary, fd, localDestFilePath, guard);
            } else {
                const DownloadFile::Move moved
                    = DownloadFile::moveInto(temporary, localDestFilePath, guard);
                if (moved != DownloadFile::Move::Moved) {
                    QFile::remove(temporary);
                    return Outcome { EC_TRANSFER,
                        moved == DownloadFile::Move::Refused
                            ? QStringLiteral("Destination changed since the scan, not replaced.")
                            : QStringLiteral("Could not rename file.") };
                }
                // By now the file is in place. A failed folder sync still reports an error, but
                // there is no temporary file left to remove.
                if (DownloadFile::syncFolder(QFileInfo(localDestFilePath).absolutePath()) != 0)
                    return Outcome { EC_TRANSFER, QStringLiteral("Could not rename file.") };
            }
            written = content.size();
            // Runs last and may change the reported byte count; the file on disk is not affected.
            if (m_downloadCountHook)
                m_downloadCountHook(written);
            return outcome;
        });
}

bool FakeFilesafe::uploadFile(const QString& objectId, const QString& localPath,
    const FolderId& folder, const Callback<FilesafeObjectsTO>& callback, Progress progress)
{
    Q_UNUSED(progress); // the facade reports no upload progress
    QFile file(localPath);
    // Returns false without calling the callback and without a record when the local file cannot
    // be opened. In the other cases the result is true and the outcome, good or bad, arrives
    // through the callback.
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("FilesafeRI::uploadFile: cannot open file");
        return false;
    }
    // The contents are read now, not at delivery, so changes to the local file while the request
    // waits do not reach the server's copy.
    const QByteArray content = file.readAll();
    file.close();
    const QString name = QFileInfo(localPath).fileName();
    bool numeric = false;
    // A decimal objectId asks to overwrite that file; other text, the empty string included, asks
    // for a new one. The flag decides, not the value, since a failed conversion also gives 0.
    const qint64 overwrite = objectId.toLongLong(&numeric, 10);
    submit<FilesafeObjectsTO>(Upload, joined(pathOf(folder.folderId()), name), callback,
        [this, folder, name, content, numeric, overwrite](FilesafeObjectsTO& list) {
            Outcome outcome;
            Node* target = address(folder.safeId().id(), folder.safeId().type(),
                folder.rootFolderId(), folder.folderId(), true, outcome);
            if (!target)
                return outcome;
            if (!validName(name))
                return refusal(INVALID);
            Node* stored = nullptr;
            if (numeric) {
                const auto it = m_nodes.find(overwrite);
                // The file to overwrite must lie directly in the addressed folder. One that was
                // moved away or trashed since the request was made is refused, not created again.
                if (it == m_nodes.end() || it->second.folder || it->second.parentId != target->id)
                    return refusal(NOT_FOUND); // the file is not in the folder
                stored = &it->second;
                // An overwrite may also rename: uploading "b.txt" onto the id of "a.txt" gives the
                // node the new name. This comes before the contents are replaced, so a name clash
                // leaves the file wholly as it was.
                if (stored->name != name) {
                    outcome = rename(*stored, name);
                    if (outcome.code != EC_OK)
                        return outcome;
                }
            } else {
                if (child(*target, name))
                    return refusal(NAME_TAKEN);
                // target is read again below, after newNode has inserted into m_nodes, so the
                // container must keep its nodes in place when it grows.
                stored = &newNode(target->id, target->safeId, name, false);
            }
            stored->content = content;
            stored->uploadDate = isoText(now());
            // the upload reply describes the stored file with its full server path
            const FileTO reply(stored->id, stored->name, serverPath(stored->id),
                stored->content.size(), false, target->id, folder.rootFolderId(),
                stored->uploadDate, {});
            FilesafeObjectTO object = m_mapper->mapFileToFilesafeObject(reply);
            if (m_uploadHook)
                m_uploadHook(object);
            list.objects.append(object);
            return outcome;
        });
    return true;
}

// The file is not erased but moved to the trash with its id kept. The request must name the safe's
// own trash root, or it is refused.
void FakeFilesafe::deleteFile(const QString& objectId, const QString& safeId,
    const QString& safeType, const QString& rootFolderId, const QString& trashRootFolderId,
    const Callback<Nothing>& callback)
{
    const qint64 id = FileService::idFromText(objectId);
    const qint64 safe = FileService::idFromText(safeId);
    const SafeType type = safeTypeFromString(safeType);
    const qint64 root = FileService::idFromText(rootFolderId);
    const qint64 trashRoot = FileService::idFromText(trashRootFolderId);
    submit<Nothing>(
        DeleteFile, pathOf(id), callback, [this, id, safe, type, root, trashRoot](Nothing&) {
            Outcome outcome;
            Node* file = address(safe, type, root, id, false, outcome);
            return file ? trash(*file, trashRoot) : outcome;
        });
}

// The folder goes to the trash as a whole with its contents, so one request is enough and a folder
// need not be empty.
void FakeFilesafe::deleteDir(const QString& objectId, const QString& safeId,
    const QString& safeType, const QString& rootFolderId, const QString& trashRootFolderId,
    bool hasTrash, const Callback<Nothing>& callback)
{
    Q_UNUSED(hasTrash); // not used by the facade either
    const qint64 id = FileService::idFromText(objectId);
    const qint64 safe = FileService::idFromText(safeId);
    const SafeType type = safeTypeFromString(safeType);
    const qint64 root = FileService::idFromText(rootFolderId);
    const qint64 trashRoot = FileService::idFromText(trashRootFolderId);
    submit<Nothing>(
        DeleteDir, pathOf(id), callback, [this, id, safe, type, root, trashRoot](Nothing&) {
            Outcome outcome;
            Node* folder = address(safe, type, root, id, true, outcome);
            return folder ? trash(*folder, trashRoot) : outcome;
        });
}

void FakeFilesafe::createDir(const QString& safeId, const QString& safeType,
    const QString& rootFolderId, const QString& parentFolderId, const QString& name,
    const Callback<FilesafeObjectsTO>& callback)
{
    const SafeType type = safeTypeFromString(safeType);
    if (type == SafeType::Unknown) {
        qCritical().noquote() << "FilesafeRI::createDir: Unrecognized safe type:" << safeType
                              << "for safeId:" << safeId << "- aborting request";
        callback(Result<FilesafeObjectsTO>::failure(
            EC_BAD_RESPONSE, QStringLiteral("Unrecognized safe type: %1").arg(safeType)));
        return;
    }
    const qint64 safe = FileService::idFromText(safeId);
    const qint64 root = FileService::idFromText(rootFolderId);
    const qint64 parent = FileService::idFromText(parentFolderId);
    // The recorded path is that of the folder to be made, so a fault for "a/b" hits the creation
    // of b in a, although b does not exist yet.
    submit<FilesafeObjectsTO>(CreateDir, joined(pathOf(parent), name), callback,
        [this, safe, type, root, parent, name](FilesafeObjectsTO& list) {
            Outcome outcome;
            Node* folder = address(safe, type, root, parent, true, outcome);
            if (!folder)
                return outcome;
            outcome = checkName(*folder, name, nullptr);
            if (outcome.code != EC_OK)
                return outcome;
            const qint64 parentId = folder->id;
            const Node& created = newNode(parentId, folder->safeId, name, true);
            // the file service's record of the created folder
            const QString parentPath = serverPath(parentId);
            FilesafeObjectTO record;
            record.objectId = QString::number(created.id);
            // The root's server path is already "/", so a second slash must be avoided: "/" and
            // "b" give "/b", "/a" and "b" give "/a/b".
            record.path = parentPath.endsWith(QLatin1Char('/'))
                ? parentPath + name
                : parentPath + QLatin1Char('/') + name;
            record.size = 0;
            // Taken from the system time, not from now(), so a clock set by the test does not show
            // in this field.
            record.mtime = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
            record.access = QStringLiteral("crud");
            record.type = QStringLiteral("d");
            list.objects.append(record);
            return outcome;
        });
}

void FakeFilesafe::moveFile(qint64 fileId, qint64 destinationFolderId, const SafeId& safeId,
    qint64 rootFolderId, const Callback<Nothing>& callback)
{
    submit<Nothing>(MoveFile, pathOf(fileId), callback,
        [this, fileId, destinationFolderId, safeId, rootFolderId](Nothing&) {
            Outcome outcome;
            Node* file = address(safeId.id(), safeId.type(), rootFolderId, fileId, false, outcome);
            // The destination is resolved under the same safe and root as the file, so a move to
            // another safe, or between the live tree and the trash, is refused as not found. If
            // the file itself is refused, its outcome is kept and the destination is not looked
            // up.
            Node* destination = file ? address(safeId.id(), safeId.type(), rootFolderId,
                                    destinationFolderId, true, outcome)
                                     : nullptr;
            return destination ? move(*file, *destination) : outcome;
        });
}

// Follows moveFile, with the added rule in move that a folder cannot go into itself or its own
// subtree: moving "a" to "a/b" is refused.
void FakeFilesafe::moveDir(qint64 folderId, qint64 destinationFolderId, const SafeId& safeId,
    qint64 rootFolderId, const Callback<Nothing>& callback)
{
    submit<Nothing>(MoveDir, pathOf(folderId), callback,
        [this, folderId, destinationFolderId, safeId, rootFolderId](Nothing&) {
            Outcome outcome;
            Node* folder
                = address(safeId.id(), safeId.type(), rootFolderId, folderId, true, outcome);
            Node* destination = folder ? address(safeId.id(), safeId.type(), rootFolderId,
                                    destinationFolderId, true, outcome)
                                       : nullptr;
            return destination ? move(*folder, *destination) : outcome;
        });
}

void FakeFilesafe::renameFile(qint64 fileId, const QString& newName, const SafeId& safeId,
    qint64 rootFolderId, const Callback<Nothing>& callback)
{
    // Recorded under the old path, so faults and hooks match the name before the change, unlike an
    // upload, which is recorded under its new name.
    submit<Nothing>(RenameFile, pathOf(fileId), callback,
        [this, fileId, newName, safeId, rootFolderId](Nothing&) {
            Outcome outcome;
            Node* file = address(safeId.id(), safeId.type(), rootFolderId, fileId, false, outcome);
            return file ? rename(*file, newName) : outcome;
        });
}

// No request is needed for the contents: objects below keep their ids, and their paths show the
// new folder name from the next lookup on.
void FakeFilesafe::renameDir(qint64 folderId, const QString& newName, const SafeId& safeId,
    qint64 rootFolderId, const Callback<Nothing>& callback)
{
    submit<Nothing>(RenameDir, pathOf(folderId), callback,
        [this, folderId, newName, safeId, rootFolderId](Nothing&) {
            Outcome outcome;
            Node* folder
                = address(safeId.id(), safeId.type(), rootFolderId, folderId, true, outcome);
            return folder ? rename(*folder, newName) : outcome;
        });
}
