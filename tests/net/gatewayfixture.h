/*
 * Runs the test gateway as a child process and lets a test steer it over HTTP. start() launches
 * the script, waits for one line of JSON on its output and takes the ports, base address and CA
 * file from it; the other calls depend on those values. Control calls block until the answer
 * arrives and return it as a JSON object. A typical test calls startTrusted() once, then
 * freshWebSession() before each case, and passes the result to threadSession().
 */
#pragma once

// Starts the local test gateway on free ports and talks to its control API.

#include <QDeadlineTimer>
#include <QDebug>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include "model/serverinfo.h"
#include "net/orbsession.h"
#include "net/request.h"

#include <memory>

class GatewayFixture
{
public:
    GatewayFixture() = default;
    ~GatewayFixture() { stop(); }

    // Starts the gateway; false (with errorText) when it does not come up.
    bool start(const QStringList& extraArgs = {})
    {
        // The gateway is told to use this folder for its certificates, so there is no point in
        // launching it without one.
        if (!m_certDir.isValid()) {
            m_error = "no temporary folder";
            return false;
        }
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        // Port 0 asks the system for free ports, which lets several test programs run side by
        // side. The numbers chosen are known only from the start-up line.
        QStringList args { QStringLiteral(ORB_TEST_GATEWAY), "--cert-dir", m_certDir.path(),
            "--port", "0", "--control-port", "0" };
        args << extraArgs;
        m_process->start("/usr/bin/python3", args);
        if (!m_process->waitForStarted(60000)) {
            m_error = "gateway did not start: " + m_process->errorString();
            return false;
        }
        // Waits up to 30 seconds in slices of 200 ms. A complete line is looked for before the
        // process state, so a line written just before an exit is still read, while a gateway that
        // dies early ends the wait at once.
        QDeadlineTimer deadline(30000);
        QByteArray line;
        while (!deadline.hasExpired()) {
            if (m_process->canReadLine()) {
                line = m_process->readLine();
                break;
            }
            if (m_process->state() != QProcess::Running)
                break;
            m_process->waitForReadyRead(200);
        }
        // A timeout, an early exit and a line that is not JSON all end up as an empty object here,
        // so one check covers them. The error output, kept apart from the start-up line by the
        // separate channels, then gives the reason.
        const QJsonObject info = QJsonDocument::fromJson(line).object();
        if (info.isEmpty()) {
            m_error = "gateway gave no start-up line: "
                + QString::fromUtf8(m_process->readAllStandardError());
            return false;
        }
        m_port = info.value("port").toInt();
        m_controlPort = info.value("controlPort").toInt();
        m_baseUrl = info.value("baseUrl").toString();
        m_caFile = info.value("caFile").toString();
        // toInt() gives 0 for a missing member, so both ports must have been reported.
        return m_port > 0 && m_controlPort > 0;
    }

