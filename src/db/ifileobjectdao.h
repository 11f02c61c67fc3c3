#pragma once

#include "model/fsobject.h"
#include "model/syncsetting.h"

#include <QObject>

// Single-row reads of the last-synced state, for the sync engine and the deep-link builder.
class IFileObjectDao : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IFileObjectDao() override = default;

    // The stored state of the path in the setting; a default FsObject when there is none.
    virtual FsObject loadObject(const QString& path, const SyncSetting& setting) = 0;
};
