#pragma once

#include <QObject>

// What the service asks about the machine and the process. Only read and logged.
class ISysInfo : public QObject
{
    Q_OBJECT
public:
    explicit ISysInfo(QObject* parent = nullptr)
        : QObject(parent)
    { }
    ~ISysInfo() override = default;

    virtual void logSysInfo() = 0;
    virtual bool isAppleSiliconMachine() = 0;
    virtual void showAppleSiliconLocalEncryptionInfo() = 0;
    virtual void checkIfProcessIsTranslated() = 0;
};
