#pragma once

#include "net/genericri.h"

// The base of the interfaces of the REST gateway: paths start at "/api/gateway/" + prefix.
class ApiOrbRI : public GenericRI
{
public:
    static const QString API_BASE; // "/api/gateway/"

    ApiOrbRI(const QString& prefix, ISession* session, QObject* parent);
    QString getBasePath() const override;
};
