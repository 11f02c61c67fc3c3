/*
 * Keeps small named maps of values either in memory or under the "state" group of a QSettings
 * object. Every put records the flags of its name, and later reads and the login change consult
 * them to decide on removal. A read looks in memory first and turns to the settings only when the
 * name is not there.
 */
#include "db/settingsstorage.h"

#include "core/orbsettings.h"

#include <QSettings>

SettingsStorage::SettingsStorage(QSettings* settings, QObject* parent)
    : QObject(parent), settings(settings)
{
}

void SettingsStorage::putData(QObject* object, QMap<QString, QVariant> data,
                              QFlags<Storage::PersistencyOption> flags)
{
    putData(getObjectName(object), std::move(data), flags);
}

void SettingsStorage::putData(const QString& name, QMap<QString, QVariant> data,
                              QFlags<Storage::PersistencyOption> flags)
{
    options.insert(name, flags);
    if (flags.testFlag(PersistInSettings)) {
        // Without a settings object the values are dropped, though the flags stay recorded.
        if (!settings)
            return;
        settings->beginGroup(_settingsGroup);
        settings->beginGroup(name);
        // Keys are written one by one, so stored keys that data lacks stay; a put in memory
        // replaces the whole map.
        for (auto it = data.constBegin(); it != data.constEnd(); ++it)
            settings->setValue(it.key(), it.value());
        settings->endGroup();
        settings->endGroup();
        settings->sync();
    } else {
        memoryData.insert(name, std::move(data));
    }
}

QMap<QString, QVariant> SettingsStorage::getData(QString name, bool remove)
{
    const auto memory = memoryData.find(name);
    if (memory != memoryData.end()) {
        QMap<QString, QVariant> result = memory.value();
        if (remove)
            memoryData.erase(memory);
        return result;
    }
    QMap<QString, QVariant> result;
    if (!settings)
        return result;
    settings->beginGroup(_settingsGroup);
    settings->beginGroup(name);
    const QStringList keys = settings->childKeys();
    // The key list is a copy, so removing entries inside the loop does not disturb it.
    for (const QString& key : keys) {
        const QVariant value = settings->value(key);
        // An entry this build cannot read is not this build's state: it stays as it is.
        if (OrbSettings::isUnreadableEntry(value))
            continue;
        result.insert(key, value);
        if (remove)
            settings->remove(key);
    }
    settings->endGroup();
    settings->endGroup();
    if (remove)
        settings->sync();
    return result;
}

QMap<QString, QVariant> SettingsStorage::getData(QObject* object)
{
    const QString name = getObjectName(object);
    // A name never stored is recorded with no flags.
    const QFlags<Storage::PersistencyOption> flags = options[name];
    return getData(name, flags.testFlag(RemoveOnRead));
}

void SettingsStorage::evictData(QObject* object)
{
    // The removal is the purpose here; the returned data is dropped.
    getData(getObjectName(object), true);
}

void SettingsStorage::onDifferentLogin()
{
    // QMap iterates in name order.
    const QList<QString> names = options.keys();
    for (const QString& name : names) {
        if (options.value(name).testFlag(DropOnDifferentLogin))
            getData(name, true);
    }
}

QSettings* SettingsStorage::getSettings()
{
    return settings;
}
