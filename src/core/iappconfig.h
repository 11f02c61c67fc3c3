#pragma once

#include <QList>
#include <QString>
#include <QVariant>

// The application settings as the components that receive them see them (database backup,
// statistics). Implemented by AppConfig.
class IAppConfig
{
public:
    virtual ~IAppConfig() = default;

    // Removes the global keys (a key naming a group removes the whole group).
    virtual void clear(const QList<QString>& keys) = 0;
    // The stored value of the key, or its built-in default; invalid when neither exists.
    virtual QVariant getProperty(const QString& key, bool global = true) = 0;
    // Stores the value at once.
    virtual void setProperty(const QString& key, const QVariant& value, bool global = true) = 0;
};
