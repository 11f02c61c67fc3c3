#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

// The free-form metadata of a safe: a text-to-text map kept in key order.
class SafeMetadata
{
public:
    SafeMetadata() = default;

    // Replaces every entry by the members of json: strings as they are, everything else as
    // the text of its number value ('g', 6 digits; a value that is no number counts as 0).
    // Always true.
    bool loadFromJsonObject(const QJsonObject& json);

    // The entries as a JSON object of strings.
    QJsonObject toJsonObject() const;

    // "key: value" for every entry in key order, joined with ", ".
    QString toString() const;

    void insert(const QString& key, const QString& value);
    bool contains(const QString& key) const;
    QString value(const QString& key, const QString& defaultValue = QString()) const;

private:
    QMap<QString, QString> _values;
};
