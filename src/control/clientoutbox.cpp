#include "control/clientoutbox.h"

#include "control/sslwsserver.h"
#include "core/lazydebug.h"
#include "sync/progressinfo.h"

#include <QDebug>
#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>

#include <atomic>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {

std::atomic<qint64> g_cap { ClientOutbox::DEFAULT_CAP };
std::atomic<qint64> g_bound { ClientOutbox::DEFAULT_BOUND };
std::atomic<qint64> g_hardBound { ClientOutbox::DEFAULT_HARD_BOUND };
std::atomic<int> g_dropGraceMs { ClientOutbox::DEFAULT_DROP_GRACE_MS };
std::atomic<int> g_stallTimeoutMs { ClientOutbox::DEFAULT_STALL_TIMEOUT_MS };
std::atomic<int> g_sendBuffer { ClientOutbox::DEFAULT_SEND_BUFFER };

// How often the kernel's queue is looked at while frames wait.
constexpr int WATCH_INTERVAL_MS = 250;

// The length of the text in UTF-8, without making a copy (the terminal frame can be tens of MB).
qint64 utf8Size(QStringView text)
{
    qint64 size = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // A surrogate pair is four bytes, two for each of its halves.
        size += u < 0x80 ? 1 : u < 0x800 ? 2 : QChar::isSurrogate(u) ? 2 : 3;
    }
    return size;
}

// A value from the environment as a log line quotes it: in double quotes, with a backslash in
// front of a quote or a backslash and every byte outside printable ASCII escaped (\n, \r, \t,
// else \xHH), so that the line stays one line whatever the value holds.
QByteArray quoted(const QByteArray& value)
{
    QByteArray out("\"");
    for (const char c : value) {
        const uchar byte = uchar(c);
        if (c == '"' || c == '\\')
            out += '\\' + QByteArray(1, c);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte > 0x7e)
            out += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out + '"';
}

// A bound from the environment: false when the variable is unset or empty, and when its value
// is no whole number of bytes from 0 to MOST_BYTES, which wrong then names (NAME="value").
bool bytesFromEnvironment(const char* name, qint64& bytes, QByteArray& wrong)
{
    const QByteArray value = qgetenv(name);
    const QByteArray trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return false;
    bool ok = false;
    const qint64 read = trimmed.toLongLong(&ok);
    if (!ok || read < 0 || read > ClientOutbox::MOST_BYTES) {
        wrong = name + QByteArray("=") + quoted(value);
        return false;
    }
    bytes = read;
    return true;
}

} // namespace

const char* const ClientOutbox::CAP_ENV = "ORB_WS_OUTBOX_CAP";
const char* const ClientOutbox::BOUND_ENV = "ORB_WS_OUTBOX_BOUND";
const char* const ClientOutbox::HARD_BOUND_ENV = "ORB_WS_OUTBOX_HARD_BOUND";
const char* const ClientOutbox::DROP_GRACE_ENV = "ORB_WS_DROP_GRACE_MS";
const char* const ClientOutbox::STALL_TIMEOUT_ENV = "ORB_WS_STALL_TIMEOUT_MS";
const char* const ClientOutbox::SEND_BUFFER_ENV = "ORB_WS_SEND_BUFFER";

void ClientOutbox::setSendBuffer(int bytes)
{
    g_sendBuffer = qMax(0, bytes);
}

void ClientOutbox::setCap(qint64 bytes)
{
    g_cap = qMax<qint64>(1, bytes);
}

qint64 ClientOutbox::cap()
{
    return g_cap;
}

void ClientOutbox::setBound(qint64 bytes)
{
    g_bound = qMax<qint64>(1, bytes);
}

qint64 ClientOutbox::bound()
{
    return g_bound;
}

void ClientOutbox::setHardBound(qint64 bytes)
{
    g_hardBound = qMax<qint64>(1, bytes);
}

qint64 ClientOutbox::hardBound()
{
    return g_hardBound;
}

void ClientOutbox::setDropGrace(int ms)
{
    g_dropGraceMs = qMax(0, ms);
}

void ClientOutbox::setStallTimeout(int ms)
{
    g_stallTimeoutMs = qMax(1, ms);
}

int ClientOutbox::stallTimeout()
{
    return g_stallTimeoutMs;
}

