#pragma once

#include "core/configmanager.h"

#include <QString>

#include <atomic>

class AppConfig;

// The process-wide configuration: the brand values and name-length limits read once from the
// configuration tree, the application settings, and the names and locations of the service's
// files. Created once at start-up (init) from the main tree before the tree is bound to the
// stored settings, so its values come from the JSON resources only; never destroyed.
class OrbConfig
{
public:
    static constexpr int CLIENT_OS = 1;
    static const QString OS_TYPE;
    static const QString HalvardBrand;

    // Creates the one object from the tree when none exists; a later call changes nothing.
    static void init(ConfigManager& config);
    // The one object; null before init.
    static OrbConfig* instance();

    // Reads the values from the tree and creates the application settings. Normally only init
    // makes one; the name-length limits are process-wide and set by every construction.
    explicit OrbConfig(ConfigManager& config);
    ~OrbConfig();
    OrbConfig(const OrbConfig&) = delete;
    OrbConfig& operator=(const OrbConfig&) = delete;

    AppConfig* appConfig() const { return _appConfig; }
    // A handle on the configuration tree given at construction (the same tree, not a copy).
    ConfigManager& configManager() { return _config; }
    const ConfigManager& configManager() const { return _config; }

    // "feature/deepLinks" of the tree, read at every call; false when absent or not a boolean.
    bool areDeepLinksEnabled() const;

    QString appName() const { return _appName; }
    QString appNameInternal() const { return _appNameInternal; }
    QString domainReverse() const { return _domainReverse; }
    QString appVersion() const { return _appVersion; }
    QString coreVersion() const { return _coreVersion; }
    QString localSyncDirName() const { return _localSyncDirName; }
    int apiVersion() const { return _apiVersion; }
    QString brand() const { return _brand; }
    QString devStage() const { return _devStage; }
    QString orgNameShort() const { return _orgNameShort; }
    QString executable() const { return _executable; }
    QString crashReportEmail() const { return _crashReportEmail; }

    // The keychain item of the saved credentials: "<internal name>.uclist".
    QString getKeychainKey() const;
    QString getDatabaseKey() const;

    // The current files (third generation). The database file is another one for a run whose
    // start could not move an older database to the current place (useDbFileForThisRun).
    QString getLogFile() const;
    QString getDbFile() const;
    // The database file this run works on instead of the current one: set once during start-up
    // on the main thread, before any database is opened (the start-up migration).
    void useDbFileForThisRun(const QString& file);
    // The files of each generation.
    QString getV1LogFile() const;
    QString getV2LogFile() const;
    QString getV3LogFile() const;
    QString getV1DbFile() const;
    QString getV2DbFile() const;
    QString getV3DbFile() const;

    static int maxFileNameLength();
    static int maxDirNameLength();

private:
    // The first folder of the standard location kind; the home folder when there is none.
    static QString location(int standardLocation);

    static std::atomic<OrbConfig*> _instance;
    static int MAX_FILE_NAME_SIZE;
    static int MAX_DIR_NAME_SIZE;

    ConfigManager _config;
    QString _appName;
    QString _appNameInternal;
    QString _domainReverse;
    QString _appVersion;
    QString _coreVersion;
    QString _localSyncDirName;
    int _apiVersion = 0;
    QString _brand;
    QString _devStage;
    QString _orgNameShort;
    QString _executable;
    QString _crashReportEmail;
    QString _dbFileOfThisRun;
    AppConfig* _appConfig = nullptr;
};
