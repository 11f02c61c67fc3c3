/*
 * Keeps the shared record of the running instances and carries messages between them. The record
 * is a raw struct in a file, read and rewritten as a whole under a lock file and validated by a
 * checksum. The primary listens on a local socket in a private folder; a secondary connects,
 * introduces itself with a handshake and then sends messages. Each handshake or message travels as
 * two frames, an 8-byte length and a body, and the sender waits for a one-byte acknowledgement
 * after each. On the receiving side a record per connection holds the stage that decides how the
 * next bytes are read.
 */
#include "app/singleapplicationprivate.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int LockTimeoutMs = 5000;

// Time left of a time-out; 0 or less means the time is up (never "no limit").
int timeLeft(const QElapsedTimer& timer, int timeout)
{
    // With a time-out of 1000 and 1001 ms gone this gives -1. Qt's wait functions take -1 as "no
    // limit", so callers must test the result before waiting.
    const qint64 left = qint64(timeout) - timer.elapsed();
    return left > INT_MAX ? INT_MAX : int(left);
}

QByteArray lengthHeader(qint64 length)
{
    QByteArray header;
    QDataStream stream(&header, QIODevice::WriteOnly);
    // Sender and receiver both fix this stream version. A length of 5 is sent as seven zero bytes
    // followed by the byte 5.
    stream.setVersion(QDataStream::Qt_5_6);
    stream << length;
    return header;
}

} // namespace

SingleApplicationPrivate::SingleApplicationPrivate(SingleApplication* o)
    : QObject(nullptr)
    , owner(o)
{ }

SingleApplicationPrivate::~SingleApplicationPrivate()
{
    if (socket) {
        socket->close();
        delete socket;
        socket = nullptr;
    }
    // The server closes before the record is cleared, and the lock file goes last because
    // lockBlock needs it. A secondary has no server and leaves the record alone.
    if (lockFile) {
        if (server) {
            server->close();
            delete server;
            server = nullptr;
            if (lockBlock()) {
                // Changing the record just read, rather than starting a fresh one, keeps the
                // secondary count.
                InstancesInfo info = readBlock();
                info.primaryRunning = 0;
                info.primaryPid = -1;
                info.primaryUser[0] = '\0';
                info.checksum = checksumOf(info);
                writeBlock(info);
                unlockBlock();
            } else {
                qWarning("SingleApplication: could not lock block at shutdown; leaving stale "
                         "primary record for next-launch PID check.");
            }
        }
        lockFile.reset();
    }
}

QString SingleApplicationPrivate::getUsername()
{
    QString name;
    // The account of the effective user ID comes first; the environment is asked only if that
    // gives no name. The result is part of the instance name, so it must be the same at each
    // start.
    if (const struct passwd* pw = getpwuid(geteuid()))
        name = QString::fromLocal8Bit(pw->pw_name);
    if (name.isEmpty())
        name = qEnvironmentVariable("USER");
    return name;
}

// Must run after the options and user data are set and before createBlock, which builds its file
// names from the result. Application and organization names set later no longer change it.
void SingleApplicationPrivate::genBlockServerName()
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(QByteArrayView("SingleApplication", 17));
    hash.addData(QCoreApplication::applicationName().toUtf8());
    hash.addData(QCoreApplication::organizationName().toUtf8());
    hash.addData(QCoreApplication::organizationDomain().toUtf8());
    if (!appDataEntries.isEmpty())
        hash.addData(appDataEntries.join(QString()).toUtf8());
    if (!options.testFlag(SingleApplication::IgnoreVersion))
        hash.addData(QCoreApplication::applicationVersion().toUtf8());
    if (!options.testFlag(SingleApplication::IgnoreFilePath))
        hash.addData(QCoreApplication::applicationFilePath().toUtf8());
    if (options.testFlag(SingleApplication::PerUser))
        hash.addData(getUsername().toUtf8());
    // Base64 can contain a slash, which would split the file name. The 16 hash bytes give 24
    // characters.
    blockServerName
        = QString::fromLatin1(hash.result().toBase64()).replace(QLatin1Char('/'), QLatin1Char('_'));
}

