/*
 * Chains two POST requests: the first fetches an XSRF token, and only a good result leads to the
 * second, which asks for the client versions. The caller's callback travels through both steps, so
 * whichever step ends the exchange answers it. A failed token request passes on its own code and
 * message with an empty ClientVersionTO.
 */
#include "net/generalri.h"

#include "model/versionrequestto.h"
#include "net/orbsession.h"
#include "net/request.h"

const QString GeneralRI::XSRF_PATH
    = QStringLiteral("/api/mobile/4/public/getXsrfInitializationData");
const QString GeneralRI::VERSIONS_PATH
    = QStringLiteral("/api/gateway/public/tuvo/user/v1/getClientVersions");

GeneralRI::GeneralRI(ISession* session, QObject* parent)
    : ApiOrbRI(QString(), session, parent)
{ }

void GeneralRI::getVersion(Callback<ClientVersionTO> callback)
{
    getXsrfInitializationData(std::move(callback));
}

void GeneralRI::getXsrfInitializationData(Callback<ClientVersionTO> callback)
{
    Request* request = Request::post(XSRF_PATH, QJsonDocument());
    request->setTimeout(timeout);
    request->execute<XSRFTokenTO>(
        session, Callback<XSRFTokenTO>(this, &GeneralRI::on_getXsrf, callback));
}

void GeneralRI::on_getXsrf(const Result<XSRFTokenTO>& result, Callback<ClientVersionTO> callback)
{
    if (!result) {
        callback(Result<ClientVersionTO> { result.code, result.message, ClientVersionTO() });
        return;
    }
    // The token must be stored before the versions request is made. instance() is the calling
    // thread's session, so this handler relies on running on the thread that owns the session
    // member.
    OrbSession::instance()->setXsrfToken(result.value.xsrfToken().toUtf8());
    getVersionImpl(std::move(callback));
}

void GeneralRI::getVersionImpl(Callback<ClientVersionTO> callback)
{
    Request* request
        = Request::post(VERSIONS_PATH, QJsonDocument(VersionRequestTO().toJsonObject()));
    request->setTimeout(timeout);
    request->execute<ClientVersionTO>(session, std::move(callback));
}
