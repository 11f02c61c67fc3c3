#pragma once

// One safe on the local test gateway, synced by the test tool syncdriver in processes of their
// own (the production download path): the gateway with alice's web session, the safe and its
// sync setting in a database, the driver's runs, and what a test checks after them: that the
// stored state is on disk, that the server was not changed, that the next run converges.

#include "driverprocess.h"
#include "gatewaysafe.h"
#include "syncfault.h"
#include "synctestsupport.h"

#include "db/fileobjectdao.h"
#include "db/orbdatabase.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

class DriverBed
{
public:
    struct Run
    {
        int exitCode = -1;
        bool crashed = false;
        QString output;
    };

    // The calls that change the server.
    static QStringList changingCalls()
    {
        return { "uploadFile", "createFolder", "moveFileToTrash", "moveFolderToTrash", "moveFile",
            "moveFolder", "updateFile", "updateFolder" };
    }

    GatewayFixture gateway;
    QJsonObject web;
    GatewaySafe::Safe safe;
    SyncSetting setting;
    QString dbFile;
    QString localDir;
    QString logDir; // the driver's log of each run: driver<n>.log
    QStringList driverOptions; // given to every run
    int runs = 0;

    // The gateway with a web session of alice, a team safe, and its sync setting with the local
    // folder in a new database; empty, or why not.
    QString setUpBed(const QString& local, const QString& database, const QString& logs)
    {
        if (!gateway.startTrusted())
            return gateway.errorText();
        web = gateway.freshWebSession("alice");
        return addSafe(local, database, logs);
    }

    // The same with the bed's files in one folder: the local folder "local0", the database
    // "orb0.db3" and the logs.
    QString setUpBedIn(const QString& folder)
    {
        return setUpBed(
            folder + QStringLiteral("/local0"), folder + QStringLiteral("/orb0.db3"), folder);
    }

    // Another team safe of alice on the running gateway, synced to the local folder with a
    // new database; the bed works on it from now on. Empty, or why not.
    QString addSafe(const QString& local, const QString& database, const QString& logs)
    {
        localDir = local.endsWith(QLatin1Char('/')) ? local : local + QLatin1Char('/');
        dbFile = database;
        logDir = logs;
        safe = GatewaySafe::create(gateway, QStringLiteral("Team"));
        if (safe.safeId <= 0)
            return QStringLiteral("no safe on the gateway");
        if (!QDir().mkpath(localDir))
            return QStringLiteral("no local folder");
        OrbDatabase db(QStringLiteral("driverbed"), dbFile);
        if (!db.init())
            return QStringLiteral("the database does not open");
        setting = GatewaySafe::addToDatabase(&db, safe, localDir);
        return setting.settingId() > 0 ? QString() : QStringLiteral("no sync setting");
    }

    // The environment of a run whose syncs below folder fail (see syncfault.h).
    static QProcessEnvironment syncsFail(
        const QString& folder, const QString& foldersError, const QString& filesError = QString())
    {
        return SyncFault::environment(folder, foldersError, filesError);
    }

    QStringList driverArgs(const QStringList& extra) const
    {
        return QStringList { dbFile, QString::number(setting.settingId()), gateway.baseUrl(),
            web.value("sessionId").toString(), web.value("xsrfToken").toString(),
            web.value("transportKey").toString() }
        + driverOptions + extra;
    }

    // Starts a run of the driver with further arguments, and environment variables on top of
    // this process's own; false when it did not start.
    bool start(QProcess& p, const QStringList& extra = {},
        const QProcessEnvironment& environment = QProcessEnvironment())
    {
        p.setStandardErrorFile(QDir(logDir).filePath(QStringLiteral("driver%1.log").arg(++runs)));
        if (!environment.isEmpty()) {
            QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
            all.insert(environment);
            p.setProcessEnvironment(all);
        }
        p.start(QStringLiteral(ORB_SYNC_DRIVER), driverArgs(extra));
        if (!p.waitForStarted(10000))
            return false;
        p.closeWriteChannel();
        return true;
    }

    // Waits for the end of a started run (killing it when it does not end in 4 minutes).
    static void finish(QProcess& p, Run& run)
    {
        if (!p.waitForFinished(240000)) {
            p.kill();
            p.waitForFinished(10000);
        }
        run.output += QString::fromUtf8(p.readAllStandardOutput());
        run.crashed = p.exitStatus() == QProcess::CrashExit;
        run.exitCode = run.crashed ? -1 : p.exitCode();
    }

    // One run to its end (or its own cut).
    Run drive(const QStringList& extra = {},
        const QProcessEnvironment& environment = QProcessEnvironment())
    {
        Run run;
        QProcess p;
        if (start(p, extra, environment))
            finish(p, run);
        return run;
    }

    // The state commits that a run which went to its end made; -1 when it did not say.
    static int stateCommits(const Run& run)
    {
        static const QRegularExpression counted(QStringLiteral("\nstate commits (\\d+)\n"));
        const QRegularExpressionMatch m = counted.match(run.output);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }

    // The "failed ..." lines of a run, each "<action> <path>: <message> [<details>]".
    static QStringList failures(const Run& run)
    {
        static const QRegularExpression failedLine(QStringLiteral("(?:^|\n)failed ([^\n]*)"));
        QStringList out;
        for (auto it = failedLine.globalMatch(run.output); it.hasNext();)
            out << it.next().captured(1);
        return out;
    }

