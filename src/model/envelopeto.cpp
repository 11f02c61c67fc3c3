#include "model/envelopeto.h"

#include "core/jsonutil.h"

#include <limits>

bool EnvelopeTO::loadJsonObject(const QJsonObject& json)
{
    bool ok = false;
    _status = JsonUtil::getInteger(json, QStringLiteral("status"), true, ok, _errorMsg);
    if (ok)
        ok = readExactStatus(json.value(QStringLiteral("status")));
    if (ok) {
        _errorShape = false;
        if (_status == 200)
            _status = 0;
        _message = JsonUtil::getString(json, QStringLiteral("message"), false, ok, _errorMsg);
        if (!ok)
            return false;
        _data = JsonUtil::getSubObject(json, QStringLiteral("data"), false, ok, _errorMsg);
        return ok;
    }

    _message = JsonUtil::getString(json, QStringLiteral("error"), true, ok, _errorMsg);
    if (!ok)
        return false;
    _errorShape = true;
    _code = JsonUtil::getInteger(json, QStringLiteral("code"), false, ok, _errorMsg);
    // -1 is the status shape's mark: an error reply that sends it must not pass for a
    // successful status envelope.
    if (_code == -1)
        _code = 0;
    return ok;
}

bool EnvelopeTO::readExactStatus(const QJsonValue& value)
{
    bool whole = false;
    const qint64 exact = JsonUtil::wholeNumber(value, &whole);
    if (whole && exact >= std::numeric_limits<int>::min()
        && exact <= std::numeric_limits<int>::max())
        return true;
    // A fraction or a number beyond an int states no status: such a reply is read as an
    // error envelope and never passes for the status 200.
    _status = 0;
    _errorMsg = QStringLiteral("json object: key 'status': value is not a whole number");
    return false;
}

bool EnvelopeTO::loadJsonDocument(const QByteArray& bytes)
{
    bool ok = false;
    const QJsonObject json = JsonUtil::getDocumentObject(bytes, ok, _errorMsg);
    if (!ok)
        return false;
    return loadJsonObject(json);
}
