#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>

class QSslSocket;
class QWebSocket;

// What the service sends to one desktop-app connection, in order. A frame is handed to the
// socket only while the bytes it was given but has not sent yet (plain and encrypted) stay
// below the cap; the rest waits here and goes out as the socket reports bytes written. So a
// client that reads slowly or not at all cannot make the service buffer without bound.
//
// While frames wait, a new byte-progress record (Replaceable) takes the place of the older
// waiting one and goes to the tail, so it never overtakes an earlier event. Every other frame
// (replies, events, failed progress, the start and end of an activity) is kept.
//
// A connection whose waiting frames have not moved at all for the stall time is closed with a
// log line; a large frame on its way is no reason. The sync goes on without that client.
//
// One outbox per socket, its child; main thread only.
class ClientOutbox : public QObject
{
    Q_OBJECT
public:
    enum class Kind {
        Keep,
        Replaceable,
    };

    // Bytes in the socket's hands, not yet sent, above which frames wait here.
    static constexpr qint64 DEFAULT_CAP = 8 * 1024 * 1024;
    // Time without any bytes sent after which a connection with waiting frames is closed.
    static constexpr int DEFAULT_STALL_TIMEOUT_MS = 60000;
    // Environment variables that change both for the processes started with them (tests).
    static const char* const CAP_ENV; // "ORB_WS_OUTBOX_CAP"
    static const char* const STALL_TIMEOUT_ENV; // "ORB_WS_STALL_TIMEOUT_MS"
    // The kernel's send buffer of each connection in bytes (tests that stall a client keep
    // the kernel's share small); unset: the system's own.
    static const char* const SEND_BUFFER_ENV; // "ORB_WS_SEND_BUFFER"

    // The settings of outboxes made afterwards (process-wide).
    static void setCap(qint64 bytes);
    static qint64 cap();
    static void setStallTimeout(int ms);
    static int stallTimeout();
    static void setSendBuffer(int bytes);
    // Reads the environment variables above, when set.
    static void configureFromEnvironment();

    // Replaceable for a byte-progress record: a "syncProgress" event with ok true and the
    // activity Activity_ProcessSyncActions_Progress; Keep for every other frame.
    static Kind kindOf(const QString& type, const QJsonObject& payload);

    // The socket's outbox, made on first use.
    static ClientOutbox* of(QWebSocket* socket);
    // Queues one text frame to the socket (nothing when it is gone).
    static void send(QWebSocket* socket, const QString& text, Kind kind = Kind::Keep);

    void enqueue(const QString& text, Kind kind = Kind::Keep);
    // Frames waiting here, and their UTF-8 bytes.
    int waitingCount() const { return int(_waiting.size()); }
    qint64 waitingBytes() const { return _waitingBytes; }
    // Bytes the socket holds that are not sent yet.
    qint64 bytesInSocket() const;
    // Byte-progress records dropped for a newer one.
    qint64 replacedCount() const { return _replaced; }
    // The most the socket held unsent right after a frame was handed to it.
    qint64 peakBytesInSocket() const { return _peakInSocket; }

private:
    explicit ClientOutbox(QWebSocket* socket);
    void pump();
    void onDrained();
    void onStallCheck();
    void hand(const QString& text);

    struct Frame
    {
        QString text;
        qint64 bytes = 0;
        Kind kind = Kind::Keep;
    };

    QPointer<QWebSocket> _socket;
    QPointer<QSslSocket> _transport;
    std::deque<Frame> _waiting;
    qint64 _waitingBytes = 0;
    qint64 _replaced = 0;
    qint64 _peakInSocket = 0;
    qint64 _cap = DEFAULT_CAP;
    int _stallTimeoutMs = DEFAULT_STALL_TIMEOUT_MS;
    // Since the waiting frames last moved (or arose).
    QElapsedTimer _sinceDrain;
    QTimer _stallTimer;
    bool _closing = false;
    // Frames waited since the last time everything was sent (logged once per episode).
    bool _behind = false;
};
