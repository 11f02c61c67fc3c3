#pragma once

#include <QFlags>
#include <QMap>
#include <QString>
#include <QVariant>

class QObject;
class QSettings;

// Lets an object park a small map of named values under its own identity ("Class:objectName")
// and get it back later, in memory for the life of the process or in the settings group
// "state" across runs; optionally dropped when another user logs in, or handed out once.
class Storage
{
public:
    enum PersistencyOption {
        PersistInSettings = 1,
        DropOnDifferentLogin = 2,
        RemoveOnRead = 4,
    };
    Q_DECLARE_FLAGS(PersistencyOptions, PersistencyOption)

    static const QString _settingsGroup; // "state"

    virtual ~Storage() = default;

    virtual void putData(QObject* object, QMap<QString, QVariant> data,
                         QFlags<Storage::PersistencyOption> options)
        = 0;
    virtual void putData(const QString& name, QMap<QString, QVariant> data,
                         QFlags<Storage::PersistencyOption> options)
        = 0;
    virtual QMap<QString, QVariant> getData(QObject* object) = 0;
    virtual void evictData(QObject* object) = 0;
    virtual void onDifferentLogin() = 0;
    virtual QSettings* getSettings() = 0;

    // "%1:%2" with the object's class name and objectName.
    static QString getObjectName(QObject* object);
};

Q_DECLARE_OPERATORS_FOR_FLAGS(Storage::PersistencyOptions)
