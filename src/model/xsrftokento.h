#pragma once

#include <QJsonObject>
#include <QString>

// The reply of the XSRF-initialisation call. It has no error text: its caller words the
// failure. The token is a secret and has no text form for logs.
class XSRFTokenTO
{
public:
    XSRFTokenTO() = default;

    // True exactly when "xsrfToken" is present and a JSON string; otherwise the token stays.
    bool loadFromJsonObject(const QJsonObject& json);
    QString xsrfToken() const { return _xsrfToken; }

private:
    QString _xsrfToken;
};
