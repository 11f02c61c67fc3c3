#pragma once

#include "core/callback.h"
#include "model/safesto.h"
#include "net/apiorbri.h"

// The list of safes that the session user can see ("/api/gateway/sync/safe/v1/getSafes"):
// one transport-encrypted request without payload, answered once through the callback.
class SafeService : public ApiOrbRI
{
    Q_OBJECT
public:
    SafeService(ISession* session, QObject* parent = nullptr);

    // A reply that carries a "status" other than the number 200 is a failure: EC_SERVER for
    // another whole number, EC_BAD_RESPONSE for anything else (a string, a fraction, a number
    // beyond the 64-bit range); a reply without "status" is read as a list.
    void getSafes(const Callback<SafesTO>& callback);
};
