#pragma once

#include <QObject>
#include <QString>

class ISession;

// The base of every REST interface: the session its calls use and its path prefix.
class GenericRI : public QObject
{
    Q_OBJECT
public:
    GenericRI(const QString& prefix, ISession* session, QObject* parent);
    ~GenericRI() override = default;

    // The path that the interface's calls start from.
    virtual QString getBasePath() const = 0;

    ISession* getSession() const { return session; }
    QString getPrefix() const { return prefix; }

protected:
    ISession* session;
    QString prefix;
};
