/*
 * Builds a small synced safe on disk and in a database, changes the local folder, and times one
 * analysis of the result against the plan it must give. A Bed owns the stores, the setting and an
 * in-memory server; its add methods put the same object into the server's listing and into the
 * stored rows, so that the two agree. Each figure runs an untimed analysis first, which must find
 * nothing to do, then makes its local changes and takes the times of a second one. Errors while
 * the bed is filled are kept in the Bed and read through error(), so that has to be checked before
 * an analysis. The time figures count only once the plan has been compared and ok is set.
 */
#include "syncplanbench.h"

#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/filesafeto.h"
#include "model/serverinfo.h"
#include "net/ifilesaferi.h"
#include "net/orbsession.h"
#include "sync/syncher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>

#include <openssl/evp.h>

#include <ctime>
#include <memory>

namespace SyncPlanBench {
namespace {

// The remote time of every listed file, in the listing's form.
const QString REMOTE_TIME = QStringLiteral("2026-01-01 00:00:00");
// Root folder id of the safe, and also the parent id of the folder rows that addFolder stores; the
// two have to be the same id.
const QString ROOT_ID = QStringLiteral("10");

// Gives the one text form that the listing and the stored rows share: the prefix and lowercase hex
// digits. A SHA-256 digest of 32 bytes becomes 7 + 64 = 71 characters.
QString hexChecksum(const unsigned char* digest, unsigned int size)
{
    return QStringLiteral("sha256:")
        + QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(size)).toHex());
}

// Hashes the whole content in one call. It must give the same text as prefixChecksums for equal
// bytes, which holds because both end in hexChecksum.
QString checksumOf(const QByteArray& content)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(content.constData(), size_t(content.size()), digest, &size, EVP_sha256(), nullptr);
    return hexChecksum(digest, size);
}

// The checksums of the first 1..count bytes of content (index n-1 for n bytes), from one
// running digest.
QList<QString> prefixChecksums(const QByteArray& content, int count)
{
    // count must not exceed the content's size, since byte n-1 is read for each n. One pass feeds
    // count bytes in all; hashing 10000 prefixes one by one would feed 50005000.
    QList<QString> sums;
    sums.reserve(count);
    EVP_MD_CTX* running = EVP_MD_CTX_new();
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_DigestInit_ex(running, EVP_sha256(), nullptr);
    for (int n = 1; n <= count; ++n) {
        EVP_DigestUpdate(running, content.constData() + n - 1, 1);
        // Finalizing ends a digest context, so a copy is finalized and the running one can take
        // the next byte.
        EVP_MD_CTX_copy_ex(copy, running);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(copy, digest, &size);
        sums.append(hexChecksum(digest, size));
    }
    EVP_MD_CTX_free(copy);
    EVP_MD_CTX_free(running);
    return sums;
}

// The server of the figures: the listing answers at once; nothing else is served (nothing is
// executed).
class ListingServer : public IFilesafeRI
{
public:
    // Filled by the Bed's add methods and handed out as a copy, so a second analysis gets the same
    // listing even after the local folder has changed.
    FilesafeObjectsTO listing;

