/*
 * Maps safe kinds from and to their API text. Reading knows two spellings for each real kind and
 * writing uses one, so "private" comes back as "PERSONAL" and "TeamSafe" as "TEAM".
 */
#include "model/safetype.h"

SafeType safeTypeFromString(const QString& text)
{
    if (text.compare(QLatin1String("PERSONAL"), Qt::CaseInsensitive) == 0)
        return SafeType::Personal;
    if (text.compare(QLatin1String("PRIVATE"), Qt::CaseInsensitive) == 0)
        return SafeType::Personal;
    if (text.compare(QLatin1String("TEAM"), Qt::CaseInsensitive) == 0)
        return SafeType::Team;
    if (text.compare(QLatin1String("TEAMSAFE"), Qt::CaseInsensitive) == 0)
        return SafeType::Team;
    return SafeType::Unknown;
}

QString safeTypeToString(SafeType type)
{
    switch (type) {
    case SafeType::Team:
        return QStringLiteral("TEAM");
    case SafeType::Personal:
        return QStringLiteral("PERSONAL");
    // Also catches integers cast to SafeType that match no enumerator.
    default:
        return QStringLiteral("UNKNOWN");
    }
}
