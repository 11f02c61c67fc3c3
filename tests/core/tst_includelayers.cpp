/*
 * Fails when a header or source file under src/ includes something from a higher layer. The rule
 * is a comparison of ranks: an include line is reduced to the folder it names, and that folder's
 * rank is held against the rank of the including folder. One test pins this rule on sample lines,
 * one checks that each folder on disk has a rank, and the last walks the real tree. The walk takes
 * its folders from the rank table, so it relies on the folder test to notice a folder that the
 * table lacks.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QtTest>

// The subsystems of src/ are layers; a file may include headers of its own folder and of lower
// layers only: core <- model <- crypto <- db / net <- sync <- control <- app. db and net share a
// layer and include neither each other. Lower layers reach higher ones through interfaces
// declared low (ISession, IFilesafeListSource, ISyncHistoryAction).
namespace {
// Ranks are compared with a strict less-than, so two folders of equal rank shut each other out:
// for db and net, 3 < 3 is false in both directions. A new folder needs an entry here.
const QList<QPair<QString, int>> layers = {
    { QStringLiteral("core"), 0 },
    { QStringLiteral("model"), 1 },
    { QStringLiteral("crypto"), 2 },
    { QStringLiteral("db"), 3 },
    { QStringLiteral("net"), 3 },
    { QStringLiteral("sync"), 4 },
    { QStringLiteral("control"), 5 },
    { QStringLiteral("app"), 6 },
};

// Gives -1 for a folder outside the table. That is below each real rank, so mayInclude() would
// accept such a target; includedFolder() therefore filters unknown folders out first.
int layerOf(const QString& folder)
{
    for (const auto& layer : layers) {
        if (layer.first == folder)
            return layer.second;
    }
    return -1;
}

// The equality test is needed because a folder's rank is not lower than itself.
bool mayInclude(const QString& from, const QString& to)
{
    return from == to || layerOf(to) < layerOf(from);
}

// Used for the failure message. For "net" it gives core, model, crypto and net; db is left out
// although it has the same rank.
QStringList allowedFor(const QString& from)
{
    QStringList allowed;
    for (const auto& layer : layers) {
        if (mayInclude(from, layer.first))
            allowed << layer.first;
    }
    return allowed;
}

// The subsystem folder that an include line of a file in src/<from>/ names ("net" for
// "net/orbsession.h", <net/orbsession.h> or "../net/orbsession.h"); empty for a line that is no
// include or names no subsystem (Qt, system and library headers, "orbdatabase.h" beside it).
QString includedFolder(const QString& line, const QString& from)
{
    // The pattern is anchored at the line start and lets only blanks stand before the #, so a line
    // commented out with // does not match. Capture 1 is the opening delimiter, capture 2 the
    // path.
    static const QRegularExpression include(
        QStringLiteral(R"(^\s*#\s*include\s*([<"])([^">]+)[">])"));
    const QRegularExpressionMatch match = include.match(line);
    if (!match.hasMatch())
        return QString();
    QString path = match.captured(2).trimmed();
    // Only a quoted "../" path is resolved from the including folder: "../db/orbdatabase.h" in
    // crypto becomes src/crypto/../db/orbdatabase.h and cleans to src/db/orbdatabase.h. Other
    // paths are taken from src/.
    if (match.captured(1) == QLatin1String("\"") && path.startsWith(QLatin1String("../")))
        path = QDir::cleanPath(QStringLiteral("src/") + from + QLatin1Char('/') + path);
    else
        path = QDir::cleanPath(QStringLiteral("src/") + path);
    const QStringList parts = path.split(QLatin1Char('/'));
    // A subsystem header has at least three parts: src, folder, file. "orbdatabase.h" gives just
    // two, and a path that climbs out of src/ no longer starts with src.
    if (parts.size() < 3 || parts.first() != QLatin1String("src"))
        return QString();
    // A header such as <sys/types.h> also has three parts here, so the table decides whether the
    // middle one is a subsystem.
    return layerOf(parts.at(1)) >= 0 ? parts.at(1) : QString();
}

QString sourceRoot()
{
    // The literals are joined at compile time, so the build must define ORB_TEST_SOURCE_DIR as a
    // quoted string.
    return QStringLiteral(ORB_TEST_SOURCE_DIR "/src");
}
} // namespace

class TestIncludeLayers : public QObject
{
    Q_OBJECT

private slots:
    void includeRule_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("allowed");

        const auto row = [](const char* name, const char* from, const char* line, bool allowed) {
            QTest::newRow(name) << QString::fromLatin1(from) << QString::fromLatin1(line)
                                << allowed;
        };
        row("store includes the concrete session", "db", "#include \"net/orbsession.h\"", false);
        row("store includes the engine's action", "db", "#include \"sync/syncaction.h\"", false);
        row("model includes the engine", "model", "#include \"sync/syncaction.h\"", false);
        row("server client includes a store", "net", "#include \"db/filesafedao.h\"", false);
        row("core includes the model", "core", "  #  include \"model/user.h\"", false);
        row("crypto climbs with a relative path", "crypto", "#include \"../db/orbdatabase.h\"",
            false);
        row("angle brackets count too", "sync", "#include <control/deeplinks.h>", false);
        row("control includes the application", "control", "#include \"app/startup.h\"", false);
        row("model includes core", "model", "#include \"core/result.h\"", true);
        row("store includes the session interface", "db", "#include \"model/isession.h\"", true);
        row("engine includes a store", "sync", "#include \"db/orbdatabase.h\"", true);
        row("application includes everything", "app", "#include \"control/sslwsserver.h\"", true);
        row("own folder", "db", "#include \"db/orbdatabase.h\"", true);
        row("header beside it", "db", "#include \"orbdatabase.h\"", true);
        row("Qt header", "core", "#include <QObject>", true);
        row("commented out", "core", "// #include \"app/startup.h\"", true);
    }

    void includeRule()
    {
        QFETCH(QString, from);
        QFETCH(QString, line);
        QFETCH(bool, allowed);
        const QString to = includedFolder(line, from);
        // An empty folder counts as allowed, the same condition by which the tree walk skips a
        // line.
        QCOMPARE(to.isEmpty() || mayInclude(from, to), allowed);
    }

    void everySourceFolderHasALayer()
    {
        const QStringList folders
            = QDir(sourceRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        // Without this check a wrong root would give an empty list, and the loop below would pass
        // without testing anything.
        QVERIFY2(!folders.isEmpty(), qPrintable("no source folders under " + sourceRoot()));
        for (const QString& folder : folders) {
            QVERIFY2(layerOf(folder) >= 0,
                qPrintable("src/" + folder + " has no place in the layers of this test"));
        }
    }

    // Names every offending file, line and include, so one run shows all of them.
    void everySourceIncludesOnlyItsOwnAndLowerLayers()
    {
        QStringList violations;
        int files = 0;
        for (const auto& layer : layers) {
            const QString from = layer.first;
            // Files in nested folders are judged by the rank of their top folder.
            QDirIterator it(sourceRoot() + QLatin1Char('/') + from,
                { QStringLiteral("*.h"), QStringLiteral("*.cpp") }, QDir::Files,
                QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                QFile file(path);
                QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable("cannot read " + path));
                ++files;
                const QStringList lines
                    = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
                for (int i = 0; i < lines.size(); ++i) {
                    const QString to = includedFolder(lines.at(i), from);
                    if (to.isEmpty() || mayInclude(from, to))
                        continue;
                    // The last three values go in with one call, so a "%1" inside the quoted
                    // source line is not taken for a placeholder.
                    violations << QStringLiteral("src/%1:%2: %3 (%4 may include only %5)")
                                      .arg(QDir(sourceRoot()).relativeFilePath(path))
                                      .arg(i + 1)
                                      .arg(lines.at(i).trimmed(), from,
                                          allowedFor(from).join(QStringLiteral(", ")));
                }
            }
        }
        // A walk that finds no files has no violations either, so a minimum count keeps a wrong
        // path from passing. The tree must hold at least 101 files.
        QVERIFY2(files > 100, qPrintable(QStringLiteral("only %1 source files found").arg(files)));
        QVERIFY2(violations.isEmpty(),
            qPrintable(
                QStringLiteral("includes that point up:\n") + violations.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestIncludeLayers)
#include "tst_includelayers.moc"
