#pragma once

#include "crypto/iencryptionprogress.h"
#include "model/deviceinfo.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSqlError>
#include <QString>
#include <QVariant>

class QSqlDatabase;
class QSqlQuery;

// One named Qt SQL connection (driver QSQLITE) to the service's database file. Opening it
// creates or migrates the schema, publishes the device record and prepares the connection
// (WAL journal, busy time-out); every statement of the data-access objects runs through exec().
// Connections are per thread: create the object on the thread that uses it, with a name from
// threadConnectionName(), and use it only there.
class OrbDatabase : public QObject, public IEncryptionProgress
{
    Q_OBJECT
public:
    static const QString schemaVersion;
    static const QString DATABASE_NAME;
    static const QString DRIVER_NAME;

    // How long a statement waits for another connection's lock before it fails.
    static constexpr int BUSY_TIMEOUT_MS = 10000;

    explicit OrbDatabase(QObject* parent = nullptr);
    OrbDatabase(const QString& connectionName, QObject* parent = nullptr);
    // A connection to the given file instead of OrbConfig's database file (tools and tests).
    OrbDatabase(const QString& connectionName, const QString& databaseFile,
                QObject* parent = nullptr);
    ~OrbDatabase() override;

    // prefix + "_" + the address of the current QThread object in decimal, for example
    // threadConnectionName("orbdbconn_thread").
    static QString threadConnectionName(const QString& prefix);

    QString connectionName() const;
    // The database file this object opens: the one given at construction, else
    // OrbConfig::getDbFile() (empty when the configuration is not set up).
    QString databaseFile() const;
    bool isInitialised() const { return m_initialised; }
    // How long this connection waits for another connection's lock (BUSY_TIMEOUT_MS unless
    // set); applies from the next init(), and at once to an open connection.
    void setBusyTimeout(int milliseconds);
    int busyTimeout() const { return m_busyTimeoutMs; }

    // Opens the connection and brings the file to the current schema. False when the
    // connection cannot be opened, the schema cannot be created or migrated, or the file holds
    // another schema version; the connection is then closed and removed again, so nothing
    // works on a file in an unknown state. A file that already has the current schema is
    // opened without taking the write lock, so another connection's long write does not
    // keep this one from opening.
    bool init();
    void close();

    bool exec(QSqlQuery* query);
    // Starts a write transaction (BEGIN IMMEDIATE: the write lock is taken at once, waiting
    // up to the busy time-out, so that a read followed by a write never fails half-way).
    // A write whose begin() fails must stop there: its statements would otherwise run one by
    // one outside any transaction.
    // Inside an open transaction, begin() sets a savepoint instead: its commit releases it,
    // its rollback undoes only what followed it, and the outermost commit writes everything at
    // once (several writes that belong together cost one commit and are kept or lost together).
    bool begin(QSqlDatabase* db);
    bool commit(QSqlDatabase* db);
    bool rollback(QSqlDatabase* db);
    bool commitOrRollback(QSqlDatabase* db);
    bool changes(int& count);

    static QDateTime getDateTime(QVariant value);
    bool integrityCheck(QSqlDatabase* db);
    QList<QString> getAllTables();
    DeviceInfo getDeviceInfo(QSqlDatabase* db);
    static QString sqlErrorTypeName(QSqlError::ErrorType type);

    // One migration step: runs when version equals from; all statements or none are applied.
    // On success version becomes to. False only when the step applied and failed.
    bool migration(QSqlDatabase* db, QString& version, const QString& from, const QString& to,
                   const QList<QString>& statements);
    bool updateParams(QSqlDatabase* db, const QByteArray& params);

    // The progress of a folder migration: emits encryptDatabaseProgress.
    void encryptionProgress(long processedIncrement) override;

signals:
    void incompatibleDatabase(const QString& localVersion, const QString& expectedVersion);
    void unableToOpenDatabase(const QString& msg);
    void sqlQueryFailure(const QString& msg);
    void encryptDatabase(const QString& header, const QString& text);
    void databaseEncrypted();
    void encryptDatabaseCountIncrement(long countIncrement);
    void encryptDatabaseProgress(long processedIncrement);

public slots:
    void on_syncFinished(int nDone, int nFailed);

private:
    bool openAndPrepare(QString& version);
    void configureConnection(QSqlDatabase& db);
    bool createMissingTables(QSqlDatabase& db);
    bool insertFirstDeviceRecord(QSqlDatabase& db);
    QString readVersion(QSqlDatabase& db, bool* ok);
    bool runMigrationChain(QSqlDatabase& db, QString& version);
    bool repairUserTable(QSqlDatabase& db);
    bool createLookupIndexes(QSqlDatabase& db);
    bool verifyColumns(QSqlDatabase& db);
    void dropConnection();

    QString m_connectionName;
    QString m_databaseFile;
    int m_busyTimeoutMs = BUSY_TIMEOUT_MS;
    bool m_initialised = false;
    // Open begin() calls of the connection on this thread: 0 none, 1 the transaction, more its
    // savepoints (kept per connection name: two objects may share one connection).
    int& depth() const;
};
