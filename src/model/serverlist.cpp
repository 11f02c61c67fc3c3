/*
 * Builds a fixed list of servers and keeps one of them selected, as a pointer into that list.
 * servers() reads the configured entries and adds two built-in ones; the constructor takes the
 * first as primary and then applies the prefix stored in the settings. select() writes the prefix
 * back and loadFromSettings() reads it again. The selection is compared by address, so isDefault()
 * and isCustomServer() need pointers that come from this same object.
 */
#include "model/serverlist.h"

#include "core/appconfig.h"
#include "core/orbconfig.h"

#include <QJsonArray>
#include <QStringListModel>

namespace {

const QString SERVER_KEY = QStringLiteral("net/server");
const QString CUSTOM_SERVER_URL_KEY = QStringLiteral("net/custom_server_url");

// The custom server's address from the settings; empty when none is stored.
QString savedCustomUrl()
{
    OrbConfig* config = OrbConfig::instance();
    if (!config || !config->appConfig())
        return QString();
    return config->appConfig()->getProperty(CUSTOM_SERVER_URL_KEY, true).toString();
}

} // namespace

ServerList::ServerList(QObject* parent)
    : QObject(parent)
    , _servers(servers())
{
    // The two built-in entries are added even without a configuration, so the list is not empty
    // and first() has an entry to return.
    _primary = &_servers.first();
    _selected = _primary;
    const QString saved = savedPrefix();
    qInfo("ServerList::ServerList: saved server (prefix): '%s'", qUtf8Printable(saved));
    // An empty or unknown prefix leaves the primary server selected.
    if (const ServerInfo* server = saved.isEmpty() ? nullptr : serverByPrefix(saved))
        _selected = server;
}

QString ServerList::savedPrefix()
{
    OrbConfig* config = OrbConfig::instance();
    if (!config || !config->appConfig())
        return QString();
    return config->appConfig()->getProperty(SERVER_KEY, true).toString();
}

QList<ServerInfo> ServerList::servers()
{
    QList<ServerInfo> list;
    if (OrbConfig* config = OrbConfig::instance()) {
        const QJsonArray array =
            config->configManager().selectGroup(QStringLiteral("servers")).getListInJsonArray(
                QStringLiteral("serverlist"));
        // Leaving out an entry moves the later ones up: if entry 1 of 3 does not read, entry 2
        // lands at position 1 of the result.
        for (qsizetype i = 0; i < array.size(); ++i) {
            ServerInfo server;
            if (!server.loadJsonObject(array.at(i).toObject())) {
                qWarning("ServerList::servers: leaving out catalogue entry %lld: %s",
                    static_cast<long long>(i), qUtf8Printable(server.lastError));
                continue;
            }
            list.append(server);
        }
    } else {
        qWarning("ServerList::servers: no process configuration, built-in entries only");
    }
    list.append(ServerInfo(QStringLiteral("LOCALDEV"), QStringLiteral("LDEV"),
        QStringLiteral("LocalDev"), QStringLiteral("https://localhost:8443"), QString(), false));
    // Every list (the application's and each worker's) reaches the custom server at the
    // address stored in the settings.
    const QString customUrl = savedCustomUrl();
    // This entry must stay last, because isCustomServer() and selectCustomServer() find it with
    // last(). After three configured entries it has position 4.
    list.append(
        ServerInfo(QStringLiteral("CUSTOM"), QStringLiteral("CUSTOM"), QStringLiteral("Custom"),
            customUrl.isEmpty() ? QStringLiteral("https://127.0.0.1:8443") : customUrl, QString(),
            false));
    return list;
}

const ServerInfo* ServerList::selected() const
{
    return _selected;
}

const ServerInfo* ServerList::primary() const
{
    return _primary;
}

// The pointer itself is kept, so server must be an entry of this object's own catalogue.
void ServerList::select(const ServerInfo* server, bool emitSignal)
{
    if (!server) {
        qWarning("ServerList::select: server is null, ignoring");
        return;
    }
    // Without settings the choice still takes effect, but only for this object.
    if (OrbConfig* config = OrbConfig::instance(); config && config->appConfig())
        config->appConfig()->setProperty(SERVER_KEY, server->prefix, true);
    else
        qWarning("ServerList::select: no application settings, selection not saved");
    // Set before the signal, so that a directly connected slot calling selected() gets the new
    // server.
    _selected = server;
    if (emitSignal)
        emit selectedServerChanged();
}

const ServerInfo* ServerList::serverByPos(int pos) const
{
    if (pos < 0 || pos >= _servers.size())
        return nullptr;
    return &_servers.at(pos);
}

// The match is exact, case included, and the first one wins, so a configured entry comes before a
// built-in one with the same prefix.
const ServerInfo* ServerList::serverByPrefix(const QString& prefix) const
{
    for (const ServerInfo& server : _servers) {
        if (server.prefix == prefix)
            return &server;
    }
    return nullptr;
}

const ServerInfo* ServerList::serverByName(const QString& name) const
{
    for (const ServerInfo& server : _servers) {
        if (server.name == name)
            return &server;
    }
    return nullptr;
}

const ServerInfo* ServerList::serverByUrl(const QString& url) const
{
    for (const ServerInfo& server : _servers) {
        if (server.url == url)
            return &server;
    }
    return nullptr;
}

bool ServerList::isDefault() const
{
    return _selected == _primary;
}

bool ServerList::isCustomServer() const
{
    return _selected == &_servers.last();
}

// Changes the address in this list only; select() stores just the prefix, and no signal is
// emitted.
void ServerList::selectCustomServer(QString url)
{
    // The catalogue is never resized, so the entry's address stays the same.
    ServerInfo& custom = _servers.last();
    custom.url = url;
    select(&custom, false);
}

QStringListModel* ServerList::buildModel() const
{
    QStringList names;
    for (const ServerInfo& server : _servers)
        names << server.name;
    // Row n of the model is the entry that serverByPos(n) returns.
    return new QStringListModel(names);
}

// A saved prefix that matches no entry keeps the current selection; a change is made without a
// signal.
void ServerList::loadFromSettings()
{
    const QString saved = savedPrefix();
    const ServerInfo* server = serverByPrefix(saved);
    qInfo("ServerList::loadFromSettings: saved server (prefix): '%s'", qUtf8Printable(saved));
    if (server)
        _selected = server;
}
