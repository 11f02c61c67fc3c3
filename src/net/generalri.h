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

    void getVersion(Callback<ClientVersionTO> callback);
    void getXsrfInitializationData(Callback<ClientVersionTO> callback);
    void on_getXsrf(const Result<XSRFTokenTO>& result, Callback<ClientVersionTO> callback);
    void getVersionImpl(Callback<ClientVersionTO> callback);
};
