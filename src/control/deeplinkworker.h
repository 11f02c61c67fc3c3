#pragma once

#include "control/authparameters.h"
#include "core/result.h"
#include "model/deeplinkresultto.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

class DeepLinkRI;
class FileObjectDao;
class FileSafeDao;
class FilesafeRI;
class OrbDatabase;
class ServerList;
class SyncSettingsDao;
class UserDao;

// Resolves the current deep-link path (DeepLinks::getFullPathName) on a thread of its own:
// opens its own database connection and server session from a copy of the cached
// credentials, runs the local lookup and, when the lookup allows it, asks the server for the
// share link. Reports one result object {"path", "status", ...} by deepLinkResult and ends
// with exactly one finished(); a worker that finds no current path ends without a result.
// Made without parent on the main thread and moved to the deep-link session's thread, where
// it is deleted when that thread ends.
class DeepLinkWorker : public QObject
{
    Q_OBJECT
public:
    explicit DeepLinkWorker(const AuthParameters& auth, QObject* parent = nullptr);
    ~DeepLinkWorker() override;

    // The result object of a request's outcome for path (no side effects).
    static QJsonObject resultObject(const QString& path, const Result<DeepLinkResultTO>& result);

signals:
    void deepLinkResult(const QJsonObject& result);
    void finished();

public slots:
    void run();
    void on_deepLinkResult(const Result<DeepLinkResultTO>& result);

private:
    void bailWithError(const QString& message);
    // Clears the path from the queue, reports the result and ends.
    void report(const QJsonObject& result);
    void cleanup();

    AuthParameters _authParams;
    QString _fullPathName;
    bool _reported = false;
    OrbDatabase* _database = nullptr;
    UserDao* _userDao = nullptr;
    FilesafeRI* _filesafeRI = nullptr;
    FileSafeDao* _fileSafeDao = nullptr;
    SyncSettingsDao* _syncSettingsDao = nullptr;
    FileObjectDao* _fileObjectDao = nullptr;
    DeepLinkRI* _deepLinkRI = nullptr;
    ServerList* _serverList = nullptr;
};
