/*
 * Reads the "data" text of an encrypted reply from raw bytes or a parsed object, without decoding
 * or decrypting it.
 */
#include "model/encryptedresponseato.h"

#include "core/jsonutil.h"

bool EncryptedResponseATO::loadJsonObject(const QJsonObject& json)
{
    bool ok = false;
    // _data is assigned even when the read fails, so data() counts only after a true result.
    _data = JsonUtil::getString(json, QStringLiteral("data"), true, ok, _errorMsg);
    return ok;
}

bool EncryptedResponseATO::loadJsonDocument(const QByteArray& bytes)
{
    bool ok = false;
    const QJsonObject json = JsonUtil::getDocumentObject(bytes, ok, _errorMsg);
    if (!ok)
        return false;
    return loadJsonObject(json);
}
