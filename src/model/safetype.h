#pragma once

#include <QString>

// The kind of a safe in the newer server API.
enum class SafeType : int {
    Personal = 0,
    Team = 1,
    Unknown = 2,
};

// "PERSONAL" and "PRIVATE" give Personal, "TEAM" and "TEAMSAFE" give Team (any letter
// case); every other text, the empty one included, gives Unknown.
SafeType safeTypeFromString(const QString& text);

// Personal gives "PERSONAL", Team "TEAM", every other value "UNKNOWN".
QString safeTypeToString(SafeType type);