void SingleApplicationPrivate::addAppData(const QString& data)
{
    appDataEntries.append(data);
}

QStringList SingleApplicationPrivate::appData() const
{
    return appDataEntries;
}

void SingleApplicationPrivate::randomSleep()
{
    // Waits 8 to 17 ms, as the upper bound is exclusive. The varying length keeps simultaneous
    // starts from retrying in step.
    QThread::msleep(QRandomGenerator::global()->bounded(8, 18));
}

// True means a fresh block was written. False means either that a block exists, with the lock
// held, or that the lock timed out; lockBlock tells the caller which. The paths are set in each
// case.
bool SingleApplicationPrivate::createBlock()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    QDir().mkpath(folder);
    metadataPath = folder + QStringLiteral("/sa_") + blockServerName + QStringLiteral(".dat");
    const QString lockPath
        = folder + QStringLiteral("/sa_") + blockServerName + QStringLiteral(".lock");
    // The socket name is a short hash of the block name and the metadata folder: the guard's
    // domain is that folder, and the path stays within the socket path limit.
    const QByteArray digest = QCryptographicHash::hash(
        (blockServerName + QChar(0) + folder).toUtf8(), QCryptographicHash::Sha256);
    // "sa_" and 16 hex digits always make 19 characters, however long the folder path is.
    const QString socketName = QStringLiteral("sa_") + QString::fromLatin1(digest.toHex().left(16));
    const QString socketDir = socketFolder(socketName);
    socketPath = socketDir.isEmpty() ? QString() : socketDir + QLatin1Char('/') + socketName;

    lockFile = std::make_unique<QLockFile>(lockPath);
    // Zero turns off expiry by age, so a slow holder does not lose its lock. Qt can still detect a
    // lock left by a dead process on this machine.
    lockFile->setStaleLockTime(0);
    if (!lockFile->tryLock(LockTimeoutMs))
        return false;
    // Tested only under the lock; otherwise two first starts could both find no file and both
    // initialize it.
    if (QFileInfo::exists(metadataPath))
        return false;
    initializeMemoryBlock();
    return true;
}

bool SingleApplicationPrivate::lockBlock()
{
    if (!lockFile)
        return false;
    // Calls are not counted: after several successful calls, a single unlockBlock releases the
    // lock.
    if (lockFile->isLocked())
        return true;
    return lockFile->tryLock(LockTimeoutMs);
}

void SingleApplicationPrivate::unlockBlock()
{
    if (lockFile && lockFile->isLocked())
        lockFile->unlock();
}

InstancesInfo SingleApplicationPrivate::readBlock()
{
    InstancesInfo info;
    // A missing or short file leaves the remaining bytes zero; the caller's checksum test decides
    // whether the result is usable.
    std::memset(&info, 0, sizeof info);
    QFile file(metadataPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "SingleApplication: failed to read instance metadata file" << metadataPath
                   << ":" << file.errorString();
        return info;
    }
    // Reads no more than the struct holds, so the copy below cannot run past it.
    const QByteArray data = file.read(sizeof info);
    std::memcpy(&info, data.constData(), size_t(data.size()));
    return info;
}

void SingleApplicationPrivate::writeBlock(const InstancesInfo& info)
{
    // QSaveFile writes to a temporary file and replaces the old one on commit, so a crash halfway
    // leaves the previous block intact.
    QSaveFile file(metadataPath);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning() << "SingleApplication: failed to write instance metadata file" << metadataPath
                   << ":" << file.errorString();
        return;
    }
    // These are the raw bytes of the struct, so all programs sharing the block need the same
    // layout of InstancesInfo.
    file.write(reinterpret_cast<const char*>(&info), sizeof info);
    if (!file.commit())
        qWarning() << "SingleApplication: failed to commit instance metadata file" << metadataPath;
}

