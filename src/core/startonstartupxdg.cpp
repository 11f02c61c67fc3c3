/*
 * Implements start at login as one desktop entry file in the user's autostart folder. Registering
 * writes the file, unregistering deletes it, and the status is read from it afresh on each call,
 * so changes made by others are noticed. These operations share entryPath(), which means that an
 * object made with another name works on another file.
 */
#include "core/startonstartupxdg.h"

#include "core/orbconfig.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>

StartOnStartupXdg::StartOnStartupXdg(
    const QString& name, const QString& displayName, const QString& executable)
    : _name(name)
    , _displayName(displayName)
    , _executable(executable)
{ }

StartOnStartupXdg* StartOnStartupXdg::forThisApplication()
{
    // An absent configuration or an empty internal name leads to Qt's application name; an empty
    // display name leads to the name just chosen. The caller owns the new object.
    OrbConfig* config = OrbConfig::instance();
    const QString name = config && !config->appNameInternal().isEmpty()
        ? config->appNameInternal()
        : QCoreApplication::applicationName();
    const QString display = config && !config->appName().isEmpty() ? config->appName() : name;
    return new StartOnStartupXdg(
        name, display, QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath());
}

QString StartOnStartupXdg::systemVersion() const
{
    return QSysInfo::prettyProductName();
}

QString StartOnStartupXdg::serviceName() const
{
    return entryPath();
}

QString StartOnStartupXdg::entryPath() const
{
    // The generic location has no organisation or application folder in it, as the desktop session
    // looks for "autostart" directly below the configuration folder.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/") + _name + QStringLiteral(".desktop");
}

// A raw line break in a name would start a new line of the entry. With the escaping, A, line
// break, B becomes the four characters A\nB on one line.
QString StartOnStartupXdg::valueString(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else
            out += c;
    }
    return out;
}

// Quoting comes first and value-string escaping second, because a reader undoes them in the
// reverse order. The path /opt/a$b is first quoted as "/opt/a\$b" and then stands in the file as
// "/opt/a\\$b". A single "%" would begin a field code, hence the doubling.
QString StartOnStartupXdg::execArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
            || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return valueString(quoted);
}

QString StartOnStartupXdg::entryText() const
{
    // The arg() call with several texts fills the places in one pass, so a "%1" inside a name is
    // not taken for a placeholder.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=%1\n"
                          "Comment=%2\n"
                          "Exec=%3\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(valueString(_displayName), valueString(_displayName + QStringLiteral(" sync service")),
            execArgument(_executable));
}

int StartOnStartupXdg::serviceStatus() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool inMainGroup = false;
    // At most 1 MiB is read, which bounds the work on an oversized file.
    const QList<QByteArray> lines = file.read(1024 * 1024).split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            // Keys of other groups do not count: Hidden=true under an action group leaves the
            // status at 1.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        const int eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq).trimmed();
        const QByteArray value = line.mid(eq + 1).trimmed();
        if (key == "Hidden" && value == "true")
            return 0;
    }
    return 1;
}

bool StartOnStartupXdg::registerService(QString& error)
{
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        error = QStringLiteral("cannot create the autostart folder");
        return false;
    }
    // The text goes to a temporary file that replaces the entry on commit(), so a failure keeps
    // the old entry whole. A failed write() also makes commit() fail.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    file.write(entryText().toUtf8());
    if (!file.commit()) {
        error = file.errorString();
        return false;
    }
    error.clear();
    return true;
}

bool StartOnStartupXdg::unregisterService(QString& error)
{
    QFile file(entryPath());
    // A missing entry is a success, so the call can be repeated.
    if (!file.exists() || file.remove()) {
        error.clear();
        return true;
    }
    error = file.errorString();
    return false;
}

void StartOnStartupXdg::openLoginItemsPage()
{
    qInfo().noquote() << "StartOnStartupXdg::openLoginItemsPage: start at login is managed by "
                         "the autostart entry"
                      << entryPath();
}
