#pragma once

#include "db/storage.h"

#include <QObject>

// The one Storage implementation, over a QSettings object that it does not own. Used on the
// thread that owns it only.
class SettingsStorage : public QObject, public Storage
{
    Q_OBJECT
public:
    SettingsStorage(QSettings* settings, QObject* parent = nullptr);

    void putData(QObject* object, QMap<QString, QVariant> data,
                 QFlags<Storage::PersistencyOption> options) override;
    void putData(const QString& name, QMap<QString, QVariant> data,
                 QFlags<Storage::PersistencyOption> options) override;
    QMap<QString, QVariant> getData(QObject* object) override;
    void evictData(QObject* object) override;
    void onDifferentLogin() override;
    QSettings* getSettings() override;

    // The data of a state name: the memory map when there is one, else the persisted keys;
    // with remove, they are removed as well.
    QMap<QString, QVariant> getData(QString name, bool remove);

private:
    QMap<QString, QFlags<Storage::PersistencyOption>> options;
    QMap<QString, QMap<QString, QVariant>> memoryData;
    QSettings* settings;
};
