#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

// A share-link request for one file or folder of a team safe: {"safeObject": {"safeId",
// "rootFolderId", "id", "path"}, "actions": [...]} ("actions" only when there are some).
class DeepLinkRequestTO
{
public:
    DeepLinkRequestTO();
    DeepLinkRequestTO(qint64 safeId, qint64 rootFolderId, qint64 id, const QString& path,
        QList<QString> actions);

    // A failed read changes no field. An "actions" member that is no array keeps the old
    // actions and leaves its text in errorMsg, though the read succeeds.
    bool loadFromJsonObject(const QJsonObject& json);
    QString errorMsg() const { return _errorMsg; }

    QJsonObject toJsonObject() const;
    QJsonDocument toJson() const;
    void logJsonFormatted() const;
    void logJsonCompact() const;
    QString toString() const;

    qint64 safeId() const { return _safeId; }
    qint64 rootFolderId() const { return _rootFolderId; }
    qint64 id() const { return _id; }
    QString path() const { return _path; }
    QList<QString> actions() const { return _actions; }

    static QString safeIdKey() { return _safeIdKey; }
    static QString rootFolderIdKey() { return _rootFolderIdKey; }
    static QString idKey() { return _idKey; }
    static QString pathKey() { return _pathKey; }
    static QString safeObjectKey() { return _safeObjectKey; }

    static const QString _safeObjectKey;
    static const QString _safeIdKey;
    static const QString _rootFolderIdKey;
    static const QString _idKey;
    static const QString _pathKey;
    static const QString _actionsKey;

private:
    qint64 _safeId;
    qint64 _rootFolderId;
    qint64 _id;
    QString _path;
    QList<QString> _actions;
    QString _errorMsg;
};
