// Fuzz target: the typed settings file as it lies on disk. Whatever the file holds, the
// reader answers with an error or a map; a map it gave is written back and read again
// without losing an entry.

#include "fuzzsupport.h"

#include "core/orbsettings.h"

#include <QBuffer>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::application();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    QSettings::SettingsMap map;
    if (!OrbSettings::readSettings(in, map))
        return 0;

    QByteArray written;
    QBuffer out(&written);
    out.open(QIODevice::WriteOnly);
    if (!OrbSettings::writeSettings(out, map))
        abort();
    out.close();
    out.open(QIODevice::ReadOnly);
    QSettings::SettingsMap again;
    if (!OrbSettings::readSettings(out, again))
        abort();
    if (again.keys() != map.keys())
        abort();
    return 0;
}