    // Ignores which safe is asked for and calls back before it returns, so the caller can be
    // answered while still inside its own request.
    void getFilesafeObjects(const QString&, const QString&, const QString&, const QString&,
        const Callback<FilesafeObjectsTO>& callback) override
    {
        Result<FilesafeObjectsTO> result;
        result.value = listing;
        callback(result);
    }
    void downloadFile(const FileIdTO&, const QString&, qint64, const Callback<long long>& callback,
        Progress) override
    {
        callback(Result<long long>::failure(EC_TRANSFER, QStringLiteral("not served")));
    }
    // Refuses through the return value alone; unlike in the other refused requests, the callback
    // is not called.
    bool uploadFile(const QString&, const QString&, const FolderId&,
        const Callback<FilesafeObjectsTO>&, Progress) override
    {
        return false;
    }
    void deleteFile(const QString&, const QString&, const QString&, const QString&, const QString&,
        const Callback<Nothing>& callback) override
    {
        refuse(callback);
    }
    void deleteDir(const QString&, const QString&, const QString&, const QString&, const QString&,
        bool, const Callback<Nothing>& callback) override
    {
        refuse(callback);
    }
    void createDir(const QString&, const QString&, const QString&, const QString&, const QString&,
        const Callback<FilesafeObjectsTO>& callback) override
    {
        callback(Result<FilesafeObjectsTO>::failure(EC_SERVER, QStringLiteral("not served")));
    }
    void moveFile(qint64, qint64, const SafeId&, qint64, const Callback<Nothing>& callback) override
    {
        refuse(callback);
    }
    void moveDir(qint64, qint64, const SafeId&, qint64, const Callback<Nothing>& callback) override
    {
        refuse(callback);
    }
    void renameFile(
        qint64, const QString&, const SafeId&, qint64, const Callback<Nothing>& callback) override
    {
        refuse(callback);
    }
    void renameDir(
        qint64, const QString&, const SafeId&, qint64, const Callback<Nothing>& callback) override
    {
        refuse(callback);
    }
    void abortRequests() override { }

private:
    static void refuse(const Callback<Nothing>& callback)
    {
        callback(Result<Nothing>::failure(EC_SERVER, QStringLiteral("not served")));
    }
};

// Processor time of the calling thread only, so work that other threads do is not in it. The start
// point has no meaning of its own: use the difference of two calls made on one thread.
double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Outcome of one analysis. The times stay at -1 and analyzed stays false unless syncAnalyzed came;
// a run that ended through syncFailed has only failures filled.
struct Analysis
{
    bool analyzed = false;
    bool ok = false;
    QString message;
    QList<SyncAction> plan;
    QList<ErrorCode> failures;
    double seconds = -1;
    double cpuSeconds = -1;
};

// One safe synced into a local folder: the stores, the listing and the rows of the last sync.
class Bed
{
public:
    // Deletes the work folder with all it holds before building, so work must be a folder of the
    // benchmark's own. Setup stops at the first error, which can leave the stores null: callers
    // must check error() before using anything else.
    explicit Bed(const QString& work)
        : _work(work)
        , _local(work + QStringLiteral("/local"))
    {
        QDir(work).removeRecursively();
        QDir().mkpath(_local);
        // Numbers the beds of the process, bench_plan_1, bench_plan_2 and so on, so that no two
        // databases share a name.
        static int beds = 0;
        _db = std::make_unique<OrbDatabase>(
            QStringLiteral("bench_plan_%1").arg(++beds), work + QStringLiteral("/plan.db3"));
        if (!_db->init()) {
            _error = QStringLiteral("cannot open the database");
            return;
        }
        OrbSession* session = OrbSession::instance();
        ServerInfo info("LT", "test", "gateway", "https://localhost:1", "", true);
        session->setServer(&info);
        UserDao users(_db.get());
        bool created = false;
        const User user = users.createOrUpdate(QStringLiteral("alice"), "LT", &created);
        if (user.id() <= 0) {
            _error = QStringLiteral("cannot store the user");
            return;
        }
        session->setUser(user);
        _safes = std::make_unique<FileSafeDao>(_db.get(), nullptr);
        _settings = std::make_unique<SyncSettingsDao>(_db.get());
        _objects = std::make_unique<FileObjectDao>(_db.get());
        _history = std::make_unique<SyncHistoryDao>(_db.get());

        FilesafeTO safe;
        safe.safeId = QStringLiteral("7");
        safe.safeType = FilesafeTO::SAFE_TYPE_PRIVATE_NAME;
        safe.safeName = QStringLiteral("Plans");
        safe.displayName = safe.safeName;
        safe.access = QStringLiteral("crud");
        // 2^50, far above the total size of the files made here, so that the quota does not shape
        // the plan.
        safe.storageQuota = 1LL << 50;
        safe.rootFolderId = ROOT_ID;
        safe.trashRootFolderId = QStringLiteral("11");
        safe.hasTrash = true;
        if (!_safes->addFileSafe(safe)) {
            _error = QStringLiteral("cannot store the safe");
            return;
        }
        // The setting repeats the ids and names of the stored safe; they have to match for the two
        // to describe the same sync.
        _setting.setSafeId(safe.safeId);
        _setting.setSafeType(safe.safeType);
        _setting.setSafeName(safe.safeName);
        _setting.setRootFolderId(safe.rootFolderId);
        _setting.setTrashRootFolderId(safe.trashRootFolderId);
        _setting.setRemoteDir(QStringLiteral("/"));
        _setting.setLocalDir(_local + QLatin1Char('/'));
        if (!_settings->add(_setting)) {
            _error = QStringLiteral("cannot store the setting");
            return;
        }
        // Goes on with the stored form of the setting, the one that the object rows and the
        // analysis are given below.
        _setting = _settings->get(_setting.settingId());
    }

