/*
 * Turns a recorded sync step into a display line and matches it against a search text. The object
 * type selects the group of actions, and the action then selects the sign and which of the two
 * paths is shown. The step's state plays no part, so a failed step reads like a successful one.
 */
#include "model/synchistoryobject.h"

#include "model/fsobject.h"

#include <QLocale>

#include <utility>

SyncHistoryObject::SyncHistoryObject()
    : _id(0)
    , _histId(0)
    , _state(SyncActionEnums::STATUS_UNDEFINED)
    , _action(SyncActionEnums::NoAction)
{
}

SyncHistoryObject::SyncHistoryObject(qint64 id, qint64 histId, QString localDir, QString remoteDir,
    QString type, SyncActionEnums::ActionStatus state, SyncActionEnums::ActionType action,
    QDateTime timestamp)
    : _id(id)
    , _histId(histId)
    , _localDir(std::move(localDir))
    , _remoteDir(std::move(remoteDir))
    , _type(std::move(type))
    , _state(state)
    , _action(action)
    , _timestamp(std::move(timestamp))
{
}

QString SyncHistoryObject::toString() const
{
    const QString plus = QStringLiteral("+ (");
    const QString minus = QStringLiteral("- (");
    QString sign;
    QString path;
    // The action must fit the type: CreateLocalDir on a record of the file type gives the empty
    // text.
    if (_type == FsObject::directoryType) {
        switch (_action) {
        case SyncActionEnums::CreateLocalDir:
            sign = plus, path = _localDir;
            break;
        case SyncActionEnums::CreateRemoteDir:
            sign = plus, path = _remoteDir;
            break;
        case SyncActionEnums::DeleteLocalDir:
            sign = minus, path = _localDir;
            break;
        case SyncActionEnums::DeleteRemoteDir:
            sign = minus, path = _remoteDir;
            break;
        default:
            return QString();
        }
    } else if (_type == FsObject::fileType) {
        // The path shown is on the side that was changed: a download writes locally and shows
        // localDir, an upload shows remoteDir. UpdateLocalFile and the moves fall to the default
        // and give no line.
        switch (_action) {
        case SyncActionEnums::DownloadFile:
            sign = plus, path = _localDir;
            break;
        case SyncActionEnums::UploadFile:
        case SyncActionEnums::UpdateRemoteFile:
            sign = plus, path = _remoteDir;
            break;
        case SyncActionEnums::DeleteLocalFile:
            sign = minus, path = _localDir;
            break;
        case SyncActionEnums::DeleteRemoteFile:
            sign = minus, path = _remoteDir;
            break;
        default:
            return QString();
        }
    } else {
        return QString();
    }
    // The format follows the system's locale, so the text differs between machines. A null
    // timestamp gives an empty time, as in "+ () /x/a.txt".
    const QString time = _timestamp.toString(QLocale::system().dateTimeFormat(QLocale::ShortFormat));
    return sign + time + QStringLiteral(") ") + path;
}

// An empty search text matches every line.
bool SyncHistoryObject::matchesSearchText(const QString& text) const
{
    return _localDir.contains(text) || _remoteDir.contains(text);
}
