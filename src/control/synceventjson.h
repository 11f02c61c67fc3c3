#pragma once

#include "core/errorcode.h"
#include "model/isession.h"
#include "model/syncsetting.h"
#include "sync/progressinfo.h"
#include "sync/syncaction.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// The JSON forms that the events to the desktop app carry: a sync setting, a sync action, a
// progress record, and the names of session states and error codes. No side effects.
class SyncEventJson
{
public:
    SyncEventJson() = delete;

    // "safeId", "safeName", "localPath", "remotePath" (all strings).
    static QJsonObject syncSettingToJson(const SyncSetting& setting);
    // The action's id, names, path, status and sizes; a size is left out when unknown
    // (negative), "execErrorMsg" when empty.
    static QJsonObject syncActionToJson(const SyncAction& action);
    // Appends the compact JSON text of a "syncFinished" payload: the same bytes as the compact
    // text of the object {"executedSyncActions": [the actions' forms], "nDone", "nFailed"},
    // built action by action instead of holding every action's object at once (a first sync
    // can report many thousands).
    static void appendSyncFinishedPayload(
        QByteArray& out, int nDone, int nFailed, const QList<SyncAction>& executedSyncActions);
    // An event frame as the compact text of the object {"payload": ..., "type": ...} (members in
    // ascending order, as a QJsonObject writes them): this head, the payload's compact text,
    // then the tail appended.
    static QByteArray frameHead();
    static void appendFrameTail(QByteArray& frame, const QString& type);
    // The twenty progress values; "activity" in its "Key[value]" form.
    static QJsonObject progressInfoToJson(const ProgressInfo& info);
    // "SESSION_OK", "SESSION_RESET", "SERVER_SESSION_TIMEOUT", "CLIENT_SESSION_TIMEOUT",
    // otherwise "UNKNOWN".
    static QString sessionStateToString(ISession::SessionState state);
    // "ERR_" and the code in decimal.
    static QString errorCodeToString(ErrorCode code);
};