    // The stores hold a plain pointer to the database, so they go first. The members would be
    // destroyed only after this body, so they are reset by hand to let the database go before its
    // folder is removed.
    ~Bed()
    {
        _history.reset();
        _objects.reset();
        _settings.reset();
        _safes.reset();
        _db.reset();
        QDir(_work).removeRecursively();
    }

    QString error() const { return _error; }
    QString local() const { return _local; }

    // A synced folder: listed, stored and present locally.
    bool addFolder(const QString& path, const QString& objectId)
    {
        // The row below names the root as parent, so path has to be a folder directly in the root.
        if (!QDir().mkpath(_local + QLatin1Char('/') + path))
            return fail(QStringLiteral("cannot create ") + path);
        FilesafeObjectTO object;
        object.objectId = objectId;
        object.path = path;
        object.mtime = REMOTE_TIME;
        object.access = QStringLiteral("crud");
        object.type = FsObject::directoryType;
        _server.listing.objects.append(object);
        // A folder row has size 0, no remote time and no checksum.
        const FsObject row(objectId, path, 0, QDateTime::currentDateTimeUtc(), QDateTime(),
            QStringLiteral("crud"), FsObject::directoryType, QString(), ROOT_ID);
        return _objects->store(row, ROOT_ID, _setting)
            || fail(QStringLiteral("cannot store ") + path);
    }

    // A file present locally (already written) and, when synced, listed and stored with the
    // given checksum.
    bool addSyncedFile(const QString& path, const QString& objectId, const QString& checksum,
        const QString& parent)
    {
        // Size and time are taken from the disk, so the file must be written and closed before
        // this call, and a later write would make it differ from its stored row.
        const QFileInfo info(_local + QLatin1Char('/') + path);
        if (!info.isFile())
            return fail(QStringLiteral("missing ") + path);
        FilesafeObjectTO object;
        object.objectId = objectId;
        object.path = path;
        object.size = info.size();
        object.mtime = nextRemoteTime();
        object.access = QStringLiteral("crud");
        object.type = FsObject::fileType;
        object.checksum = checksum;
        _server.listing.objects.append(object);
        // The stored remote time goes through the listing's own conversion instead of a second
        // parse here, so the row and the listing hold the same value.
        const FsObject listed = object.toFsObject();
        const FsObject row(objectId, path, info.size(), info.lastModified().toUTC(),
            listed.remoteMtime(), QStringLiteral("crud"), FsObject::fileType, checksum, parent);
        return _objects->store(row, parent, _setting)
            || fail(QStringLiteral("cannot store ") + path);
    }

