// Fuzz target: the readers of a locally encrypted safe folder on disk. The first byte chooses
// the reader: even, the name table (".iv_list", the rest of the input) read and every record
// decoded; odd, the contents reader: the key text up to the first line feed, then the file.
// A reader may refuse anything with an exception of its own kind; it must not crash, hang,
// read past what it was given or take memory the input does not justify.

#include "fuzzsupport.h"

#include "crypto/aesencryptorfactory.h"
#include "crypto/crypto.h"
#include "crypto/encryptedfile.h"
#include "crypto/pathencryptor.h"
#include "crypto/streamfile.h"
#include "model/syncsetting.h"

#include <QDir>
#include <QFile>

#include <stdexcept>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        abort();
}

QString root()
{
    static const QString path = QDir::homePath() + QStringLiteral("/legacy");
    return path;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    require(file.write(bytes) == bytes.size());
}

void nameTable(const QByteArray& table)
{
    SyncSetting setting = SyncSetting::create(7);
    setting.setLocalDir(root() + QStringLiteral("/Safe"));
    setting.setEncryption(Crypto::ENCRYPTION_AES256_GCM);
    setting.setAESKey(
        QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0"));
    QDir().mkpath(setting.localShadowDir());
    writeFile(setting.localShadowDir() + PathEncryptor::namesIVsFile, table);

    PathEncryptor encryptor(setting);
    encryptor.readNameTable();
    const QList<PathEncryptor::NameRecord> records = encryptor.loadNameEncryptionData();
    qsizetype bytes = 0;
    for (const PathEncryptor::NameRecord& record : records)
        bytes += 4 + 32 + 12 + 4 + record.ciphertext.size();
    // Nothing is read beyond the file.
    require(bytes <= table.size());
    int decoded = 0;
    for (const PathEncryptor::NameRecord& record : records) {
        try {
            const QString name = encryptor.decodeOne(QString::number(record.number));
            require(!name.isNull());
        } catch (const std::exception&) { }
        if (++decoded == 64)
            break;
    }
}

void contents(const QByteArray& input)
{
    const qsizetype newline = input.indexOf('\n');
    if (newline < 0)
        return;
    const std::string keyText = input.left(newline).toStdString();
    const QByteArray file = input.mid(newline + 1);
    const QString path = root() + QStringLiteral("/contents");
    writeFile(path, file);
    try {
        const halvard::daemon::AesEncryptorFactory factory
            = halvard::daemon::AesEncryptorFactory::CreateAesEncryptorFactory(keyText);
        halvard::daemon::EncryptedFile reader(factory,
            new halvard::daemon::StreamFile(
                QFile::encodeName(path).toStdString(), halvard::daemon::StreamFile::Default));
        const unsigned long long size = reader.currentSize();
        require(size == (file.size() > 8 ? (unsigned long long)(file.size() - 8) : 0ULL));
        std::vector<char> buffer(1000);
        // Pieces of odd sizes at odd places, then past the end.
        for (unsigned long long offset = 0; offset <= size + 1; offset += 777) {
            const unsigned long long got = reader.read(buffer.data(), buffer.size(), offset);
            require(got <= buffer.size() && offset + got <= qMax(size, offset));
        }
        require(reader.read(buffer.data(), buffer.size(), size + 100) == 0);
    } catch (const std::exception&) { }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::application();
    QDir().mkpath(root());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::Input input(data, size);
    const uint8_t mode = input.byte();
    if (mode % 2 == 0)
        nameTable(input.rest());
    else
        contents(input.rest());
    return 0;
}