    // Asks the process to end and kills it only after 60 seconds without success. Calling it
    // again, or without a start, does nothing, which lets the destructor call it unconditionally.
    void stop()
    {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(60000)) {
                m_process->kill();
                m_process->waitForFinished(60000);
            }
        }
        m_process.reset();
    }

    QString errorText() const { return m_error; }
    QString baseUrl() const { return m_baseUrl; }
    QString caFile() const { return m_caFile; }
    int port() const { return m_port; }

    // One control call; the JSON answer (empty on failure).
    QJsonObject control(
        const QByteArray& method, const QString& subpath, const QJsonValue& body = QJsonValue())
    {
        // Made anew for each call, so the fixture holds no network object tied to one thread.
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(
            QStringLiteral("http://127.0.0.1:%1/__control%2").arg(m_controlPort).arg(subpath)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // Stays empty when no body is given, as the default QJsonValue is neither an object nor an
        // array.
        QByteArray data;
        if (body.isObject())
            data = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        else if (body.isArray())
            data = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
        QNetworkReply* reply = manager.sendCustomRequest(request, method, data);
        // Turns the asynchronous request into a blocking one. Other events of the calling thread
        // are still handled while it waits. The timer ends the wait after 60 seconds, and is
        // dropped along with the loop if the answer comes first.
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        // If the reply had already finished, its signal would be gone and the loop would wait for
        // the timer.
        if (!reply->isFinished())
            loop.exec();
        const QByteArray raw = reply->readAll();
        const QJsonObject answer = QJsonDocument::fromJson(raw).object();
        // An answer of {} counts as a failure too and is logged. The warning gives the status and
        // the first 200 bytes, since the caller sees only an empty object.
        if (answer.isEmpty())
            qWarning().noquote()
                << "gateway control" << method << subpath << "failed:"
                << (reply->isFinished() ? reply->errorString()
                                        : QStringLiteral("no answer in 60 s"))
                << "HTTP" << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                << raw.left(200);
        // Deleted here, while the manager that is its parent still exists.
        delete reply;
        return answer;
    }

    QJsonObject createSession(const QJsonObject& values = {})
    {
        return control("POST", "/sessions", values);
    }

    // Starts the gateway and makes the server sessions of this process trust its test CA.
    bool startTrusted(const QStringList& extraArgs = {})
    {
        if (!start(extraArgs))
            return false;
        // The environment belongs to the whole process, so sessions on worker threads can find the
        // file as well.
        qputenv(OrbSession::EXTRA_CA_FILE_ENV, caFile().toLocal8Bit());
        return true;
    }

    // Before a test: no delay timer left from the last one, a fresh gateway, and a new web
    // session (username, sessionId, xsrfToken, transportKey) for the user.
    QJsonObject freshWebSession(const QString& username)
    {
        Request::resetDelayTimers();
        // Comes before the session is created, so that the new session starts on the cleared
        // gateway.
        reset();
        return createSession({ { "username", username } });
    }

    // A new server session of the calling thread on this gateway, holding the web session
    // when one is given.
    OrbSession* threadSession(const QJsonObject& web = {})
    {
        // Without this, instance() could return the thread's earlier session with its old server
        // and login.
        OrbSession::destroyInstance();
        OrbSession* session = OrbSession::instance();
        ServerInfo info("LT", "test", "gateway", baseUrl(), "", true);
        session->setServer(&info);
        // Uses the member names that createSession() answers with, so its result can be passed in
        // directly.
        if (!web.isEmpty())
            session->setupSession(web.value("sessionId").toString(),
                web.value("xsrfToken").toString(), web.value("transportKey").toString());
        return session;
    }
    // A file of a safe's root folder as the gateway's tree lists it ("size", "checksum", ...);
    // empty when there is none.
    QJsonObject rootFile(qint64 safeId, const QString& name)
    {
        // Searches only the direct children of the root and returns the first with that name. The
        // safe's id is compared as a 64-bit integer.
        for (const QJsonValue& s : control("GET", "/tree").value("safes").toArray()) {
            if (s.toObject().value("safeId").toInteger() != safeId)
                continue;
            for (const QJsonValue& c :
                s.toObject().value("root").toObject().value("children").toArray()) {
                if (c.toObject().value("name").toString() == name)
                    return c.toObject();
            }
        }
        return QJsonObject();
    }
    void addFault(const QJsonObject& rule) { control("POST", "/faults", rule); }
    void reset() { control("POST", "/reset", QJsonObject {}); }
    // Requests the gateway has recorded, limited to one call when a name is given. The name goes
    // into the query as it stands.
    QJsonArray requests(const QString& call = QString())
    {
        return control("GET",
            call.isEmpty() ? QStringLiteral("/requests") : QStringLiteral("/requests?call=") + call)
            .value("requests")
            .toArray();
    }

    // The value of a recorded request's header (case-insensitive name); empty when absent.
    static QString header(const QJsonObject& entry, const QString& name)
    {
        // Headers are recorded as [name, value] pairs, so a repeated name is possible; the first
        // one found is returned.
        for (const QJsonValue& pair : entry.value("headers").toArray()) {
            const QJsonArray p = pair.toArray();
            if (p.at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
                return p.at(1).toString();
        }
        return QString();
    }
    // Tells a missing header from one with an empty value, for which header() gives the same
    // result.
    static bool hasHeader(const QJsonObject& entry, const QString& name)
    {
        for (const QJsonValue& pair : entry.value("headers").toArray()) {
            if (pair.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }

private:
    std::unique_ptr<QProcess> m_process;
    // Removed with the fixture. The destructor's stop() has ended the gateway by then, so the
    // folder does not vanish under a running process.
    QTemporaryDir m_certDir;
    QString m_error;
    QString m_baseUrl;
    QString m_caFile;
    int m_port = 0;
    int m_controlPort = 0;
};