void ClientOutbox::configureFromEnvironment()
{
    bool ok = false;
    const qint64 bytes = qEnvironmentVariable(CAP_ENV).toLongLong(&ok);
    if (ok && bytes > 0) {
        setCap(bytes);
        qInfo("ClientOutbox::configureFromEnvironment: cap %lld bytes", bytes);
    }
    qint64 bound = 0;
    QByteArray wrong;
    const bool boundSet = bytesFromEnvironment(BOUND_ENV, bound, wrong);
    if (!wrong.isEmpty()) {
        qWarning("ClientOutbox::configureFromEnvironment: %s is no byte count from 0 to %lld: the "
                 "bound is %lld bytes",
            wrong.constData(), MOST_BYTES, qint64(g_bound));
    }
    if (boundSet) {
        if (bound < BOUND_FLOOR) {
            qWarning("ClientOutbox::configureFromEnvironment: %s=%lld is below the floor of %lld "
                     "bytes: the bound is %lld bytes",
                BOUND_ENV, bound, BOUND_FLOOR, BOUND_FLOOR);
            bound = BOUND_FLOOR;
        }
        setBound(bound);
        qInfo("ClientOutbox::configureFromEnvironment: bound %lld bytes, margin %lld bytes past it",
            bound, marginOf(bound));
    }
    const int grace = qEnvironmentVariable(DROP_GRACE_ENV).toInt(&ok);
    if (ok && grace >= 0) {
        setDropGrace(grace);
        qInfo("ClientOutbox::configureFromEnvironment: drop grace %d ms", grace);
    }
    const int ms = qEnvironmentVariable(STALL_TIMEOUT_ENV).toInt(&ok);
    if (ok && ms > 0) {
        setStallTimeout(ms);
        qInfo("ClientOutbox::configureFromEnvironment: stall time-out %d ms", ms);
    }
    const int buffer = qEnvironmentVariable(SEND_BUFFER_ENV).toInt(&ok);
    if (ok && buffer >= 0) {
        setSendBuffer(buffer);
        qInfo("ClientOutbox::configureFromEnvironment: send buffer %d bytes", buffer);
    }
    // Every byte that waits counts toward the hard bound, the droppable ones within the margin
    // too: below the bound and its margin it would close a client that the grace spares.
    qint64 hard = 0;
    QByteArray wrongHard;
    const bool hardSet = bytesFromEnvironment(HARD_BOUND_ENV, hard, wrongHard);
    if (!boundSet && !hardSet && wrongHard.isEmpty())
        return;
    if (!hardSet)
        hard = g_hardBound;
    const qint64 least = g_bound + marginOf(g_bound);
    const qint64 used = qMax(hard, least);
    if (!wrongHard.isEmpty() && hard >= least) {
        qWarning("ClientOutbox::configureFromEnvironment: %s is no byte count from 0 to %lld: the "
                 "hard bound is %lld bytes",
            wrongHard.constData(), MOST_BYTES, used);
    } else if (!wrongHard.isEmpty()) {
        // The figure used may be above the range just named: the line says where it comes
        // from.
        qWarning("ClientOutbox::configureFromEnvironment: %s is no byte count from 0 to %lld, and "
                 "the hard bound of %lld bytes is below the bound and its margin, %lld + %lld "
                 "bytes: the hard bound is %lld bytes",
            wrongHard.constData(), MOST_BYTES, hard, qint64(g_bound), marginOf(g_bound), used);
    } else if (hard < least) {
        const QByteArray given = hardSet
            ? HARD_BOUND_ENV + QByteArray("=") + QByteArray::number(hard)
            : "the hard bound of " + QByteArray::number(hard) + " bytes (" + HARD_BOUND_ENV
                + " unset)";
        qWarning("ClientOutbox::configureFromEnvironment: %s is below the bound and its margin, "
                 "%lld bytes: the hard bound is %lld bytes",
            given.constData(), least, used);
    } else if (!hardSet) {
        return;
    }
    setHardBound(used);
    qInfo("ClientOutbox::configureFromEnvironment: hard bound %lld bytes", used);
}

