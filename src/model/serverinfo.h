#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

// One selectable server of the catalogue ("prefix", "group", "name", "url",
// "deeplinks_hostname" optional, "ssl" a JSON boolean). The fields are public.
class ServerInfo
{
public:
    ServerInfo() = default;
    ServerInfo(const QString& prefix, const QString& group, const QString& name,
        const QString& url, const QString& deeplinksHostname, bool ssl);

    // A failed read keeps the fields and leaves the failure text in lastError.
    bool loadJsonObject(const QJsonObject& object);
    bool loadJsonDocument(const QByteArray& json);
    // "deeplinks_hostname" only when not empty; lastError is not written.
    QJsonObject toJsonObject() const;
    QByteArray toByteArray(QJsonDocument::JsonFormat format) const;

    QString prefix;
    QString group;
    QString name;
    QString url;
    QString deeplinksHostname;
    bool ssl = false;
    QString lastError;
};
