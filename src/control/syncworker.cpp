#include "control/syncworker.h"

// Placeholder bodies: the worker's set-up and operations follow.

SyncWorker::SyncWorker(const AuthParameters& auth, QObject* parent) : QObject(parent), _auth(auth)
{
}

SyncWorker::~SyncWorker() = default;

void SyncWorker::initialize() {}
void SyncWorker::stop() {}
void SyncWorker::getHistory(const QDateTime&, const QDateTime&, int) {}
void SyncWorker::getSyncedSafes() {}
void SyncWorker::on_getNotSyncedSafes() {}
void SyncWorker::on_addSafeToSync(const SafeTO&) {}
void SyncWorker::on_removeSafeFromSyncStarted(qint64, const QString&) {}
void SyncWorker::on_syncSessionStarted() {}
QString SyncWorker::toCamelCase(const QString& input)
{
    return input;
}
void SyncWorker::on_syncFinished(int, int, const QList<SyncAction>&) {}
void SyncWorker::on_incompatibleDatabase() {}
void SyncWorker::on_sqlQueryFailure(const QString&) {}
void SyncWorker::on_unableToOpenDatabase(const QString&) {}
void SyncWorker::cleanup() {}
