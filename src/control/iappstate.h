#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class IMessageHandler;

// The login state of one connection: it decides which requests the connection may make and
// creates a fresh handler for every accepted message.
class IAppState : public QObject
{
    Q_OBJECT
public:
    // The requests; a request's "type" string is matched against these names exactly.
    enum Type {
        invalid = 0,
        auth = 1,
        status = 2,
        syncAll = 3,
        getSyncedSafes = 4,
        getNotSyncedSafes = 5,
        addSafeToSync = 6,
        removeSafeFromSync = 7,
        setStatisticsConsent = 8,
        lastSyncFinishDate = 9,
        history = 10,
        getAppPreferences = 11,
        setAppPreferences = 12,
        logout = 13,
    };
    Q_ENUM(Type)

    using QObject::QObject;
    ~IAppState() override = default;

    // A handler made for this one message (the caller deletes it), or null when this state
    // does not serve the type.
    virtual QPointer<IMessageHandler> getHandlerForType(IAppState::Type type) = 0;

    // The enumerator's name ("syncAll"); empty for a value outside the enumeration.
    static QString typeName(int type);
};
