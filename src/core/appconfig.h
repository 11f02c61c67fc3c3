#pragma once

#include "core/iappconfig.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

// The application settings: named values in the user's stored settings, each with a built-in
// default. Every call opens its own settings object (OrbSettings), so the object can be used
// from any thread without a lock.
//
// A setting is global (stored under its key) or per user: "user/" + server prefix + "/" +
// account name + "/" + key, the server prefix and account name being those of the calling
// thread's server session. The core does not know the session class: the server-connection
// layer registers a provider with setSessionIdentityProvider(); until then (and when the
// provider is reset) both parts are empty.
class AppConfig : public QObject, public IAppConfig
{
    Q_OBJECT
public:
    // What the per-user names need of the calling thread's server session.
    struct SessionIdentity
    {
        QString serverPrefix;
        QString username;
    };
    // Called on the thread that builds a per-user name; returns that thread's session data.
    using SessionIdentityProvider = std::function<SessionIdentity()>;

    explicit AppConfig(QObject* parent = nullptr);
    ~AppConfig() override = default;

    // Sets the built-in defaults, then the extras over them (replacing any earlier defaults).
    void init(const QHash<QString, QVariant>& extras = QHash<QString, QVariant>());

    // The name under which the key is stored.
    QString getName(const QString& key, bool global) const;

    void clear(const QList<QString>& keys) override;
    QVariant getProperty(const QString& key, bool global = true) override;
    void setProperty(const QString& key, const QVariant& value, bool global = true) override;
    // The stored value as stored (not converted), or the given default when nothing is stored.
    QVariant getQSettingsProperty(const QString& key, const QVariant& defaultValue, bool global);

    // The defaults in force (after init).
    QHash<QString, QVariant> defaults() const { return _defaults; }

    static void setSessionIdentityProvider(SessionIdentityProvider provider);
    static SessionIdentity currentSessionIdentity();

private:
    QHash<QString, QVariant> _defaults;
};
