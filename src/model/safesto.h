#pragma once

#include "model/safeto.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// The reply of the safe-list call: the safes under "data", in reply order.
class SafesTO
{
public:
    SafesTO() = default;

    bool loadFromJsonObject(const QJsonObject& json);
    // Starts from an empty list; after a failure the safes read before it stay.
    bool loadFromJsonArray(const QJsonArray& array);
    QString errorMsg() const { return _errorMsg; }
    // The failure text of a listing that could not be had (the list is then empty).
    void setErrorMsg(const QString& msg) { _errorMsg = msg; }
    QString toString() const;

    QList<SafeTO> safes;

private:
    QString _errorMsg;
};
