#pragma once
// Helpers that the source files of SyncSessionManager share; for them only.

namespace SyncSessionInternal {

inline const char* yesNo(bool value)
{
    return value ? "true" : "false";
}

} // namespace SyncSessionInternal
