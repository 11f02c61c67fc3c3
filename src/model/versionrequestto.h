#pragma once

#include <QJsonObject>
#include <QString>

// The request body of the client-versions call: {"clientType": CLIENT_TYPE}.
class VersionRequestTO
{
public:
    static const QString CLIENT_TYPE; // "sync_mac"

    QJsonObject toJsonObject() const;
};
