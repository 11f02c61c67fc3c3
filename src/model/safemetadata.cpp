/*
 * Converts a safe's metadata between JSON and a flat text map. Loading turns each member into
 * text, so a number that is loaded and written again comes out as a JSON string.
 */
#include "model/safemetadata.h"

#include <QStringList>

bool SafeMetadata::loadFromJsonObject(const QJsonObject& json)
{
    _values.clear();
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        const QJsonValue value = it.value();
        // For example, 1234567 is stored as "1.23457e+06", and true, null or a nested object as
        // "0".
        if (value.isString())
            _values.insert(it.key(), value.toString());
        else
            _values.insert(it.key(), QString::number(value.toDouble(0.0), 'g', 6));
    }
    return true;
}

QJsonObject SafeMetadata::toJsonObject() const
{
    QJsonObject json;
    for (auto it = _values.constBegin(); it != _values.constEnd(); ++it)
        json.insert(it.key(), it.value());
    return json;
}

QString SafeMetadata::toString() const
{
    QStringList parts;
    // The two-argument arg() fills both places in one pass, so a "%2" inside a key stays as it is.
    for (auto it = _values.constBegin(); it != _values.constEnd(); ++it)
        parts << QStringLiteral("%1: %2").arg(it.key(), it.value());
    return parts.join(QStringLiteral(", "));
}

void SafeMetadata::insert(const QString& key, const QString& value)
{
    _values.insert(key, value);
}

bool SafeMetadata::contains(const QString& key) const
{
    return _values.contains(key);
}

QString SafeMetadata::value(const QString& key, const QString& defaultValue) const
{
    return _values.value(key, defaultValue);
}
