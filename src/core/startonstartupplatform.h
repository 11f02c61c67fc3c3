#pragma once

#include <QString>
#include <QStringList>

// What start at login needs of the platform: the system kind, the main-app login service
// (status 0 not registered, 1 enabled, 2 requires approval, 3 not found) and the older
// session login-items list. Replaceable in tests.
class StartOnStartupPlatform
{
public:
    virtual ~StartOnStartupPlatform() = default;

    // Whether the system counts as the newer one that has the main-app login service.
    virtual bool isNewerSystem() const = 0;
    virtual QString systemVersion() const = 0;
    // The path of the running application.
    virtual QString applicationPath() const = 0;

    virtual QString serviceName() const = 0;
    virtual int serviceStatus() const = 0;
    virtual bool registerService(QString& error) = 0;
    virtual bool unregisterService(QString& error) = 0;
    virtual void openLoginItemsPage() = 0;

    // The login-items list: false when it cannot be opened.
    virtual bool openLoginItems() = 0;
    // The resolved paths of a snapshot of its items (items that do not resolve are left out).
    virtual QStringList loginItemPaths() = 0;
    virtual void insertLoginItem(const QString& path) = 0;
    virtual void removeLoginItem(const QString& path) = 0;
};
