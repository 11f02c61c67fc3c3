/*
 * Both directions fetch the same key and IV for every call, so equal values give equal texts and a
 * text decodes only under the pair that made it.
 */
#include "crypto/scsetting.h"

#include "crypto/aescbccalculator.h"
#include "crypto/settingskeystore.h"

#include <stdexcept>

namespace Private {

QString toScSetting(const QString& value)
{
    if (value.isEmpty())
        return value;
    QByteArray key;
    QByteArray iv;
    QString error;
    QString encoded;
    // The key store runs first and fills key and iv; when it fails, the cipher is never built.
    if (!SettingsKeyStore::keyAndIv(key, iv, error)
        || !AESCBCCalculator(key).encryptHexString(value, encoded, iv))
        throw std::runtime_error("Unable to encrypt");
    return encoded;
}

QString fromScSetting(const QString& encoded)
{
    if (encoded.isEmpty())
        return encoded;
    QByteArray key;
    QByteArray iv;
    QString error;
    QString value;
    if (!SettingsKeyStore::keyAndIv(key, iv, error)
        || !AESCBCCalculator(key).decryptHexString(encoded, value, iv))
        throw std::runtime_error("Unable to decrypt");
    return value;
}

} // namespace Private
