#pragma once

#include "core/callback.h"
#include "model/clientversionto.h"
#include "model/xsrftokento.h"
#include "net/apiorbri.h"

// The start-up exchange: a fresh XSRF token into the calling thread's session, then the
// client versions the server supports.
class GeneralRI : public ApiOrbRI
{
public:
    static const QString XSRF_PATH; // "/api/mobile/4/public/getXsrfInitializationData"
    static const QString VERSIONS_PATH; // "/api/gateway/public/tuvo/user/v1/getClientVersions"
    static constexpr int START_UP_TIMEOUT_MS = 15000;

    GeneralRI(ISession* session, QObject* parent);

    // The time-out of each of the two requests made from now on (a seam for tests;
    // START_UP_TIMEOUT_MS otherwise). Each is a limit on that request's whole duration.
    void setTimeout(int milliseconds) { timeout = milliseconds; }

    void getVersion(Callback<ClientVersionTO> callback);
    void getXsrfInitializationData(Callback<ClientVersionTO> callback);
    void on_getXsrf(const Result<XSRFTokenTO>& result, Callback<ClientVersionTO> callback);
    void getVersionImpl(Callback<ClientVersionTO> callback);

private:
    int timeout = START_UP_TIMEOUT_MS;
};
