#pragma once

#include "core/errorcode.h"
#include "model/isession.h"
#include "model/syncsetting.h"
#include "sync/progressinfo.h"
#include "sync/syncaction.h"

#include <QJsonObject>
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
    // The twenty progress values; "activity" in its "Key[value]" form.
    static QJsonObject progressInfoToJson(const ProgressInfo& info);
    // "SESSION_OK", "SESSION_RESET", "SERVER_SESSION_TIMEOUT", "CLIENT_SESSION_TIMEOUT",
    // otherwise "UNKNOWN".
    static QString sessionStateToString(ISession::SessionState state);
    // "ERR_" and the code in decimal.
    static QString errorCodeToString(ErrorCode code);
};
