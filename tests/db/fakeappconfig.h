/*
 * Stands in for the settings store with a hash behind a mutex, so that code taking an IAppConfig
 * runs without a settings file. A counter of writes lets a test prove that a call stored nothing.
 */
#pragma once

#include "core/iappconfig.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QVariant>

// Application settings held in memory: the stored values of one test, nothing on disk.
class FakeAppConfig : public IAppConfig
{
public:
    void clear(const QList<QString>& keys) override
    {
        QMutexLocker locker(&m_lock);
        for (const QString& key : keys)
            m_values.remove(key);
    }
    QVariant getProperty(const QString& key, bool global = true) override
    {
        Q_UNUSED(global);
        QMutexLocker locker(&m_lock);
        if (m_values.contains(key))
            return m_values.value(key);
        // An unset rotation time reads as 0, yet contains() still reports it as missing.
        if (key == QLatin1String("app/last_db_rotation_timestamp"))
            return QVariant(qint64(0));
        return QVariant();
    }
    void setProperty(const QString& key, const QVariant& value, bool global = true) override
    {
        Q_UNUSED(global);
        QMutexLocker locker(&m_lock);
        m_values.insert(key, value);
        // Counts calls, even those that store the same value again; clear() is not counted.
        ++writes;
    }
    bool contains(const QString& key)
    {
        QMutexLocker locker(&m_lock);
        return m_values.contains(key);
    }

    int writes = 0;

private:
    QMutex m_lock;
    QHash<QString, QVariant> m_values;
};
