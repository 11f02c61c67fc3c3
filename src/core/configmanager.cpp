#include "core/configmanager.h"

#include "core/orbsettings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSettings>

namespace {

// Enters the group names of a full path in the settings object, calls action with the key,
// and leaves the groups again.
template <typename Action>
void inSettingsGroups(QSettings* settings, const QStringList& full, Action action)
{
    for (int i = 0; i < full.size() - 1; ++i) {
        settings->beginGroup(full.at(i));
    }
    action(full.last());
    for (int i = 0; i < full.size() - 1; ++i) {
        settings->endGroup();
    }
}

} // namespace

ConfigManager::ConfigManager()
    : _data(std::make_shared<SharedData>())
{ }

ConfigManager::ConfigManager(std::shared_ptr<SharedData> data, const QStringList& groupPath)
    : _data(data ? std::move(data) : std::make_shared<SharedData>())
    , _groupPath(groupPath)
{ }

QStringList ConfigManager::fullPath(const QString& path) const
{
    return _groupPath + path.split(QLatin1Char('/'));
}

const QVariantMap* ConfigManager::findGroup(
    const QVariantMap& root, const QStringList& names, QString* missing)
{
    const QVariantMap* group = &root;
    for (const QString& name : names) {
        const auto it = group->constFind(name);
        if (it == group->constEnd() || it->typeId() != QMetaType::QVariantMap) {
            if (missing) {
                *missing = name;
            }
            return nullptr;
        }
        // The map lives inside the QVariant held by the (unchanged) parent map.
        group = static_cast<const QVariantMap*>(it->constData());
    }
    return group;
}

void ConfigManager::readConfigFile(const QString& path)
{
    readFromJsonFile(path); // the listed files are merged even when this one is missing
    const QMap<QString, QString> files
        = getRoot().selectGroup(QStringLiteral("config_files")).toStringMap();
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        readFromJsonFile(it.value());
    }
}

bool ConfigManager::readFromJsonFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("Couldn't open %s", path.toLocal8Bit().constData());
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (document.isNull()) {
        qInfo("Error in parsing of %s", path.toLocal8Bit().constData());
        return false;
    }
    const QVariantMap entries = document.object().toVariantMap();
    QWriteLocker locker(&_data->lock);
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        _data->root.insert(it.key(), it.value());
    }
    return true;
}

void ConfigManager::bindToSettings(QSettings* settings)
{
    if (!settings) {
        qWarning("ConfigManager::bindToSettings: no settings object");
        return;
    }
    ConfigManager root = getRoot();
    root.loadSettings(settings);
    QWriteLocker locker(&_data->lock);
    _data->settings = settings;
}

void ConfigManager::loadSettings(QSettings* settings)
{
    if (!settings) {
        return;
    }
    const QStringList keys = settings->childKeys();
    for (const QString& key : keys) {
        const QVariant value = settings->value(key);
        // An entry this build cannot read leaves the tree's value (the file keeps the entry).
        if (!OrbSettings::isUnreadableEntry(value))
            writeValue(key, value);
    }
    const QStringList groups = settings->childGroups();
    for (const QString& group : groups) {
        _groupPath.append(group);
        settings->beginGroup(group);
        loadSettings(settings);
        settings->endGroup();
        _groupPath.removeLast();
    }
}

QVariant ConfigManager::readValueUnlocked(
    const QStringList& full, const QVariant& defaultValue) const
{
    QString missing;
    const QVariantMap* group = findGroup(_data->root, full.mid(0, full.size() - 1), &missing);
    if (!group) {
        qInfo("ConfigManager::readValue: unknown prefix: %s", qUtf8Printable(missing));
        return defaultValue;
    }
    const auto it = group->constFind(full.last());
    return it == group->constEnd() ? defaultValue : *it;
}

QVariant ConfigManager::readValue(const QString& path, const QVariant& defaultValue) const
{
    QReadLocker locker(&_data->lock);
    return readValueUnlocked(fullPath(path), defaultValue);
}

void ConfigManager::writeValueUnlocked(const QStringList& full, const QVariant& value)
{
    // Walk down, replacing anything that is not a group by an empty group; the maps are
    // changed in place through the variants' data.
    QVariantMap* group = &_data->root;
    for (int i = 0; i < full.size() - 1; ++i) {
        QVariant& entry = (*group)[full.at(i)];
        if (entry.typeId() != QMetaType::QVariantMap) {
            entry = QVariantMap();
        }
        group = static_cast<QVariantMap*>(entry.data());
    }
    group->insert(full.last(), value);

    if (_data->settings) {
        inSettingsGroups(_data->settings, full,
            [&](const QString& key) { _data->settings->setValue(key, value); });
    }
}