    // Each listed file its own time, one second after the last, as real listings mostly have
    // (one time for all would let the listing's conversion read a single text).
    QString nextRemoteTime()
    {
        // Parsed once for all beds, while the counter belongs to each bed. The first file gets
        // 00:00:00, the second 00:00:01, the 61st 00:01:00.
        static const QDateTime base
            = QDateTime::fromString(REMOTE_TIME, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        return base.addSecs(_listedFiles++).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }

    // The analysis of the safe as it is now.
    Analysis analyze()
    {
        Analysis run;
        // A new engine for each run, so no engine state passes from the unchanged analysis to the
        // timed one. The guarded pointer turns null if the engine is deleted while events are
        // handled.
        QPointer<Syncher> engine(new Syncher(
            _objects.get(), _history.get(), _safes.get(), &_server, _settings.get(), nullptr));
        QElapsedTimer timer;
        double cpuStart = 0;
        // Connected before the start because the listing is answered within the request, so the
        // result might come before syncAnalyze returns. The lambdas write to locals of this
        // method, which is fine as the engine is deleted before it returns.
        QObject::connect(engine, &ISyncher::syncAnalyzed,
            [&](bool ok, const QString& message, const QList<SyncAction>& plan) {
                // Both clocks are read before the plan is copied, so the copy is not in the times.
                run.seconds = double(timer.nsecsElapsed()) / 1e9;
                run.cpuSeconds = threadCpuSeconds() - cpuStart;
                run.analyzed = true;
                run.ok = ok;
                run.message = message;
                run.plan = plan;
            });
        QObject::connect(
            engine, &ISyncher::syncFailed, [&](ErrorCode code) { run.failures.append(code); });
        timer.start();
        cpuStart = threadCpuSeconds();
        engine->syncAnalyze(_setting);
        // Ends on a plan, a failure or the loss of the engine. The call handles events for up to
        // 20 ms but does not sleep when there are none, so the processor time includes these
        // turns.
        while (!run.analyzed && run.failures.isEmpty() && engine)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Deleting null does nothing, so this also holds when the engine is already gone.
        delete engine.data();
        // Carries out pending deleteLater calls now, so that objects left by this run do not add
        // their cleanup to the next one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return run;
    }

private:
    // Keeps the first error, as later ones may only follow from it. The false result lets callers
    // write "store(...) || fail(...)".
    bool fail(const QString& text)
    {
        if (_error.isEmpty())
            _error = text;
        return false;
    }

    QString _work;
    QString _local;
    QString _error;
    // Files listed so far, which is also the offset in seconds of the next file's remote time.
    qint64 _listedFiles = 0;
    std::unique_ptr<OrbDatabase> _db;
    std::unique_ptr<FileSafeDao> _safes;
    std::unique_ptr<SyncSettingsDao> _settings;
    std::unique_ptr<FileObjectDao> _objects;
    std::unique_ptr<SyncHistoryDao> _history;
    SyncSetting _setting;
    ListingServer _server;
};

// Types that are not in the plan have no entry; value() reads them as 0.
QHash<int, int> typeCounts(const QList<SyncAction>& plan)
{
    QHash<int, int> counts;
    for (const SyncAction& action : plan)
        counts[int(action.actionType())]++;
    return counts;
}

// Leaves out NoAction and sorts the parts, because the hash's order is not fixed. The order is
// that of text: a part starting with "10" comes before one starting with "2".
QString describe(const QHash<int, int>& counts)
{
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.key() != SyncAction::NoAction)
            parts << QStringLiteral("%1 %2")
                         .arg(it.value())
                         .arg(SyncAction::action2Name(SyncAction::ActionType(it.key()), true));
    }
    parts.sort();
    return parts.isEmpty() ? QStringLiteral("nothing to do") : parts.join(QStringLiteral(", "));
}

// Failure text when the analysis did not end with a plan.
QString analysisFailure(const Analysis& run)
{
    // Checked first: a failed run also has analyzed false and would otherwise be reported as one
    // that did not end.
    if (!run.failures.isEmpty())
        return QStringLiteral("the analysis failed with code %1").arg(int(run.failures.first()));
    if (!run.analyzed)
        return QStringLiteral("the analysis did not end");
    if (!run.ok)
        return QStringLiteral("the analysis failed: ") + run.message;
    return QString();
}

