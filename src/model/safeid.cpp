/*
 * Stores id and kind as given, with no check of either.
 */
#include "model/safeid.h"

SafeId::SafeId(qint64 id, SafeType type)
    : _id(id)
    , _type(type)
{
}
