// Local scan and per-path decisions over a tree of 100,000 files in 10,000 folders, against
// find(1) walking the same tree with the same metadata. Prints each time; the last line is
// "ratio <x>" = (our scan + decisions) / find.
#include "core/orbresources.h"
#include "model/fsobject.h"
#include "model/syncsetting.h"
#include "sync/excludepatterns.h"
#include "sync/localfolderscanner.h"
#include "sync/syncaction.h"
#include "sync/syncactionfactory.h"
#include "sync/synchronizedfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void quiet(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type >= QtWarningMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

// subFolders counts the top folder itself as one of the folders that get files. With 100, 100 and
// 10 this makes 100 * (1 + 99) * 10 = 100,000 files in 10,000 folders. The first failure ends the
// build and leaves what was made so far.
bool buildTree(const QString& root, int topFolders, int subFolders, int filesPerFolder)
{
    int made = 0;
    for (int t = 0; t < topFolders; ++t) {
        const QString top = root + QStringLiteral("/folder%1").arg(t, 3, 10, QLatin1Char('0'));
        QList<QString> folders { top };
        for (int s = 1; s < subFolders; ++s)
            folders << top + QStringLiteral("/sub%1").arg(s, 3, 10, QLatin1Char('0'));
        for (const QString& folder : folders) {
            // mkpath() also creates missing parents, so the root needs no step of its own.
            if (!QDir().mkpath(folder))
                return false;
            for (int f = 0; f < filesPerFolder; ++f) {
                const QByteArray name = QFile::encodeName(
                    folder + QStringLiteral("/file%1.txt").arg(f, 2, 10, QLatin1Char('0')));
                const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                if (fd < 0 || ::write(fd, "x", 1) != 1)
                    return false;
                ::close(fd);
                ++made;
            }
        }
    }
    return made == topFolders * subFolders * filesPerFolder;
}

// Wall time of one find process, its start included. Asking for size and modification time makes
// find read each entry's metadata, as a scan must. The output goes straight to /dev/null, so this
// process does not slow it down by reading a pipe.
double timeFind(const QString& root)
{
    QElapsedTimer timer;
    timer.start();
    QProcess find;
    find.setStandardOutputFile(QStringLiteral("/dev/null"));
    // No shell is involved: find itself receives the backslash and the n and turns them into a
    // line break.
    find.start(QStringLiteral("find"), { root, "-printf", "%s %T@ %p\\n" });
    find.waitForFinished(-1);
    return timer.nsecsElapsed() / 1e9;
}

// User and system CPU seconds of this process so far.
QString cpuTimes()
{
    rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are joined into one number: 3 s and 250,000 us give 3.250.
    // RUSAGE_SELF covers all threads of this process but not its children, so the find runs are
    // not in these figures.
    return QStringLiteral("user %1 s, sys %2 s")
        .arg(usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6, 0, 'f', 3)
        .arg(usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6, 0, 'f', 3);
}

struct Decided
{
    double seconds;
    int noAction;
};

// Decides every path of the list against last-synced and remote records equal to each other.
Decided decide(const QList<QString>& paths, const QHash<QString, FsObject>& local,
    const QHash<QString, FsObject>& last, const QHash<QString, FsObject>& remote,
    const LocalFolderScanner& scanner, const SyncSetting& setting, const ExcludePatterns& silent)
{
    QElapsedTimer timer;
    timer.start();
    int noAction = 0;
    for (const QString& path : paths) {
        // A path missing from one of the hashes yields a default-constructed FsObject there, not
        // an error.
        SynchronizedFile file(local.value(path), last.value(path), remote.value(path), path);
        file.setLocalDiskPath(scanner.diskPath(path));
        const QString blocked = scanner.blockedReason(path);
        if (!blocked.isEmpty())
            file.setLocalBlocked(blocked);
        SyncAction action;
        // "folder000/sub001/file03.txt" has its last slash at 16, giving the name "file03.txt" and
        // the parent "folder000/sub001". Without a slash the index is -1, so mid(0) is the whole
        // path and the parent is empty.
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        SyncActionFactory::initializeSyncAction(
            action, path.mid(slash + 1), slash < 0 ? QString() : path.left(slash), setting, file);
        // The order counts: the action is defined only when checkTypes() returned 1, and checked
        // only once it is defined. A path that drops out on the way is not counted, so main() sees
        // it as a shortfall in noAction.
        if (file.checkTypes(action) == 1 && file.defineAction(action, silent, setting)) {
            action.checkActionSet(file);
            if (action.actionType() == SyncAction::NoAction
                && action.status() == SyncAction::STATUS_OK)
                ++noAction;
        }
    }
    return Decided { timer.nsecsElapsed() / 1e9, noAction };
}

} // namespace

