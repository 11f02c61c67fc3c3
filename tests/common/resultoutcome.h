#pragma once

// What a Callback<T> received: how often it was called and the last Result<T>.

#include "core/callback.h"

namespace testsupport {

template <typename T> struct ResultOutcome
{
    int calls = 0;
    Result<T> result;
    Callback<T> callback()
    {
        return [this](const Result<T>& r) {
            ++calls;
            result = r;
        };
    }
};

} // namespace testsupport
