/*
 * Collects CPU, model and system details on Linux and writes them to the log in one line.
 * File-based values pass through readSystemFile, which puts a replaceable root before the path,
 * and then through parsers that work on bytes alone. A value that cannot be found becomes an empty
 * string with ok false, so logSysInfo still writes its line.
 */
#include "core/sysinfolinux.h"

#include "core/stringutil.h"

#include <QDebug>
#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <sys/utsname.h>

const QString SysInfoLinux::appleSiliconFamily = QStringLiteral("arm64");

namespace {
// Empty by default, which leaves paths as they are; with "/tmp/t" the CPU file is read from
// "/tmp/t/proc/cpuinfo".
QString& root()
{
    static QString r;
    return r;
}

QString quoted(const QString& text)
{
    return QLatin1Char('"') + StringUtil::quote(text) + QLatin1Char('"');
}
} // namespace

SysInfoLinux::SysInfoLinux(QObject* parent)
    : ISysInfo(parent)
{ }

void SysInfoLinux::setRootForTests(const QString& r)
{
    root() = r;
}

// ok tells only whether the file could be opened; an empty file still gives true. Content past 1
// MiB is cut off.
QByteArray SysInfoLinux::readSystemFile(const QString& path, bool& ok)
{
    QFile file(root() + path);
    ok = file.open(QIODevice::ReadOnly);
    if (!ok) {
        qDebug("SysInfoLinux::readSystemFile: cannot read %s: %s", qUtf8Printable(path),
            qUtf8Printable(file.errorString()));
        return QByteArray();
    }
    // System files report size 0; read what is there, bounded.
    return file.read(1024 * 1024);
}

QString SysInfoLinux::cpuBrandFromCpuinfo(const QByteArray& cpuinfo)
{
    // Order is priority: the outer loop runs over the keys, so a "model name" on a late line wins
    // over a "Hardware" on an early one. The comparison respects case, so a line "processor : 0"
    // is not taken for "Processor".
    const QStringList keys { QStringLiteral("model name"), QStringLiteral("Hardware"),
        QStringLiteral("Processor"), QStringLiteral("cpu model") };
    const QList<QByteArray> lines = cpuinfo.split('\n');
    for (const QString& key : keys) {
        for (const QByteArray& line : lines) {
            // Splits at the first colon, so later ones stay part of the value.
            const int colon = line.indexOf(':');
            if (colon < 0)
                continue;
            if (QString::fromUtf8(line.left(colon)).trimmed() != key)
                continue;
            const QString value = QString::fromUtf8(line.mid(colon + 1)).trimmed();
            // An empty value does not end the search; later lines and keys still get their chance.
            if (!value.isEmpty())
                return value;
        }
    }
    return QString();
}

// Device-tree strings end with a NUL and sysfs values with a line feed: both "Board\0" and
// "Board\n" give "Board".
QString SysInfoLinux::valueFromSysFile(const QByteArray& content)
{
    const int nul = content.indexOf('\0');
    return QString::fromUtf8(nul >= 0 ? content.left(nul) : content).trimmed();
}

QString SysInfoLinux::getMachdepCPUBrandString(bool& ok)
{
    const QByteArray cpuinfo = readSystemFile(QStringLiteral("/proc/cpuinfo"), ok);
    const QString brand = ok ? cpuBrandFromCpuinfo(cpuinfo) : QString();
    // From here ok means that a brand was found, not merely that the file was readable.
    ok = !brand.isEmpty();
    if (!ok)
        qInfo("SysInfoLinux::getMachdepCPUBrandString: Error getting sysctl info for "
              "machdep.cpu.brand_string");
    return brand;
}

QString SysInfoLinux::getHwModel(bool& ok)
{
    QString model
        = valueFromSysFile(readSystemFile(QStringLiteral("/sys/class/dmi/id/product_name"), ok));
    // The device tree is the second source, for machines without DMI data or with a blank product
    // name. This read overwrites ok, which is then set from the model itself.
    if (!ok || model.isEmpty())
        model = valueFromSysFile(readSystemFile(QStringLiteral("/proc/device-tree/model"), ok));
    ok = !model.isEmpty();
    if (!ok)
        qInfo("SysInfoLinux::getHwModel: Error getting sysctl info for hw.model");
    return model;
}

// A constant 0, so checkIfProcessIsTranslated reports a native run.
int SysInfoLinux::translationState()
{
    return 0;
}

void SysInfoLinux::checkIfProcessIsTranslated()
{
    const int state = translationState();
    if (state == 1)
        qInfo("SysInfoLinux::checkIfProcessIsTranslated: The process is run translated "
              "(Rosetta translation)");
    else if (state == 0)
        qInfo("SysInfoLinux::checkIfProcessIsTranslated: The procees is run natively (no "
              "Rosetta translation)");
    else
        qInfo("SysInfoLinux::checkIfProcessIsTranslated: Error trying to determine if the "
              "process is run natively or not");
}

bool SysInfoLinux::isAppleSiliconName(const QString& machine)
{
    // Exact match: "arm64" counts, "aarch64" does not.
    return machine == appleSiliconFamily;
}

bool SysInfoLinux::isAppleSiliconMachine()
{
    struct utsname name;
    // A failed call counts as no match, so the caller shows no hint.
    if (uname(&name) != 0) {
        qWarning() << "SysInfoLinux::isAppleSiliconMachine: uname failed with errno:" << errno;
        return false;
    }
    return isAppleSiliconName(QString::fromUtf8(name.machine));
}

// Does nothing here, which lets SysInfo::checkAppleSilicon call it without knowing the platform.
void SysInfoLinux::showAppleSiliconLocalEncryptionInfo()
{ }

void SysInfoLinux::logSysInfo()
{
    checkIfProcessIsTranslated();
    // Passed to both getters and not read, since a missing value shows as empty quotes.
    bool ok = false;
    const QString brand = getMachdepCPUBrandString(ok);
    const QString model = getHwModel(ok);
    const bool apple = isAppleSiliconMachine();
    // Without noquote() QDebug would add its own quotes and escape the backslashes that quoted()
    // wrote.
    qInfo().noquote() << "SysInfoLinux::logSysInfo: machdep.cpu.brand_string:" << quoted(brand)
                      << "HW-Model:" << quoted(model)
                      << "Apple Silicon CPU:" << (apple ? "true" : "false")
                      << "kernelType:" << quoted(QSysInfo::kernelType())
                      << "kernelVersion:" << quoted(QSysInfo::kernelVersion())
                      << "machineHostName:" << quoted(QSysInfo::machineHostName())
                      << "prettyProductName:" << quoted(QSysInfo::prettyProductName())
                      << "productType:" << quoted(QSysInfo::productType())
                      << "productVersion:" << quoted(QSysInfo::productVersion());
}
