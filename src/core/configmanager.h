#pragma once

#include <QJsonArray>
#include <QMap>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class QSettings;

// The configuration tree: values addressed by slash paths ("brand/appVersion",
// "feature/deepLinks"), filled from JSON files and bound to the stored settings.
//
// A ConfigManager is a small handle: copies and group views (selectGroup) reach the same tree.
// After bindToSettings every stored setting overrides the JSON value at its path, and every
// later write or removal is mirrored into the settings object.
//
// Reads never change the tree and may run on several threads at once; writes are serialised.
class ConfigManager
{
public:
    struct SharedData
    {
        QVariantMap root;
        QSettings* settings = nullptr; // not owned
        mutable QReadWriteLock lock;
    };

    // A new, empty tree; its root view.
    ConfigManager();
    ConfigManager(std::shared_ptr<SharedData> data, const QStringList& groupPath);

    // Merges the JSON file, then every file listed in its "config_files" group.
    void readConfigFile(const QString& path);
    // Merges the top-level entries of the file's JSON object into the root map.
    bool readFromJsonFile(const QString& path);
    // Copies every stored setting into the tree, then binds the settings object (not owned;
    // it must outlive the tree's writes).
    void bindToSettings(QSettings* settings);
    // Copies the keys of the settings object's current group, recursively, below this view.
    void loadSettings(QSettings* settings);

    QVariant readValue(const QString& path, const QVariant& defaultValue = QVariant()) const;
    void writeValue(const QString& path, const QVariant& value);
    void deleteValue(const QString& path);

    bool hasGroup(const QString& path) const;
    bool hasGroup(const QStringList& paths) const;

    // Typed access: the getters return the given default when the stored type differs.
    QString getString(const QString& path, const QString& defaultValue = QString()) const;
    void setString(const QString& path, const QString& value);
    bool getBool(const QString& path, bool defaultValue = false) const;
    void setBool(const QString& path, bool value);
    int getInt(const QString& path, int defaultValue = 0) const;
    void setInt(const QString& path, int value);
    QJsonArray getListInJsonArray(const QString& path) const;

    // The direct entries of this view's group as texts (nested groups and lists give "").
    QMap<QString, QString> toStringMap() const;
    // Writes the whole tree as indented JSON.
    bool writeToJsonFile(const QString& path) const;

    ConfigManager getRoot() const;
    ConfigManager selectGroup(const QString& path) const;
    ConfigManager selectGroup(const QStringList& paths) const;

    QStringList groupPath() const { return _groupPath; }
    // The bound settings object, null before bindToSettings.
    QSettings* settings() const;

private:
    QStringList fullPath(const QString& path) const;
    // Walks the group names from the root; null when one is absent or not a group, with
    // *missing set to that name.
    static const QVariantMap* findGroup(
        const QVariantMap& root, const QStringList& names, QString* missing);
    QVariant readValueUnlocked(const QStringList& full, const QVariant& defaultValue) const;
    void writeValueUnlocked(const QStringList& full, const QVariant& value);

    std::shared_ptr<SharedData> _data;
    QStringList _groupPath;
};
