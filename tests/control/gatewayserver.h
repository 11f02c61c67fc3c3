#pragma once

// The configuration singleton of a test program whose one server, "LT", is the local test
// gateway: the embedded configuration with a server list of that server only.

#include "../net/gatewayfixture.h"

#include "core/configmanager.h"
#include "core/orbconfig.h"

#include <QVariantList>
#include <QVariantMap>

inline void configureGatewayServer(ConfigManager& tree, const GatewayFixture& gateway)
{
    tree.readConfigFile(QStringLiteral(":/config.json"));
    QVariantMap entry { { "prefix", "LT" }, { "group", "LT" }, { "name", "gateway" },
        { "url", gateway.baseUrl() }, { "ssl", true } };
    tree.writeValue(QStringLiteral("servers/serverlist"), QVariantList { entry });
    OrbConfig::init(tree);
}
