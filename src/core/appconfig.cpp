/*
 * Reads and writes named settings, falling back to a table of defaults that init() fills. The key
 * alone selects the default, while the stored name may also carry the session's server prefix and
 * user name. Those two come from a process-wide provider function, kept in a static slot behind a
 * mutex and asked anew for each per-user name.
 */
#include "core/appconfig.h"

#include "core/orbsettings.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

namespace {

QMutex& providerMutex()
{
    static QMutex mutex;
    return mutex;
}

// Touch the returned slot only while holding providerMutex().
AppConfig::SessionIdentityProvider& providerSlot()
{
    static AppConfig::SessionIdentityProvider provider;
    return provider;
}

QHash<QString, QVariant> builtInDefaults()
{
    QHash<QString, QVariant> defaults;
    defaults.insert(
        QStringLiteral("app/default_folder_name"), QStringLiteral("${HOME}/${FOLDER_NAME}"));
    defaults.insert(QStringLiteral("ui/show_mail_in_warning"), true);
    defaults.insert(QStringLiteral("app/last_stage"), QString());
    defaults.insert(QStringLiteral("ui/show_delete_files_warning"), true);
    defaults.insert(QStringLiteral("login/lockExpiration"), QDateTime());
    // A text, not a bool like its neighbours; QVariant::toBool() still reads "false" as false.
    defaults.insert(QStringLiteral("app/dark_mode_last"), QStringLiteral("false"));
    defaults.insert(QStringLiteral("app/dark_mode_option"), 0);
    defaults.insert(QStringLiteral("app/auto_login"), false);
    defaults.insert(QStringLiteral("app/check_updates"), true);
    defaults.insert(QStringLiteral("app/sync_interval_minutes"), 15);
    defaults.insert(QStringLiteral("app/start_minimized"), false);
    defaults.insert(QStringLiteral("account/save_username"), false);
    defaults.insert(QStringLiteral("account/save_password"), false);
    defaults.insert(QStringLiteral("account/saved_username"), QString());
    defaults.insert(QStringLiteral("app/biometric_login_user"), QString());
    defaults.insert(QStringLiteral("app/biometric_login"), false);
    defaults.insert(QStringLiteral("app/last_db_rotation_timestamp"), qint64(0));
    defaults.insert(QStringLiteral("app/auto_start"), false);
    defaults.insert(QStringLiteral("ui/language"), QStringLiteral("en-GB"));
    defaults.insert(QStringLiteral("app/sync_on_start_up"), false);
    return defaults;
}

} // namespace

AppConfig::AppConfig(QObject* parent)
    : QObject(parent)
{ }

void AppConfig::init(const QHash<QString, QVariant>& extras)
{
    QHash<QString, QVariant> defaults = builtInDefaults();
    for (auto it = extras.constBegin(); it != extras.constEnd(); ++it) {
        defaults.insert(it.key(), it.value());
    }
    // The table has no lock of its own, so init() has to be finished before other threads read
    // settings.
    _defaults = defaults;
}

void AppConfig::setSessionIdentityProvider(SessionIdentityProvider provider)
{
    QMutexLocker locker(&providerMutex());
    providerSlot() = std::move(provider);
}

AppConfig::SessionIdentity AppConfig::currentSessionIdentity()
{
    SessionIdentityProvider provider;
    {
        QMutexLocker locker(&providerMutex());
        // Copied under the lock and called after its release: a provider that is slow, or that
        // registers another one, cannot block on this non-recursive mutex.
        provider = providerSlot();
    }
    return provider ? provider() : SessionIdentity();
}

QString AppConfig::getName(const QString& key, bool global) const
{
    if (global) {
        return key;
    }
    // With prefix "srv" and user "ann", "ui/language" becomes "user/srv/ann/ui/language"; with no
    // provider it becomes "user///ui/language".
    const SessionIdentity session = currentSessionIdentity();
    return QStringLiteral("user/") + session.serverPrefix + QLatin1Char('/') + session.username
        + QLatin1Char('/') + key;
}

QVariant AppConfig::getProperty(const QString& key, bool global)
{
    // A key missing from the table gives an invalid QVariant as the default.
    return getQSettingsProperty(key, _defaults.value(key), global);
}

QVariant AppConfig::getQSettingsProperty(
    const QString& key, const QVariant& defaultValue, bool global)
{
    const QString name = getName(key, global);
    const auto settings = OrbSettings::open();
    const QVariant stored = settings->value(name);
    // An entry this build cannot read counts as absent (the file keeps it).
    return settings->contains(name) && !OrbSettings::isUnreadableEntry(stored) ? stored
                                                                               : defaultValue;
}

void AppConfig::setProperty(const QString& key, const QVariant& value, bool global)
{
    const QString name = getName(key, global);
    const auto settings = OrbSettings::open();
    settings->setValue(name, value);
    // QSettings may put off writing; the sync forces it now, so that the status read next covers
    // this value.
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        qWarning("AppConfig::setProperty: cannot store %s", qUtf8Printable(name));
    }
}

// Takes names as they are stored, without getName(), so a per-user entry needs its full "user/..."
// name. Removing a key also removes the entries below it.
void AppConfig::clear(const QList<QString>& keys)
{
    const auto settings = OrbSettings::open();
    for (const QString& key : keys) {
        settings->remove(key);
    }
}
