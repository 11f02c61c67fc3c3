#pragma once

#include "core/result.h"
#include "model/filesafeto.h"

#include <QList>
#include <QMetaType>

// The outcome of merging a server safe list into the stored one: the server's list after the
// inbox filter (server order), the entries inserted as new (server order) and the stored
// entries that the list no longer names (stored order).
struct FileSafes
{
    QList<FilesafeTO> safes;
    QList<FilesafeTO> newSafes;
    QList<FilesafeTO> removedSafes;
};

Q_DECLARE_METATYPE(FileSafes)
Q_DECLARE_METATYPE(Result<FileSafes>)