quint16 SingleApplicationPrivate::checksumOf(const InstancesInfo& info)
{
    // Covers the bytes in front of the checksum field, padding included. It must be computed again
    // after any change to those fields and before writeBlock.
    return qChecksum(
        QByteArrayView(reinterpret_cast<const char*>(&info), offsetof(InstancesInfo, checksum)));
}

quint16 SingleApplicationPrivate::blockChecksum()
{
    return checksumOf(readBlock());
}

void SingleApplicationPrivate::initializeMemoryBlock()
{
    InstancesInfo info;
    // Clears the padding as well, which the checksum covers.
    std::memset(&info, 0, sizeof info);
    // Together with a primaryRunning of 0 this means that no primary is registered. The reset also
    // sets the secondary count back to 0.
    info.primaryPid = -1;
    info.checksum = checksumOf(info);
    writeBlock(info);
}

// The caller must hold the lock and have found no living primary, because this overwrites the
// record and removes the socket file.
void SingleApplicationPrivate::startPrimary()
{
    InstancesInfo info = readBlock();
    info.primaryRunning = 1;
    info.primaryPid = QCoreApplication::applicationPid();
    std::memset(info.primaryUser, 0, sizeof info.primaryUser);
    // Keeps one byte free for the terminating zero; a longer name is cut.
    const QByteArray user = getUsername().toUtf8().left(sizeof info.primaryUser - 1);
    std::memcpy(info.primaryUser, user.constData(), size_t(user.size()));
    info.checksum = checksumOf(info);
    writeBlock(info);
    instanceId = 0;

    server = new QLocalServer();
    server->setSocketOptions(options.testFlag(SingleApplication::PerUser)
            ? QLocalServer::UserAccessOption
            : QLocalServer::WorldAccessOption);
    bool listening = false;
    if (!socketPath.isEmpty()) {
        // A crashed primary leaves its socket file behind, and listening on an existing path would
        // fail.
        QLocalServer::removeServer(socketPath);
        listening = server->listen(socketPath);
    }
    if (!listening) {
        // The process stays primary without a listening socket; later starts then cannot deliver
        // messages to it.
        qWarning() << "SingleApplication: the primary instance cannot listen for other instances"
                   << socketPath << ":"
                   << (socketPath.isEmpty() ? QStringLiteral("no private socket folder")
                                            : server->errorString());
    }
    // Connections that arrived since listen are reported from the event loop, so connecting the
    // signal here misses none.
    connect(server, &QLocalServer::newConnection, this,
        &SingleApplicationPrivate::slotConnectionEstablished);
}

void SingleApplicationPrivate::startSecondary()
{
    InstancesInfo info = readBlock();
    // The first secondary gets ID 1; the primary has 0. The count is not lowered when a secondary
    // ends, so IDs are not reused before the block is reset.
    info.secondaryCount += 1;
    info.checksum = checksumOf(info);
    writeBlock(info);
    instanceId = info.secondaryCount;
}

bool SingleApplicationPrivate::processExists(qint64 pid)
{
    // kill treats zero and negative numbers as process groups, and a larger value may not fit into
    // pid_t.
    if (pid <= 0 || pid > INT_MAX)
        return false;
    // Signal 0 delivers nothing; it only tests whether the process can be signalled.
    return ::kill(pid_t(pid), 0) == 0;
}

QString SingleApplicationPrivate::executablePathOf(qint64 pid)
{
    char buffer[4096];
    const QByteArray link
        = QByteArrayLiteral("/proc/") + QByteArray::number(pid) + QByteArrayLiteral("/exe");
    // readlink adds no terminating zero, so the returned length bounds the string. Without a
    // readable link the result is empty.
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return QString();
    return QString::fromLocal8Bit(buffer, int(n));
}

QString SingleApplicationPrivate::executableFileName(const QString& path)
{
    QString name = path;
    // Linux adds this suffix once the running program's file was removed or replaced, as an update
    // does: "/opt/a/prog (deleted)" gives "prog".
    const QString deleted = QStringLiteral(" (deleted)");
    if (name.endsWith(deleted))
        name.chop(deleted.size());
    return QFileInfo(name).fileName();
}

