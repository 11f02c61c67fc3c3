/*
 * Turns sync data into the JSON that events carry, with static functions that keep no state. Small
 * records become a QJsonObject, while the payload of a finished sync and the frame around a
 * payload are written as bytes. A frame grows in one buffer in a fixed order: head, payload text,
 * tail; the head leaves an object open that the tail closes. The hand-written member names stand
 * in ascending order, so the bytes equal those QJsonDocument would write for the same object.
 */
#include "control/synceventjson.h"

#include <QJsonDocument>

QJsonObject SyncEventJson::syncSettingToJson(const SyncSetting& setting)
{
    return QJsonObject { { QStringLiteral("safeId"), setting.safeId() },
        { QStringLiteral("safeName"), setting.safeName() },
        { QStringLiteral("localPath"), setting.localDir() },
        { QStringLiteral("remotePath"), setting.remoteDir() } };
}

QJsonObject SyncEventJson::syncActionToJson(const SyncAction& action)
{
    QJsonObject json { { QStringLiteral("id"), action.id() },
        { QStringLiteral("action"), action.actionName(false) },
        { QStringLiteral("actionType"), action.actionName(true) },
        { QStringLiteral("name"), action.name() }, { QStringLiteral("path"), action.path() },
        { QStringLiteral("safeName"), action.safeName() },
        { QStringLiteral("status"), action.statusName(false) },
        { QStringLiteral("statusType"), action.statusName(true) },
        { QStringLiteral("executed"), action.executed() } };
    // Zero is a real size and is sent: an empty file gives "localSize": 0, while -1 leaves the
    // member out. A reader must take a missing size as unknown, not as zero.
    if (action.localSize() >= 0)
        json.insert(QStringLiteral("localSize"), action.localSize());
    if (action.remoteSize() >= 0)
        json.insert(QStringLiteral("remoteSize"), action.remoteSize());
    if (!action.execErrorMsg().isEmpty())
        json.insert(QStringLiteral("execErrorMsg"), action.execErrorMsg());
    return json;
}

void SyncEventJson::appendSyncFinishedPayload(
    QByteArray& out, int nDone, int nFailed, const QList<SyncAction>& executedSyncActions)
{
    // The names are written in sorted order ("executedSyncActions", "nDone", "nFailed"); a new
    // member has to go in its sorted place to keep the bytes equal. An empty list with counts 0
    // and 0 gives {"executedSyncActions":[],"nDone":0,"nFailed":0}.
    out += "{\"executedSyncActions\":[";
    bool first = true;
    for (const SyncAction& action : executedSyncActions) {
        if (!first)
            out += ',';
        first = false;
        // The action's object and text are temporaries freed before the next round, so only the
        // output buffer grows with the list.
        out += QJsonDocument(syncActionToJson(action)).toJson(QJsonDocument::Compact);
    }
    out += "],\"nDone\":";
    out += QByteArray::number(nDone);
    out += ",\"nFailed\":";
    out += QByteArray::number(nFailed);
    out += '}';
}

QByteArray SyncEventJson::frameHead()
{
    return QByteArrayLiteral("{\"payload\":");
}

void SyncEventJson::appendFrameTail(QByteArray& frame, const QString& type)
{
    // {"type":"..."} with the type escaped as the writer escapes it, its brace a comma.
    QByteArray tail = QJsonDocument(
        QJsonObject { { QStringLiteral("type"),
            type } }).toJson(QJsonDocument::Compact);
    // For "syncStarted" the text {"type":"syncStarted"} becomes ,"type":"syncStarted"} and its
    // last brace closes the object that frameHead() opened.
    tail[0] = ',';
    frame += tail;
}

QJsonObject SyncEventJson::progressInfoToJson(const ProgressInfo& info)
{
    return QJsonObject { { QStringLiteral("activity"), info.activityName() },
        { QStringLiteral("description"), info.description },
        { QStringLiteral("filesafeName"), info.filesafeName },
        { QStringLiteral("objectName"), info.objectName },
        { QStringLiteral("objectPath"), info.objectPath },
        { QStringLiteral("operation"), info.operation },
        { QStringLiteral("currentProgressValue"), info.currentProgressValue },
        { QStringLiteral("maxProgressValue"), info.maxProgressValue },
        { QStringLiteral("filesDownloaded"), info.filesDownloaded },
        { QStringLiteral("filesUploaded"), info.filesUploaded },
        { QStringLiteral("filesToDownload"), info.filesToDownload },
        { QStringLiteral("filesToUpload"), info.filesToUpload },
        { QStringLiteral("bytesDownloadedSoFar"), info.bytesDownloadedSoFar },
        { QStringLiteral("bytesToDownloadTotal"), info.bytesToDownloadTotal },
        { QStringLiteral("bytesUploadedSoFar"), info.bytesUploadedSoFar },
        { QStringLiteral("bytesToUploadTotal"), info.bytesToUploadTotal },
        { QStringLiteral("currentFileBytesValue"), info.currentFileBytesValue },
        { QStringLiteral("maxFileBytesValue"), info.maxFileBytesValue },
        { QStringLiteral("errorCount"), info.errorCount },
        { QStringLiteral("conflictCount"), info.conflictCount } };
}

QString SyncEventJson::sessionStateToString(ISession::SessionState state)
{
    switch (state) {
    case ISession::SESSION_OK:
        return QStringLiteral("SESSION_OK");
    case ISession::SESSION_RESET:
        return QStringLiteral("SESSION_RESET");
    case ISession::SERVER_SESSION_TIMEOUT:
        return QStringLiteral("SERVER_SESSION_TIMEOUT");
    case ISession::CLIENT_SESSION_TIMEOUT:
        return QStringLiteral("CLIENT_SESSION_TIMEOUT");
    }
    // Reached by a value outside the four cases, such as a state added to the enum later.
    return QStringLiteral("UNKNOWN");
}

QString SyncEventJson::errorCodeToString(ErrorCode code)
{
    // A code of value 7 gives "ERR_7". The number itself goes to the app, so renumbering the enum
    // changes what it receives.
    return QStringLiteral("ERR_%1").arg(static_cast<int>(code));
}
