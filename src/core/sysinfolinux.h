#pragma once

#include "core/isysinfo.h"

#include <QString>

// The Linux system information: the processor from /proc/cpuinfo, the hardware model from
// /sys/class/dmi/id/product_name (or the device tree's model on ARM); a Linux process is never
// translated, so the translation state is always 0 (native).
class SysInfoLinux : public ISysInfo
{
    Q_OBJECT
public:
    // The machine name of uname that marks an Apple-silicon processor.
    static const QString appleSiliconFamily; // "arm64"

    explicit SysInfoLinux(QObject* parent = nullptr);

    void logSysInfo() override;
    bool isAppleSiliconMachine() override;
    void showAppleSiliconLocalEncryptionInfo() override;
    void checkIfProcessIsTranslated() override;

    QString getMachdepCPUBrandString(bool& ok);
    QString getHwModel(bool& ok);

    // The processor name of a /proc/cpuinfo text ("model name", else "Hardware", else
    // "Processor", else "cpu model"); empty when none.
    static QString cpuBrandFromCpuinfo(const QByteArray& cpuinfo);
    // The text of a sysfs or device-tree value: up to the first NUL, white space trimmed.
    static QString valueFromSysFile(const QByteArray& content);
    // The translation state as an int: always 0 here.
    static int translationState();
    // The flag of a uname machine name (exact, case-sensitive).
    static bool isAppleSiliconName(const QString& machine);

    // Test seam: the folder in front of /proc, /sys; empty for the real root.
    static void setRootForTests(const QString& root);

private:
    static QByteArray readSystemFile(const QString& path, bool& ok);
};
