/*
 * Reads JSON numbers as qint64 without losing low digits. toInt64 checks the range on the double
 * and then takes whole numbers from the parser's own integer; getInt64 lets JsonUtil judge
 * presence and type first and only then reads the value again.
 */
#include "model/modeljson.h"

#include "core/jsonutil.h"

#include <cmath>
#include <limits>

qint64 ModelJson::toInt64(const QJsonValue& value, qint64 defaultValue)
{
    if (!value.isDouble())
        return defaultValue;
    const double d = value.toDouble();
    if (std::isnan(d))
        return 0;
    const double t = std::trunc(d);
    if (t <= static_cast<double>(std::numeric_limits<qint64>::min()))
        return std::numeric_limits<qint64>::min();
    // 2^63 is exact as a double, while the qint64 maximum would round up to it; casting from here
    // on would be undefined.
    if (t >= std::ldexp(1.0, 63))
        return std::numeric_limits<qint64>::max();
    if (t == d) {
        // A whole number: the parser may hold it as an integer that a double cannot show.
        return value.toInteger(static_cast<qint64>(t));
    }
    return static_cast<qint64>(t);
}

qint64 ModelJson::getInt64(const QJsonObject& source, const QString& key, bool required,
    bool& ok, QString& error)
{
    const qint64 viaDouble = JsonUtil::getInt64(source, key, required, ok, error);
    if (!ok || !source.contains(key))
        return viaDouble;
    return toInt64(source.value(key), viaDouble);
}
