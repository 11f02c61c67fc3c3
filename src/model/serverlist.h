#pragma once

#include "model/serverinfo.h"

#include <QList>
#include <QObject>
#include <QString>

class QStringListModel;

// The catalogue of selectable servers (the entries of the configuration's "servers/serverlist"
// followed by the built-in "LOCALDEV" and "CUSTOM") and the current selection, which is saved
// at once under "net/server" as the selected entry's prefix. The catalogue is fixed at
// construction, so the entry pointers handed out stay valid for the list's life.
class ServerList : public QObject
{
    Q_OBJECT

public:
    explicit ServerList(QObject* parent = nullptr);

    virtual const ServerInfo* selected() const;
    virtual const ServerInfo* primary() const;
    // A null server is refused with a warning; otherwise the prefix is saved and the entry
    // selected.
    virtual void select(const ServerInfo* server, bool emitSignal);
    virtual const ServerInfo* serverByPos(int pos) const;
    virtual const ServerInfo* serverByPrefix(const QString& prefix) const;

    // The catalogue built anew from the configuration tree. An entry that does not read is
    // left out with a warning naming its position and the failure.
    static QList<ServerInfo> servers();

    const ServerInfo* serverByName(const QString& name) const;
    const ServerInfo* serverByUrl(const QString& url) const;
    bool isDefault() const;
    bool isCustomServer() const;
    void selectCustomServer(QString url);
    // The names of all entries in catalogue order; the caller owns the model.
    QStringListModel* buildModel() const;
    void loadFromSettings();

signals:
    void selectedServerChanged();

private:
    static QString savedPrefix();

    QList<ServerInfo> _servers;
    const ServerInfo* _selected = nullptr;
    const ServerInfo* _primary = nullptr;
};
