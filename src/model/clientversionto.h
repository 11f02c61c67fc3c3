#pragma once

#include <QJsonObject>
#include <QString>

// The reply of the client-versions call. Its receiver reads the fields directly.
class ClientVersionTO
{
public:
    ClientVersionTO() = default;

    // All three members are required strings; a failed read changes no field.
    bool loadFromJsonObject(const QJsonObject& json);
    QString errorMsg() const { return _errorMsg; }
    // {name:'..',version_compatible:'..',version_latest:'..'}
    QString toString() const;

    QString clientType;
    QString compatibleVersion;
    QString latestVersion;

private:
    QString _errorMsg;
};
