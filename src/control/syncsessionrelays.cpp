// SyncSessionManager's event relays: the worker's signals sent as JSON events.

#include "control/syncsessionmanager.h"

#include "control/clientoutbox.h"
#include "model/safetype.h"

#include <QJsonDocument>
#include <QWebSocket>

// Relays the worker's signals to the desktop app as JSON frames: a handler builds a payload,
// sendFrame closes the frame, and deliverFrame passes it to the current client's outbox. While
// _holdingEvents is set, closed frames wait in _heldEvents, and endSessionThenSend delivers them
// after the events that announce the session's end. The handlers end no session themselves. The
// lambdas in connectWorkerSignals do that, for most results before the handler is called, so the
// app can ask for its next operation on receiving one.
void SyncSessionManager::sendJsonMessage(const QString& type, const QJsonObject& payload)
{
    QByteArray frame = SyncEventJson::frameHead();
    frame += QJsonDocument(payload).toJson(QJsonDocument::Compact);
    sendFrame(type, std::move(frame), ClientOutbox::kindOf(type, payload));
}

// Expects a frame that holds the head and the payload but no tail. Callers that have no
// QJsonObject to classify, such as on_syncFinished, choose the kind themselves.
void SyncSessionManager::sendFrame(const QString& type, QByteArray frame, ClientOutbox::Kind kind)
{
    // The tail goes on before the hold is checked, so a held frame is already complete and can
    // later go straight to deliverFrame.
    SyncEventJson::appendFrameTail(frame, type);
    if (_holdingEvents) {
        _heldEvents.append({ type, std::move(frame), kind });
        return;
    }
    deliverFrame(type, std::move(frame), kind);
}

// Reached from sendFrame and, for held frames, from endSessionThenSend. The client is looked up
// here and not when the frame was built, so a held frame goes to whoever is current at delivery.
void SyncSessionManager::deliverFrame(
    const QString& type, QByteArray frame, ClientOutbox::Kind kind)
{
    // Without a client the frame is dropped, not kept for a later one. cleanup() leaves
    // _currentClient as it is, so a result sent after its session has ended still finds its
    // receiver.
    if (!_currentClient) {
        qWarning("SyncSessionManager::sendJsonMessage: No current client connected");
        return;
    }
    // The frame's text only: a large frame is not held in two forms while it is sent.
    QString text = QString::fromUtf8(frame);
    frame = QByteArray();
    // A client that falls behind may lose byte progress and the results of actions that
    // succeeded (the terminal frame carries them all); every other event is kept.
    ClientOutbox::send(_currentClient, text, kind);
    qDebug("SyncSessionManager::sendJsonMessage: Sent %s to client", qUtf8Printable(type));
}

void SyncSessionManager::on_syncStarted()
{
    emit syncStarted();
    sendJsonMessage(QStringLiteral("syncStarted"), QJsonObject());
}

void SyncSessionManager::on_startSyncSafe(const SyncSetting& setting)
{
    sendJsonMessage(QStringLiteral("startSyncSafe"), syncSettingToJson(setting));
}

void SyncSessionManager::on_endSyncSafe(const SyncSetting& setting)
{
    sendJsonMessage(QStringLiteral("endSyncSafe"), syncSettingToJson(setting));
}

void SyncSessionManager::on_syncFinished(
    int nDone, int nFailed, const QList<SyncAction>& executedSyncActions)
{
    // Written action by action: a first sync can report many thousands.
    QByteArray frame = SyncEventJson::frameHead();
    // The payload is appended straight to the frame, so no QJsonObject exists for kindOf to
    // inspect and the Terminal kind is named outright.
    SyncEventJson::appendSyncFinishedPayload(frame, nDone, nFailed, executedSyncActions);
    sendFrame(QStringLiteral("syncFinished"), std::move(frame), ClientOutbox::Kind::Terminal);
}

void SyncSessionManager::on_syncProgress(bool ok, const ProgressInfo& pi)
{
    sendJsonMessage(QStringLiteral("syncProgress"),
        { { QStringLiteral("ok"), ok },
            { QStringLiteral("progressInfo"), progressInfoToJson(pi) } });
}

void SyncSessionManager::on_syncExecutedOne(bool ok, const QString& msg, const SyncAction& sa)
{
    sendJsonMessage(QStringLiteral("syncExecutedOne"),
        { { QStringLiteral("ok"), ok }, { QStringLiteral("message"), msg },
            { QStringLiteral("syncAction"), syncActionToJson(sa) } });
}

// Also called by endFullSyncAfterFailure and sendSessionFailure: a full sync that failed reports
// "syncCanceled" too, so this event alone does not mean that somebody canceled the run.
void SyncSessionManager::on_syncCanceled()
{
    emit syncCanceled();
    sendJsonMessage(QStringLiteral("syncCanceled"), QJsonObject());
}

