/*
 * Checks local file operations one at a time on a real temporary folder, by the status, message
 * and details left in the action and by the tree left on disk. Safe supplies the folder, a scan of
 * it, and a file system wrapper that can be told to fail. A test prepares the disk, calls rescan,
 * may then alter the disk behind the scan's back, and runs one operation through ops. The order
 * matters, because the operations compare the disk with the scan before they touch a user's file.
 * Nearly every test ends by proving that a neighbouring sentinel folder is unchanged.
 */
#include "faultyfilesystem.h"
#include "synctestsupport.h"

#include "model/syncstate.h"
#include "sync/localfileoperations.h"
#include "sync/localfilesystem.h"
#include "sync/localfolderscanner.h"
#include "sync/syncaction.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace {

// Each letter is followed by a combining acute accent, so there are six characters before the dot.
// In the composed form the two e's merge with their accents while t has no such form, which leaves
// four. The two strings look alike but differ in bytes, as names from a server and from a disk
// can.
const QString NFD_NAME = QStringLiteral("e\u0301t\u0301e\u0301.txt"); // decomposed on disk
const QString NFC_NAME = NFD_NAME.normalized(QString::NormalizationForm_C);

// A synced folder in a temporary folder, a sentinel folder beside it that nothing may touch,
// and a trash (a folder of its own) that records what it received.
class Safe
{
public:
    // Relies on the order of the members: root() reads tmp, so tmp must be declared before real,
    // and fs wraps real. The trash callback keeps this pointer, so a Safe must stay where it was
    // built.
    Safe()
        : real(root(), [this](const QString& path) { return toTrash(path); })
        , fs(real)
    {
        QDir().mkpath(root());
        QDir().mkpath(outside());
        QDir().mkpath(trashDir());
        // The name a.txt is also used inside the synced folder, so an operation that followed a
        // link from d to this folder would find a file to damage.
        write(outside() + "/secret.txt", "secret");
        write(outside() + "/a.txt", "outside a");
        // Makes sure that a scan exists from the start, as ops() dereferences it.
        rescan();
    }

    // Has no trailing slash; the scanner and the actions are given one explicitly.
    QString root() const { return tmp.path() + "/safe"; }
    QString outside() const { return tmp.path() + "/outside"; }
    QString trashDir() const { return tmp.path() + "/trash"; }
    QString abs(const QString& rel) const { return root() + "/" + rel; }

    static bool write(const QString& path, const QByteArray& content)
    {
        return SyncTest::writeFile(path, content);
    }
    bool put(const QString& rel, const QByteArray& content) { return write(abs(rel), content); }
    bool mkdir(const QString& rel) { return QDir().mkpath(abs(rel)); }
    // Takes the target first and the link's place second, and only the place is relative to the
    // folder.
    bool link(const QString& target, const QString& rel) { return QFile::link(target, abs(rel)); }
    // Shifts the time relative to the present one, so the size and content stay the same and only
    // the time tells that the file changed.
    bool touch(const QString& rel, int seconds)
    {
        QFile f(abs(rel));
        const QDateTime t = QFileInfo(f).lastModified().addSecs(seconds);
        return f.open(QIODevice::ReadWrite) && f.setFileTime(t, QFileDevice::FileModificationTime);
    }
    // Moves the file's time by one nanosecond within its millisecond.
    bool touchWithinTheMillisecond(const QString& rel)
    {
        struct stat st;
        const QByteArray path = QFile::encodeName(abs(rel));
        if (::stat(path.constData(), &st) != 0)
            return false;
        // The first entry is the access time and the second the modification time. Both start from
        // the file's modification time, and only the second is moved.
        struct timespec times[2] = { st.st_mtim, st.st_mtim };
        // Steps up by one unless that would leave the millisecond. 123456789 becomes 123456790,
        // while 123999999 goes down to 123999998; both remain in millisecond 123, so a comparison
        // in milliseconds would miss the change. Stepping down at the edge also keeps the value
        // below one second.
        times[1].tv_nsec += times[1].tv_nsec % 1000000 < 999999 ? 1 : -1;
        return ::utimensat(AT_FDCWD, path.constData(), times, 0) == 0;
    }
    // Takes a new picture of the folder. Call ops() after it, since ops() hands over the scan that
    // is current at that moment; leaving it out after a change is how the tests imitate an edit by
    // the user.
    void rescan()
    {
        LocalFolderScanner scanner;
        scan = std::make_unique<SyncState>(scanner.scan(root() + "/"));
    }

    // Builds the object under test with a fixed host and day, so every copy name can be written
    // out in the tables as "mymac's conflicted copy 2026-03-05".
    std::unique_ptr<LocalFileOperations> ops()
    {
        auto o = std::make_unique<LocalFileOperations>(fs, *scan);
        o->setHostName(QStringLiteral("mymac.local"));
        o->setDate(QDate(2026, 3, 5));
        return o;
    }

    // The action of a path (and, for moves, of its former path).
    SyncAction action(
        SyncAction::ActionType type, const QString& key, const QString& oldKey = QString()) const
    {
        SyncAction a;
        a.setActionType(type);
        a.setStatus(SyncAction::STATUS_TODO);
        a.setLocalDir(root() + "/");
        // Splits a key into folder and name: "d/a.txt" gives "d" and "a.txt". "top" has no slash,
        // so the index is -1, the folder is empty, and mid(0) takes the whole name.
        const int slash = key.lastIndexOf('/');
        a.setPath(slash < 0 ? QString() : key.left(slash));
        a.setName(key.mid(slash + 1));
        // Without a former path the old fields are left unset, as only moves read them here.
        if (!oldKey.isEmpty()) {
            const int s = oldKey.lastIndexOf('/');
            a.setOldPath(s < 0 ? QString() : oldKey.left(s));
            a.setOldName(oldKey.mid(s + 1));
        }
        return a;
    }

