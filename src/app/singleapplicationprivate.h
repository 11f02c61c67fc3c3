#pragma once

#include "app/singleapplication.h"

#include <QHash>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <cstddef>
#include <memory>

class QLocalServer;
class QLocalSocket;

// The instance metadata block: a fixed 152-byte record stored as it lies in memory.
struct InstancesInfo
{
    quint8 primaryRunning;
    quint8 padding1[3];
    quint32 secondaryCount;
    qint64 primaryPid;
    char primaryUser[128];
    quint16 checksum;
    quint8 padding2[6];
};
static_assert(sizeof(InstancesInfo) == 152, "the instance metadata block is 152 bytes");
static_assert(offsetof(InstancesInfo, checksum) == 144, "the checksum follows 144 bytes");

// The private part of the single-instance guard: the metadata block and its lock, the local
// server of the primary and the sender's socket, and the instance message protocol (length
// header frame, body frame, one line-feed acknowledgement per frame).
class SingleApplicationPrivate : public QObject
{
    Q_OBJECT
public:
    enum ConnectionType : quint8 {
        InvalidConnection = 0,
        NewInstanceConnection = 1,
        SecondaryConnection = 2,
        MessageConnection = 3,
    };
    enum ConnectionStage : quint8 {
        HandshakeHeader = 0,
        HandshakeBody = 1,
        MessageHeader = 2,
        MessageBody = 3,
    };
    struct ConnectionRecord
    {
        qint64 messageLength = 0;
        quint32 instanceId = 0;
        ConnectionStage stage = HandshakeHeader;
    };

    // The largest frame a primary accepts; a longer or negative length closes the connection.
    static constexpr qint64 MaxFrameLength = 1024 * 1024;
    // The longest local socket path the platform takes (sun_path less its terminating NUL).
    static constexpr int MaxSocketPathLength = 107;

    explicit SingleApplicationPrivate(SingleApplication* owner);
    ~SingleApplicationPrivate() override;

    void genBlockServerName();
    bool createBlock();
    bool lockBlock();
    void unlockBlock();
    InstancesInfo readBlock();
    void writeBlock(const InstancesInfo& info);
    static quint16 checksumOf(const InstancesInfo& info);
    quint16 blockChecksum();
    void initializeMemoryBlock();
    void startPrimary();
    void startSecondary();
    static void randomSleep();
    static QString getUsername();
    void addAppData(const QString& data);
    QStringList appData() const;

    bool connectToPrimary(int timeout, ConnectionType connectionType);
    bool writeConfirmedMessage(int timeout, const QByteArray& message,
        SingleApplication::SendMode sendMode = SingleApplication::SendAndReturn);
    bool writeConfirmedFrame(int timeout, const QByteArray& frame);

    // Platform checks of a recorded primary.
    static bool processExists(qint64 pid);
    // The executable of a process; empty when it cannot be read.
    static QString executablePathOf(qint64 pid);
    // The file name of an executable path as /proc shows it; " (deleted)" (a binary replaced
    // by an upgrade) is not part of the name.
    static QString executableFileName(const QString& path);
    // Whether a record's primary is gone (see the constructor of SingleApplication).
    static bool isPrimaryGone(qint64 pid, const QString& ownExecutable);

    // The folder of the local socket: $XDG_RUNTIME_DIR when it is the user's own private
    // folder, else the private folder ".orbsync" in the home folder (a per-user folder in the
    // temporary folder only when that one is unusable or its path too long for a socket);
    // empty when none is usable.
    static QString socketFolder(const QString& socketName);
    // Makes or checks a folder that only the effective user can reach.
    static bool ensurePrivateFolder(const QString& folder);
    // The handshake body of a name, type and instance id, with its checksum.
    static QByteArray handshakeBody(const QByteArray& name, quint8 type, quint32 instanceId);
    // Reads the instance messages of an accepted socket from now on (the socket is deleted
    // once it disconnects).
    void acceptConnection(QLocalSocket* socket);

    SingleApplication* owner;
    std::unique_ptr<QLockFile> lockFile;
    QString metadataPath;
    QLocalSocket* socket = nullptr;
    QLocalServer* server = nullptr;
    quint32 instanceId = 0;
    QString blockServerName;
    QString socketPath;
    SingleApplication::Options options;
    QHash<QLocalSocket*, ConnectionRecord> connections;
    QStringList appDataEntries;

public slots:
    void slotConnectionEstablished();
    void slotDataAvailable(QLocalSocket* socket, quint32 instanceId);
    void slotClientConnectionClosed(QLocalSocket* socket, quint32 instanceId);

private:
    void readMessageHeader(QLocalSocket* socket, ConnectionStage nextStage);
    bool isFrameComplete(QLocalSocket* socket);
    void readInitMessageBody(QLocalSocket* socket);
    void writeAck(QLocalSocket* socket);
    // Runs the stage steps of a socket while data allows progress.
    void processSocket(QLocalSocket* socket);
    void refuse(QLocalSocket* socket, const char* why);
};
