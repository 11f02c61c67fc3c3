#pragma once

#include "core/result.h"
#include "model/clientversionto.h"
#include "model/filesafeobjectsto.h"
#include "model/nothing.h"

#include <QMetaType>

// The results that slots of QObject classes take as arguments (queued across threads).
Q_DECLARE_METATYPE(Result<ClientVersionTO>)
Q_DECLARE_METATYPE(Result<Nothing>)
Q_DECLARE_METATYPE(Result<FilesafeObjectsTO>)
Q_DECLARE_METATYPE(Result<long long>)

// Registers the result meta types with their comparison and debug text (done when the program
// loads; calling it again is harmless).
namespace NetMetaTypes {
void registerAll();
}
