#ifndef ORB_CORE_JSONUTIL_H
#define ORB_CORE_JSONUTIL_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Typed readers of JSON members, the document parser and the compact writer.
// Every reader reports through a success flag and an English error text; nothing is logged
// and nothing is thrown. On failure the reader returns its type's default value.
class JsonUtil
{
public:
    JsonUtil() = delete;

    static int getInteger(
        QJsonObject source, const QString& key, bool required, bool& ok, QString& error);
    static qint64 getInt64(
        QJsonObject source, const QString& key, bool required, bool& ok, QString& error);
    static bool getBoolean(
        QJsonObject source, const QString& key, bool required, bool& ok, QString& error);
    static QString getString(
        QJsonObject source, const QString& key, bool required, bool& ok, QString& error);
    static QJsonObject getSubObject(
        QJsonObject source, const QString& key, bool required, bool& ok, QString& error);
    static QJsonArray getArray(
        QJsonObject source, const QString& key, bool required, bool& ok, QString& error);

    static QJsonObject getObject(QJsonValue value, bool& ok, QString& error);
    // A JSON number as a 64-bit integer, truncated toward zero and clamped to the range.
    // Whole numbers are taken exactly (ids above 2^53 are not rounded through a double);
    // a value that is no number gives defaultValue.
    static qint64 toInt64(const QJsonValue& value, qint64 defaultValue = 0);
    // A JSON number that is a whole number within the 64-bit range, exactly (above 2^53 as
    // well, where the parser keeps the integer it read). Anything else (no number, a fraction,
    // a number outside the range) gives 0 and, through ok, false: it is never taken for a
    // value it does not hold, such as the status 200.
    static qint64 wholeNumber(const QJsonValue& value, bool* ok = nullptr);
    static QJsonObject getDocumentObject(const QByteArray& data, bool& ok, QString& error);
    static QJsonObject getJsonObjectFromString(const QString& text, bool& ok, QString& error);
    static QString getSerializedJsonString(const QJsonObject& object);
};

#endif // ORB_CORE_JSONUTIL_H