// The actions that do something, of the counts by type.
int plannedCount(const QHash<int, int>& counts)
{
    // UpdateSyncState counts as planned here, although unchangedFailure lets it pass. With 500
    // NoAction and one folder move the result is 1.
    int planned = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.key() != SyncAction::NoAction)
            planned += it.value();
    }
    return planned;
}

// Takes the analysis' times into the figure; false (with the failure set) when it gave no plan.
bool timed(const Analysis& run, Figure& figure)
{
    // The times are taken even from a failed run, where they may be -1. ok is left alone: the
    // caller sets it after comparing the plan.
    figure.seconds = run.seconds;
    figure.cpuSeconds = run.cpuSeconds;
    figure.failure = analysisFailure(run);
    return figure.failure.isEmpty();
}

// Nothing changed since the stored sync: the plan has nothing to do (else the bed is wrong).
QString unchangedFailure(Bed& bed)
{
    // Runs before the local changes, so that a mismatch between listing, rows and disk shows up
    // here and not as extra actions in the measured plan. Its times are dropped.
    const Analysis run = bed.analyze();
    const QString failure = analysisFailure(run);
    if (!failure.isEmpty())
        return QStringLiteral("unchanged safe: ") + failure;
    // State updates may appear, as they transfer nothing; the first action of another type fails
    // the check, and the text then describes the whole plan.
    for (const SyncAction& action : run.plan) {
        if (action.actionType() != SyncAction::NoAction
            && action.actionType() != SyncAction::UpdateSyncState)
            return QStringLiteral("unchanged safe plans %1").arg(describe(typeCounts(run.plan)));
    }
    return QString();
}

} // namespace

Figure folderRename(const QString& work, int files)
{
    Figure figure;
    Bed bed(work);
    if (!bed.error().isEmpty()) {
        figure.failure = bed.error();
        return figure;
    }
    const QString folderPath = bed.local() + QStringLiteral("/old");
    // The result is not looked at here: a failed store stays in the bed's error, which keeps the
    // adding loop below from running and is reported after it.
    bed.addFolder(QStringLiteral("old"), QStringLiteral("100"));
    // File n holds the first n+1 bytes of one random text: distinct sizes and contents.
    QByteArray content(files + 4, Qt::Uninitialized);
    // The fixed seed gives the same bytes in each run. Only whole 4-byte words are filled, hence
    // the 4 spare bytes: for 10 files the size is 14, so 3 words fill 12 bytes and cover the 10 in
    // use.
    QRandomGenerator(14).fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
    for (int i = 0; i < files; ++i) {
        QFile file(folderPath + QStringLiteral("/f%1.bin").arg(i, 6, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly) || file.write(content.constData(), i + 1) != i + 1) {
            figure.failure = QStringLiteral("cannot write a file");
            return figure;
        }
    }
    const QList<QString> sums = prefixChecksums(content, files);
    // Index i ties the parts together: file i has i + 1 bytes, checksum sums.at(i) and id 1000 +
    // i, which stays clear of the folder's 100 and the safe's 10 and 11.
    for (int i = 0; i < files && bed.error().isEmpty(); ++i) {
        bed.addSyncedFile(QStringLiteral("old/f%1.bin").arg(i, 6, 10, QLatin1Char('0')),
            QString::number(1000 + i), sums.at(i), QStringLiteral("100"));
    }
    if (!bed.error().isEmpty()) {
        figure.failure = bed.error();
        return figure;
    }
    figure.failure = unchangedFailure(bed);
    if (!figure.failure.isEmpty())
        return figure;

    // One rename of the folder leaves the files' names, sizes and contents as they were, so only
    // the path above them differs from the stored rows.
    if (!QDir(bed.local()).rename(QStringLiteral("old"), QStringLiteral("new"))) {
        figure.failure = QStringLiteral("cannot rename the folder");
        return figure;
    }
    const Analysis run = bed.analyze();
    if (!timed(run, figure))
        return figure;
    const QHash<int, int> counts = typeCounts(run.plan);
    const int planned = plannedCount(counts);
    const SyncAction* move = nullptr;
    for (const SyncAction& action : run.plan) {
        if (action.actionType() == SyncAction::MoveRenameRemoteDir)
            move = &action;
    }
    // A total of 1 together with a found move proves that the move is the whole plan; the paths
    // then prove its direction.
    if (planned != 1 || !move || move->oldFullPath() != QLatin1String("old")
        || move->fullPath() != QLatin1String("new")) {
        figure.failure = QStringLiteral("expected one folder move old -> new, the plan has ")
            + describe(counts);
        return figure;
    }
    figure.ok = true;
    return figure;
}

