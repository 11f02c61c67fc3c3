#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Exact 64-bit reads of JSON numbers for the transfer objects. Ids travel as JSON numbers;
// a read through a double would round ids above 2^53, so whole numbers are taken with
// QJsonValue::toInteger(), which keeps the integer the parser read.
class ModelJson
{
public:
    ModelJson() = delete;

    // The number truncated toward zero, exactly for whole numbers; values beyond the qint64
    // range are clamped; a value that is no number gives defaultValue.
    static qint64 toInt64(const QJsonValue& value, qint64 defaultValue = 0);

    // JsonUtil::getInt64 (same success flag, error texts and required rule) with the value
    // read exactly.
    static qint64 getInt64(const QJsonObject& source, const QString& key, bool required,
        bool& ok, QString& error);
};
