#pragma once

#include "model/filesafeobjectto.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The objects of one listing of a safe's folder tree ("filesafe_objects"), in reply order.
class FilesafeObjectsTO
{
public:
    FilesafeObjectsTO() = default;

    // Reads every element; an object whose name or path is unsafe (RemotePathCheck) is left
    // out with a warning naming it. A failed read leaves the old list untouched.
    bool loadFromJsonObject(const QJsonObject& json);
    QString errorMsg() const { return _errorMsg; }
    QString toString() const;
    QJsonObject toJsonObject() const;

    int count() const { return int(objects.size()); }
    int countByType(const QString& type) const;

    QList<FilesafeObjectTO> objects;

private:
    QString _errorMsg;
};
