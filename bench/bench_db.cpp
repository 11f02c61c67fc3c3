// Local database benchmark: stores N file objects one transaction each (as a sync does),
// loads them all, finds 10,000 by path and moves a 10,000-object subtree, for N = 10,000 and
// N = 100,000; then stores 2,000 objects with a full flush per commit (rollback journal,
// synchronous=FULL) for comparison. Usage: bench_db [folder on disk] (default: the build
// folder). The last line is "ratio <x>": the time of one find by path at N = 100,000 divided
// by the time at N = 10,000.
#include "db/fileobjectdao.h"
#include "db/orbdatabase.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <cstdio>

namespace {
void quietHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        fprintf(stderr, "%s\n", qPrintable(message));
}

void removeDatabase(const QString& file)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(file + QLatin1String(suffix));
}

const QDateTime someTime = QDateTime::fromMSecsSinceEpoch(1650000000000);

struct Bench
{
    QString file;
    OrbDatabase* db = nullptr;
    FileObjectDao* dao = nullptr;
    SyncSetting setting;
    QList<QString> paths;
    double storeRate = 0; // transactions per second
    double loadMs = 0;
    int loaded = 0;
    QList<double> findRounds; // microseconds per find, one entry per round
    double moveMs = 0;
    int moved = 0;
};

// N objects: the folder "sub" with 10,000 - 1 objects below it (100 folders of 98 files and
// one more file), a sibling "sub2" sharing its prefix, and the rest in folders below sub2.
bool build(Bench& b, const QString& folder, int n)
{
    b.file = folder + QStringLiteral("/bench_db_%1.db3").arg(n);
    removeDatabase(b.file);
    b.db = new OrbDatabase(QStringLiteral("bench_%1").arg(n), b.file);
    if (!b.db->init()) {
        fprintf(stderr, "cannot open %s\n", qPrintable(b.file));
        return false;
    }
    b.dao = new FileObjectDao(b.db);
    b.setting.setSettingId(1);
    b.paths.reserve(n);
    QElapsedTimer timer;
    timer.start();
    int stored = 0;
    auto store = [&](const QString& id, const QString& path, bool isDir, const QString& parent) {
        b.dao->store(FsObject(id, path, isDir ? 0 : 1234, someTime, someTime, QString(),
                              isDir ? QStringLiteral("d") : QStringLiteral("f"),
                              isDir ? QString() : QStringLiteral("md5:0123456789abcdef"), parent),
                     parent, b.setting);
        b.paths.append(path);
        ++stored;
    };
    store(QStringLiteral("SUB"), QStringLiteral("sub"), true, QStringLiteral("ROOT"));
    for (int d = 0; d < 100 && stored < 10000; ++d) {
        const QString dirId = QStringLiteral("SUBD%1").arg(d);
        const QString dirPath = QStringLiteral("sub/d%1").arg(d);
        store(dirId, dirPath, true, QStringLiteral("SUB"));
        for (int f = 0; f < 98 && stored < 10000; ++f)
            store(QStringLiteral("SUBF%1_%2").arg(d).arg(f),
                  dirPath + QStringLiteral("/f%1.txt").arg(f), false, dirId);
    }
    while (stored < 10000)
        store(QStringLiteral("SUBX%1").arg(stored), QStringLiteral("sub/x%1.txt").arg(stored),
              false, QStringLiteral("SUB"));
    if (stored < n)
        store(QStringLiteral("SUB2"), QStringLiteral("sub2"), true, QStringLiteral("ROOT"));
    for (int d = 0; stored < n; ++d) {
        const QString dirId = QStringLiteral("D%1").arg(d);
        const QString dirPath = QStringLiteral("sub2/d%1").arg(d);
        store(dirId, dirPath, true, QStringLiteral("SUB2"));
        for (int f = 0; f < 99 && stored < n; ++f)
            store(QStringLiteral("F%1_%2").arg(d).arg(f),
                  dirPath + QStringLiteral("/f%1.txt").arg(f), false, dirId);
    }
    b.storeRate = stored / (timer.nsecsElapsed() / 1e9);

    timer.restart();
    b.loaded = b.dao->load(b.setting).size();
    b.loadMs = timer.nsecsElapsed() / 1e6;
    return true;
}

