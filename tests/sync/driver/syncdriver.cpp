// A test tool: one sync of one safe in a process of its own, so that tests can kill it at any
// point. It opens the database, sets up the server session against the given server and runs
// the analysis and the execution of the safe of one sync setting.
//
//   syncdriver DBFILE SETTINGID BASEURL SESSIONID XSRFTOKEN TRANSPORTKEY [--analyze-only]
//
// Prints (on stdout; the log goes to stderr) "planned <action> <path>" per planned action,
// "executing" when the execution starts and, after it, "done <total> <done> <failed>". Exit codes:
// 0 success (--analyze-only: the analysis succeeded), 1 actions failed, 2 the analysis failed, 3
// the sync failed, 4 bad arguments or set-up.

#include "core/orbresources.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/serverinfo.h"
#include "net/filesaferi.h"
#include "net/orbsession.h"
#include "sync/isyncher.h"
#include "sync/syncherfactory.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 7) {
        std::fprintf(stderr,
            "usage: syncdriver DBFILE SETTINGID BASEURL SESSIONID XSRFTOKEN TRANSPORTKEY "
            "[--analyze-only]\n");
        return 4;
    }
    const bool analyzeOnly = args.contains(QStringLiteral("--analyze-only"));
    OrbResources::init();

    OrbDatabase db(QStringLiteral("syncdriver"), args.at(1));
    if (!db.init()) {
        std::fprintf(stderr, "syncdriver: the database does not open\n");
        return 4;
    }
    OrbSession* session = OrbSession::instance();
    ServerInfo info("LT", "test", "gateway", args.at(3), "", true);
    session->setServer(&info);
    session->setupSession(args.at(4), args.at(5), args.at(6));
    UserDao users(&db);
    bool created = false;
    const User user = users.createOrUpdate(QStringLiteral("alice"), QStringLiteral("LT"), &created);
    if (user.id() <= 0) {
        std::fprintf(stderr, "syncdriver: no user\n");
        return 4;
    }
    session->setUser(user);

    FileSafeDao safes(&db, nullptr);
    SyncSettingsDao settings(&db);
    FileObjectDao objects(&db);
    SyncHistoryDao history(&db);
    const SyncSetting setting = settings.get(args.at(2).toInt());
    if (setting.settingId() <= 0) {
        std::fprintf(stderr, "syncdriver: no sync setting %s\n", qPrintable(args.at(2)));
        return 4;
    }
    FilesafeRI facade(session);
    SyncherFactory factory;
    ISyncher* engine
        = factory.createSyncher(&objects, &history, &safes, &facade, &settings, nullptr);

    QTextStream out(stdout);
    int exitCode = 0;
    QObject::connect(engine, &ISyncher::syncAnalyzed,
        [&](bool ok, const QString& msg, const QList<SyncAction>& plan) {
            if (!ok) {
                out << "analysis failed " << msg << Qt::endl;
                app.exit(2);
                return;
            }
            for (const SyncAction& a : plan) {
                if (a.actionType() != SyncAction::NoAction || a.statusIsWarn() || a.statusIsError())
                    out << "planned " << a.actionName(true) << ' ' << a.fullPath() << Qt::endl;
            }
            if (analyzeOnly)
                app.exit(0);
            else
                QTimer::singleShot(0, engine, [engine, plan, &out] {
                    out << "executing" << Qt::endl;
                    engine->syncExecute(plan);
                });
        });
    QObject::connect(
        engine, &ISyncher::syncExecutedOne, [&](bool ok, const QString& msg, const SyncAction& a) {
            if (!ok)
                out << "failed " << a.actionName(true) << ' ' << a.fullPath() << ": " << msg
                    << Qt::endl;
        });
    QObject::connect(engine, &ISyncher::syncExecutedAll,
        [&](int total, int done, int failed, const QList<SyncAction*>&, qint64) {
            out << "done " << total << ' ' << done << ' ' << failed << Qt::endl;
            app.exit(failed > 0 ? 1 : 0);
        });
    QObject::connect(engine, &ISyncher::syncFailed, [&](ErrorCode code) {
        out << "sync failed " << int(code) << Qt::endl;
        app.exit(3);
    });
    engine->syncAnalyze(setting);
    exitCode = app.exec();
    delete engine;
    OrbSession::destroyInstance();
    return exitCode;
}
