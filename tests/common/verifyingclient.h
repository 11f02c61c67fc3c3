#pragma once

// A stand-in for the desktop app: a WebSocket client of the service's loopback TLS server
// that trusts only the built-in certificate and verifies the peer's name.

#include "core/orbresources.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QWebSocket>

inline QSslCertificate builtInCertificate()
{
    OrbResources::init();
    QFile file(":/res/cert/localhost.cer");
    if (!file.open(QIODevice::ReadOnly))
        return QSslCertificate();
    return QSslCertificate(&file, QSsl::Pem);
}

struct VerifyingClient
{
    QWebSocket socket;
    QStringList messages;
    QList<QSslError> errors;
    int pongs = 0;

    VerifyingClient()
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates({ builtInCertificate() });
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket.setSslConfiguration(configuration);
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
            [this](const QString& text) { messages << text; });
        QObject::connect(
            &socket, &QWebSocket::sslErrors, [this](const QList<QSslError>& e) { errors << e; });
        QObject::connect(&socket, &QWebSocket::pong, [this]() { ++pongs; });
    }
    bool open(const QString& url, int timeoutMs = 10000)
    {
        QSignalSpy connected(&socket, &QWebSocket::connected);
        socket.open(QUrl(url));
        return connected.wait(timeoutMs);
    }
    bool waitForMessage(int count = 1)
    {
        return QTest::qWaitFor([&]() { return messages.size() >= count; }, 60000);
    }
    // Sends a ping and waits for its pong (answered by the server's WebSocket layer).
    bool ping(int timeoutMs = 5000)
    {
        const int before = pongs;
        socket.ping(QByteArrayLiteral("are you there"));
        return QTest::qWaitFor([&]() { return pongs > before; }, timeoutMs);
    }
    // Connects and is answered (a pong) within the time; the time taken goes to elapsedMs.
    bool connectAndPing(const QString& url, int timeoutMs, qint64* elapsedMs = nullptr)
    {
        QElapsedTimer timer;
        timer.start();
        const bool answered
            = open(url, timeoutMs) && ping(int(qMax<qint64>(1, timeoutMs - timer.elapsed())));
        if (elapsedMs)
            *elapsedMs = timer.elapsed();
        return answered && timer.elapsed() <= timeoutMs;
    }
};
