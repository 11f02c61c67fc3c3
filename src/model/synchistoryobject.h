#pragma once

#include "model/syncactionenums.h"

#include <QDateTime>
#include <QString>

// One line of the sync history: what one executed sync step did to one file or folder, in
// which run and when.
class SyncHistoryObject
{
public:
    // State STATUS_UNDEFINED, action NoAction, empty texts, null time.
    SyncHistoryObject();
    SyncHistoryObject(qint64 id, qint64 histId, QString localDir, QString remoteDir, QString type,
        SyncActionEnums::ActionStatus state, SyncActionEnums::ActionType action,
        QDateTime timestamp);

    qint64 id() const { return _id; }
    qint64 histId() const { return _histId; }
    QString localDir() const { return _localDir; }
    QString remoteDir() const { return _remoteDir; }
    QString type() const { return _type; }
    SyncActionEnums::ActionStatus state() const { return _state; }
    SyncActionEnums::ActionType action() const { return _action; }
    QDateTime timestamp() const { return _timestamp; }

    // "+ (time) path" or "- (time) path" for the creations, transfers and deletions; the empty
    // text for every other type and action.
    QString toString() const;

    // localDir or remoteDir contains text (case-sensitive).
    bool matchesSearchText(const QString& text) const;

private:
    qint64 _id;
    qint64 _histId;
    QString _localDir;
    QString _remoteDir;
    QString _type;
    SyncActionEnums::ActionStatus _state;
    SyncActionEnums::ActionType _action;
    QDateTime _timestamp;
};
