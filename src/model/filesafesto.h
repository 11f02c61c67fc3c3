#pragma once

#include "model/filesafeto.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// A safe list in the listing model ("filesafes"); its own reader sorts it in display order.
class FilesafesTO
{
public:
    FilesafesTO() = default;

    bool loadFromJsonObject(const QJsonObject& json);
    // A failed read leaves the old list untouched.
    bool loadFromJsonArray(const QJsonArray& array);
    QString errorMsg() const { return _errorMsg; }
    QString toString() const;

    QList<FilesafeTO> safes;

private:
    QString _errorMsg;
};