    // Whether a run went to its end with no action failed but those whose lines start with one
    // of the expected texts.
    static bool wentWell(const Run& run, const QStringList& expectedFailures = {})
    {
        if (run.exitCode != 0 && run.exitCode != 1)
            return false;
        for (const QString& failure : failures(run)) {
            const bool expected = std::any_of(expectedFailures.cbegin(), expectedFailures.cend(),
                [&failure](const QString& start) { return failure.startsWith(start); });
            if (!expected)
                return false;
        }
        return run.output.contains(QLatin1String("\ndone "));
    }

    QHash<QString, FsObject> storedState(const QString& file = QString()) const
    {
        OrbDatabase db(QStringLiteral("verify"), file.isEmpty() ? dbFile : file);
        if (!db.init())
            return {};
        FileObjectDao objects(&db);
        return objects.load(setting);
    }

    static QString sha256Of(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("<unreadable>");
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&f);
        return QStringLiteral("sha256:") + QString::fromLatin1(hash.result().toHex());
    }

    // What the stored state records and the disk does not hold: a missing folder, a missing
    // file, or a file of another size or content. A row as it was in before is left out: it
    // records the last sync, and the user may have changed the file since.
    QStringList recordedButNotOnDisk(const QHash<QString, FsObject>& before = {}) const
    {
        QStringList problems;
        const QHash<QString, FsObject> rows = storedState();
        for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
            const FsObject earlier = before.value(it.key());
            if (earlier.isValid() && earlier.toString() == it->toString())
                continue;
            const QString path = localDir + it.key();
            const QFileInfo info(path);
            if (it->isDir()) {
                if (!info.isDir() || info.isSymLink())
                    problems << it.key() + "/: recorded, not on disk";
                continue;
            }
            if (!info.isFile() || info.isSymLink())
                problems << it.key() + ": recorded, not on disk";
            else if (info.size() != it->size())
                problems << QStringLiteral("%1: %2 bytes on disk, %3 recorded")
                                .arg(it.key())
                                .arg(info.size())
                                .arg(it->size());
            else if (it->checksum().isEmpty())
                problems << it.key() + ": recorded without its checksum";
            else if (sha256Of(path) != it->checksum())
                problems << it.key() + ": content on disk is not the recorded one";
        }
        problems.sort();
        return problems;
    }

    // The calls of the last runs (since the requests were last cleared) that changed the
    // server, as "<n> x <call>".
    QStringList serverChanges()
    {
        QStringList out;
        const QJsonObject calls
            = gateway.control("GET", "/requests?summary=1").value("calls").toObject();
        for (const QString& call : changingCalls()) {
            if (calls.value(call).toInt() > 0)
                out << QStringLiteral("%1 x %2").arg(calls.value(call).toInt()).arg(call);
        }
        return out;
    }

    // The stored paths ("a/", "a/b.txt"), sorted.
    QStringList storedPaths() const
    {
        QStringList stored;
        const QHash<QString, FsObject> rows = storedState();
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            stored << it.key() + (it->isDir() ? QStringLiteral("/") : QString());
        stored.sort();
        return stored;
    }

    // Whether a download temporary of ours lies anywhere below root.
    static bool hasTemporary(const QString& root)
    {
        QDirIterator it(root, { QStringLiteral("~$$*") }, QDir::Files | QDir::Hidden | QDir::System,
            QDirIterator::Subdirectories);
        return it.hasNext();
    }

    // What one tree holds and the other does not, each entry cut short, for messages.
    static QString differences(const QStringList& have, const QStringList& want)
    {
        QStringList out;
        for (const QString& e : have) {
            if (!want.contains(e))
                out << "+ " + e.left(120);
        }
        for (const QString& e : want) {
            if (!have.contains(e))
                out << "- " + e.left(120);
        }
        return out.join(QLatin1String("; "));
    }

    // A file on the server, as another device uploads it; empty, or why not.
    QString addRemote(const QString& path, const QByteArray& bytes, const QDateTime& date)
    {
        const QJsonObject node = gateway.control("POST", "/files",
            QJsonObject { { "safeId", safe.safeId }, { "path", QLatin1Char('/') + path },
                { "contentBase64", QString::fromLatin1(bytes.toBase64()) },
                { "uploadDate", date.toString(Qt::ISODateWithMs) } });
        return node.value("id").toInteger() > 0 ? QString() : path + ": not stored";
    }

    // A move and/or rename on the server, as another device makes it; empty, or why not.
    QString moveRemote(const QString& from, const QString& to)
    {
        const QJsonObject node = gateway.control("POST", "/move",
            QJsonObject { { "safeId", safe.safeId }, { "path", QLatin1Char('/') + from },
                { "to", QLatin1Char('/') + to } });
        return node.value("path").toString() == QLatin1Char('/') + to
            ? QString()
            : QStringLiteral("%1 -> %2: not moved").arg(from, to);
    }

    // A run's cause of failure first, then the end of its output, for messages.
    static QString told(const QString& cause, const Run& run)
    {
        return cause + QStringLiteral("\n--- the driver's output (end) ---\n")
            + run.output.right(3000);
    }
};
