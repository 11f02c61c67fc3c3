#pragma once

#include "model/safetype.h"

#include <QtGlobal>

// The numeric address of a safe in the newer API: its id and its kind.
class SafeId
{
public:
    SafeId(qint64 id, SafeType type);

    qint64 id() const { return _id; }
    SafeType type() const { return _type; }

private:
    qint64 _id;
    SafeType _type;
};