// One round of 1,000 finds of random stored paths; microseconds per find.
double findRound(Bench& b, QRandomGenerator& random, int& failures)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 1000; ++i) {
        if (!b.dao->loadObject(b.paths.at(random.bounded(b.paths.size())), b.setting).isValid())
            ++failures;
    }
    return timer.nsecsElapsed() / 1e3 / 1000;
}

void moveSubtree(Bench& b)
{
    QElapsedTimer timer;
    timer.start();
    b.dao->move(QStringLiteral("SUBNEW"), QStringLiteral("SUB"), QStringLiteral("sub"),
                QStringLiteral("moved"), QStringLiteral("ROOT"), b.setting);
    b.moveMs = timer.nsecsElapsed() / 1e6;
    QSqlQuery q(QSqlDatabase::database(b.db->connectionName()));
    q.exec(QStringLiteral("SELECT count(*) FROM fs_object WHERE path = 'moved' OR path LIKE "
                          "'moved/%'"));
    b.moved = q.next() ? q.value(0).toInt() : -1;
}

void finish(Bench& b)
{
    delete b.dao;
    delete b.db;
    removeDatabase(b.file);
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// Stores count objects one transaction each and returns the rate per second: with our
// settings (WAL, synchronous=NORMAL), or with a rollback journal and a full flush at every
// commit.
double storeRate(const QString& folder, int count, bool fullFlush)
{
    const QString name = fullFlush ? QStringLiteral("bench_full") : QStringLiteral("bench_wal");
    const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".db3");
    removeDatabase(file);
    OrbDatabase db(name, file);
    if (!db.init())
        return 0;
    if (fullFlush) {
        QSqlQuery q(QSqlDatabase::database(db.connectionName()));
        q.exec(QStringLiteral("PRAGMA journal_mode=DELETE"));
        q.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    }
    FileObjectDao dao(&db);
    SyncSetting setting;
    setting.setSettingId(1);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i)
        dao.store(FsObject(QString::number(i), QStringLiteral("f%1").arg(i), 1, someTime,
                           someTime, QString(), QStringLiteral("f"), QString(), QString()),
                  QStringLiteral("ROOT"), setting);
    const double rate = count / (timer.nsecsElapsed() / 1e9);
    db.close();
    removeDatabase(file);
    return rate;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietHandler);
    QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1])
                              : QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absolutePath();
    QDir().mkpath(folder);
    printf("database folder: %s\n", qPrintable(folder));

    const int sizes[2] = {10000, 100000};
    Bench benches[2];
    for (int i = 0; i < 2; ++i) {
        if (!build(benches[i], folder, sizes[i]))
            return 1;
    }
    // The finds of both sizes alternate round by round (10 x 1,000 each, after a warm-up), so
    // that a change in the machine's load hits both alike; each figure is the median round.
    QRandomGenerator random(42);
    int failures = 0;
    for (Bench& b : benches)
        findRound(b, random, failures);
    failures = 0;
    for (int r = 0; r < 10; ++r) {
        for (Bench& b : benches)
            b.findRounds.append(findRound(b, random, failures));
    }
    if (failures > 0)
        fprintf(stderr, "%d finds failed\n", failures);
    for (Bench& b : benches)
        moveSubtree(b);
    for (int i = 0; i < 2; ++i) {
        const Bench& b = benches[i];
        printf("N=%d: store %.0f transactions/s; load all %.1f ms (%d objects); find by path "
               "%.2f us each; move of a %d-object subtree %.1f ms\n",
               sizes[i], b.storeRate, b.loadMs, b.loaded, median(b.findRounds), b.moved,
               b.moveMs);
    }
    const double ratio = median(benches[1].findRounds) / median(benches[0].findRounds);
    for (Bench& b : benches)
        finish(b);
    fflush(stdout);

    const double ours = storeRate(folder, 2000, false);
    const double full = storeRate(folder, 2000, true);
    printf("store 2000, one transaction each: WAL + synchronous=NORMAL %.0f transactions/s; "
           "rollback journal + synchronous=FULL %.0f transactions/s; factor %.1f\n",
           ours, full, full > 0 ? ours / full : 0.0);
    printf("ratio %.3f\n", ratio);
    return 0;
}
