/*
 * Gives the current session by asking a provider kept in one process-wide atomic, or null while
 * none is set.
 */
#include "model/isession.h"

#include <atomic>

namespace {
std::atomic<ISession::ThreadSessionProvider> provider { nullptr };
} // namespace

ISession* ISession::threadSession()
{
    // Loaded once, so the test and the call use the same provider.
    const ThreadSessionProvider current = provider.load();
    return current ? current() : nullptr;
}

void ISession::setThreadSessionProvider(ThreadSessionProvider newProvider)
{
    provider.store(newProvider);
}

ISession::ThreadSessionProvider ISession::threadSessionProvider()
{
    return provider.load();
}
