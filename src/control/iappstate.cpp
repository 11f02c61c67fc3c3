/*
 * Finds a request type's name through the meta-object data that Q_ENUM generates.
 */
#include "control/iappstate.h"

#include <QMetaEnum>

QString IAppState::typeName(int type)
{
    const char* key = QMetaEnum::fromType<IAppState::Type>().valueToKey(type);
    return key ? QString::fromLatin1(key) : QString();
}
