/*
 * Reads a list of safes one element at a time through SafeTO and stops at the first that fails.
 * loadFromJsonObject just finds the array and leaves the rest to loadFromJsonArray.
 */
#include "model/safesto.h"

#include <QStringList>

bool SafesTO::loadFromJsonObject(const QJsonObject& json)
{
    _errorMsg.clear();
    const QJsonValue data = json.value(QStringLiteral("data"));
    // Failing here leaves the safes of an earlier load in place, as the list is cleared only in
    // loadFromJsonArray.
    if (!data.isArray()) {
        _errorMsg = QStringLiteral("Missing 'safes' array in JSON object");
        return false;
    }
    return loadFromJsonArray(data.toArray());
}

bool SafesTO::loadFromJsonArray(const QJsonArray& array)
{
    _errorMsg.clear();
    safes.clear();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        if (!element.isObject()) {
            _errorMsg = QStringLiteral("Element %1 is not a JSON object").arg(i);
            return false;
        }
        SafeTO safe;
        if (!safe.loadFromJsonObject(element.toObject())) {
            // The index counts from 0: "index 2" is the third element.
            _errorMsg = QStringLiteral("Error parsing safe at index %1: %2").arg(i).arg(safe.errorMsg());
            return false;
        }
        safes.append(safe);
    }
    return true;
}

QString SafesTO::toString() const
{
    QStringList parts;
    for (const SafeTO& safe : safes)
        parts << safe.toString();
    return parts.join(QLatin1Char('\n'));
}
