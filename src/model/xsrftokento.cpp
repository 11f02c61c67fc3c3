/*
 * Checks the value's type before storing it, so a failed load changes nothing.
 */
#include "model/xsrftokento.h"

bool XSRFTokenTO::loadFromJsonObject(const QJsonObject& json)
{
    const QJsonValue value = json.value(QStringLiteral("xsrfToken"));
    if (!value.isString())
        return false;
    _xsrfToken = value.toString();
    return true;
}
