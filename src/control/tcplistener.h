#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QSocketNotifier;

// A listening TCP socket on an IPv4 address whose accept loop is ours. Each time the socket
// becomes readable, waiting connections are accepted, at most ACCEPT_BATCH of them, and each
// is handed over at once as its bare descriptor: the receiver of `descriptorAccepted`
// (connected directly) owns it and wraps it in a socket or closes it. Connections still
// waiting after a batch are taken after the event loop has run once more (the socket stays
// readable), so a flood of connections does not hold up the established ones.
// When accepting fails for a reason other than an empty queue or a connection that died
// before it was taken (out of file descriptors, out of memory), accepting pauses and resumes
// after the retry interval, instead of failing again at once for as long as the cause lasts.
class TcpListener : public QObject
{
    Q_OBJECT
public:
    static constexpr int DEFAULT_RETRY_MS = 250;
    // Connections accepted at most before the event loop runs again.
    static constexpr int ACCEPT_BATCH = 32;

    explicit TcpListener(QObject* parent = nullptr);
    ~TcpListener() override;

    // Binds (with address reuse, as Qt's servers do on this platform) and listens.
    bool listen(const QHostAddress& address, quint16 port);
    void close();
    bool isListening() const { return _descriptor >= 0; }
    quint16 serverPort() const { return _port; }
    QString errorString() const { return _errorString; }
    void setRetryInterval(int ms) { _retry.setInterval(ms); }
    int retryInterval() const { return _retry.interval(); }

signals:
    void descriptorAccepted(qintptr descriptor);
    // Accepting failed with the system error `error`; it resumes after the retry interval.
    void acceptError(int error, const QString& errorString);

private:
    void acceptBatch();
    void fail(const QString& what, int error);

    int _descriptor = -1;
    quint16 _port = 0;
    QString _errorString;
    std::unique_ptr<QSocketNotifier> _notifier;
    QTimer _retry;
};
