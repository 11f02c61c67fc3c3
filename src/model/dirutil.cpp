/*
 * Works out folder paths for synced safes and probes the disk for names still free. The
 * constructor gives the substitutor its folder variables, getSyncRoot() expands the configured
 * template with them, and getLocalBasicFolderPath() puts a cleaned safe name below a parent
 * folder. getUniquePath() counts what getTakenPaths() finds and picks the next number. No folder
 * is created or reserved here, so a result is known to be free only at the moment of the check.
 */
#include "model/dirutil.h"

#include "core/appconfig.h"
#include "core/orbconfig.h"
#include "model/syncsetting.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

const QString DEFAULT_TEMPLATE = QStringLiteral("${HOME}/${FOLDER_NAME}");

QString location(QStandardPaths::StandardLocation kind)
{
    return QStandardPaths::writableLocation(kind);
}

bool isTaken(const QString& candidate)
{
    // The shadow path is written through the pointer, so a copy goes in and candidate keeps its
    // value for its own check.
    QString shadow = candidate;
    SyncSetting::getShadowLocation(&shadow);
    return QFileInfo::exists(candidate) || QFileInfo::exists(shadow);
}

// The candidates of a free path: path itself, then path + "_2" ... path + "_99".
constexpr int LastCandidate = 99;

// For "/home/u/Docs" number 3 gives "/home/u/Docs_3/"; the callers remove the trailing slash with
// cleanPath().
QString candidateOf(const QString& path, int number)
{
    // One substitution pass: a "%1" in the safe's name stays as it is.
    return number == 1 ? path : QStringLiteral("%1_%2/").arg(path, QString::number(number));
}

} // namespace

DirUtil::DirUtil(QObject* parent)
    : QObject(parent)
{
    QString folderName;
    if (OrbConfig* config = OrbConfig::instance())
        folderName = config->localSyncDirName();
    _substitutor.add({
        {QStringLiteral("FOLDER_NAME"), folderName},
        {QStringLiteral("HOME"), location(QStandardPaths::HomeLocation)},
        {QStringLiteral("DOCUMENTS"), location(QStandardPaths::DocumentsLocation)},
        {QStringLiteral("DESKTOP"), location(QStandardPaths::DesktopLocation)},
        {QStringLiteral("DOWNLOAD"), location(QStandardPaths::DownloadLocation)},
    });
}

QString DirUtil::getSyncRoot()
{
    // Stays empty when there is no configuration, which leads to the default template below.
    QString pathTemplate;
    if (OrbConfig* config = OrbConfig::instance(); config && config->appConfig())
        pathTemplate =
            config->appConfig()->getProperty(QStringLiteral("app/default_folder_name"), true)
                .toString();
    bool ok = true;
    const QString result = _substitutor.substituteVariables(pathTemplate, &ok);
    qInfo("DirUtil::getSyncRootPath: Result");
    qDebug("DirUtil::getSyncRootPath: Result: '%s' ('%s')", qUtf8Printable(result),
        qUtf8Printable(pathTemplate));
    if (ok && !result.isEmpty())
        return result;
    qWarning("DirUtil::getSyncRootPath: path template '%s' incorrect, falling back to default "
             "location",
        qUtf8Printable(pathTemplate));
    return _substitutor.substituteVariables(DEFAULT_TEMPLATE);
}

QString DirUtil::getLocalBasicFolderPath(const QString& name, QString parent)
{
    // Dots count too, so a name of ".." becomes "__" and cannot lead out of parent; "v1.2/a"
    // becomes "v1_2_a".
    static const QRegularExpression unsafe(QStringLiteral("[./:]"));
    if (parent.isEmpty())
        parent = getSyncRoot();
    QString safeName = name;
    safeName.replace(QLatin1Char('\\'), QLatin1Char('_'));
    safeName.replace(unsafe, QStringLiteral("_"));
    return parent + QLatin1Char('/') + safeName;
}

QString DirUtil::getLocalUniqueFolderPath(const QString& name, QString parent)
{
    return getUniquePath(getLocalBasicFolderPath(name, parent));
}

QStringList DirUtil::getTakenPaths(QString path)
{
    if (!path.isEmpty())
        path = QDir::cleanPath(path);
    QStringList taken;
    // Stops at the first gap: with Docs, Docs_2 and Docs_4 on disk the list holds two paths and
    // Docs_4 is not looked at. The list size is therefore also the number of the last taken
    // candidate, which getUniquePath() relies on.
    for (int number = 1; number <= LastCandidate; ++number) {
        const QString candidate = candidateOf(path, number);
        if (!isTaken(candidate))
            break;
        taken.append(QDir::cleanPath(QFileInfo(candidate).absoluteFilePath()));
    }
    return taken;
}

QString DirUtil::getUniquePath(QString path)
{
    // A trailing "/" would put the numbered candidates inside the taken folder.
    if (!path.isEmpty())
        path = QDir::cleanPath(path);
    const int taken = int(getTakenPaths(path).size());
    // With all 99 candidates taken, the line below would hand out number 100, which was not
    // checked.
    if (taken >= LastCandidate) {
        qWarning("DirUtil::getUniquePath: no free folder name left for '%s'", qUtf8Printable(path));
        return QString();
    }
    return QDir::cleanPath(QFileInfo(candidateOf(path, taken + 1)).absoluteFilePath());
}

bool DirUtil::haveSameParent(QString a, QString b)
{
    // The closing slash makes the prefix test work on whole folder names: "/a/b/" is no prefix of
    // "/a/bc/", while equal paths still match.
    if (!a.endsWith(QLatin1Char('/')))
        a += QLatin1Char('/');
    if (!b.endsWith(QLatin1Char('/')))
        b += QLatin1Char('/');
    return a.startsWith(b) || b.startsWith(a);
}