static void initResources()
{
    OrbResources::init();
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    initResources();

    QTemporaryDir tmp;
    // ORB_BENCH_TREE names a tree built by an earlier run (for profiling); kept afterwards.
    const QString given = qEnvironmentVariable("ORB_BENCH_TREE");
    const QString root = given.isEmpty() ? tmp.path() + QStringLiteral("/Team") : given;
    // An existing named tree is used as it is, a named but missing one is built at that place, and
    // without a name the tree goes into the temporary folder. The comma operator prints the notice
    // first and then yields the build's result, so the second branch is entered only when building
    // failed.
    if (!given.isEmpty() && QDir(root).exists()) {
        std::printf("reusing the tree under %s\n", qPrintable(root));
    } else if (std::printf("building 100000 files in 10000 folders under %s\n", qPrintable(root)),
        !buildTree(root, 100, 100, 10)) {
        std::fprintf(stderr, "cannot build the tree\n");
        return 1;
    }
    timeFind(root); // warms the caches for both walks

    const double findSeconds = timeFind(root);
    std::printf("find:       %.3f s\n", findSeconds);

    std::printf("cpu before scan: %s\n", qPrintable(cpuTimes()));
    // decide() asks this same scanner for disk paths and blocked reasons, so it has to outlive the
    // scan.
    LocalFolderScanner scanner;
    QElapsedTimer timer;
    timer.start();
    const QHash<QString, FsObject> local = scanner.scan(root + QLatin1Char('/'));
    const double scanSeconds = timer.nsecsElapsed() / 1e9;
    std::printf("scan:       %.3f s (%lld entries, %lld bytes)\n", scanSeconds,
        static_cast<long long>(local.size()), static_cast<long long>(scanner.totalSize()));

    // The stored and the remote state: identical, and unchanged against the disk.
    const QDateTime remoteTime = QDateTime::fromSecsSinceEpoch(1700000000);
    const QString checksum
        = QStringLiteral("sha256:2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
    // Both records are made from the scan result, so they match the disk however the tree came
    // about.
    QHash<QString, FsObject> last;
    QHash<QString, FsObject> remote;
    QList<QString> files;
    int n = 0;
    for (auto it = local.constBegin(); it != local.constEnd(); ++it) {
        // Only files are decided. Folders count in the scan time and in the printed number of
        // entries.
        if (!it.value().isFile())
            continue;
        // The counter rises before use, so ids start at "1". Both records of a path share the id,
        // which makes them the same remote object.
        const QString id = QString::number(++n);
        const FsObject& l = it.value();
        // The last-synced record carries the modification time found on disk, while the remote one
        // has no local time. Size, type, remote time, permissions and checksum agree, so neither
        // side looks changed.
        last.insert(it.key(),
            FsObject(id, l.path(), l.size(), l.localMtime(), remoteTime, QStringLiteral("rwd"),
                l.type(), checksum, QString()));
        remote.insert(it.key(),
            FsObject(id, l.path(), l.size(), QDateTime(), remoteTime, QStringLiteral("rwd"),
                l.type(), checksum, QString()));
        // The list follows the hash's order, which is arbitrary, so its first 10,000 entries are
        // spread over the tree instead of coming from the first folders.
        files << it.key();
    }
    SyncSetting setting;
    setting.setSettingId(1);
    setting.setSafeName(QStringLiteral("Team"));
    setting.setRemoteDir(QStringLiteral("/"));
    setting.setLocalDir(root + QLatin1Char('/'));
    const ExcludePatterns silent = ExcludePatterns::silentList();

    std::printf("cpu after scan: %s\n", qPrintable(cpuTimes()));
    // The smaller run comes first and its paths are decided again in the full run. Both look up in
    // the same full-size hashes, so only the number of decisions differs.
    const Decided small
        = decide(files.mid(0, 10000), local, last, remote, scanner, setting, silent);
    const Decided all = decide(files, local, last, remote, scanner, setting, silent);
    std::printf("cpu after decisions: %s\n", qPrintable(cpuTimes()));
    std::printf("decide 10000:  %.3f s\n", small.seconds);
    std::printf("decide %lld: %.3f s (%d unchanged)\n", static_cast<long long>(files.size()),
        all.seconds, all.noAction);
    // With 100,000 files, a factor near 10 means a steady cost per path: 0.05 s and 0.5 s print
    // 10.00x. A clearly higher one means that the cost of a path grows with their number.
    std::printf("growth 10x paths: %.2fx time\n", all.seconds / small.seconds);
    // A shortfall means that the timing covered other work than plain unchanged files. It is only
    // reported: the ratio is still printed and the exit code stays 0.
    if (all.noAction != files.size())
        std::fprintf(stderr, "unexpected decisions: %d of %lld unchanged\n", all.noAction,
            static_cast<long long>(files.size()));
    // The small run is left out. A scan of 0.3 s and decisions of 0.6 s against a find of 0.45 s
    // give 2.00.
    std::printf("ratio %.2f\n", (scanSeconds + all.seconds) / findSeconds);
    return 0;
}
