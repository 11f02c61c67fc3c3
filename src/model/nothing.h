#pragma once

#include <QJsonObject>
#include <QString>

// The value of calls whose reply carries no data; it always reads successfully.
class Nothing
{
public:
    bool loadFromJsonObject(const QJsonObject&) { return true; }
    QString errorMsg() const { return QString(); }
};
