#pragma once

#include "model/safeid.h"
#include "model/safemetadata.h"
#include "model/storagequota.h"

#include <QJsonObject>
#include <QString>

// One safe of the newer API's safe list. The fields are public; the reader stores each
// value as soon as it has it, so a failed read may leave a partly filled object.
class SafeTO
{
public:
    SafeTO();

    bool loadFromJsonObject(const QJsonObject& json);
    QString errorMsg() const { return _errorMsg; }
    QString toString() const;
    // The JSON form read by loadFromJsonObject.
    QJsonObject toJsonObject() const;

    SafeId safeId;
    QString name;
    qint64 rootFolderId = 0;
    SafeMetadata metadata;
    qint64 trashRootFolderId = 0;
    bool active = false;
    QString memberRole;
    StorageQuota quota;

private:
    QString _errorMsg;
};
