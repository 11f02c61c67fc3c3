/*
 * Puts the gateway root before the prefix: "x/v1/" gives "/api/gateway/x/v1/".
 */
#include "net/apiorbri.h"

const QString ApiOrbRI::API_BASE = QStringLiteral("/api/gateway/");

ApiOrbRI::ApiOrbRI(const QString& prefix, ISession* session, QObject* parent)
    : GenericRI(prefix, session, parent)
{ }

QString ApiOrbRI::getBasePath() const
{
    return API_BASE + prefix;
}