    // "a.txt=content", "d/", "l->target" for every entry below the folder, sorted.
    static QStringList tree(const QString& folder)
    {
        QStringList out;
        // Hidden entries are needed for names such as .DS_Store, and System for links whose target
        // is missing. Links are not followed, so the content of a linked folder is not listed as
        // if it were inside.
        QDirIterator it(folder,
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            // The link test comes first in the choice below because isDir() looks through a link:
            // a link to a folder would otherwise be listed as a folder.
            const QString rel = QDir(folder).relativeFilePath(path);
            if (info.isSymLink())
                out << rel + "->" + QFileInfo(info.symLinkTarget()).fileName();
            else if (info.isDir())
                out << rel + "/";
            else {
                QFile f(path);
                f.open(QIODevice::ReadOnly);
                out << rel + "=" + QString::fromUtf8(f.readAll());
            }
        }
        // Plain string order, which puts capitals before small letters and a blank before a
        // bracket. The expected lists are written in this order, for example "D/" before "e/" and
        // "d/A.txt" before "d/a.txt".
        out.sort();
        return out;
    }
    QStringList tree() const { return tree(root()); }
    QStringList trashed() const { return trashCalls; }
    // Compares names and contents, so a file added, removed or rewritten in the sentinel folder is
    // noticed.
    bool outsideUntouched() const
    {
        return tree(outside()) == QStringList({ "a.txt=outside a", "secret.txt=secret" });
    }

    QTemporaryDir tmp;
    // The true file system, whose trash is toTrash. It is wrapped by fs, and the operations get fs
    // alone.
    LocalFileSystem real;
    FaultyFileSystem fs;
    // What the operations believe about the disk. It is replaced by rescan and does not follow
    // later changes.
    std::unique_ptr<SyncState> scan;
    QStringList trashCalls; // paths relative to the folder

private:
    // Stands in for the system's trash, and is reached only when the wrapper lets the call
    // through; a planted trash failure therefore leaves trashCalls empty.
    bool toTrash(const QString& path)
    {
        trashCalls << QDir(root()).relativeFilePath(path);
        // The running number keeps entries of the same name apart: the first a.txt becomes
        // "1-a.txt". The trash lies in the same temporary folder, so a rename is enough to move
        // files and folders alike.
        const QString dest = trashDir() + "/" + QString::number(trashCalls.size()) + "-"
            + QFileInfo(path).fileName();
        return std::rename(QFile::encodeName(path).constData(), QFile::encodeName(dest).constData())
            == 0;
    }
};

} // namespace

Q_DECLARE_METATYPE(SyncAction::ActionStatus)

