#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The outer body of an encrypted reply: one "data" string, the Base64 text of the ciphertext.
class EncryptedResponseATO
{
public:
    EncryptedResponseATO() = default;

    bool loadJsonObject(const QJsonObject& json);
    bool loadJsonDocument(const QByteArray& bytes);

    QString data() const { return _data; }
    QString errorMsg() const { return _errorMsg; }

private:
    QString _data;
    QString _errorMsg;
};