bool SingleApplicationPrivate::isPrimaryGone(qint64 pid, const QString& ownExecutable)
{
    // A PID can be reused after a crash, so a living process counts as the primary only if its
    // program has the same file name; the folder does not matter.
    if (pid <= 0 || !processExists(pid))
        return true;
    const QString path = executablePathOf(pid);
    // With an unreadable program path the process is taken to be the primary, so a living one is
    // not displaced on a guess.
    if (path.isEmpty())
        return false;
    return executableFileName(path) != executableFileName(ownExecutable);
}

bool SingleApplicationPrivate::ensurePrivateFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // An existing entry is accepted at first; the checks below decide whether it will do.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    // lstat does not follow a symbolic link, so a link under this name is rejected, as is a folder
    // of another user.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    // Any group or other permission must go: mode 0755 masked with 077 leaves 055, so the folder
    // is set to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return false;
    return true;
}

// Primary and secondary each work this out on their own and meet only if both arrive at the same
// folder.
QString SingleApplicationPrivate::socketFolder(const QString& socketName)
{
    auto fits = [&](const QString& folder) {
        // The 1 is for the slash: "/run/user/1000" with a 19-character name needs 14 + 1 + 19 = 34
        // bytes.
        return QFile::encodeName(folder).size() + 1 + socketName.size() <= MaxSocketPathLength;
    };
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && fits(runtime)) {
        struct stat st;
        const QByteArray path = QFile::encodeName(runtime);
        // The runtime folder is only checked, not altered; if it is open to others, the candidates
        // below are tried.
        if (::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()
            && (st.st_mode & 077) == 0)
            return runtime;
    }
    // Without a runtime folder: a private folder in the home folder, which no other user can
    // take first (in a shared folder like /tmp anyone can create our folder's name before
    // us). The shared temporary folder only when the home folder cannot hold it.
    const QStringList candidates { QDir::homePath() + QStringLiteral("/.orbsync"),
        QDir::tempPath() + QStringLiteral("/orbsync-%1").arg(geteuid()),
        QStringLiteral("/tmp/orbsync-%1").arg(geteuid()) };
    for (const QString& folder : candidates) {
        if (fits(folder) && ensurePrivateFolder(folder))
            return folder;
    }
    qWarning("SingleApplication: no private folder for the instance socket");
    return QString();
}

// Layout: name length, name, connection type, instance ID, checksum. For a 24-byte name that is 4
// + 24 + 1 + 4 + 2 = 35 bytes. readInitMessageBody must read the same order.
QByteArray SingleApplicationPrivate::handshakeBody(const QByteArray& name, quint8 type, quint32 id)
{
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_6);
    stream << quint32(name.size());
    stream.writeRawData(name.constData(), int(name.size()));
    stream << type << id;
    // Computed over the bytes written so far, before the checksum itself is appended.
    stream << quint16(qChecksum(QByteArrayView(body)));
    return body;
}

// ---- sender ----

bool SingleApplicationPrivate::connectToPrimary(int timeout, ConnectionType connectionType)
{
    QElapsedTimer timer;
    timer.start();
    if (!socket)
        socket = new QLocalSocket();
    // A connection still open from an earlier message is used again without another handshake.
    if (socket->state() == QLocalSocket::ConnectedState)
        return true;
    if (socketPath.isEmpty())
        return false;
    // Tries repeatedly because the primary may not be listening yet. The time is tested at the end
    // of a round, so even a zero time-out gets one attempt.
    for (;;) {
        randomSleep();
        if (socket->state() != QLocalSocket::ConnectingState)
            socket->connectToServer(socketPath, QIODevice::ReadWrite);
        if (socket->state() == QLocalSocket::ConnectingState) {
            const int left = timeLeft(timer, timeout);
            if (left > 0)
                socket->waitForConnected(left);
        }
        if (socket->state() == QLocalSocket::ConnectedState)
            break;
        if (timeLeft(timer, timeout) <= 0)
            return false;
    }
    const QByteArray body = handshakeBody(blockServerName.toLatin1(), connectionType, instanceId);
    // The handshake gets only what the connection attempts left of the time-out.
    const int left = timeLeft(timer, timeout);
    if (left <= 0)
        return false;
    return writeConfirmedMessage(left, body, SingleApplication::SendAndReturn);
}