class TestLocalFileOperations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { syncTestInitResources(); }

    // ---- conflict-copy names ----

    void conflictCopyName_data()
    {
        // The name is cut at its first dot and the bracket goes in between, so all suffixes stay
        // at the end. The host is cut at its first dot too: "mymac.local" gives "mymac".
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two suffixes")
            << "report.final.docx"
            << "mymac.local" << 0 << "report(mymac's conflicted copy 2026-03-05).final.docx";
        // The number is written only when it is above zero, so the first copy of a day has none
        // and the next one ends in " 1".
        QTest::newRow("second") << "report.final.docx"
                                << "mymac.local" << 1
                                << "report(mymac's conflicted copy 2026-03-05 1).final.docx";
        QTest::newRow("third") << "report.final.docx"
                               << "mymac" << 2
                               << "report(mymac's conflicted copy 2026-03-05 2).final.docx";
        QTest::newRow("no suffix")
            << "notes"
            << "mymac.local" << 0 << "notes(mymac's conflicted copy 2026-03-05)";
        // The first dot is the first character, so nothing stands before the bracket and the
        // result no longer starts with a dot.
        QTest::newRow("hidden file")
            << ".profile"
            << "mymac.local" << 0 << "(mymac's conflicted copy 2026-03-05).profile";
        QTest::newRow("no host") << "report.final.docx"
                                 << "" << 0 << "report(conflicted copy 2026-03-05).final.docx";
        // The name itself holds %1 and %2. If the name were filled into a pattern before the host
        // and the number, these would be replaced as well and the user's name would be lost.
        QTest::newRow("placeholders in the name")
            << "%1 %2.txt"
            << "h" << 1 << "%1 %2(h's conflicted copy 2026-03-05 1).txt";
    }

    void conflictCopyName()
    {
        QFETCH(QString, file);
        QFETCH(QString, host);
        QFETCH(int, number);
        QFETCH(QString, expected);
        const QString name
            = LocalFileOperations::conflictCopyName(file, host, QDate(2026, 3, 5), number);
        QCOMPARE(name, expected);
        // The recognising function has to agree with the building one for each row, also for a
        // copy without a host, since a copy that is not recognised would be treated as an ordinary
        // file.
        QVERIFY(LocalFileOperations::isConflictCopy(name));
    }

    // ---- delete a file ----

    void deleteLocalFile_data()
    {
        // The scenario picks the state of the disk, before or after the scan; after is the whole
        // remaining tree and trashed what reached the trash. The message is compared in full, so a
        // change of wording in the operations has to be made here too.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("trashed");
        const QStringList none;
        QTest::newRow("trashed") << "plain"
                                 << "d/a.txt" << int(SyncAction::STATUS_OK) << ""
                                 << QStringList { "d/" } << QStringList { "d/a.txt" };
        QTest::newRow("missing") << "missing"
                                 << "d/a.txt" << int(SyncAction::ERR_LOCAL_FILE_DELETE)
                                 << "Local file to delete not found" << QStringList { "d/" }
                                 << none;
        QTest::newRow("a folder") << "folder"
                                  << "d/a.txt" << int(SyncAction::ERR_LOCAL_FILE_DELETE)
                                  << "File to delete is not a file"
                                  << QStringList { "d/", "d/a.txt/" } << none;
        // never deleted outright when the trash refuses
        QTest::newRow("trash refuses") << "trash refuses"
                                       << "d/a.txt" << int(SyncAction::ERR_LOCAL_FILE_DELETE)
                                       << "Unable to delete local file (Input/output error)"
                                       << QStringList { "d/", "d/a.txt=abc" } << none;
        // the user's edit after the scan survives
        QTest::newRow("grown since the scan")
            << "grown"
            << "d/a.txt" << int(SyncAction::WARN_SKIPPED) << "Local file changed since the scan"
            << QStringList { "d/", "d/a.txt=abcd" } << none;
        // The content and size are as scanned, so this row passes only if the time is compared as
        // well.
        QTest::newRow("touched since the scan")
            << "touched"
            << "d/a.txt" << int(SyncAction::WARN_SKIPPED) << "Local file changed since the scan"
            << QStringList { "d/", "d/a.txt=abc" } << none;
        // Narrows that down to the full precision of the disk: size and millisecond are both equal
        // to the scan.
        QTest::newRow("touched within its millisecond since the scan")
            << "touched within its millisecond"
            << "d/a.txt" << int(SyncAction::WARN_SKIPPED) << "Local file changed since the scan"
            << QStringList { "d/", "d/a.txt=abc" } << none;
        // Exists on disk but not in the scan, and is treated like a changed file: what the scan
        // never saw must not be deleted.
        QTest::newRow("new since the scan")
            << "new"
            << "d/a.txt" << int(SyncAction::WARN_SKIPPED) << "Local file changed since the scan"
            << QStringList { "d/", "d/a.txt=abc" } << none;
        // a link swapped in after the scan is neither followed nor trashed
        QTest::newRow("link at the path")
            << "link at the path"
            << "d/a.txt" << int(SyncAction::ERR_LOCAL_FILE_DELETE) << "File to delete is not a file"
            << QStringList { "d/", "d/a.txt->secret.txt" } << none;
        // The sentinel folder holds an a.txt of its own, so a delete that followed the link would
        // succeed on the wrong file. The message names the link as the reason.
        QTest::newRow("parent swapped for a link")
            << "parent link"
            << "d/a.txt" << int(SyncAction::ERR_LOCAL_FILE_DELETE)
            << "Local file to delete not found (the path leads through a symbolic link)"
            << QStringList { "d->outside", "moved/", "moved/a.txt=abc" } << none;
        // The action carries the composed name while the disk has the decomposed one. The trash
        // must receive the name from the disk, which shows that the real entry was looked up.
        QTest::newRow("decomposed name on disk")
            << "decomposed" << NFC_NAME << int(SyncAction::STATUS_OK) << "" << QStringList { "d/" }
            << QStringList { NFD_NAME };
    }

    // Works in two stages around rescan: first the disk as the scan sees it, then the change the
    // scan knows nothing of. Moving a step across that line changes what its row tests.
    void deleteLocalFile()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, key);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QStringList, after);
        QFETCH(QStringList, trashed);
        Safe safe;
        QVERIFY(safe.mkdir("d"));
        // "new" is left out here with "missing", as its file must not exist until the scan is
        // done.
        if (scenario == "folder")
            QVERIFY(safe.mkdir("d/a.txt"));
        else if (scenario == "decomposed")
            QVERIFY(safe.put(NFD_NAME, "abc"));
        else if (scenario != "missing" && scenario != "new")
            QVERIFY(safe.put("d/a.txt", "abc"));
        safe.rescan();
        if (scenario == "trash refuses")
            safe.fs.fail(FaultyFileSystem::Trash, QString(), EIO);
        else if (scenario == "grown")
            QVERIFY(safe.put("d/a.txt", "abcd"));
        else if (scenario == "touched")
            QVERIFY(safe.touch("d/a.txt", 2));
        else if (scenario == "touched within its millisecond")
            QVERIFY(safe.touchWithinTheMillisecond("d/a.txt"));
        else if (scenario == "new")
            QVERIFY(safe.put("d/a.txt", "abc"));
        else if (scenario == "link at the path") {
            QVERIFY(QFile::remove(safe.abs("d/a.txt")));
            QVERIFY(safe.link(safe.outside() + "/secret.txt", "d/a.txt"));
        } else if (scenario == "parent link") {
            // Moves the real folder aside and puts a link in its place, so the path from the scan
            // still resolves, but to the sentinel folder.
            QVERIFY(QDir(safe.root()).rename("d", "moved"));
            QVERIFY(safe.link(safe.outside(), "d"));
        }

        SyncAction a = safe.action(SyncAction::DeleteLocalFile, key);
        const bool ok = safe.ops()->execDeleteLocalFile(a);
        QCOMPARE(ok, status == SyncAction::STATUS_OK);
        // Set on failure as well: an operation that was tried is finished, whatever came of it.
        QVERIFY(a.executed());
        QCOMPARE(int(a.status()), status);
        QCOMPARE(a.execErrorMsg(), message);
        // On failure the details carry the full local path the message is about.
        if (!ok)
            QCOMPARE(a.details(), a.localFullPath());
        QCOMPARE(safe.tree(), after);
        QCOMPARE(safe.trashed(), trashed);
        QVERIFY(safe.outsideUntouched());
    }

    // ---- conflict copy ----

    void backupLocalFile_data()
    {
        // The operation only renames the local file out of the way of a download. Success is
        // therefore written as -1 and not as STATUS_OK, which the action has not reached yet.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("status"); // -1: open (succeeded, waiting for its download)
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("after");
        const QString copy = "d/report(mymac's conflicted copy 2026-03-05).final.docx";
        QTest::newRow("renamed") << "plain"
                                 << "d/report.final.docx" << -1 << ""
                                 << QStringList { "d/", copy + "=mine" };
        // The older copy must not be overwritten, so the next number is tried. In the sorted list
        // the numbered name comes first, because the blank after the day sorts before the bracket.
        QTest::newRow("first name taken")
            << "taken"
            << "d/report.final.docx" << -1 << ""
            << QStringList { "d/", "d/report(mymac's conflicted copy 2026-03-05 1).final.docx=mine",
                   copy + "=older" };
        QTest::newRow("missing") << "missing"
                                 << "d/report.final.docx" << int(SyncAction::ERR_FILE_MISSING)
                                 << "File to rename not found" << QStringList { "d/" };
        QTest::newRow("changed since the scan")
            << "grown"
            << "d/report.final.docx" << int(SyncAction::WARN_SKIPPED)
            << "Local file changed since the scan"
            << QStringList { "d/", "d/report.final.docx=mine, edited" };
        QTest::newRow("rename fails") << "rename fails"
                                      << "d/report.final.docx" << int(SyncAction::ERR_FILE_BACKUP)
                                      << "Failed to rename file (Permission denied)"
                                      << QStringList { "d/", "d/report.final.docx=mine" };
        // The file is found under its decomposed name, but the copy is named after the action's
        // key, so its base is in the composed form.
        QTest::newRow("decomposed name on disk")
            << "decomposed"
            << "d/" + NFC_NAME << -1 << ""
            << QStringList { "d/",
                   "d/" + NFC_NAME.left(NFC_NAME.indexOf('.'))
                       + "(mymac's conflicted copy 2026-03-05).txt=mine" };
    }

    // Here too a file "grown" after the scan stays where it is: renaming it would start a download
    // over an edit that nobody has compared.
    void backupLocalFile()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, key);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QStringList, after);
        Safe safe;
        QVERIFY(safe.mkdir("d"));
        if (scenario == "decomposed")
            QVERIFY(safe.put("d/" + NFD_NAME, "mine"));
        else if (scenario != "missing")
            QVERIFY(safe.put("d/report.final.docx", "mine"));
        // Put there before the scan, as a copy left by an earlier conflict of the same day would
        // be.
        if (scenario == "taken")
            QVERIFY(safe.put("d/report(mymac's conflicted copy 2026-03-05).final.docx", "older"));
        safe.rescan();
        if (scenario == "grown")
            QVERIFY(safe.put("d/report.final.docx", "mine, edited"));
        // The empty path ties the fault to no single entry, so the rename fails under whatever
        // name the copy would get.
        if (scenario == "rename fails")
            safe.fs.fail(FaultyFileSystem::Rename, QString(), EACCES);

        SyncAction a = safe.action(SyncAction::BackupDownloadFile, key);
        QString copyPath;
        const bool ok = safe.ops()->execBackupLocalFile(a, &copyPath);
        QCOMPARE(ok, status == -1);
        if (ok) {
            // open for its download
            QVERIFY(!a.executed());
            QCOMPARE(int(a.status()), int(SyncAction::STATUS_TODO));
            // copyPath is relative to the synced folder, so with the content added it has to be
            // one of the expected entries; this links the reported name to the file on disk.
            QVERIFY(after.contains(copyPath + "=mine"));
        } else {
            QVERIFY(a.executed());
            QCOMPARE(int(a.status()), status);
            QCOMPARE(a.execErrorMsg(), message);
        }
        QCOMPARE(safe.tree(), after);
        QVERIFY(safe.trashed().isEmpty());
        QVERIFY(safe.outsideUntouched());
    }

    // ---- create a folder ----

    void createLocalDir_data()
    {
        // Parents are not made along the way, and an entry already at the place is an error whose
        // status depends on what it is.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("created") << "plain"
                                 << "d/new" << int(SyncAction::STATUS_OK) << ""
                                 << QStringList { "d/", "d/new/" };
        // The action's folder part is empty here, so the parent to check is the synced folder
        // itself.
        QTest::newRow("in the folder itself")
            << "plain"
            << "top" << int(SyncAction::STATUS_OK) << "" << QStringList { "d/", "top/" };
        QTest::newRow("parent missing") << "plain"
                                        << "e/new" << int(SyncAction::ERR_PARENT_DIR_MISSING)
                                        << "Missing parent folder" << QStringList { "d/" };
        QTest::newRow("exists") << "exists"
                                << "d/new" << int(SyncAction::ERR_DIR_ALREADY_EXISTS)
                                << "Folder already exists" << QStringList { "d/", "d/new/" };
        // Unlike a folder at the place, a file there gives the general creation error with the
        // system's reason, since the wanted folder does not exist.
        QTest::newRow("a file is there")
            << "file"
            << "d/new" << int(SyncAction::ERR_DIR_CREATE) << "Unable to create folder (File exists)"
            << QStringList { "d/", "d/new=x" };
        // The sentinel folder is a real folder, so creation would succeed if the link were
        // followed. A linked parent is reported as missing instead.
        QTest::newRow("parent is a link")
            << "parent link"
            << "d/new" << int(SyncAction::ERR_PARENT_DIR_MISSING)
            << "Missing parent folder (the path leads through a symbolic link)"
            << QStringList { "d->outside" };
        QTest::newRow("creation fails")
            << "fails"
            << "d/new" << int(SyncAction::ERR_DIR_CREATE)
            << "Unable to create folder (No space left on device)" << QStringList { "d/" };
        // made, but its name not synced to disk: the details say which
        QTest::newRow("created, not synced")
            << "unsynced"
            << "d/new" << int(SyncAction::ERR_DIR_CREATE)
            << "Unable to create folder (Input/output error)" << QStringList { "d/", "d/new/" };
        // never a second folder beside one named in another Unicode form
        QTest::newRow("decomposed name on disk")
            << "decomposed"
            << "d/" + NFC_NAME << int(SyncAction::ERR_DIR_ALREADY_EXISTS) << "Folder already exists"
            << QStringList { "d/", "d/" + NFD_NAME + "/" };
    }

    // No rescan is needed before the operation, because making a folder replaces nothing that a
    // scan could have seen.
    void createLocalDir()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, key);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QStringList, after);
        Safe safe;
        if (scenario == "parent link")
            QVERIFY(safe.link(safe.outside(), "d"));
        else
            QVERIFY(safe.mkdir("d"));
        if (scenario == "exists")
            QVERIFY(safe.mkdir("d/new"));
        if (scenario == "file")
            QVERIFY(safe.put("d/new", "x"));
        if (scenario == "fails")
            safe.fs.fail(FaultyFileSystem::MakeDir, "d/new", ENOSPC);
        if (scenario == "unsynced") {
            // Makes the folder by hand just before the wrapper reports its failure. The operation
            // then sees an error although the folder is there, as when the creation worked and the
            // sync to disk did not.
            safe.fs.setBefore([&safe](FaultyFileSystem::Op op, const QString&) {
                if (op == FaultyFileSystem::MakeDir)
                    safe.mkdir("d/new");
            });
            safe.fs.fail(FaultyFileSystem::MakeDir, "d/new", EIO);
        }
        if (scenario == "decomposed")
            QVERIFY(safe.mkdir("d/" + NFD_NAME));
        SyncAction a = safe.action(SyncAction::CreateLocalDir, key);
        const bool ok = safe.ops()->execCreateLocalDir(a);
        QCOMPARE(ok, status == SyncAction::STATUS_OK);
        QVERIFY(a.executed());
        QCOMPARE(int(a.status()), status);
        QCOMPARE(a.execErrorMsg(), message);
        // The details have three forms: the created folder with its sync error, the parent when
        // that is what is missing, and otherwise the folder to be made.
        if (!ok)
            QCOMPARE(a.details(),
                scenario == "unsynced"
                    ? safe.abs(key) + " (created, not synced to disk: Input/output error)"
                    : a.status() == SyncAction::ERR_PARENT_DIR_MISSING ? a.localPath()
                                                                       : safe.abs(key));
        QCOMPARE(safe.tree(), after);
        QVERIFY(safe.outsideUntouched());
    }

    // ---- delete a folder ----

    void deleteLocalDir_data()
    {
        // Decides by what is left in the folder: nothing or known leftovers lets it go to the
        // trash, while anything else keeps it and is named in the message.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QStringList>("content"); // of d: "name" files, "name/" folders
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("trashed");
        const QStringList none;
        const QString copy = "a(mymac's conflicted copy 2026-03-05).txt";
        QTest::newRow("empty") << "plain" << none << int(SyncAction::STATUS_OK) << "" << none
                               << QStringList { "d" };
        // The folder goes to the trash as a whole, so one entry "d" is recorded and not one for
        // each leftover.
        QTest::newRow("only leftovers")
            << "plain" << QStringList { ".DS_Store", "~$tmp.docx", ".svn/" }
            << int(SyncAction::STATUS_OK) << "" << none << QStringList { "d" };
        // a conflict copy holds a version the user made
        QTest::newRow("a conflict copy")
            << "plain" << QStringList { ".DS_Store", copy } << int(SyncAction::ERR_DIR_DELETE)
            << QString("Unable to delete local folder (not empty: '%1')").arg(copy)
            << QStringList { "d/", "d/.DS_Store=x", "d/" + copy + "=x" } << none;
        // The message skips .DS_Store and names a.txt, the entry that really holds the folder
        // back.
        QTest::newRow("a file") << "plain" << QStringList { ".DS_Store", "a.txt" }
                                << int(SyncAction::ERR_DIR_DELETE)
                                << "Unable to delete local folder (not empty: 'a.txt')"
                                << QStringList { "d/", "d/.DS_Store=x", "d/a.txt=x" } << none;
        QTest::newRow("a folder") << "plain" << QStringList { "sub/" }
                                  << int(SyncAction::ERR_DIR_DELETE)
                                  << "Unable to delete local folder (not empty: 'sub')"
                                  << QStringList { "d/", "d/sub/" } << none;
        QTest::newRow("missing") << "missing" << none << int(SyncAction::ERR_DIR_MISSING)
                                 << "Missing folder" << none << none;
        // A link to a folder counts as no folder at all, so neither the link nor its target is
        // removed.
        QTest::newRow("a link at its place")
            << "link" << none << int(SyncAction::ERR_DIR_MISSING) << "Missing folder"
            << QStringList { "d->outside" } << none;
        // an empty folder loses nothing when the trash refuses it
        QTest::newRow("empty, trash refuses")
            << "trash refuses" << none << int(SyncAction::STATUS_OK) << "" << none << none;
        // with leftovers in it, it stays
        QTest::newRow("leftovers, trash refuses")
            << "trash refuses" << QStringList { ".DS_Store" } << int(SyncAction::ERR_DIR_DELETE)
            << "Unable to delete local folder (contains 1 deletable objects, first: .DS_Store)"
            << QStringList { "d/", "d/.DS_Store=x" } << none;
        // The link is not counted among the contents, hence the wording of the message, yet it
        // keeps the folder from being removed. An outright deletion works only on a folder that is
        // empty on disk.
        QTest::newRow("only a link, trash refuses")
            << "link inside, trash refuses" << none << int(SyncAction::ERR_DIR_DELETE)
            << "Unable to delete local folder (is empty)" << QStringList { "d/", "d/l->secret.txt" }
            << none;
        // A default QRegularExpression has an empty pattern, which by itself matches any name. The
        // row makes sure that it means "nothing is a leftover" and not "everything may go".
        QTest::newRow("no leftover expression")
            << "no pattern" << QStringList { ".DS_Store" } << int(SyncAction::ERR_DIR_DELETE)
            << "Unable to delete local folder (not empty: '.DS_Store')"
            << QStringList { "d/", "d/.DS_Store=x" } << none;
    }

    // All of the disk is set up before the scan, as these rows turn on the content of the folder
    // and not on later changes.
    void deleteLocalDir()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, content);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QStringList, after);
        QFETCH(QStringList, trashed);
        Safe safe;
        if (scenario == "link")
            QVERIFY(safe.link(safe.outside(), "d"));
        else if (scenario != "missing")
            QVERIFY(safe.mkdir("d"));
        for (const QString& entry : content) {
            if (entry.endsWith('/'))
                QVERIFY(safe.mkdir("d/" + entry));
            else
                QVERIFY(safe.put("d/" + entry, "x"));
        }
        // Tested by the start of the scenario, and the trash fault below by its end, so that "link
        // inside, trash refuses" gets both.
        if (scenario.startsWith("link inside"))
            QVERIFY(safe.link(safe.outside() + "/secret.txt", "d/l"));
        if (scenario.endsWith("trash refuses"))
            safe.fs.fail(FaultyFileSystem::Trash, QString(), EIO);
        safe.rescan();
        // Kept in a variable, unlike in the other tests, because one scenario changes the leftover
        // pattern before the call.
        auto ops = safe.ops();
        if (scenario == "no pattern")
            ops->setDeletablePattern(QRegularExpression());
        SyncAction a = safe.action(SyncAction::DeleteLocalDir, "d");
        const bool ok = ops->execDeleteLocalDir(a);
        QCOMPARE(ok, status == SyncAction::STATUS_OK);
        QVERIFY(a.executed());
        QCOMPARE(int(a.status()), status);
        QCOMPARE(a.execErrorMsg(), message);
        QCOMPARE(safe.tree(), after);
        QCOMPARE(safe.trashed(), trashed);
        QVERIFY(safe.outsideUntouched());
    }

    // ---- move or rename a file ----

    void moveRenameLocalFile_data()
    {
        // from and to are keys below the folder. Each failing row expects the source to keep its
        // content and an existing target to keep its own.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("moved") << "plain"
                               << "d/a.txt"
                               << "e/b.txt" << int(SyncAction::STATUS_OK) << ""
                               << QStringList { "d/", "e/", "e/b.txt=mine" };
        // never onto an existing file
        QTest::newRow("target exists")
            << "target exists"
            << "d/a.txt"
            << "e/b.txt" << int(SyncAction::ERR_FILE_ALREADY_EXISTS) << "The file already exists"
            << QStringList { "d/", "d/a.txt=mine", "e/", "e/b.txt=theirs" };
        // A comparison of bytes would find the target free, and the folder would end up with two
        // names that look the same.
        QTest::newRow("target exists in another Unicode form")
            << "decomposed target"
            << "d/a.txt"
            << "e/" + NFC_NAME << int(SyncAction::ERR_FILE_ALREADY_EXISTS)
            << "The file already exists"
            << QStringList { "d/", "d/a.txt=mine", "e/", "e/" + NFD_NAME + "=theirs" };
        QTest::newRow("letter case only") << "plain"
                                          << "d/a.txt"
                                          << "d/A.txt" << int(SyncAction::STATUS_OK) << ""
                                          << QStringList { "d/", "d/A.txt=mine", "e/" };
        // On such a disk the target name already exists, as it is the source itself. It must not
        // be taken for another file.
        QTest::newRow("letter case only, case-insensitive disk")
            << "case-insensitive"
            << "d/a.txt"
            << "d/A.txt" << int(SyncAction::STATUS_OK) << ""
            << QStringList { "d/", "d/A.txt=mine", "e/" };
        // Here both spellings are separate files, so the target is taken and the rename refused.
        // The row needs a temporary folder on a case-sensitive disk, as the two would otherwise be
        // one file.
        QTest::newRow("letter case only, other file there")
            << "case twin"
            << "d/a.txt"
            << "d/A.txt" << int(SyncAction::ERR_FILE_ALREADY_EXISTS) << "The file already exists"
            << QStringList { "d/", "d/A.txt=theirs", "d/a.txt=mine", "e/" };
        // A change of letter case goes through a temporary name. When the step from there to the
        // new name fails, the file has to be back under its old name and not be stranded under the
        // temporary one.
        QTest::newRow("letter case only, second step fails")
            << "second step fails"
            << "d/a.txt"
            << "d/A.txt" << int(SyncAction::ERR_MOVE_RENAME_FILE)
            << "Unable to move local file (Permission denied)"
            << QStringList { "d/", "d/a.txt=mine", "e/" };
        QTest::newRow("source missing")
            << "missing"
            << "d/a.txt"
            << "e/b.txt" << int(SyncAction::ERR_MOVE_RENAME_FILE) << "Local file to move not found"
            << QStringList { "d/", "e/" };
        QTest::newRow("source is a folder")
            << "folder"
            << "d/a.txt"
            << "e/b.txt" << int(SyncAction::ERR_MOVE_RENAME_FILE) << "File to move is not a file"
            << QStringList { "d/", "d/a.txt/", "e/" };
        QTest::newRow("changed since the scan")
            << "grown"
            << "d/a.txt"
            << "e/b.txt" << int(SyncAction::WARN_SKIPPED) << "Local file changed since the scan"
            << QStringList { "d/", "d/a.txt=mine!", "e/" };
        // The missing folder is not created for the move, so the system's own error comes through.
        QTest::newRow("target folder missing")
            << "plain"
            << "d/a.txt"
            << "f/b.txt" << int(SyncAction::ERR_MOVE_RENAME_FILE)
            << "Unable to move local file (No such file or directory)"
            << QStringList { "d/", "d/a.txt=mine", "e/" };
        // The link leads to an existing folder, so a plain rename would carry the user's file out
        // of the synced folder.
        QTest::newRow("target folder is a link")
            << "target link"
            << "d/a.txt"
            << "e/b.txt" << int(SyncAction::ERR_MOVE_RENAME_FILE)
            << "Unable to move local file (the path leads through a symbolic link)"
            << QStringList { "d/", "d/a.txt=mine", "e->outside" };
        QTest::newRow("source folder swapped for a link")
            << "source link"
            << "d/a.txt"
            << "e/b.txt" << int(SyncAction::ERR_MOVE_RENAME_FILE)
            << "Local file to move not found (the path leads through a symbolic link)"
            << QStringList { "d->outside", "e/", "moved/", "moved/a.txt=mine" };
        QTest::newRow("decomposed name on disk")
            << "decomposed"
            << "d/" + NFC_NAME << "e/b.txt" << int(SyncAction::STATUS_OK) << ""
            << QStringList { "d/", "e/", "e/b.txt=mine" };
    }

    // As with deletion, what happens before rescan is known to the operation, and what happens
    // after it has to be noticed.
    void moveRenameLocalFile()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QStringList, after);
        Safe safe;
        QVERIFY(safe.mkdir("d"));
        if (scenario == "target link")
            QVERIFY(safe.link(safe.outside(), "e"));
        else
            QVERIFY(safe.mkdir("e"));
        if (scenario == "decomposed")
            QVERIFY(safe.put("d/" + NFD_NAME, "mine"));
        else if (scenario == "folder")
            QVERIFY(safe.mkdir("d/a.txt"));
        else if (scenario != "missing")
            QVERIFY(safe.put("d/a.txt", "mine"));
        if (scenario == "target exists")
            QVERIFY(safe.put("e/b.txt", "theirs"));
        if (scenario == "decomposed target")
            QVERIFY(safe.put("e/" + NFD_NAME, "theirs"));
        if (scenario == "case twin")
            QVERIFY(safe.put("d/A.txt", "theirs"));
        // Read while the file is still under its old name; it is compared at the end for the
        // "plain" rows alone, as the file does not exist in every scenario.
        const QDateTime mtime = QFileInfo(safe.abs("d/a.txt")).lastModified();
        safe.rescan();
        if (scenario == "grown")
            QVERIFY(safe.put("d/a.txt", "mine!"));
        // Bound to the target's path, so the first rename to the temporary name passes and only
        // the second fails.
        if (scenario == "second step fails")
            safe.fs.fail(FaultyFileSystem::Rename, to, EACCES);
        if (scenario == "case-insensitive")
            safe.fs.setCaseInsensitive(true);
        if (scenario == "source link") {
            QVERIFY(QDir(safe.root()).rename("d", "moved"));
            QVERIFY(safe.link(safe.outside(), "d"));
        }
        // The new path goes first and the old one second, the reverse of the table's columns.
        SyncAction a = safe.action(SyncAction::MoveRenameLocalFile, to, from);
        const bool ok = safe.ops()->execMoveRenameLocalFile(a);
        QCOMPARE(ok, status == SyncAction::STATUS_OK);
        QVERIFY(a.executed());
        QCOMPARE(int(a.status()), status);
        QCOMPARE(a.execErrorMsg(), message);
        QCOMPARE(safe.tree(), after);
        QVERIFY(safe.trashed().isEmpty());
        QVERIFY(safe.outsideUntouched());
        // the moved file keeps its time
        if (ok && scenario == "plain")
            QCOMPARE(QFileInfo(safe.abs(to)).lastModified(), mtime);
    }

    // ---- move or rename a folder ----

    void moveRenameLocalDir_data()
    {
        // Folders are not compared with the scan as files are, so there are no rows for changes
        // after it; the content has to move along with its folder.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("moved") << "plain"
                               << "d"
                               << "e/d2" << int(SyncAction::STATUS_OK) << ""
                               << QStringList { "e/", "e/d2/", "e/d2/a.txt=mine" };
        // The move does not merge into a folder that exists, not even into an empty one.
        QTest::newRow("target exists")
            << "target exists"
            << "d"
            << "e" << int(SyncAction::ERR_DIR_ALREADY_EXISTS) << "The directory already exists"
            << QStringList { "d/", "d/a.txt=mine", "e/" };
        QTest::newRow("letter case only") << "plain"
                                          << "d"
                                          << "D" << int(SyncAction::STATUS_OK) << ""
                                          << QStringList { "D/", "D/a.txt=mine", "e/" };
        // Refused by the system, as a folder cannot become its own descendant; its content stays
        // in place.
        QTest::newRow("into itself") << "plain"
                                     << "d"
                                     << "d/sub" << int(SyncAction::ERR_MOVE_RENAME_DIR)
                                     << "Unable to move local folder (Invalid argument)"
                                     << QStringList { "d/", "d/a.txt=mine", "e/" };
        QTest::newRow("source missing")
            << "plain"
            << "x"
            << "e/x" << int(SyncAction::ERR_MOVE_RENAME_DIR) << "Local folder to move not found"
            << QStringList { "d/", "d/a.txt=mine", "e/" };
        // A link to a folder is not moved as if it were that folder, and the link itself is left
        // as it is.
        QTest::newRow("source is a link")
            << "source link"
            << "l"
            << "e/l" << int(SyncAction::ERR_MOVE_RENAME_DIR) << "Local folder to move not found"
            << QStringList { "d/", "d/a.txt=mine", "e/", "l->outside" };
    }

    void moveRenameLocalDir()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QStringList, after);
        Safe safe;
        // Writing the file makes its folder d too, so no separate step is needed.
        QVERIFY(safe.put("d/a.txt", "mine"));
        QVERIFY(safe.mkdir("e"));
        if (scenario == "source link")
            QVERIFY(safe.link(safe.outside(), "l"));
        safe.rescan();
        SyncAction a = safe.action(SyncAction::MoveRenameLocalDir, to, from);
        const bool ok = safe.ops()->execMoveRenameLocalDir(a);
        QCOMPARE(ok, status == SyncAction::STATUS_OK);
        QVERIFY(a.executed());
        QCOMPARE(int(a.status()), status);
        QCOMPARE(a.execErrorMsg(), message);
        QCOMPARE(safe.tree(), after);
        QVERIFY(safe.outsideUntouched());
    }

    // A move succeeds only once its new name is durable: right after the rename the target's
    // folder is synced, then the source's when it is another one. A sync that fails fails the
    // action (nothing is recorded of it); the entry stays where the rename put it.
    void movesSucceedOnlyOnceTheirFoldersAreSynced_data()
    {
        // steps lists the renames and folder syncs in the order they must happen. An empty message
        // stands for success.
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("failing"); // the folder whose sync fails; empty: none
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("message");
        QTest::newRow("file into another folder")
            << false << "d/a.txt"
            << "e/b.txt"
            << "" << QStringList { "rename d/a.txt -> e/b.txt", "syncFolder e", "syncFolder d" }
            << "";
        QTest::newRow("file renamed in its folder")
            << false << "d/a.txt"
            << "d/b.txt"
            << "" << QStringList { "rename d/a.txt -> d/b.txt", "syncFolder d" } << "";
        // The top of the synced folder has an empty relative path, so its sync is recorded as
        // "syncFolder " with nothing after the blank.
        QTest::newRow("file out of the synced folder's top")
            << false << "a.txt"
            << "e/a.txt"
            << "" << QStringList { "rename a.txt -> e/a.txt", "syncFolder e", "syncFolder " } << "";
        // The source and target share the folder d, so one sync after the second rename covers
        // both.
        QTest::newRow("letter case only: two renames, one sync")
            << false << "d/a.txt"
            << "d/A.txt"
            << "" << QStringList { "rename", "rename", "syncFolder d" } << "";
        QTest::newRow("folder moved")
            << true << "d"
            << "e/d2"
            << "" << QStringList { "rename d -> e/d2", "syncFolder e", "syncFolder " } << "";
        // The sync of the source's folder is not tried once the target's has failed, so d is
        // absent from the steps.
        QTest::newRow("target's folder not synced")
            << false << "d/a.txt"
            << "e/b.txt"
            << "e" << QStringList { "rename d/a.txt -> e/b.txt", "syncFolder e" }
            << "Moved local file not synced to disk (Input/output error)";
        // Both syncs are needed: with e synced and d not, the old name could still come back after
        // a crash, so the action fails.
        QTest::newRow("source's folder not synced")
            << false << "d/a.txt"
            << "e/b.txt"
            << "d" << QStringList { "rename d/a.txt -> e/b.txt", "syncFolder e", "syncFolder d" }
            << "Moved local file not synced to disk (Input/output error)";
        QTest::newRow("moved folder not synced")
            << true << "d"
            << "e/d2"
            << "e" << QStringList { "rename d -> e/d2", "syncFolder e" }
            << "Moved local folder not synced to disk (Input/output error)";
        // a source folder removed while the file was moved: the message still names why
        QTest::newRow("source's folder gone")
            << false << "d/a.txt"
            << "e/b.txt"
            << "d" << QStringList { "rename d/a.txt -> e/b.txt", "syncFolder e", "syncFolder d" }
            << "Moved local file not synced to disk (No such file or directory)";
    }

    void movesSucceedOnlyOnceTheirFoldersAreSynced()
    {
        QFETCH(bool, folder);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, failing);
        QFETCH(QStringList, steps);
        QFETCH(QString, message);
        Safe safe;
        // For a folder the file goes inside it, so that the check at the end can see that the
        // content arrived with the folder.
        QVERIFY(folder ? safe.put(from + "/inner.txt", "mine") : safe.put(from, "mine"));
        QVERIFY(safe.mkdir("d") && safe.mkdir("e"));
        safe.rescan();
        // The error to plant is taken from the expected message: "No such file" asks for ENOENT,
        // any other failing row for EIO.
        if (!failing.isEmpty())
            safe.fs.fail(FaultyFileSystem::SyncFolder, failing,
                message.contains(QLatin1String("No such file")) ? ENOENT : EIO);
        SyncAction a = safe.action(
            folder ? SyncAction::MoveRenameLocalDir : SyncAction::MoveRenameLocalFile, to, from);
        const bool ok = folder ? safe.ops()->execMoveRenameLocalDir(a)
                               : safe.ops()->execMoveRenameLocalFile(a);
        // The result of the call follows from the message alone, as each failing row has one.
        QCOMPARE(ok, message.isEmpty());
        QVERIFY(a.executed());
        QCOMPARE(int(a.status()),
            ok           ? int(SyncAction::STATUS_OK)
                : folder ? int(SyncAction::ERR_MOVE_RENAME_DIR)
                         : int(SyncAction::ERR_MOVE_RENAME_FILE));
        QCOMPARE(a.execErrorMsg(), message);
        // The details name the new place, since that is where the entry is although the action
        // failed.
        if (!ok)
            QCOMPARE(a.details(), safe.abs(to));
        QStringList made;
        // The wrapper records other calls as well; only renames and folder syncs are kept, in
        // their order.
        for (const QString& call : safe.fs.calls()) {
            if (call.startsWith("rename ") || call.startsWith("syncFolder "))
                made << call;
        }
        if (steps.first() == "rename") // the temporary name is drawn at random
            made.replaceInStrings(QRegularExpression("^rename .*"), "rename");
        QCOMPARE(made, steps);
        // the entry is where the rename put it, failed sync or not
        QCOMPARE(QFileInfo(safe.abs(folder ? to + "/inner.txt" : to)).isFile(), true);
        // The old name is gone even in the failing rows: a failed sync does not undo the rename.
        // For the row that changes only the letter case this again needs a case-sensitive disk.
        QCOMPARE(QFileInfo::exists(safe.abs(from)), false);
    }

    // A path that would leave the folder is refused by every operation.
    void pathsOutsideTheFolderAreRefused()
    {
        // The targets here are real: the parent folder and the sentinel folder both exist, so it
        // is the check of the path that has to stop the operations and not a missing entry.
        Safe safe;
        QVERIFY(safe.mkdir("d"));
        safe.rescan();
        auto ops = safe.ops();
        SyncAction del = safe.action(SyncAction::DeleteLocalDir, "d");
        // With an empty folder part this names the parent of the synced folder, which also holds
        // the trash and the sentinel. It is reported as a missing folder.
        del.setName("..");
        QVERIFY(!ops->execDeleteLocalDir(del));
        QCOMPARE(int(del.status()), int(SyncAction::ERR_DIR_MISSING));
        SyncAction create = safe.action(SyncAction::CreateLocalDir, "x");
        create.setPath("../outside");
        QVERIFY(!ops->execCreateLocalDir(create));
        SyncAction move = safe.action(SyncAction::MoveRenameLocalDir, "e", "d");
        // The source d is valid and only the target leaves the folder, so this covers the check of
        // the new path by itself.
        move.setPath("..");
        QVERIFY(!ops->execMoveRenameLocalDir(move));
        QCOMPARE(safe.tree(), QStringList { "d/" });
        QVERIFY(safe.outsideUntouched());
        // The parent of the synced folder is what the deletion above was aimed at.
        QVERIFY(QFileInfo(safe.tmp.path()).isDir());
    }
};

// No window is needed, but a core application object is there while the tests run.
QTEST_GUILESS_MAIN(TestLocalFileOperations)
#include "tst_localfileoperations.moc"