Figure deletesBesideUploads(const QString& work, int count)
{
    // A multiple of 4, so the random words fill the buffer completely.
    constexpr int SIZE = 4096;
    Figure figure;
    Bed bed(work);
    if (!bed.error().isEmpty()) {
        figure.failure = bed.error();
        return figure;
    }
    bed.addFolder(QStringLiteral("gone"), QStringLiteral("100"));
    QRandomGenerator random(15);
    QByteArray content(SIZE, Qt::Uninitialized);
    // Draws new bytes from the one random stream at each call and leaves them in content, where
    // checksumOf reads them: the checksum must be taken before the next write. The file is closed
    // on return, so its size and time are final for addSyncedFile.
    const auto write = [&](const QString& path) {
        random.fillRange(reinterpret_cast<quint32*>(content.data()), SIZE / 4);
        QFile file(bed.local() + QLatin1Char('/') + path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == SIZE;
    };
    for (int i = 0; i < count && bed.error().isEmpty(); ++i) {
        const QString path = QStringLiteral("gone/f%1.bin").arg(i, 6, 10, QLatin1Char('0'));
        if (!write(path)) {
            figure.failure = QStringLiteral("cannot write a file");
            return figure;
        }
        bed.addSyncedFile(
            path, QString::number(1000 + i), checksumOf(content), QStringLiteral("100"));
    }
    if (!bed.error().isEmpty()) {
        figure.failure = bed.error();
        return figure;
    }
    figure.failure = unchangedFailure(bed);
    if (!figure.failure.isEmpty())
        return figure;

    // The synced files go, new ones of the same size (other contents) come in another folder.
    for (int i = 0; i < count; ++i)
        QFile::remove(
            bed.local() + QStringLiteral("/gone/f%1.bin").arg(i, 6, 10, QLatin1Char('0')));
    // The emptied folder "gone" stays in place, so no folder delete is expected, while "new" is
    // unknown to the server and needs one folder create.
    QDir().mkpath(bed.local() + QStringLiteral("/new"));
    for (int i = 0; i < count; ++i) {
        if (!write(QStringLiteral("new/n%1.bin").arg(i, 6, 10, QLatin1Char('0')))) {
            figure.failure = QStringLiteral("cannot write a file");
            return figure;
        }
    }
    const Analysis run = bed.analyze();
    if (!timed(run, figure))
        return figure;
    const QHash<int, int> counts = typeCounts(run.plan);
    const int planned = plannedCount(counts);
    // The total rules out actions beyond the three kinds: for count 1000 it must be 1000 deletes +
    // 1000 uploads + 1 folder = 2001, so a single extra move fails.
    if (counts.value(SyncAction::DeleteRemoteFile) != count
        || counts.value(SyncAction::UploadFile) != count
        || counts.value(SyncAction::CreateRemoteDir) != 1 || planned != 2 * count + 1) {
        // One arg(count) fills both places, since arg replaces each occurrence of the lowest
        // marker.
        figure.failure = QStringLiteral("expected %1 remote deletes, %1 uploads and a folder "
                                        "create, the plan has ")
                             .arg(count)
            + describe(counts);
        return figure;
    }
    figure.ok = true;
    return figure;
}

} // namespace SyncPlanBench