ClientOutbox::Kind ClientOutbox::kindOf(const QString& type, const QJsonObject& payload)
{
    static const QString transferActivity
        = ProgressInfo::activity2Name(ProgressInfo::Activity_ProcessSyncActions_Progress);
    if (type == QLatin1String("syncFinished"))
        return Kind::Terminal;
    const bool ok = payload.value(QStringLiteral("ok")).toBool(false);
    if (type == QLatin1String("syncExecutedOne"))
        return ok ? Kind::Droppable : Kind::Keep;
    const bool byteProgress = type == QLatin1String("syncProgress") && ok
        && payload.value(QStringLiteral("progressInfo"))
                .toObject()
                .value(QStringLiteral("activity"))
                .toString()
            == transferActivity;
    return byteProgress ? Kind::Replaceable : Kind::Keep;
}

ClientOutbox* ClientOutbox::of(QWebSocket* socket)
{
    if (!socket)
        return nullptr;
    if (auto* outbox = socket->findChild<ClientOutbox*>(QString(), Qt::FindDirectChildrenOnly))
        return outbox;
    return new ClientOutbox(socket);
}

void ClientOutbox::send(QWebSocket* socket, const QString& text, Kind kind)
{
    if (ClientOutbox* outbox = of(socket))
        outbox->enqueue(text, kind);
}

ClientOutbox::ClientOutbox(QWebSocket* socket)
    : QObject(socket)
    , _socket(socket)
    , _client(SslWsServer::getClientInfo(socket))
    , _cap(g_cap)
    , _bound(g_bound)
    , _margin(marginOf(g_bound))
    , _hardBound(g_hardBound)
    , _dropGraceMs(g_dropGraceMs)
    , _stallTimeoutMs(g_stallTimeoutMs)
{
    // The server hands the upgraded TLS socket to the WebSocket as its child.
    _transport = socket->findChild<QTcpSocket*>();
    if (_transport) {
        if (g_sendBuffer > 0) {
            _transport->setSocketOption(
                QAbstractSocket::SendBufferSizeSocketOption, int(g_sendBuffer));
        }
        _sendBuffer
            = _transport->socketOption(QAbstractSocket::SendBufferSizeSocketOption).toLongLong();
        connect(_transport, &QTcpSocket::bytesWritten, this, &ClientOutbox::onWritten);
        if (auto* tls = qobject_cast<QSslSocket*>(_transport.data()))
            connect(tls, &QSslSocket::encryptedBytesWritten, this, &ClientOutbox::onWritten);
    }
    connect(socket, &QWebSocket::bytesWritten, this, &ClientOutbox::onWritten);
    _watchTimer.setInterval(qBound(10, _stallTimeoutMs / 4, WATCH_INTERVAL_MS));
    connect(&_watchTimer, &QTimer::timeout, this, &ClientOutbox::onStallCheck);
}

qint64 ClientOutbox::bytesInSocket() const
{
    if (!_transport)
        return _socket ? _socket->bytesToWrite() : 0;
    qint64 bytes = _transport->bytesToWrite();
    if (auto* tls = qobject_cast<QSslSocket*>(_transport.data()))
        bytes += tls->encryptedBytesToWrite();
    return bytes;
}

