#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The outer body of every plain server reply. A status envelope has a "status" that is a whole
// number within the range of an int (200 stored as 0), an optional "message" and an optional
// "data" object; its code stays -1.
// An error envelope has no usable "status" but an "error" text (kept as the message) and an
// optional numeric "code" (absent gives 0). An error envelope never carries the code -1, so
// "code is not -1" always means the error shape; isErrorShape() says the same directly.
class EnvelopeTO
{
public:
    EnvelopeTO() = default;

    // Stores each value as soon as it is read: a failed read may leave a partly filled object.
    bool loadJsonObject(const QJsonObject& json);
    bool loadJsonDocument(const QByteArray& bytes);

    int status() const { return _status; }
    QString message() const { return _message; }
    QJsonObject data() const { return _data; }
    int code() const { return _code; }
    void setCode(int code) { _code = code; }
    bool isErrorShape() const { return _errorShape; }
    QString errorMsg() const { return _errorMsg; }

private:
    // The status read exactly; false (status 0, error text set) for a fraction or a number
    // beyond an int.
    bool readExactStatus(const QJsonValue& value);

    int _status = 0;
    QString _message;
    QJsonObject _data;
    int _code = -1;
    QString _errorMsg;
    bool _errorShape = false;
};
