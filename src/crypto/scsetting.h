#ifndef ORB_CRYPTO_SCSETTING_H
#define ORB_CRYPTO_SCSETTING_H

#include <QString>

// Reversible encoding of stored secret values (the proxy password in the settings, the saved
// password and second-factor value in the keychain item): AES-256-CBC with PKCS#7 padding of
// the value's UTF-8 bytes under the deployment's key and IV (SettingsKeyStore), written as
// lower-case hexadecimal text without separators, IV or prefix.
//
// Both throw std::runtime_error ("Unable to encrypt" / "Unable to decrypt") on failure and
// never return a partial result; they write no log line. No shared state beyond the key
// store: safe on any thread.
namespace Private {

// An empty value stays empty.
QString toScSetting(const QString& value);
// An empty text stays empty; the hex text is decoded leniently (non-hex characters skipped).
QString fromScSetting(const QString& encoded);

} // namespace Private

#endif // ORB_CRYPTO_SCSETTING_H