qint64 ClientOutbox::kernelQueue() const
{
    const qintptr descriptor = _transport ? _transport->socketDescriptor() : -1;
    if (descriptor < 0)
        return -1;
    int queued = 0;
    if (::ioctl(int(descriptor), SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

bool ClientOutbox::kernelHasRoom() const
{
    const qint64 queued = kernelQueue();
    return queued >= 0 && _sendBuffer > 0 && queued * 4 < _sendBuffer;
}

void ClientOutbox::enqueue(const QString& text, Kind kind)
{
    if (!_socket || _closing)
        return;
    if (kind == Kind::Terminal && (!_waiting.empty() || bytesInSocket() > 0)) {
        qInfo().noquote() << QStringLiteral(
            "ClientOutbox::enqueue: Client %1: the terminal frame follows %2 waiting frames (%3 "
            "bytes), %4 bytes in the socket and %5 in the kernel's queue")
                                 .arg(_client)
                                 .arg(_waiting.size())
                                 .arg(_waitingBytes)
                                 .arg(bytesInSocket())
                                 .arg(kernelQueue());
    }
    if (_waiting.empty() && bytesInSocket() < _cap) {
        hand(text);
        return;
    }
    // The backlog arises now (a replaced record leaves it as it was).
    const bool arising = _waiting.empty();
    if (kind == Kind::Replaceable) {
        for (auto it = _waiting.begin() + qint64(_keptAhead); it != _waiting.end(); ++it) {
            if (it->kind == Kind::Replaceable) {
                const bool alone = it->alone;
                count(*it, -1);
                _waiting.erase(it);
                ++_replaced;
                if (alone)
                    passAloneOn();
                break;
            }
        }
    }
    if (arising) {
        // The grace (its time and its margin) and the stall time count from here.
        _sinceWritten.start();
        _marginUsed = false;
        _sinceProgress.start();
        _lastKernelQueue = kernelQueue();
        _watchTimer.start();
        if (!_behind) {
            _behind = true;
            qInfo().noquote() << QStringLiteral(
                "ClientOutbox::enqueue: Client %1 reads slowly: frames wait")
                                     .arg(_client);
        }
    }
    if (kind == Kind::Terminal)
        ++_terminalsWaiting;
    Frame frame { text, utf8Size(text), kind };
    frame.bounded = kind != Kind::Terminal && frame.bytes <= _bound;
    // One frame larger than the bound waits beside the backlog uncounted, the oldest such one:
    // whether a client that reads keeps its connection turns on how far it is behind, not on the
    // size of one frame. While such frames wait one of them waits alone, so a new one does only
    // when no other waits.
    frame.alone = frame.bytes > _bound && _aloneBytes == 0;
    count(frame, 1);
    _waiting.push_back(std::move(frame));
    holdBound();
    // Each new most, as it arises: a slow client's backlog fills the log with a few lines only.
    if (_waitingBytes > _peakWaiting) {
        _peakWaiting = _waitingBytes;
        ORB_LAZY_DEBUG().noquote() << QStringLiteral(
            "ClientOutbox::enqueue: Client %1: %2 frames wait (%3 bytes counted by the bound), "
            "the most so far")
                                          .arg(_client)
                                          .arg(_waiting.size())
                                          .arg(_waitingBytes);
    }
    const qint64 counted = _heldBytes - _aloneBytes;
    if (counted > _hardBound) {
        const qint64 droppable = _waitingBytes - _keptBytes;
        close(QStringLiteral("ClientOutbox::enqueue: Client %1 is behind by %2 bytes counted by "
                             "the hard bound, more than %3: closing the connection; %4 frames "
                             "wait, %5 bytes in all: %6 of frames that cannot be dropped, %7 "
                             "within the bound, %8 of one frame larger than the bound alone")
                  .arg(_client)
                  .arg(counted)
                  .arg(_hardBound)
                  .arg(_waiting.size())
                  .arg(_heldBytes)
                  .arg(_heldBytes - droppable)
                  .arg(_waitingBytes)
                  .arg(_aloneBytes));
    }
}

void ClientOutbox::count(const Frame& frame, int sign)
{
    const qint64 bytes = sign * frame.bytes;
    _heldBytes += bytes;
    if (frame.bytes > _bound)
        _largeWaiting += sign;
    if (frame.alone)
        _aloneBytes += bytes;
    if (frame.bounded) {
        _waitingBytes += bytes;
        if (!frame.droppable())
            _keptBytes += bytes;
    }
}

void ClientOutbox::passAloneOn()
{
    if (_largeWaiting == 0)
        return;
    // The frames wait in the order they were queued: the first one larger than the bound is the
    // oldest.
    for (Frame& frame : _waiting) {
        if (frame.bytes > _bound) {
            frame.alone = true;
            _aloneBytes += frame.bytes;
            return;
        }
    }
}

void ClientOutbox::holdBound()
{
    // A terminal frame that waits carries every executed action: the droppable frames in
    // front of it are superseded and go at once, whatever the bound and the grace.
    size_t superseded = 0;
    if (_terminalsWaiting > 0) {
        for (size_t i = _waiting.size(); i > _keptAhead; --i) {
            if (_waiting[i - 1].kind == Kind::Terminal) {
                superseded = i - 1;
                break;
            }
        }
    }
    const bool pastBound = _waitingBytes > _bound && _waitingBytes > _keptBytes;
    if (!pastBound && superseded <= _keptAhead)
        return;
    // Past the bound the grace spares a socket that keeps writing, but no further than the
    // margin: once that is used up, the bound holds for the rest of the backlog.
    bool holdTheBound
        = _marginUsed || (_sinceWritten.elapsed() >= _dropGraceMs && !kernelHasRoom());
    const bool marginUsedNow = !holdTheBound && pastBound && _waitingBytes > ceiling();
    if (marginUsedNow) {
        _marginUsed = true;
        holdTheBound = true;
    }
    const qint64 bytesBefore = _waitingBytes;
    const qint64 droppedBefore = _dropped;
    // Every droppable frame met is dropped, so what lies in front of the search is kept.
    size_t i = _keptAhead;
    while (i < _waiting.size() && (i < superseded || (holdTheBound && _waitingBytes > _bound))) {
        if (!_waiting[i].droppable()) {
            ++_keptAhead;
            ++i;
            continue;
        }
        count(_waiting[i], -1);
        _waiting.erase(_waiting.begin() + qint64(i));
        if (superseded > 0)
            --superseded;
        ++_dropped;
    }
    if (marginUsedNow) {
        qInfo().noquote() << QStringLiteral(
            "ClientOutbox::holdBound: Client %1 used up the margin of %2 bytes past the bound of "
            "%3: %4 frames (%5 bytes) dropped at once, %6 bytes wait; the bound holds until "
            "nothing waits")
                                 .arg(_client)
                                 .arg(_margin)
                                 .arg(_bound)
                                 .arg(_dropped - droppedBefore)
                                 .arg(bytesBefore - _waitingBytes)
                                 .arg(_waitingBytes);
    }
}

void ClientOutbox::hand(const QString& text)
{
    _socket->sendTextMessage(text);
    _peakInSocket = qMax(_peakInSocket, bytesInSocket());
}

void ClientOutbox::pump()
{
    while (_socket && !_waiting.empty() && bytesInSocket() < _cap) {
        Frame frame = std::move(_waiting.front());
        _waiting.pop_front();
        if (_keptAhead > 0)
            --_keptAhead;
        if (frame.kind == Kind::Terminal)
            --_terminalsWaiting;
        count(frame, -1);
        if (frame.alone)
            passAloneOn();
        hand(frame.text);
    }
    if (_waiting.empty()) {
        _watchTimer.stop();
        if (_behind && _socket && bytesInSocket() == 0) {
            _behind = false;
            qInfo().noquote() << QStringLiteral(
                "ClientOutbox::pump: Client %1 caught up; %2 progress records replaced, %3 "
                "frames dropped so far; at most %4 bytes waited")
                                     .arg(_client)
                                     .arg(_replaced)
                                     .arg(_dropped)
                                     .arg(_peakWaiting);
        }
    }
}

void ClientOutbox::onWritten()
{
    if (_closing)
        return;
    _sinceWritten.start();
    _sinceProgress.start();
    pump();
}

void ClientOutbox::onStallCheck()
{
    if (_waiting.empty() || !_socket || _closing) {
        _watchTimer.stop();
        return;
    }
    const qint64 queued = kernelQueue();
    if (queued >= 0 && _lastKernelQueue >= 0 && queued < _lastKernelQueue)
        _sinceProgress.start();
    _lastKernelQueue = queued;
    holdBound();
    const qint64 idle = _sinceProgress.elapsed();
    if (idle < _stallTimeoutMs)
        return;
    close(QStringLiteral("ClientOutbox::onStallCheck: Client %1 has read nothing for %2 ms with "
                         "%3 frames (%4 bytes, %5 within the bound) waiting: closing the "
                         "connection")
              .arg(_client)
              .arg(idle)
              .arg(_waiting.size())
              .arg(_heldBytes)
              .arg(_waitingBytes));
}

void ClientOutbox::close(const QString& why)
{
    _closing = true;
    _watchTimer.stop();
    qWarning().noquote() << why;
    _waiting.clear();
    _keptAhead = 0;
    _terminalsWaiting = 0;
    _waitingBytes = 0;
    _keptBytes = 0;
    _heldBytes = 0;
    _aloneBytes = 0;
    _largeWaiting = 0;
    // Not from within the send that passed the hard bound: its sender goes on first.
    QWebSocket* socket = _socket;
    QMetaObject::invokeMethod(
        socket, [socket]() { socket->abort(); }, Qt::QueuedConnection);
}
