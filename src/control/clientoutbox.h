#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <limits>

class QTcpSocket;
class QWebSocket;

// What the service sends to one desktop-app connection, in order. A frame is handed to the
// socket only while the bytes it was given but has not sent yet (plain and encrypted) stay
// below the cap, a few hundred KiB, and the kernel's send buffer of the connection is kept
// small: what sits in front of a fresh event is little. The rest waits here and goes out as the
// socket reports bytes written.
//
// What waits here is held within a byte bound and a margin past it, a quarter of the bound: the
// bytes waiting never pass the two together, whatever the client's timing. While frames wait, a
// new byte-progress record (Replaceable) takes the place of the older waiting one and goes to
// the tail, so it never overtakes an earlier event. Past the bound, byte progress and the
// results of actions that succeeded (Droppable) are dropped, the oldest first, once the socket
// has written nothing for the drop grace (so that a burst to a client that keeps up loses
// nothing), or at once when the margin is used up: the grace is spent in bytes as well as in
// time, and from then on the bound holds until the backlog has cleared. The client learns every
// action from the terminal frame: once that frame waits too, the droppable frames in front of it
// are superseded and go at once, whatever the bound and the grace, so that a slow client learns
// of the end soon. Every other frame (replies, failed results, the start and end of an activity,
// every other event) is kept, and nothing is reordered. The terminal frame and a frame larger
// than the bound are outside the bound: never dropped, and sent whole. They and the other frames
// that cannot be dropped may pass the bound and the margin.
//
// The hard bound counts every byte that waits here, whatever its kind and size: once they pass
// it, the connection is closed with a log line. The one frame it lets wait uncounted is the
// oldest waiting one larger than the bound (the end of a large sync can be): it goes out whole,
// what waits beside it counts, a second such frame too; once it has left (sent, or replaced by
// newer byte progress), the oldest other such frame takes its place. A client that reads is thus
// never closed for the size of one frame, only for how far it is behind; what is held for it is
// at most the hard bound, that one frame and what the socket was handed. From the
// environment, a bound below the floor is raised to it, and a hard bound below the bound and its
// margin to those; a value that is no byte count (not a number, negative, or so large that the
// bound and its margin would overflow) leaves the default; each with a warning line.
//
// A connection is closed as stalled, with a log line, only when frames wait and nothing at all
// has left for the stall time: bytes the socket reports written and the kernel's send queue
// shrinking both count. A client that reads, however slowly, stays. A large frame on its way is
// no reason either. The sync goes on without a closed client.
//
// One outbox per socket, its child; main thread only.
class ClientOutbox : public QObject
{
    Q_OBJECT
public:
    enum class Kind {
        // Never dropped.
        Keep,
        // Byte progress: a newer record replaces the waiting one; may be dropped.
        Replaceable,
        // The result of an action that succeeded: may be dropped.
        Droppable,
        // The end of the sync with every executed action: outside the bound.
        Terminal,
    };

    // Bytes in the socket's hands, not yet sent, above which frames wait here.
    static constexpr qint64 DEFAULT_CAP = 256 * 1024;
    // Bytes that may wait here before droppable frames go.
    static constexpr qint64 DEFAULT_BOUND = 4 * 1024 * 1024;
    // The margin past any bound is this part of it (1 MiB past the default bound).
    static constexpr int MARGIN_DIVISOR = 4;
    // The least bound the environment sets: a typical frame fits in it.
    static constexpr qint64 BOUND_FLOOR = 64 * 1024;
    // Bytes waiting, of any kind, above which the connection is closed.
    static constexpr qint64 DEFAULT_HARD_BOUND = 64 * 1024 * 1024;
    // Time without bytes written before the bound drops frames (the margin not used up).
    static constexpr int DEFAULT_DROP_GRACE_MS = 1000;
    // Time without any progress after which a connection with waiting frames is closed.
    static constexpr int DEFAULT_STALL_TIMEOUT_MS = 60000;
    // The kernel's send buffer of each connection as set (the kernel reports twice this).
    static constexpr int DEFAULT_SEND_BUFFER = 128 * 1024;
    // Environment variables that change these for the processes started with them.
    static const char* const CAP_ENV; // "ORB_WS_OUTBOX_CAP"
    static const char* const BOUND_ENV; // "ORB_WS_OUTBOX_BOUND"
    static const char* const HARD_BOUND_ENV; // "ORB_WS_OUTBOX_HARD_BOUND"
    static const char* const DROP_GRACE_ENV; // "ORB_WS_DROP_GRACE_MS"
    static const char* const STALL_TIMEOUT_ENV; // "ORB_WS_STALL_TIMEOUT_MS"
    static const char* const SEND_BUFFER_ENV; // "ORB_WS_SEND_BUFFER"

    // The settings of outboxes made afterwards (process-wide).
    static void setCap(qint64 bytes);
    static qint64 cap();
    static void setBound(qint64 bytes);
    static qint64 bound();
    // The margin past a bound: the bytes the grace may let wait beyond it.
    static qint64 marginOf(qint64 bound) { return bound / MARGIN_DIVISOR; }
    static void setHardBound(qint64 bytes);
    static qint64 hardBound();
    static void setDropGrace(int ms);
    static void setStallTimeout(int ms);
    static int stallTimeout();
    // 0: the system's own, which autotunes.
    static void setSendBuffer(int bytes);
    // Reads the environment variables above, when set; a bound below BOUND_FLOOR and a hard
    // bound below the bound and its margin are raised to those, and a bound or hard bound that
    // is no byte count up to MOST_BYTES is left at its default, each with a warning.
    static void configureFromEnvironment();
    // The most a bound or hard bound from the environment may be: the bound and its margin
    // still fit in a qint64.
    static constexpr qint64 MOST_BYTES = std::numeric_limits<qint64>::max() / 5 * 4;

