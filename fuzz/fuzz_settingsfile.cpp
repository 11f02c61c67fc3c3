// Fuzz target: the typed settings file as it lies on disk. Whatever the file holds, the
// reader answers with an error or a map; a map it gave is written back and read again
// without losing an entry, and an entry it cannot read comes back as the very same text. The
// input is also read as the stream form of one value.

#include "fuzzsupport.h"

#include "core/orbsettings.h"

#include <QBuffer>
#include <QJsonObject>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::application();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // The input as the stream form of one value too: inside a file it hides behind Base64.
    OrbSettings::decodeValue(QJsonObject { { QStringLiteral("type"), QStringLiteral("variant") },
        { QStringLiteral("value"), QString::fromLatin1(bytes.toBase64()) } });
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
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (OrbSettings::isUnreadableEntry(it.value()) && again.value(it.key()) != it.value())
            abort();
    }
    return 0;
}