void ConfigManager::writeValue(const QString& path, const QVariant& value)
{
    QWriteLocker locker(&_data->lock);
    writeValueUnlocked(fullPath(path), value);
}

void ConfigManager::deleteValue(const QString& path)
{
    const QStringList full = fullPath(path);
    QWriteLocker locker(&_data->lock);
    QVariantMap* group = &_data->root;
    for (int i = 0; i < full.size() - 1; ++i) {
        const auto it = group->find(full.at(i));
        if (it == group->end() || it->typeId() != QMetaType::QVariantMap) {
            qInfo("ConfigManager::deleteValue: unknown prefix: %s", qUtf8Printable(full.at(i)));
            return;
        }
        group = static_cast<QVariantMap*>(it->data());
    }
    group->remove(full.last());
    if (_data->settings) {
        inSettingsGroups(
            _data->settings, full, [&](const QString& key) { _data->settings->remove(key); });
    }
}

bool ConfigManager::hasGroup(const QString& path) const
{
    return hasGroup(QStringList { path });
}

bool ConfigManager::hasGroup(const QStringList& paths) const
{
    QStringList chain = _groupPath;
    for (const QString& path : paths) {
        chain += path.split(QLatin1Char('/'));
    }
    QReadLocker locker(&_data->lock);
    return findGroup(_data->root, chain, nullptr) != nullptr;
}

QString ConfigManager::getString(const QString& path, const QString& defaultValue) const
{
    const QVariant value = readValue(path);
    return value.typeId() == QMetaType::QString ? value.toString() : defaultValue;
}

void ConfigManager::setString(const QString& path, const QString& value)
{
    writeValue(path, QVariant(value));
}

bool ConfigManager::getBool(const QString& path, bool defaultValue) const
{
    const QVariant value = readValue(path);
    return value.typeId() == QMetaType::Bool ? value.toBool() : defaultValue;
}

void ConfigManager::setBool(const QString& path, bool value)
{
    writeValue(path, QVariant(value));
}

int ConfigManager::getInt(const QString& path, int defaultValue) const
{
    const QVariant value = readValue(path);
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return defaultValue;
    default:
        break;
    }
    // Numbers, booleans and texts convert (a text that is not a number gives 0).
    return value.canConvert<int>() ? value.toInt() : defaultValue;
}

void ConfigManager::setInt(const QString& path, int value)
{
    writeValue(path, QVariant(value));
}

QJsonArray ConfigManager::getListInJsonArray(const QString& path) const
{
    const QVariant value = readValue(path);
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList) {
        return QJsonArray();
    }
    return QJsonArray::fromVariantList(value.toList());
}

QMap<QString, QString> ConfigManager::toStringMap() const
{
    QMap<QString, QString> result;
    QReadLocker locker(&_data->lock);
    QString missing;
    const QVariantMap* group = findGroup(_data->root, _groupPath, &missing);
    if (!group) {
        qInfo("ConfigManager::toStringMap: unknown prefix: %s", qUtf8Printable(missing));
        return result;
    }
    for (auto it = group->constBegin(); it != group->constEnd(); ++it) {
        result.insert(it.key(), it.value().toString());
    }
    return result;
}

bool ConfigManager::writeToJsonFile(const QString& path) const
{
    QByteArray data;
    {
        QReadLocker locker(&_data->lock);
        data = QJsonDocument(QJsonObject::fromVariantMap(_data->root))
                   .toJson(QJsonDocument::Indented);
    }
    // Written through a temporary file: a failed write leaves the previous file intact and is
    // reported.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning("Couldn't open %s", path.toLocal8Bit().constData());
        return false;
    }
    if (file.write(data) != data.size() || !file.commit()) {
        qWarning("ConfigManager::writeToJsonFile: cannot write %s: %s",
            path.toLocal8Bit().constData(), qUtf8Printable(file.errorString()));
        return false;
    }
    return true;
}

ConfigManager ConfigManager::getRoot() const
{
    return ConfigManager(_data, QStringList());
}

ConfigManager ConfigManager::selectGroup(const QString& path) const
{
    return selectGroup(QStringList { path });
}

ConfigManager ConfigManager::selectGroup(const QStringList& paths) const
{
    QStringList group = _groupPath;
    for (const QString& path : paths) {
        group += path.split(QLatin1Char('/'));
    }
    return ConfigManager(_data, group);
}

QSettings* ConfigManager::settings() const
{
    QReadLocker locker(&_data->lock);
    return _data->settings;
}
