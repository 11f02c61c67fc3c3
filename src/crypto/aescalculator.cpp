/*
 * Puts text conversions around the virtual encryptData() and decryptData() of the derived
 * calculators, and assigns the caller's output after those have succeeded.
 */
#include "crypto/aescalculator.h"

AESCalculator::AESCalculator(const QByteArray& key, const EVP_CIPHER* cipher)
    : key(key)
    , cipher(cipher)
{ }

bool AESCalculator::encryptHexString(const QString& text, QString& out, const QByteArray& iv) const
{
    QByteArray encrypted;
    if (!encryptData(text.toUtf8(), encrypted, iv))
        return false;
    out = QString::fromLatin1(encrypted.toHex());
    return true;
}

bool AESCalculator::decryptHexString(const QString& hex, QString& out, const QByteArray& iv) const
{
    return decryptString(QByteArray::fromHex(hex.toLatin1()), out, iv);
}

bool AESCalculator::decryptString(const QByteArray& in, QString& out, const QByteArray& iv) const
{
    QByteArray decrypted;
    if (!decryptData(in, decrypted, iv))
        return false;
    // fromUtf8() replaces invalid sequences instead of failing, so a true result does not show
    // that the bytes were valid text.
    out = QString::fromUtf8(decrypted);
    return true;
}