void SyncSessionManager::on_syncCouldNotStart()
{
    emit syncCouldNotStart();
    sendJsonMessage(QStringLiteral("syncCouldNotStart"),
        { { QStringLiteral("error"), QStringLiteral("Sync could not be started") } });
}

void SyncSessionManager::on_quotaExceeded(const QString& safeName)
{
    sendJsonMessage(QStringLiteral("quotaExceeded"), { { QStringLiteral("safeName"), safeName } });
}

// For an active full sync the connected lambda calls endFullSyncAfterFailure right after this, so
// "syncCanceled" and "syncFailed" follow this event.
void SyncSessionManager::on_sessionTimeout(ISession::SessionState errCode, ErrorCode netErrCode)
{
    sendJsonMessage(QStringLiteral("sessionTimeout"),
        { { QStringLiteral("sessionState"), sessionStateToString(errCode) },
            { QStringLiteral("errorCode"), errorCodeToString(netErrCode) } });
}

// Failures that the manager reports itself pass false and 0 for the last two arguments, as they
// concern no single sync setting.
void SyncSessionManager::on_syncFailed(ErrorCode error, bool autoSyncFlag, int syncSettingId)
{
    sendJsonMessage(QStringLiteral("syncFailed"),
        { { QStringLiteral("error"), errorCodeToString(error) },
            { QStringLiteral("errorMessage"), QStringLiteral("Sync operation failed") },
            { QStringLiteral("autoSyncFlag"), autoSyncFlag },
            { QStringLiteral("syncSettingId"), syncSettingId } });
}

void SyncSessionManager::on_invalidStorage(int syncSettingId)
{
    sendJsonMessage(QStringLiteral("invalidStorage"),
        { { QStringLiteral("syncSettingId"), syncSettingId },
            { QStringLiteral("error"),
                QStringLiteral("Local folder does not exist or is not accessible") } });
}

// on_workerAuthenticationFailed skips this call when _loginFailedSent shows that the session's
// worker has already led to it.
void SyncSessionManager::on_loginFailed()
{
    emit loginFailed();
    sendJsonMessage(QStringLiteral("loginFailed"),
        { { QStringLiteral("error"), QStringLiteral("Invalid session credentials") } });
}

void SyncSessionManager::on_getSyncedSafesFinished(const QJsonArray& syncedSafes)
{
    qInfo("SyncSessionManager::on_getSyncedSafesFinished");
    sendJsonMessage(
        QStringLiteral("getSyncedSafesMessage"), { { QStringLiteral("safes"), syncedSafes } });
}

void SyncSessionManager::on_getHistoryFinished(const QJsonArray& historyArray)
{
    qInfo("SyncSessionManager::on_getHistoryFinished");
    sendJsonMessage(
        QStringLiteral("getHistoryMessage"), { { QStringLiteral("history"), historyArray } });
}

void SyncSessionManager::on_getNotSyncedSafesFinished(const SafesTO& safes)
{
    qInfo("SyncSessionManager::on_getNotSyncedSafesFinished: Worker getNotSyncedSafesFinished");
    // addSafeToSyncStartedSession looks safes up in this copy. It is replaced whole, so an empty
    // or failed listing leaves no safe that can be added.
    _notSyncedSafes = safes;
    QJsonArray array;
    for (const SafeTO& safe : safes.safes) {
        // The id travels as text because JSON readers that keep numbers as doubles lose exactness
        // above 2^53: 9007199254740993 would come back as 9007199254740992.
        array.append(QJsonObject { { QStringLiteral("safeId"), QString::number(safe.safeId.id()) },
            { QStringLiteral("name"), safe.name },
            { QStringLiteral("type"), safeTypeToString(safe.safeId.type()) } });
    }
    QJsonObject payload { { QStringLiteral("safes"), array } };
    // A failed listing arrives as an empty list with its error text: the app is told why.
    if (!safes.errorMsg().isEmpty())
        payload.insert(QStringLiteral("error"), safes.errorMsg());
    sendJsonMessage(QStringLiteral("getNotSyncedSafesMessage"), payload);
}

// The worker's answer carries "finished" alone, even when it is false. A session that fails before
// answering uses the same message type through sendSessionFailure, which adds an "error" text.
void SyncSessionManager::on_addSafeToSyncFinished(bool finished)
{
    qInfo("SyncSessionManager::on_addSafeToSyncFinished: Worker on_addSafeToSyncFinished");
    sendJsonMessage(
        QStringLiteral("addSafeToSyncMessage"), { { QStringLiteral("finished"), finished } });
}

void SyncSessionManager::on_removeSafeFromSyncFinished(bool finished)
{
    qInfo("SyncSessionManager::on_removeSafeFromSyncFinished: Worker "
          "on_removeSafeFromSyncFinished");
    sendJsonMessage(
        QStringLiteral("removeSafeFromSyncMessage"), { { QStringLiteral("finished"), finished } });
}
