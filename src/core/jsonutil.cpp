#include "core/jsonutil.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>
#include <limits>

namespace {

enum class Lookup { Failed, Absent, Present };

// The common first steps of every keyed reader: an object without members fails, an absent
// key fails only when required.
Lookup lookUp(const QJsonObject& source, const QString& key, bool required, bool& ok,
    QString& error, QJsonValue& value)
{
    if (source.isEmpty()) {
        ok = false;
        error = QStringLiteral("json object is empty");
        return Lookup::Failed;
    }
    const auto it = source.constFind(key);
    if (it == source.constEnd()) {
        if (required) {
            ok = false;
            error = QStringLiteral("json object: missing key: '") + key + QLatin1Char('\'');
            return Lookup::Failed;
        }
        ok = true;
        error.clear();
        return Lookup::Absent;
    }
    value = it.value();
    return Lookup::Present;
}

void succeed(bool& ok, QString& error)
{
    ok = true;
    error.clear();
}

void mismatch(const QString& key, const char* what, bool& ok, QString& error)
{
    ok = false;
    error = QStringLiteral("json object: key '") + key + QStringLiteral("': value is not a ")
        + QLatin1String(what);
}

// Looks the key up and checks the type of its value: true with the value when it is present
// and of the asked type; false (with ok and error set) otherwise.
bool readTyped(const QJsonObject& source, const QString& key, bool required, bool& ok,
    QString& error, bool (QJsonValue::*isType)() const, const char* typeName, QJsonValue& value)
{
    if (lookUp(source, key, required, ok, error, value) != Lookup::Present) {
        return false;
    }
    if (!(value.*isType)()) {
        mismatch(key, typeName, ok, error);
        return false;
    }
    succeed(ok, error);
    return true;
}

// Truncates toward zero; values outside the target range (and NaN) are clamped to it so the
// conversion never has undefined behaviour.
template <typename T> T truncateToward0(double d)
{
    if (std::isnan(d)) {
        return 0;
    }
    const double t = std::trunc(d);
    if (t <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    // max() of qint64 is not representable as a double; compare against 2^63 exactly.
    if (t >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(t);
}

} // namespace

int JsonUtil::getInteger(
    QJsonObject source, const QString& key, bool required, bool& ok, QString& error)
{
    QJsonValue value;
    return readTyped(source, key, required, ok, error, &QJsonValue::isDouble, "number", value)
        ? truncateToward0<int>(value.toDouble())
        : 0;
}

qint64 JsonUtil::getInt64(
    QJsonObject source, const QString& key, bool required, bool& ok, QString& error)
{
    QJsonValue value;
    return readTyped(source, key, required, ok, error, &QJsonValue::isDouble, "number", value)
        ? toInt64(value)
        : 0;
}

qint64 JsonUtil::toInt64(const QJsonValue& value, qint64 defaultValue)
{
    if (!value.isDouble()) {
        return defaultValue;
    }
    const double d = value.toDouble();
    const qint64 truncated = truncateToward0<qint64>(d);
    if (std::trunc(d) == d && truncated != std::numeric_limits<qint64>::min()
        && truncated != std::numeric_limits<qint64>::max()) {
        // A whole number: the parser may hold it as an integer that a double cannot show.
        return value.toInteger(truncated);
    }
    return truncated;
}

qint64 JsonUtil::wholeNumber(const QJsonValue& value, bool* ok)
{
    // toInteger gives its default for every value that is not a whole number in the range;
    // asking with two different defaults tells such a value from a number equal to either.
    const qint64 number = value.toInteger(0);
    const bool whole = number == value.toInteger(1);
    if (ok)
        *ok = whole;
    return whole ? number : 0;
}

bool JsonUtil::getBoolean(
    QJsonObject source, const QString& key, bool required, bool& ok, QString& error)
{
    QJsonValue value;
    return readTyped(source, key, required, ok, error, &QJsonValue::isBool, "boolean", value)
        ? value.toBool()
        : false;
}

QString JsonUtil::getString(
    QJsonObject source, const QString& key, bool required, bool& ok, QString& error)
{
    QJsonValue value;
    return readTyped(source, key, required, ok, error, &QJsonValue::isString, "string", value)
        ? value.toString()
        : QString();
}

QJsonObject JsonUtil::getSubObject(
    QJsonObject source, const QString& key, bool required, bool& ok, QString& error)
{
    QJsonValue value;
    switch (lookUp(source, key, required, ok, error, value)) {
    case Lookup::Failed:
    case Lookup::Absent:
        return QJsonObject();
    case Lookup::Present:
        break;
    }
    if (value.isObject()) {
        succeed(ok, error);
        return value.toObject();
    }
    // An optional object may also be sent as null or as an empty string.
    if (!required && (value.isNull() || (value.isString() && value.toString().isEmpty()))) {
        succeed(ok, error);
        return QJsonObject();
    }
    mismatch(key, "json object", ok, error);
    return QJsonObject();
}

QJsonArray JsonUtil::getArray(
    QJsonObject source, const QString& key, bool required, bool& ok, QString& error)
{
    QJsonValue value;
    return readTyped(source, key, required, ok, error, &QJsonValue::isArray, "json array", value)
        ? value.toArray()
        : QJsonArray();
}

QJsonObject JsonUtil::getObject(QJsonValue value, bool& ok, QString& error)
{
    if (value.isUndefined()) {
        ok = false;
        error = QStringLiteral("json value: undefinded");
        return QJsonObject();
    }
    if (!value.isObject()) {
        ok = false;
        error = QStringLiteral("json value: is not a json object");
        return QJsonObject();
    }
    succeed(ok, error);
    return value.toObject();
}

QJsonObject JsonUtil::getDocumentObject(const QByteArray& data, bool& ok, QString& error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        ok = false;
        error = QStringLiteral("json document parse error: ") + parseError.errorString()
            + QStringLiteral(" (code=") + QString::number(int(parseError.error))
            + QStringLiteral(", pos=") + QString::number(parseError.offset) + QLatin1Char(')');
        return QJsonObject();
    }
    if (!doc.isObject()) {
        ok = false;
        error = QStringLiteral("json document is not an object");
        return QJsonObject();
    }
    const QJsonObject object = doc.object();
    if (object.isEmpty()) {
        ok = false;
        error = QStringLiteral("json document is an empty object");
        return QJsonObject();
    }
    succeed(ok, error);
    return object;
}

QJsonObject JsonUtil::getJsonObjectFromString(const QString& text, bool& ok, QString& error)
{
    return getDocumentObject(text.toUtf8(), ok, error);
}

QString JsonUtil::getSerializedJsonString(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
