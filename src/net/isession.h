#pragma once

#include <QObject>
#include <QString>

class ServerInfo;

// The server session of one thread: the current server and user, the credentials and the
// network access of that thread. The implementation keeps one session per thread.
class ISession : public QObject
{
    Q_OBJECT
public:
    explicit ISession(QObject* parent = nullptr) : QObject(parent) {}
    ~ISession() override = default;

    // Copies the server entry into the session as its current server.
    virtual void setServer(const ServerInfo* server) = 0;
    // The prefix of the current server entry; empty when there is none.
    virtual QString getServerPrefix() const = 0;
    // The account name of the current user; empty when there is none.
    virtual QString getUsername() const = 0;

signals:
    void serverConnectionConfirmed();
};
