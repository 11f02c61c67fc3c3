/*
 * Keeps the application's settings in one process-wide object and derives key names and file paths
 * from them. init builds the object from a ConfigManager, copying the brand values and setting up
 * the AppConfig; until then instance gives null. The path getters join a standard folder with the
 * stored names, and the database path can be replaced for the current run.
 */
#include "core/orbconfig.h"

#include "core/appconfig.h"

#include <QDir>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

namespace {

const QString kDefaultCrashReportEmail = QStringLiteral("support@halvard.example");
const int kDefaultNameSize = 128;

} // namespace

const QString OrbConfig::OS_TYPE = QStringLiteral("osx");
const QString OrbConfig::HalvardBrand = QStringLiteral("halvard");
std::atomic<OrbConfig*> OrbConfig::_instance { nullptr };
int OrbConfig::MAX_FILE_NAME_SIZE = kDefaultNameSize;
int OrbConfig::MAX_DIR_NAME_SIZE = kDefaultNameSize;

// The lock makes the check and the creation one step, so two threads cannot both build an
// instance. Only the first call counts: a later one returns without looking at its config.
void OrbConfig::init(ConfigManager& config)
{
    static QMutex mutex;
    QMutexLocker locker(&mutex);
    if (_instance.load()) {
        return;
    }
    // The pointer is stored after the constructor has finished, so instance, which takes no lock,
    // gives either null or a complete object. Code that the constructor itself calls still gets
    // null.
    _instance.store(new OrbConfig(config));
}

OrbConfig* OrbConfig::instance()
{
    return _instance.load();
}

OrbConfig::OrbConfig(ConfigManager& config)
    : _config(config)
{
    _appName = config.getString(QStringLiteral("brand/appName"));
    _appNameInternal = config.getString(QStringLiteral("brand/appNameInternal"));
    _domainReverse = config.getString(QStringLiteral("brand/domainReverse"));
    _appVersion = config.getString(QStringLiteral("brand/appVersion"));
    _coreVersion = config.getString(QStringLiteral("core/appVersion"));
    _localSyncDirName = config.getString(QStringLiteral("brand/localSyncDirName"));
    _apiVersion = config.getInt(QStringLiteral("brand/apiVersion"), 0);
    _brand = config.getString(QStringLiteral("brand/brand"));
    _devStage = config.getString(QStringLiteral("brand/devstage"));
    _orgNameShort = config.getString(QStringLiteral("brand/orgNameShort"));
    _executable = config.getString(QStringLiteral("brand/executable"));
    _crashReportEmail
        = config.getString(QStringLiteral("brand/crashReportEmail"), kDefaultCrashReportEmail);

    // Owned by this object and deleted in its destructor.
    _appConfig = new AppConfig(nullptr);

    MAX_FILE_NAME_SIZE = config.getInt(QStringLiteral("feature/maxFileNameSize"), kDefaultNameSize);
    MAX_DIR_NAME_SIZE = config.getInt(QStringLiteral("feature/maxDirNameSize"), kDefaultNameSize);

    QHash<QString, QVariant> extras;
    extras.insert(QStringLiteral("app/decrypt_when_offline"),
        config.getBool(QStringLiteral("feature/defaultDecryptWhenOffline"), false));
    _appConfig->init(extras);
}

OrbConfig::~OrbConfig()
{
    delete _appConfig;
}

bool OrbConfig::areDeepLinksEnabled() const
{
    return _config.getBool(QStringLiteral("feature/deepLinks"), false);
}

QString OrbConfig::getKeychainKey() const
{
    return QStringLiteral("%1.uclist").arg(_appNameInternal);
}

QString OrbConfig::getDatabaseKey() const
{
    return QStringLiteral("%1_db.uclist").arg(_appNameInternal);
}

QString OrbConfig::getLogFile() const
{
    return getV3LogFile();
}

// A file set by useDbFileForThisRun wins over the V3 path; setting an empty text brings the V3
// path back.
QString OrbConfig::getDbFile() const
{
    return _dbFileOfThisRun.isEmpty() ? getV3DbFile() : _dbFileOfThisRun;
}

void OrbConfig::useDbFileForThisRun(const QString& file)
{
    _dbFileOfThisRun = file;
}

// value(0) gives an empty text for an empty list, so a platform without such a folder falls
// through to the next choice instead of reading out of range.
QString OrbConfig::location(int standardLocation)
{
    const auto kind = QStandardPaths::StandardLocation(standardLocation);
    QString folder = QStandardPaths::standardLocations(kind).value(0);
    if (folder.isEmpty()) {
        folder = QStandardPaths::writableLocation(kind);
    }
    if (folder.isEmpty()) {
        // Never a path at the file-system root: fall back on the user's home folder.
        folder = QDir::homePath();
    }
    return folder;
}

// Both values go into one arg call, which fills the places in a single pass: a "%2" inside the
// folder name stays as it is. With chained calls it would be replaced.
QString OrbConfig::getV1LogFile() const
{
    return QStringLiteral("%1/.%2.log")
        .arg(location(QStandardPaths::HomeLocation), _appNameInternal);
}

QString OrbConfig::getV2LogFile() const
{
    return QStringLiteral("%1/%2/%3.log")
        .arg(location(QStandardPaths::GenericCacheLocation), _appNameInternal, _appNameInternal);
}

QString OrbConfig::getV3LogFile() const
{
    return QStringLiteral("%1/%2.log")
        .arg(location(QStandardPaths::CacheLocation), _appNameInternal);
}

QString OrbConfig::getV1DbFile() const
{
    return QStringLiteral("%1/.%2.db3")
        .arg(location(QStandardPaths::HomeLocation), _appNameInternal);
}

QString OrbConfig::getV2DbFile() const
{
    return QStringLiteral("%1/%2.%3.db3")
        .arg(location(QStandardPaths::GenericConfigLocation), _domainReverse, _appNameInternal);
}

// On Linux, ConfigLocation and GenericConfigLocation are the same folder, so this path equals that
// of getV2DbFile there. Code that treats the V2 file as an old one must allow for the two being
// equal.
QString OrbConfig::getV3DbFile() const
{
    return QStringLiteral("%1/%2.%3.db3")
        .arg(location(QStandardPaths::ConfigLocation), _domainReverse, _appNameInternal);
}

// Reads a static value, so it works without an instance and answers 128 until the constructor has
// read the configured size.
int OrbConfig::maxFileNameLength()
{
    return MAX_FILE_NAME_SIZE;
}

int OrbConfig::maxDirNameLength()
{
    return MAX_DIR_NAME_SIZE;
}