bool SingleApplicationPrivate::writeConfirmedFrame(int timeout, const QByteArray& frame)
{
    // Refusing here keeps a negative time from reaching waitForReadyRead, where -1 would mean
    // waiting forever.
    if (!socket || timeout <= 0)
        return false;
    socket->write(frame);
    socket->flush();
    if (!socket->waitForReadyRead(timeout))
        return false;
    // Takes the acknowledgement out of the buffer; left there, it would pass for the reply to the
    // next frame.
    socket->read(1);
    return true;
}

bool SingleApplicationPrivate::writeConfirmedMessage(
    int timeout, const QByteArray& message, SingleApplication::SendMode sendMode)
{
    QElapsedTimer timer;
    timer.start();
    if (!socket)
        return false;
    // The body follows only after the length was acknowledged, and both share one time-out.
    if (!writeConfirmedFrame(timeLeft(timer, timeout), lengthHeader(message.size())))
        return false;
    const bool delivered = writeConfirmedFrame(timeLeft(timer, timeout), message);
    // This wait has no limit and also happens after a failed delivery, as long as the socket is
    // connected.
    if (sendMode == SingleApplication::SendAndWaitForExit
        && socket->state() == QLocalSocket::ConnectedState)
        socket->waitForDisconnected(-1);
    return delivered;
}

// ---- receiver ----

void SingleApplicationPrivate::slotConnectionEstablished()
{
    QLocalSocket* next = server->nextPendingConnection();
    if (next)
        acceptConnection(next);
}

void SingleApplicationPrivate::acceptConnection(QLocalSocket* next)
{
    // The record must exist before data arrives, since processSocket ignores a socket without one.
    connections.insert(next, ConnectionRecord());
    // A sender may close right after its message; a complete body still in the buffer is delivered
    // here.
    connect(next, &QLocalSocket::aboutToClose, this, [this, next]() {
        const auto it = connections.constFind(next);
        if (it != connections.constEnd() && it->stage == MessageBody && next->bytesAvailable() > 0)
            slotClientConnectionClosed(next, it->instanceId);
    });
    connect(next, &QLocalSocket::disconnected, next, &QLocalSocket::deleteLater);
    connect(next, &QLocalSocket::destroyed, this, [this, next]() { connections.remove(next); });
    connect(next, &QLocalSocket::readyRead, this, [this, next]() { processSocket(next); });
}

void SingleApplicationPrivate::processSocket(QLocalSocket* s)
{
    // One readyRead can cover several frames, so the loop goes on while a step changes the stage
    // or consumes bytes. An incomplete frame changes neither and waits for more data.
    for (;;) {
        const auto it = connections.constFind(s);
        if (it == connections.constEnd() || s->state() != QLocalSocket::ConnectedState)
            return;
        const ConnectionStage before = it->stage;
        const qint64 availableBefore = s->bytesAvailable();
        switch (before) {
        case HandshakeHeader:
            readMessageHeader(s, HandshakeBody);
            break;
        case HandshakeBody:
            readInitMessageBody(s);
            break;
        case MessageHeader:
            readMessageHeader(s, MessageBody);
            break;
        case MessageBody:
            slotDataAvailable(s, it->instanceId);
            break;
        }
        // Looked up again because the step may have refused the socket and removed its record.
        const auto after = connections.constFind(s);
        if (after == connections.constEnd() || s->bytesAvailable() == 0
            || (after->stage == before && s->bytesAvailable() == availableBefore))
            return;
    }
}

