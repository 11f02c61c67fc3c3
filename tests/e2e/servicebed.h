#pragma once

// The whole chain for end-to-end tests: the local test gateway, the real service binary with
// a home of its own that selects the gateway as its server, and desktop-app clients over the
// service's loopback TLS WebSocket.

#include "../app/serviceprocess.h"
#include "../net/gatewayfixture.h"
#include "verifyingclient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

// A desktop-app stand-in that keeps every frame it receives, in order, and finds frames by
// their "type". "update" notices may arrive at any moment; the look-ups skip them unless
// asked for.
class ServiceClient : public VerifyingClient
{
public:
    // The frames received so far, parsed; texts[i] belongs to frames[i].
    QList<QJsonObject> frames() const
    {
        QList<QJsonObject> result;
        for (const QString& text : messages)
            result << QJsonDocument::fromJson(text.toUtf8()).object();
        return result;
    }
    static QString typeOf(const QString& text)
    {
        return QJsonDocument::fromJson(text.toUtf8()).object().value("type").toString();
    }

    void send(const QString& type, const QJsonObject& payload = {})
    {
        sendText(QString::fromUtf8(
            QJsonDocument(QJsonObject { { "type", type }, { "payload", payload } })
                .toJson(QJsonDocument::Compact)));
    }
    void sendText(const QString& text)
    {
        m_sent = messages.size();
        socket.sendTextMessage(text);
    }
    // Index of the first frame of the type at or after `from`, or -1.
    int indexOf(const QString& type, int from = 0) const
    {
        for (int i = from; i < messages.size(); ++i) {
            if (typeOf(messages.at(i)) == type)
                return i;
        }
        return -1;
    }
    // Waits for the next frame of the type after the cursor (the last request or frame
    // taken); moves the cursor past it. Empty when none came in time.
    QJsonObject next(const QString& type, int timeoutMs = 60000)
    {
        int found = -1;
        (void)QTest::qWaitFor(
            [&]() {
                found = indexOf(type, m_cursor);
                return found >= 0;
            },
            timeoutMs);
        if (found < 0)
            return QJsonObject();
        m_cursor = found + 1;
        return QJsonDocument::fromJson(messages.at(found).toUtf8()).object();
    }
    QString nextText(const QString& type, int timeoutMs = 60000)
    {
        const QJsonObject frame = next(type, timeoutMs);
        return frame.isEmpty() ? QString() : messages.at(m_cursor - 1);
    }
    // Sends a request and waits for its reply; the reply's payload (empty when none came).
    QJsonObject request(const QString& type, const QJsonObject& payload, const QString& replyType,
        int timeoutMs = 60000)
    {
        m_cursor = messages.size();
        send(type, payload);
        return next(replyType, timeoutMs).value("payload").toObject();
    }
    // The first frame after the last request that is not an "update" notice, waiting for it.
    QJsonObject firstAfterRequest(int timeoutMs = 60000)
    {
        int found = -1;
        (void)QTest::qWaitFor(
            [&]() {
                for (int i = m_sent; i < messages.size(); ++i) {
                    if (typeOf(messages.at(i)) != QLatin1String("update")) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found < 0 ? QJsonObject()
                         : QJsonDocument::fromJson(messages.at(found).toUtf8()).object();
    }
    // The types of the frames from `from` on, "update" notices left out.
    QStringList typesFrom(int from) const
    {
        QStringList types;
        for (int i = from; i < messages.size(); ++i) {
            const QString type = typeOf(messages.at(i));
            if (type != QLatin1String("update"))
                types << type;
        }
        return types;
    }
    // True when no frame other than an "update" notice arrives before the reply to a "status"
    // request sent now: the service answers in order, so what it was to send for earlier
    // requests and events it has sent by then. The cursor is left after that reply.
    bool quietUntilStatus(int timeoutMs = 60000)
    {
        const int before = messages.size();
        send(QStringLiteral("status"));
        int reply = -1;
        if (!QTest::qWaitFor(
                [&]() { return (reply = indexOf(QStringLiteral("statusResponse"), before)) >= 0; },
                timeoutMs))
            return false;
        m_cursor = reply + 1;
        for (int i = before; i < reply; ++i) {
            const QString type = typeOf(messages.at(i));
            if (type != QLatin1String("update"))
                return false;
        }
        return true;
    }
    // Frames that break the wire conventions: replies (types ending in "esponse") written as
    // indented JSON, every other frame compact, members in ascending order of their names
    // (which is how the JSON writer orders them when it writes the parsed object back).
    QStringList formatFaults() const
    {
        QStringList faults;
        for (const QString& text : messages) {
            const QJsonDocument parsed = QJsonDocument::fromJson(text.toUtf8());
            const bool reply = typeOf(text).endsWith(QLatin1String("esponse"));
            const QByteArray expected
                = parsed.toJson(reply ? QJsonDocument::Indented : QJsonDocument::Compact);
            if (!parsed.isObject() || text.toUtf8() != expected)
                faults << text.left(300);
        }
        return faults;
    }
    int cursor() const { return m_cursor; }
    void setCursor(int cursor) { m_cursor = cursor; }

private:
    int m_cursor = 0;
    int m_sent = 0;
};

// The gateway, one service process and its home; clients connect to url().
class ServiceBed
{
public:
    GatewayFixture gateway;
    std::unique_ptr<ServiceHome> home;
    std::unique_ptr<ServiceProcess> service;
    quint16 port = 0;

    // The server prefix a client names in "auth": the custom server, which the service's
    // settings point at the gateway.
    static QString env() { return QStringLiteral("CUSTOM"); }

    bool startGateway(QString* why, const QStringList& args = {})
    {
        if (gateway.start(args))
            return true;
        *why = gateway.errorText();
        return false;
    }

    // A fresh home and a started service; settings written before the start.
    bool startService(QString* why, const QHash<QString, QVariant>& settings = {},
        const QHash<QString, QString>& environment = {})
    {
        stopService();
        home = std::make_unique<ServiceHome>();
        home->writeSetting("net/server", "CUSTOM");
        home->writeSetting("net/custom_server_url", gateway.baseUrl());
        for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
            home->writeSetting(it.key(), it.value());
        home->setEnv("ORB_EXTRA_CA_FILE", gateway.caFile());
        for (auto it = environment.constBegin(); it != environment.constEnd(); ++it)
            home->setEnv(it.key(), it.value());
        return restartService(why);
    }
    // Starts the service again on the same home (after stopService), with further command-
    // line arguments when given.
    // A port that another process took between its choice and the service's bind is chosen
    // again.
    bool restartService(QString* why, const QStringList& extraArgs = {})
    {
        for (int attempt = 1;; ++attempt) {
            port = freeLoopbackPort();
            service = std::make_unique<ServiceProcess>(*home);
            if (!service->start(QStringList { "-port", QString::number(port) } + extraArgs)) {
                *why = "the service did not start";
                return false;
            }
            if (service->waitForOutput(kStartedLine))
                return true;
            const QString output = service->output();
            if (attempt < 5 && service->process().state() == QProcess::NotRunning
                && output.contains(QLatin1String("bind: Address already in use"))) {
                qWarning("port %u was taken before the service bound it: another one", port);
                continue;
            }
            // The whole output in a file; the message (which the test log cuts short) ends
            // with its last lines.
            QFile file(QDir::temp().filePath(
                QStringLiteral("%1-%2-start.log")
                    .arg(QCoreApplication::applicationName(), QTest::currentTestFunction())));
            if (file.open(QIODevice::WriteOnly))
                file.write(output.toUtf8());
            *why = QStringLiteral("the service did not finish its start (its output: %1): ...%2")
                       .arg(file.fileName(), output.right(600));
            return false;
        }
    }
    void stopService()
    {
        if (service && service->process().state() != QProcess::NotRunning) {
            service->process().terminate();
            if (service->waitForExit(60000) == -1
                && service->process().state() != QProcess::NotRunning) {
                service->process().kill();
                service->process().waitForFinished(60000);
            }
        }
    }
    bool serviceRunning() { return service && service->process().state() == QProcess::Running; }
    // Sends a request, checks its started reply and returns the payload of its result event;
    // empty (with the reply and the service's warnings logged) when it was not started.
    QJsonObject operation(ServiceClient& client, const QString& type, const QJsonObject& payload,
        const QString& replyType, const QString& status, const QString& eventType)
    {
        const QJsonObject reply = client.request(type, payload, replyType);
        if (reply.value("status").toString() != status) {
            qWarning("%s answered %s; the service's warnings:\n%s", qPrintable(type),
                QJsonDocument(reply).toJson(QJsonDocument::Compact).constData(),
                qPrintable(service->output().split('\n').filter(" warning ").join('\n')));
            return QJsonObject();
        }
        return client.next(eventType).value("payload").toObject();
    }
    // Adds the user's safe to the synced ones through a client of its own, closed afterwards.
    bool addToSynced(const QString& user, qint64 safeId, const QString& safeType)
    {
        std::unique_ptr<ServiceClient> client = authenticated(user);
        if (!client)
            return false;
        if (client->request("getNotSyncedSafes", {}, "GetNotSyncedSafesResponse")
                .value("status")
                .toString()
            != QLatin1String("GET_NOT_SYNCED_SAFES_STARTED"))
            return false;
        client->next("getNotSyncedSafesMessage");
        return operation(*client, "addSafeToSync",
            { { "safeId", QJsonObject { { "id", safeId }, { "type", safeType } } } },
            "AddSafeToSyncResponse", "ADD_SAFE_TO_SYNC_STARTED", "addSafeToSyncMessage")
            .value("finished")
            .toBool();
    }
    // After a failed test: its service's output goes to a file named after the test, for a
    // reader of the failure.
    void keepLogOfFailure(const char* testName) const
    {
        if (!QTest::currentTestFailed() || !service)
            return;
        QFile file(QDir::temp().filePath(
            QStringLiteral("%1-%2.log").arg(testName, QTest::currentTestFunction())));
        if (file.open(QIODevice::WriteOnly))
            file.write(service->output().toUtf8());
        qWarning("the service's log: %s", qPrintable(file.fileName()));
    }

    QString url() const { return QStringLiteral("wss://127.0.0.1:%1").arg(port); }

    std::unique_ptr<ServiceClient> connect()
    {
        auto client = std::make_unique<ServiceClient>();
        if (!client->open(url()))
            return nullptr;
        return client;
    }

    // A new web session of the gateway for the user, as the desktop app would get it.
    QJsonObject webSession(const QString& username)
    {
        return gateway.createSession({ { "username", username } });
    }
    // The "auth" payload handing that session over.
    static QJsonObject authPayload(const QJsonObject& web, const QString& env = ServiceBed::env())
    {
        return { { "env", env }, { "username", web.value("username").toString() },
            { "jsessionid", web.value("sessionId").toString() },
            { "sessionKey", web.value("transportKey").toString() },
            { "xsrf", web.value("xsrfToken").toString() } };
    }

    // A connected client, authenticated with a new web session of the user; null on failure.
    std::unique_ptr<ServiceClient> authenticated(
        const QString& username, QJsonObject* web = nullptr)
    {
        const QJsonObject session = webSession(username);
        if (web)
            *web = session;
        auto client = connect();
        if (!client)
            return nullptr;
        const QJsonObject reply = client->request("auth", authPayload(session), "authResponse");
        if (reply.value("status").toString() != QLatin1String("AUTHENTICATED"))
            return nullptr;
        return client;
    }

    // A safe of the user on the gateway with files {path: content}; its id.
    qint64 addSafe(const QString& username, const QString& name, const QString& type,
        const QHash<QString, QByteArray>& files)
    {
        const QJsonObject safe = gateway.control("POST", "/safes",
            QJsonObject { { "name", name }, { "type", type },
                { "members", QJsonObject { { username, "ADMIN" } } } });
        const qint64 id = safe.value("safeId").toVariant().toLongLong();
        for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
            gateway.control("POST", "/files",
                QJsonObject { { "safeId", id }, { "path", it.key() },
                    { "contentBase64", QString::fromLatin1(it.value().toBase64()) } });
        }
        return id;
    }

    // The folder under the service's home where added safes go.
    QString syncRoot() const { return home->path() + QStringLiteral("/Corvale Files"); }
};

// Files under a folder: relative path -> SHA-256 hex; hidden entries (the shadow folders)
// left out.
inline QMap<QString, QString> localFiles(const QString& folder)
{
    QMap<QString, QString> files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        files.insert(QDir(folder).relativeFilePath(path),
            QString::fromLatin1(
                QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()));
    }
    return files;
}

// The files of a safe in the gateway's tree: path without the leading "/" -> SHA-256 hex.
inline QMap<QString, QString> remoteFiles(GatewayFixture& gateway, qint64 safeId)
{
    QMap<QString, QString> files;
    const QJsonObject tree = gateway.control("GET", "/tree");
    std::function<void(const QJsonObject&)> walk = [&](const QJsonObject& node) {
        if (node.value("type").toString() == QLatin1String("f")) {
            QString path = node.value("path").toString();
            if (path.startsWith('/'))
                path.remove(0, 1);
            files.insert(path, node.value("checksum").toString().remove(QStringLiteral("sha256:")));
        }
        for (const QJsonValue& child : node.value("children").toArray())
            walk(child.toObject());
    };
    for (const QJsonValue& safe : tree.value("safes").toArray()) {
        const QJsonObject s = safe.toObject();
        if (s.value("safeId").toVariant().toLongLong() == safeId)
            walk(s.value("root").toObject());
    }
    return files;
}
