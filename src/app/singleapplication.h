#pragma once

#include <QCoreApplication>
#include <QFlags>
#include <QStringList>

class SingleApplicationPrivate;

// The single-instance guard and base of the application object: at construction it decides,
// from the instance metadata block kept in the application-local data folder and guarded by a
// lock file, whether this process is the primary instance. The primary runs a local socket
// server that only the same user can reach; a secondary hands it messages (sendMessage).
class SingleApplication : public QCoreApplication
{
    Q_OBJECT
public:
    enum Mode {
        PerUser = 1,
        NotifySecondaryStart = 4,
        IgnoreVersion = 8,
        IgnoreFilePath = 16,
    };
    Q_DECLARE_FLAGS(Options, Mode)

    enum SendMode {
        SendAndReturn = 0,
        SendAndWaitForExit = 1,
    };

    SingleApplication(int& argc, char** argv, bool allowSecondary = false,
        Options options = Mode::PerUser, int timeout = 1000, const QString& userData = QString());
    ~SingleApplication() override;

    bool isPrimary() const;
    bool isSecondary() const;
    quint32 instanceId() const;
    qint64 primaryPid() const;
    QString primaryUser() const;
    QString currentUser() const;
    QStringList userData() const;

    // Delivers one message to the primary; true once it was acknowledged. False at once in
    // the primary.
    bool sendMessage(const QByteArray& message, int timeout, SendMode sendMode = SendAndReturn);

    // The path of the local socket of the primary (for diagnostics and tests).
    QString serverSocketPath() const;

signals:
    void instanceStarted();
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    void abortSafely();

    SingleApplicationPrivate* d;
    friend class SingleApplicationPrivate;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SingleApplication::Options)
