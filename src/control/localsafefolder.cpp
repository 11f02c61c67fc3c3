#include "control/localsafefolder.h"

#include "db/isyncsettingsdao.h"
#include "model/dirutil.h"
#include "model/syncsetting.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

// A character that must not reach a folder name: the path separators and the characters that
// DirUtil replaces are handled there; control characters (a NUL would cut the path short in
// the system call) are replaced here.
QString withoutControlCharacters(QString name)
{
    for (QChar& c : name) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    }
    return name;
}

// A name that leaves nothing of its own once the replaced characters and blanks are gone.
bool isAllInvalid(const QString& name)
{
    for (const QChar c : name) {
        if (c.isSpace() || c == QLatin1Char('_') || c == QLatin1Char('.') || c == QLatin1Char('/')
            || c == QLatin1Char('\\') || c == QLatin1Char(':')
            || c.category() == QChar::Other_Control)
            continue;
        return false;
    }
    return true;
}

bool pathIsTaken(const QString& candidate)
{
    QString shadow = candidate;
    SyncSetting::getShadowLocation(&shadow);
    const QFileInfo info(candidate);
    const QFileInfo shadowInfo(shadow);
    // A dangling symbolic link counts: creating the folder would follow it.
    return info.exists() || info.isSymLink() || shadowInfo.exists() || shadowInfo.isSymLink();
}

} // namespace

QString LocalSafeFolder::toCamelCase(const QString& input)
{
    if (input.isEmpty())
        return input;
    QString result = input.toLower();
    result[0] = result[0].toUpper();
    return result;
}

QString LocalSafeFolder::folderName(const QString& name, SafeType type)
{
    return isAllInvalid(name) ? toCamelCase(safeTypeToString(type)) : name;
}

QString LocalSafeFolder::freePath(
    DirUtil& dirUtil, const ISyncSettingsDao& settings, const QString& name, const QString& parent)
{
    const QString base = QDir::cleanPath(
        QFileInfo(dirUtil.getLocalBasicFolderPath(withoutControlCharacters(name), parent))
            .absoluteFilePath());
    QStringList used;
    for (const SyncSetting& setting : settings.getAllSettings()) {
        if (setting.localDir().isEmpty())
            continue;
        used << QDir::cleanPath(setting.localDir());
        QString shadow = setting.localDir();
        SyncSetting::getShadowLocation(&shadow);
        used << QDir::cleanPath(shadow);
    }
    for (int number = 1; number < 100; ++number) {
        const QString candidate
            = number == 1 ? base : QStringLiteral("%1_%2").arg(base, QString::number(number));
        if (pathIsTaken(candidate))
            continue;
        bool overlaps = false;
        for (const QString& folder : std::as_const(used)) {
            if (DirUtil::haveSameParent(candidate, folder)) {
                overlaps = true;
                break;
            }
        }
        if (!overlaps)
            return candidate;
    }
    return QString();
}

QString LocalSafeFolder::create(DirUtil& dirUtil, const ISyncSettingsDao& settings,
    const QString& name, SafeType type, const QString& parent, const char* logPrefix)
{
    const QString path = freePath(dirUtil, settings, folderName(name, type), parent);
    if (path.isEmpty()) {
        qCritical("%s: No free folder name left for the safe", logPrefix);
        return QString();
    }
    QDir folder(path);
    if (!folder.mkpath(QStringLiteral("."))) {
        qCritical().noquote()
            << QStringLiteral("%1: Failed to create folder:").arg(QString::fromUtf8(logPrefix))
            << folder.absolutePath();
        return QString();
    }
    return folder.absolutePath();
}