    // Replaceable for a byte-progress record (a "syncProgress" event with ok true and the
    // activity Activity_ProcessSyncActions_Progress); Droppable for a "syncExecutedOne" with ok
    // true; Terminal for "syncFinished"; Keep for every other frame.
    static Kind kindOf(const QString& type, const QJsonObject& payload);

    // The socket's outbox, made on first use.
    static ClientOutbox* of(QWebSocket* socket);
    // Queues one text frame to the socket (nothing when it is gone).
    static void send(QWebSocket* socket, const QString& text, Kind kind = Kind::Keep);

    void enqueue(const QString& text, Kind kind = Kind::Keep);
    // Frames waiting here, and the UTF-8 bytes of those within the bound.
    int waitingCount() const { return int(_waiting.size()); }
    qint64 waitingBytes() const { return _waitingBytes; }
    // Every byte that waits here, whatever its kind and size.
    qint64 heldBytes() const { return _heldBytes; }
    // The most bytes within the bound that waited at once.
    qint64 peakWaitingBytes() const { return _peakWaiting; }
    // What may wait within the bound at most: the bound and its margin.
    qint64 ceiling() const { return _bound + _margin; }
    // Bytes the socket holds that are not sent yet.
    qint64 bytesInSocket() const;
    // Bytes in the kernel's send queue of the connection (unsent and unacknowledged); -1 when
    // unknown.
    qint64 kernelQueue() const;
    // Byte-progress records dropped for a newer one.
    qint64 replacedCount() const { return _replaced; }
    // Frames dropped to hold the bound.
    qint64 droppedCount() const { return _dropped; }
    // The most the socket held unsent right after a frame was handed to it.
    qint64 peakBytesInSocket() const { return _peakInSocket; }

private:
    explicit ClientOutbox(QWebSocket* socket);
    void pump();
    void onWritten();
    void onStallCheck();
    void hand(const QString& text);
    // Drops the droppable frames in front of a waiting terminal frame, and the oldest droppable
    // frames while the bound is passed once the grace is over: the socket has not written for
    // its time, or the margin is used up.
    void holdBound();
    // The kernel's queue holds little: the client is not what keeps frames waiting.
    bool kernelHasRoom() const;
    void close(const QString& why);

    struct Frame
    {
        QString text;
        qint64 bytes = 0;
        Kind kind = Kind::Keep;
        // Counted by the bound (not the terminal frame, nor one larger than the bound).
        bool bounded = true;
        // The oldest waiting frame larger than the bound: the hard bound lets it wait uncounted.
        bool alone = false;
        bool droppable() const
        {
            return bounded && (kind == Kind::Replaceable || kind == Kind::Droppable);
        }
    };
    // Adds a frame that waits to the figures of what waits (sign 1), or takes it out (-1).
    void count(const Frame& frame, int sign);
    // The frame that waited alone has left: the oldest other waiting frame larger than the bound
    // waits alone from now on.
    void passAloneOn();

    QPointer<QWebSocket> _socket;
    // The client's address, for the log.
    QString _client;
    QPointer<QTcpSocket> _transport;
    std::deque<Frame> _waiting;
    // The leading waiting frames known to be kept (where a search for droppable ones starts).
    size_t _keptAhead = 0;
    // Terminal frames among them.
    int _terminalsWaiting = 0;
    qint64 _waitingBytes = 0;
    // Of those, the frames that cannot be dropped.
    qint64 _keptBytes = 0;
    // Every waiting byte (what the hard bound counts), and of it the frame that waits alone.
    qint64 _heldBytes = 0;
    qint64 _aloneBytes = 0;
    // Frames larger than the bound among those waiting.
    int _largeWaiting = 0;
    qint64 _peakWaiting = 0;
    qint64 _replaced = 0;
    qint64 _dropped = 0;
    qint64 _peakInSocket = 0;
    qint64 _cap = DEFAULT_CAP;
    qint64 _bound = DEFAULT_BOUND;
    qint64 _margin = DEFAULT_BOUND / MARGIN_DIVISOR;
    qint64 _hardBound = DEFAULT_HARD_BOUND;
    int _dropGraceMs = DEFAULT_DROP_GRACE_MS;
    int _stallTimeoutMs = DEFAULT_STALL_TIMEOUT_MS;
    // The kernel's send buffer as it reports it.
    qint64 _sendBuffer = 0;
    // Since the socket last reported bytes written (or the backlog arose).
    QElapsedTimer _sinceWritten;
    // The margin was used up in this backlog: the bound holds until it has cleared.
    bool _marginUsed = false;
    // Since anything at all last left: bytes written, the kernel's queue shrinking.
    QElapsedTimer _sinceProgress;
    qint64 _lastKernelQueue = -1;
    // Runs while frames wait: watches the kernel's queue, the bound and the stall time.
    QTimer _watchTimer;
    bool _closing = false;
    // Frames waited since the last time everything was sent (logged once per episode).
    bool _behind = false;
};
