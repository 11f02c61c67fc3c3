#pragma once

#include "core/callback.h"
#include "model/deeplinkresultto.h"

#include <QString>

// The deep-link request as its callers reach it.
class IDeepLinkRI
{
public:
    virtual void postDeepLinkRequestForDeepLink(
        const QString& path, Callback<DeepLinkResultTO> callback)
        = 0;

protected:
    ~IDeepLinkRI() = default;
};