void SingleApplicationPrivate::refuse(QLocalSocket* s, const char* why)
{
    qWarning("SingleApplication: refusing an instance connection: %s", why);
    // Removed before abort, so the close handler finds no record and delivers nothing from a
    // refused connection.
    connections.remove(s);
    s->abort();
    s->deleteLater();
}

void SingleApplicationPrivate::readMessageHeader(QLocalSocket* s, ConnectionStage nextStage)
{
    const auto it = connections.find(s);
    // Until all 8 bytes are there nothing is consumed, and the next readyRead tries again.
    if (it == connections.end() || s->bytesAvailable() < qint64(sizeof(qint64)))
        return;
    QDataStream stream(s);
    stream.setVersion(QDataStream::Qt_5_6);
    qint64 length = 0;
    stream >> length;
    // Checked before any body is read, which bounds how much a single frame can make the primary
    // buffer.
    if (length < 0 || length > MaxFrameLength) {
        refuse(s, "frame length out of range");
        return;
    }
    it->messageLength = length;
    it->stage = nextStage;
    writeAck(s);
}

bool SingleApplicationPrivate::isFrameComplete(QLocalSocket* s)
{
    const auto it = connections.constFind(s);
    if (it == connections.constEnd())
        return false;
    return s->bytesAvailable() >= it->messageLength;
}

void SingleApplicationPrivate::readInitMessageBody(QLocalSocket* s)
{
    if (!isFrameComplete(s))
        return;
    const auto it = connections.find(s);
    const QByteArray body = s->read(it->messageLength);
    QDataStream stream(body);
    stream.setVersion(QDataStream::Qt_5_6);
    quint32 nameLength = 0;
    stream >> nameLength;
    QByteArray name;
    // A name cannot be longer than the body around it; without this test a false length could
    // request up to 4 GB in resize.
    bool ok = stream.status() == QDataStream::Ok && nameLength <= quint32(body.size());
    if (ok) {
        name.resize(int(nameLength));
        ok = stream.readRawData(name.data(), int(nameLength)) == int(nameLength);
    }
    quint8 type = 0;
    quint32 id = 0;
    quint16 checksum = 0;
    if (ok) {
        stream >> type >> id >> checksum;
        ok = stream.status() == QDataStream::Ok;
    }
    // The last two bytes are the checksum, so a 35-byte body is summed over its first 33. Extra
    // bytes at the end shift that position and normally fail the test.
    ok = ok && QString::fromLatin1(name) == blockServerName && body.size() >= 2
        && checksum == qChecksum(QByteArrayView(body.constData(), body.size() - 2));
    if (!ok) {
        refuse(s, "bad handshake");
        return;
    }
    it->instanceId = id;
    it->stage = MessageHeader;
    // Emitted before the acknowledgement, so the new instance waits until directly connected slots
    // have returned. A plain message connection emits nothing.
    if (type == NewInstanceConnection
        || (type == SecondaryConnection
            && options.testFlag(SingleApplication::NotifySecondaryStart)))
        emit owner->instanceStarted();
    writeAck(s);
}

void SingleApplicationPrivate::slotDataAvailable(QLocalSocket* s, quint32 id)
{
    if (!isFrameComplete(s))
        return;
    const auto it = connections.find(s);
    const QByteArray message = s->read(it->messageLength);
    // Acknowledged, with the stage already reset, before the signal: a slow slot does not hold up
    // the sender, and a slot that runs an event loop finds the connection ready for the next
    // header. The record is not used after the signal, as it may be gone by then.
    writeAck(s);
    it->stage = MessageHeader;
    emit owner->receivedMessage(id, message);
}

void SingleApplicationPrivate::slotClientConnectionClosed(QLocalSocket* s, quint32 id)
{
    if (s->bytesAvailable() > 0)
        slotDataAvailable(s, id);
}

void SingleApplicationPrivate::writeAck(QLocalSocket* s)
{
    // Only the arrival of one byte counts; writeConfirmedFrame discards its value.
    s->putChar('\n');
}
