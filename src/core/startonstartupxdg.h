#pragma once

#include "core/startonstartupplatform.h"

// The Linux layer of start at login: the main-app login service is an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop) whose Exec line starts this executable by its
// absolute path. Status 1 when the entry exists and is not hidden, 0 otherwise. There is no
// older login-items list (it never opens) and no settings page (opening it only logs).
class StartOnStartupXdg : public StartOnStartupPlatform
{
public:
    // name: the entry's file name without ".desktop"; displayName: its Name; executable: the
    // absolute path to start.
    StartOnStartupXdg(const QString& name, const QString& displayName, const QString& executable);

    // The entry of the running service (internal name, display name, executable path).
    static StartOnStartupXdg* forThisApplication();

    bool isNewerSystem() const override { return true; }
    QString systemVersion() const override;
    QString applicationPath() const override { return _executable; }

    QString serviceName() const override;
    int serviceStatus() const override;
    bool registerService(QString& error) override;
    bool unregisterService(QString& error) override;
    void openLoginItemsPage() override;

    bool openLoginItems() override { return false; }
    QStringList loginItemPaths() override { return {}; }
    void insertLoginItem(const QString&) override { }
    void removeLoginItem(const QString&) override { }

    QString entryPath() const;
    // The entry's text.
    QString entryText() const;
    // One argument of an Exec line: quoted, with the characters that the desktop entry format
    // reserves escaped, "%" doubled, and the value-string escaping of backslashes applied.
    static QString execArgument(const QString& argument);
    // A value of a key=value line: no line breaks survive.
    static QString valueString(const QString& text);

private:
    QString _name;
    QString _displayName;
    QString _executable;
};
