#pragma once
// Helpers that the analysis and the execution of Syncher share; for its source files only.

#include "core/stringutil.h"
#include "sync/syncaction.h"

#include <QByteArray>
#include <QString>

namespace SyncherInternal {

inline QByteArray q(const QString& text)
{
    return StringUtil::quote(text).toUtf8();
}

} // namespace SyncherInternal
