/*
 * Turns a tree of plain names into a shadow tree of numbered entries and back, with one record per
 * name in a name table. encodeOne appends the records; decodeOne looks numbers up in the map that
 * readNameTable fills, so the table is loaded before a tree is decoded. A revert plans the whole
 * shadow tree first, writes plain copies into a separate target folder, compares the counts and
 * only then renames the target to the local folder. The entries it has made are listed in written,
 * which the cleanup and takeLeftover share. A migration lists its moves for migrationRollback
 * instead.
 */
#include "crypto/pathencryptor.h"

#include "core/fileutil.h"
#include "crypto/crypto.h"
#include "crypto/encryptedfile.h"
#include "crypto/randomnumbergenerator.h"
#include "crypto/safefileoperations.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <cstring>
#include <stdexcept>

using halvard::daemon::AesEncryptorFactory;
using halvard::daemon::EncryptedFile;

const QString PathEncryptor::namesIVsFile = QStringLiteral(".iv_list");

namespace {

// Both lengths are part of the table's record layout: 4 bytes number, 32 checksum, 12 IV and 4
// ciphertext length make a head of 52 bytes, followed by the ciphertext. Changing either makes
// existing tables unreadable.
constexpr int ChecksumLength = 32;
constexpr int NameIvLength = 12;

// Shifts instead of copying memory, so the table reads the same on a host of either byte order:
// 258 becomes the bytes 2, 1, 0, 0.
QByteArray littleEndian32(quint32 value)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char((value >> (8 * i)) & 0xff);
    return out;
}

// Starts at the highest byte: 2, 1, 0, 0 gives 0, 0, 1 and then 1 * 256 + 2 = 258. Without the
// cast to unsigned char a byte such as 0x80 could be sign-extended and set all the higher bits.
quint32 fromLittleEndian32(const char* bytes)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | quint32(static_cast<unsigned char>(bytes[i]));
    return value;
}

std::string text(const QString& s)
{
    return s.toStdString();
}

// Cuts or zero-pads to exactly length bytes, because the reader finds the fields of a record by
// fixed offsets: a 10-byte value in a 12-byte field gets two zero bytes.
QByteArray fitted(const QByteArray& bytes, int length)
{
    QByteArray out = bytes.left(length);
    if (out.size() < length)
        out.append(QByteArray(length - out.size(), '\0'));
    return out;
}

// The files of a compaction beside the name table: the compacted table while it is written
// (the table's name and a number) and the former table set aside (the same and "-backup").
bool isCompactionFile(const QString& name, bool* aside = nullptr)
{
    if (!name.startsWith(PathEncryptor::namesIVsFile))
        return false;
    // ".iv_list123-backup" leaves "123" with setAside true, and ".iv_list123" leaves the same with
    // false. The table's own name leaves an empty number, which isNumberName refuses, so the table
    // is not taken for a compaction file.
    QString number = name.mid(PathEncryptor::namesIVsFile.size());
    const bool setAside = number.endsWith(QLatin1String("-backup"));
    if (setAside)
        number.chop(int(qstrlen("-backup")));
    if (!PathEncryptor::isNumberName(number))
        return false;
    // Written only when the name matches; a caller that reads it regardless has to initialise it.
    if (aside)
        *aside = setAside;
    return true;
}

} // namespace

// A null fileOperations selects the shared standard operations. An object passed in is kept by
// pointer and has to outlive this one.
PathEncryptor::PathEncryptor(const SyncSetting& setting, halvard::daemon::KeyTextMapping mapping,
    SafeFileOperations* fileOperations)
    : setting(setting)
    // The shadow folder, never the process's current folder: the table is written nowhere else.
    , workingFolder(setting.localShadowDir())
    , nameCalculator(nameKey(setting))
    , mapping(mapping)
    , ops(fileOperations ? fileOperations : &SafeFileOperations::standard())
{ }

// Delegates first, so that key, folder and file operations are set up in one place. The counts
// then start at the caller's values, and migrateFolder adds to _processedCount from there.
PathEncryptor::PathEncryptor(IEncryptionProgress* database, const SyncSetting& setting,
    unsigned int processedCount, unsigned int secondCount)
    : PathEncryptor(setting)
{
    this->database = database;
    _processedCount = processedCount;
    _secondCount = secondCount;
}

// A 16-byte key of ENCRYPTION_KIND_1 is doubled to 32 bytes for the names; other kinds and lengths
// pass unchanged. The contents use the undoubled key, see decryptFile.
QByteArray PathEncryptor::nameKey(const SyncSetting& setting)
{
    const QByteArray key = setting.AESKey();
    if (setting.encryption() == Crypto::ENCRYPTION_KIND_1 && key.size() == 16)
        return key + key;
    return key;
}

QByteArray PathEncryptor::sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Accepts just the decimal form that QString::number gives for a 32-bit value, so that one number
// has one spelling: "0" and "7" pass, "07", "+7" and "" do not. Ten digits fit a quint64 without
// overflow, which lets the range test wait until the end: 4294967295 passes, 4294967296 does not.
// number is written only on success.
bool PathEncryptor::isNumberName(const QString& text, quint32* number)
{
    if (text.isEmpty() || text.size() > 10)
        return false;
    if (text.size() > 1 && text.at(0) == QLatin1Char('0'))
        return false;
    quint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + quint64(c.unicode() - '0');
    }
    if (value > 0xffffffffULL)
        return false;
    if (number)
        *number = quint32(value);
    return true;
}

// The checksum covers the name alone and not its folder, so "docs" gets the same number at any
// depth, and a name already known costs no new record.
QString PathEncryptor::encodeOne(const QString& name)
{
    const QByteArray plain = name.toUtf8();
    const QByteArray checksum = sha256(plain);
    if (checksum.size() != ChecksumLength)
        throw std::runtime_error(text("PathEncryptor::encodeOne: SHA256 failed for " + name));
    const auto found = checksums.constFind(checksum);
    if (found != checksums.constEnd()) {
        qInfo("PathEncryptor::encodeOne found number: %u", found.value());
        return QString::number(found.value());
    }
    // An empty IV (the random source failed) fails the encryption.
    const QByteArray iv = RandomNumberGenerator::generateRandomBytes(NameIvLength);
    // lastNumber itself moves on only after the record is stored, so a failed call leaves its
    // number to the next new name.
    const quint32 number = lastNumber + 1;
    QByteArray ciphertext;
    if (!nameCalculator.encryptData(plain, ciphertext, iv))
        throw std::runtime_error("PathEncryptor::encodeOne: encryption failed");
    qInfo("PathEncryptor::encodeOne new number: %u checksum: %s iv: %s encrypted: %s", number,
        checksum.toHex().constData(), iv.toHex().constData(), ciphertext.toHex().constData());
    // The tables record a name only once its record is in the name table: after a failure
    // here nothing is recorded, and no later call hands out a number without a record.
    storeNameEncryptionData(number, checksum, iv, ciphertext);
    lastNumber = number;
    checksums.insert(checksum, number);
    numbers.insert(number, NameEntry { checksum, iv, ciphertext });
    return QString::number(number);
}

// Looks only in the numbers map and never in the table on disk, so the record has to be loaded by
// readNameTable or made by encodeOne on this object. Malformed text gives std::invalid_argument,
// while a missing record, a failed decryption or a wrong checksum gives std::runtime_error;
// callers that want both catch std::exception.
QString PathEncryptor::decodeOne(const QString& numberText)
{
    qDebug("PathEncryptor::decodeOne: %s", qUtf8Printable(numberText));
    quint32 number = 0;
    if (!isNumberName(numberText, &number))
        throw std::invalid_argument(text("PathEncryptor::decodeOne: not a number: " + numberText));
    const auto found = numbers.constFind(number);
    if (found == numbers.constEnd())
        throw std::runtime_error(text("PathEncryptor::decodeOne: Failed to find: " + numberText));
    QByteArray plain;
    if (!nameCalculator.decryptData(found->ciphertext, plain, found->iv))
        throw std::runtime_error(
            text("PathEncryptor::decodeOne: Failed to decrypt: " + numberText));
    // The stored checksum is the only way to know the key is right: nothing else in the
    // table or in the contents is authenticated.
    if (sha256(plain) != found->checksum)
        throw std::runtime_error(
            text("PathEncryptor::decodeOne: checksum mismatch (wrong key?) for: " + numberText));
    qDebug("PathEncryptor::decodeOne: for number: %s found iv: %s encrypted: %s",
        qUtf8Printable(numberText), found->iv.toHex().constData(),
        found->ciphertext.toHex().constData());
    return QString::fromUtf8(plain);
}

// Opens the table in append mode for one record and closes it again, so that earlier records stay
// as they are and encodeOne learns of a failure before it records the name.
void PathEncryptor::storeNameEncryptionData(quint32 number, const QByteArray& checksum,
    const QByteArray& iv, const QByteArray& ciphertext) const
{
    const QString path = workingFolder.absolutePath() + QLatin1Char('/') + namesIVsFile;
    std::ofstream out(
        QFile::encodeName(path).toStdString(), std::ios::binary | std::ios::out | std::ios::app);
    if (!out.is_open())
        throw std::runtime_error(
            text("PathEncryptor::storeNameEncryptionData: Could not open IVs file for writing: "
                + setting.localShadowDir() + namesIVsFile));
    storeNameEncryptionData(out, number, checksum, iv, ciphertext);
    // The stream buffers its output, so a full disk may show only when close writes it out. The
    // state is therefore tested after close.
    out.close();
    if (out.fail())
        throw std::runtime_error(
            text("PathEncryptor::storeNameEncryptionData: Could not write IVs file: " + path));
}

// Does not test the stream: both callers check it once they have closed it, and a new caller has
// to do the same.
void PathEncryptor::storeNameEncryptionData(std::ofstream& out, quint32 number,
    const QByteArray& checksum, const QByteArray& iv, const QByteArray& ciphertext) const
{
    qInfo("PathEncryptor::storeNameEncryptionData: Storing number: %u checksum: %s iv: %s "
          "encrypted: %s",
        number, checksum.toHex().constData(), iv.toHex().constData(),
        ciphertext.toHex().constData());
    QByteArray record = littleEndian32(number);
    record += fitted(checksum, ChecksumLength);
    record += fitted(iv, NameIvLength);
    // The length is what lets the reader find the next record: 8 bytes of ciphertext make a record
    // of 52 + 8 = 60 bytes.
    record += littleEndian32(quint32(ciphertext.size()));
    record += ciphertext;
    out.write(record.constData(), record.size());
}

// Returns the records in file order. A missing table gives an empty list and a warning, not an
// error, since a safe without files has none; a damaged or cut record ends the reading and the
// ones before it are still returned.
QList<PathEncryptor::NameRecord> PathEncryptor::loadNameEncryptionData() const
{
    QList<NameRecord> records;
    const QString path = nameTableToRead();
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    if (!in.is_open()) {
        qWarning("PathEncryptor::loadNameEncryptionData: Could not open the IVs file in %s "
                 "possibly no files in the encrypted safe",
            qUtf8Printable(setting.localShadowDir()));
        return records;
    }
    for (;;) {
        char head[4 + ChecksumLength + NameIvLength + 4];
        // At the regular end of the table this reads 0 bytes, after a torn write perhaps 30 of 52;
        // both end the loop without adding a record.
        in.read(head, sizeof head);
        if (in.gcount() != std::streamsize(sizeof head))
            break;
        NameRecord record;
        record.number = fromLittleEndian32(head);
        record.checksum = QByteArray(head + 4, ChecksumLength);
        record.iv = QByteArray(head + 4 + ChecksumLength, NameIvLength);
        const quint32 length = fromLittleEndian32(head + 4 + ChecksumLength + NameIvLength);
        // A name is far below this; a larger length is a damaged record, read no further.
        if (length > 65536)
            break;
        // The limit above also bounds this allocation and keeps the cast to int in range.
        record.ciphertext.resize(int(length));
        in.read(record.ciphertext.data(), length);
        if (in.gcount() != std::streamsize(length))
            break;
        records.append(record);
    }
    return records;
}

QString PathEncryptor::nameTableToRead() const
{
    // The two parts are joined without a separator, so localShadowDir has to end in a slash for
    // this to be the file that storeNameEncryptionData appends to.
    const QString table = setting.localShadowDir() + namesIVsFile;
    if (QFileInfo::exists(table))
        return table;
    // A power cut between the renames of a compaction leaves the former table set aside and
    // none in its place: that copy holds every record. Of several, the last written.
    QFileInfo newest;
    // Hidden is needed because the name starts with a dot, which Unix systems treat as hidden.
    const QFileInfoList candidates
        = QDir(setting.localShadowDir())
              .entryInfoList({ namesIVsFile + QStringLiteral("*-backup") },
                  QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& candidate : candidates) {
        bool aside = false;
        // The wildcard also lets through names like ".iv_listfoo-backup"; only those with a proper
        // number in the middle were set aside by a compaction.
        if (!isCompactionFile(candidate.fileName(), &aside) || !aside)
            continue;
        if (newest.filePath().isEmpty() || candidate.lastModified() > newest.lastModified())
            newest = candidate;
    }
    // With no copy either, the path of the absent table is returned, so that the caller's open
    // fails and reports it.
    if (newest.filePath().isEmpty())
        return table;
    qWarning("PathEncryptor::loadNameEncryptionData: no name table in place, reading the one set "
             "aside: %s",
        qUtf8Printable(newest.absoluteFilePath()));
    return newest.absoluteFilePath();
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b" and a leading or trailing slash adds no
// empty name.
QList<QString> PathEncryptor::splitPath(const QString& path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// Compacts the name table by dropping the records of names that occur in none of allPaths. Tables
// of up to 10,000,000 bytes, or none at all, are left alone. The kept records go to a temporary
// file, which is synced and then swapped in by two renames. Errors derived from std::exception are
// logged here and do not reach the caller.
void PathEncryptor::tryToCleanup(const QList<QString>& allPaths)
{
    const QString tablePath = setting.localShadowDir() + namesIVsFile;
    // The random suffix is a plain decimal number, the form isCompactionFile expects. With any
    // other suffix, files left by an interrupted compaction would count as strays and block a
    // revert.
    const QString tempPath = tablePath + QString::number(QRandomGenerator::global()->generate());
    const QString backupPath = tempPath + QStringLiteral("-backup");
    const qint64 size = QFileInfo(tablePath).size();
    if (size < 10000001)
        return;
    const qint64 n = allPaths.size();
    qInfo("PathEncryptor::tryToCleanup: allPaths entries:%lld .iv_list size: %lld bytes",
        static_cast<long long>(n), static_cast<long long>(size));
    // Set where the copy set aside may be the only complete table; the handler below then leaves
    // it on disk.
    bool keepBackup = false;
    try {
        // A cheap first test that needs no walk over the paths: 50,000 paths give a limit of
        // 8,800,000 bytes, so a table of 11,000,000 goes on to the closer test, while 100,000
        // paths give 17,600,000 and it is left as it is.
        if (size > 176 * n) {
            QSet<QString> names;
            quint32 count = 0;
            quint32 length = 0;
            for (const QString& path : allPaths) {
                for (const QString& component : splitPath(path)) {
                    names.insert(component);
                    ++count;
                    length += quint32(component.size());
                }
            }
            // With no names to compare against, every record would look unused and the table would
            // be emptied. The test also keeps a zero count out of the division below.
            if (n == 0 || count == 0) {
                qInfo("PathEncryptor::tryToCleanup: no names in allPaths to process");
                return;
            }
            // Repeated components count each time: "docs/a.txt" and "docs/b.txt" give 18
            // characters in 4 components, a mean of 4 after integer division.
            const qint64 mean = length / count;
            // At a mean of 32 this limit equals the first one, as 2 * (32 + 56) = 176, so it holds
            // back more tables only for longer names. With 50,000 paths and a mean of 60 it is
            // 11,600,000 bytes, and a table of 11,000,000 stays as it is.
            if (size <= 2 * n * (mean + 56)) {
                qInfo("PathEncryptor::tryToCleanup: More accurate test prevented the .iv_list "
                      "cleanup");
            } else {
                const QList<NameRecord> records = loadNameEncryptionData();
                qInfo("PathEncryptor::tryToCleanup iv_list entries before:%lld",
                    static_cast<long long>(records.size()));
                QList<NameRecord> kept;
                for (const NameRecord& record : records) {
                    QByteArray plain;
                    // A record that does not verify means the key is not the one the table
                    // was written with: dropping records on such a key would lose names.
                    if (!nameCalculator.decryptData(record.ciphertext, plain, record.iv)
                        || sha256(plain) != record.checksum)
                        throw std::runtime_error("PathEncryptor::tryToCleanup: a name does not "
                                                 "match its checksum, key not verified");
                    // Compares single components, so a record is kept if its name occurs anywhere
                    // in a path, as a folder or as a file.
                    if (names.contains(QString::fromUtf8(plain)))
                        kept.append(record);
                }
                qInfo("PathEncryptor::tryToCleanup iv_list entries after:%lld",
                    static_cast<long long>(kept.size()));
                {
                    std::ofstream out(QFile::encodeName(tempPath).toStdString(),
                        std::ios::binary | std::ios::out | std::ios::app);
                    if (!out.is_open())
                        throw std::runtime_error(
                            text("PathEncryptor::tryToCleanup: Could not write to:" + tempPath));
                    // The records keep their numbers, because the shadow entries on disk are named
                    // by them. Numbers of dropped records stay as gaps.
                    for (const NameRecord& record : kept)
                        storeNameEncryptionData(
                            out, record.number, record.checksum, record.iv, record.ciphertext);
                    out.close();
                    if (out.fail())
                        throw std::runtime_error(
                            text("PathEncryptor::tryToCleanup: Could not write to:" + tempPath));
                }
                // The compacted table is on disk before it takes the table's name: a power cut
                // after the renames must not find it empty.
                if (const int error = FileUtil::syncFile(tempPath))
                    throw std::runtime_error(text("PathEncryptor::tryToCleanup: Could not sync:"
                        + tempPath + " " + QString::fromLocal8Bit(std::strerror(error))));
                qDebug("PathEncryptor::tryToCleanup about to move: %s to: %s",
                    qUtf8Printable(tempPath), qUtf8Printable(tablePath));
                // The former table has to leave its name first, as neither rename replaces an
                // existing file. Until the second rename no table is in place, the gap that
                // nameTableToRead bridges with the copy set aside.
                if (!ops->renameNoReplace(tablePath, backupPath))
                    throw std::runtime_error(
                        text("PathEncryptor::tryToCleanup: Unable to rename file " + tablePath
                            + " to " + backupPath));
                if (!ops->renameNoReplace(tempPath, tablePath)) {
                    // Puts the former table back under its name. If that works, the exception
                    // below only abandons the compaction and nothing is lost.
                    if (!ops->renameNoReplace(backupPath, tablePath)) {
                        // The backup is the only complete table now: keep it.
                        keepBackup = true;
                        qCritical("PathEncryptor::tryToCleanup: the name table could not be "
                                  "restored, it is kept at %s",
                            qUtf8Printable(backupPath));
                    }
                    throw std::runtime_error(text("PathEncryptor::tryToCleanup: Unable to rename "
                                                  "file "
                        + tempPath + " to " + tablePath));
                }
                // Both names are durable before the aside copy goes: until then it may be the
                // only complete table on disk.
                if (const int error = FileUtil::syncFolderAt(setting.localShadowDir())) {
                    keepBackup = true;
                    qCritical("PathEncryptor::tryToCleanup: the folder of the name table cannot "
                              "be synced, the former table is kept at %s",
                        qUtf8Printable(backupPath));
                    throw std::runtime_error(
                        text("PathEncryptor::tryToCleanup: Could not sync the folder of "
                            + tablePath + " " + QString::fromLocal8Bit(std::strerror(error))));
                }
                // The result can be ignored: a copy that stays behind is not read while the table
                // is in place, and planFolder skips its name.
                ops->removeFile(backupPath);
            }
        }
        qInfo("PathEncryptor::tryToCleanup: finished successfully");
    } catch (const std::exception& e) {
        qWarning("PathEncryptor::tryToCleanup: failed");
        qDebug("PathEncryptor::tryToCleanup: %s", e.what());
        // Unless keepBackup is set, the former table is still, or again, under its own name at
        // this point, so neither of the two extra files is needed.
        ops->removeFile(tempPath);
        if (!keepBackup)
            ops->removeFile(backupPath);
    }
}

// Replaces what the map held before. If a number occurs twice in the table, the later record wins.
void PathEncryptor::readNameTable()
{
    numbers.clear();
    for (const NameRecord& record : loadNameEncryptionData())
        numbers.insert(record.number, NameEntry { record.checksum, record.iv, record.ciphertext });
}

// Looks for the table under its own name only; a copy set aside does not count here.
bool PathEncryptor::ivFileExists(const SyncSetting& setting)
{
    return QFileInfo::exists(setting.localShadowDir() + namesIVsFile);
}

// Names that may lie in the shadow folder without being numbered entries: the table, its
// compaction files and two that the macOS Finder creates. planFolder passes over them, so they are
// neither strays nor part of the found count.
bool PathEncryptor::isSkippedName(const QString& name)
{
    return name == namesIVsFile || isCompactionFile(name) || name == QLatin1String(".DS_Store")
        || name == QLatin1String("Icon\r");
}

// A decoded name becomes part of a path in the target folder: a slash or ".." could place the
// entry elsewhere, and a null character would cut the path short in system calls.
bool PathEncryptor::isAcceptableName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Shared by countElements and migrateFolder, so that both see the same entries. Symbolic links are
// left out and stay where they are in a migration.
QFileInfoList PathEncryptor::entriesOf(const QDir& folder)
{
    return folder.entryInfoList(
        QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
        QDir::Name);
}

// Rebuilds the plain tree in targetPath and renames it to the local folder, which must not exist
// yet. The checks run before anything is created, and false is returned for a refused setup as
// well as for a failed copy, whose partial files are then removed as far as possible.
bool PathEncryptor::revert(const QString& targetPath)
{
    qInfo("PathEncryptor::revert");
    const QString shadow = setting.localShadowDir();
    qDebug("PathEncryptor::revert: Root dir:%s", qUtf8Printable(shadow));
    readNameTable();
    // Also forgets what takeLeftover found, so leftovers have to be removed with removeWritten
    // before the next revert.
    written.clear();
    _foundCount = 0;
    _writtenCount = 0;

    const QFileInfo shadowInfo(shadow);
    if (shadow.isEmpty() || !shadowInfo.exists() || !shadowInfo.isDir() || !shadowInfo.isReadable())
        return false;
    qInfo("PathEncryptor::revert rootDir exists, is directory and is readable");

    const QString local = QDir::cleanPath(setting.localDir());
    const QFileInfo localInfo(local);
    // exists() follows a symbolic link and is false for a dangling one, so links are asked for
    // separately, here and in the other checks of a free name.
    if (local.isEmpty() || localInfo.exists() || localInfo.isSymLink()) {
        qCritical("PathEncryptor::revert the local folder already exists, nothing is moved");
        return false;
    }
    const QString target = targetPath.isEmpty()
        ? QString()
        : QDir::cleanPath(QFileInfo(targetPath).absoluteFilePath());
    const QString shadowClean = QDir::cleanPath(shadowInfo.absoluteFilePath());
    // The target may be neither inside the shadow folder nor around it, or the copy would mix with
    // its own source. The added slash keeps siblings apart: "/a/safe2" is not inside "/a/safe".
    if (target.isEmpty() || target == QLatin1String("/") || target == local || target == shadowClean
        || target.startsWith(shadowClean + QLatin1Char('/'))
        || shadowClean.startsWith(target + QLatin1Char('/'))) {
        qCritical("PathEncryptor::revert unusable target folder: %s", qUtf8Printable(target));
        return false;
    }
    workingFolder = QDir(target);
    // Remembers whether the folder was made here, since the cleanup must not remove one that the
    // caller provided.
    bool created = false;
    const QFileInfo targetInfo(target);
    if (targetInfo.isSymLink() || (targetInfo.exists() && !targetInfo.isDir())) {
        qCritical("PathEncryptor::revert target is not a folder: %s", qUtf8Printable(target));
        return false;
    }
    if (targetInfo.exists()) {
        // Anything already in the target, hidden files included, would spoil the count on disk
        // that is compared after the copy.
        if (!QDir(target).isEmpty(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            qCritical(
                "PathEncryptor::revert target folder is not empty: %s", qUtf8Printable(target));
            return false;
        }
    } else if (!ops->makeDir(target)) {
        qCritical("PathEncryptor::revert Failed to create folder");
        qDebug("PathEncryptor::revert Failed to create folder: %s", qUtf8Printable(target));
        return false;
    } else {
        created = true;
    }

    qInfo("PathEncryptor::revert tempDir: %s", qUtf8Printable(target));
    try {
        revertFolder(shadowInfo.absoluteFilePath(), QDir(target));
    } catch (const std::exception& e) {
        qCritical("PathEncryptor::revert Failed to migrate data: %s", e.what());
        cleanupFailedRevert(target, created);
        return false;
    } catch (...) {
        qCritical("PathEncryptor::revert Failed to migrate data - unknown exception");
        cleanupFailedRevert(target, created);
        return false;
    }

    // Three counts have to agree: entries planned, entries written and entries really in the
    // target. With 5 planned and 5 written, a sixth that another program put there also fails the
    // revert.
    const unsigned int onDisk = countElements(QDir(target));
    if (_writtenCount != _foundCount || onDisk != _foundCount) {
        qCritical("PathEncryptor::revert count mismatch: found %u written %u in target %u",
            _foundCount, _writtenCount, onDisk);
        cleanupFailedRevert(target, created);
        return false;
    }
    // The plain tree goes into place first; the shadow folder stays complete until the caller
    // has recorded the change and puts it aside.
    if (!ops->renameNoReplace(target, local)) {
        qCritical("PathEncryptor::revert Unable to rename the temp root folder");
        cleanupFailedRevert(target, created);
        return false;
    }
    qInfo("PathEncryptor::revert: Success: %s", qUtf8Printable(local));
    return true;
}

// Removes only what revert itself made: first the entries in written, then the target folder if it
// was created for this run and nothing is left in it.
void PathEncryptor::cleanupFailedRevert(const QString& target, bool targetCreated)
{
    if (!removeWritten(target))
        qCritical("PathEncryptor::revert could not remove every partial copy in %s",
            qUtf8Printable(target));
    if (targetCreated && !ops->removeEmptyDir(target))
        qWarning("PathEncryptor::revert target folder kept: %s", qUtf8Printable(target));
}

// Lists the tree without writing anything. A folder comes before its contents in plan, so
// revertFolder can create entries in list order and removeWritten can delete them in reverse.
// Strays are collected over the whole tree instead of ending the walk; a name that does not decode
// throws.
void PathEncryptor::planFolder(
    const QDir& source, const QString& relative, QList<PlanItem>& plan, QStringList& strays)
{
    QSet<QString> seen;
    // Wider than entriesOf: links and special files are listed too, so that they turn up as strays
    // instead of being silently left out of the copy.
    const QFileInfoList entries = source.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (isSkippedName(name))
            continue;
        // isDir() and isFile() follow a link to its target, so links are refused by their own
        // test.
        if (!isNumberName(name) || entry.isSymLink() || !(entry.isDir() || entry.isFile())) {
            qWarning("PathEncryptor::revertFolder: not a numbered entry, left in place: %s",
                qUtf8Printable(entry.absoluteFilePath()));
            strays.append(entry.absoluteFilePath());
            continue;
        }
        const QString plain = decodeOne(name);
        if (!isAcceptableName(plain))
            throw std::runtime_error(text("PathEncryptor::revertFolder: refused decoded name of "
                + entry.absoluteFilePath()));
        // The table can hold one name under two numbers, and the second entry would then collide
        // with the first in the target. seen covers a single folder, so equal names in different
        // folders are fine.
        if (seen.contains(plain))
            throw std::runtime_error(text("PathEncryptor::revertFolder: two entries decode to "
                                          "one name, at "
                + entry.absoluteFilePath()));
        seen.insert(plain);
        const QString rel = relative.isEmpty() ? plain : relative + QLatin1Char('/') + plain;
        plan.append(PlanItem { entry.absoluteFilePath(), rel, entry.isDir() });
        if (entry.isDir())
            planFolder(QDir(entry.absoluteFilePath()), rel, plan, strays);
    }
}

// Works in two passes: the whole tree is planned and every name decoded before the first entry is
// written, so a wrong key or a stray costs no partial copy.
void PathEncryptor::revertFolder(const QDir& source, const QDir& target)
{
    qDebug("PathEncryptor::revertFolder: START");
    QList<PlanItem> plan;
    QStringList strays;
    planFolder(source, QString(), plan, strays);
    if (!strays.isEmpty())
        throw std::runtime_error(
            text(QStringLiteral("PathEncryptor::revertFolder: %1 entries are not numbered and "
                                "were left in place")
                     .arg(strays.size())));
    _foundCount += unsigned(plan.size());
    // A content key of the wrong size fails before anything is written.
    for (const PlanItem& item : plan) {
        // One file is enough for the trial, as the key is the same for all of them; a tree of
        // folders alone needs no content key and skips it.
        if (!item.folder) {
            AesEncryptorFactory::CreateAesEncryptorFactory(
                setting.AESKey().toHex().toStdString(), mapping);
            break;
        }
    }
    for (const PlanItem& item : plan) {
        const QString newPath = target.absoluteFilePath(item.relative);
        qDebug("PathEncryptor::revertFolder old path: %s", qUtf8Printable(item.source));
        qDebug("PathEncryptor::revertFolder new path: %s", qUtf8Printable(newPath));
        if (item.folder) {
            if (!ops->makeDir(newPath))
                throw std::runtime_error(
                    text("PathEncryptor::revertFolder: failed to create folder:" + newPath));
        } else {
            decryptFile(item.source, setting, newPath);
        }
        // Noted only once the entry is complete. A file that fails halfway is not in the list,
        // because decryptFile removes it itself.
        written.append(qMakePair(item.relative, item.folder));
        ++_writtenCount;
    }
    qDebug("PathEncryptor::revertFolder: END");
}

// Leaves either a complete plain file of the expected size at targetPath or, after an exception,
// removes what it had written. An empty source gives an empty file, since the loop then does not
// run.
void PathEncryptor::decryptFile(
    const QString& sourcePath, const SyncSetting& setting, const QString& targetPath)
{
    qInfo("PathEncryptor::decryptFile: absoluteFilePath:%s", qUtf8Printable(sourcePath));
    const AesEncryptorFactory factory = AesEncryptorFactory::CreateAesEncryptorFactory(
        setting.AESKey().toHex().toStdString(), mapping);
    EncryptedFile file(factory, ops->openEncrypted(sourcePath).release());
    const unsigned long long plainSize = file.currentSize();
    // Created outside the try block: if this fails, whatever lies at targetPath was not made here,
    // and the handler below must not remove it.
    std::unique_ptr<QIODevice> out = ops->createNewFile(targetPath);
    const std::string writeError = text("PathEncryptor::decryptFile: Error writing " + targetPath);
    if (!out)
        throw std::runtime_error(writeError);
    try {
        char buffer[1024];
        unsigned long long offset = 0;
        while (offset < plainSize) {
            std::memset(buffer, 0, sizeof buffer);
            // Limits the last piece to what is left: 2,500 bytes are read as 1,024, 1,024 and 452.
            const unsigned long long want
                = plainSize - offset < sizeof buffer ? plainSize - offset : sizeof buffer;
            const unsigned long long got = file.read(buffer, want, offset);
            // The size was taken at the start, so a source that ends earlier shows up here;
            // without the test the loop would never finish.
            if (got == 0)
                throw std::runtime_error(text(QStringLiteral("PathEncryptor::decryptFile: read "
                                                             "ended at %1 of %2 bytes: %3")
                                                  .arg(offset)
                                                  .arg(plainSize)
                                                  .arg(sourcePath)));
            if (out->write(buffer, qint64(got)) != qint64(got))
                throw std::runtime_error(writeError);
            offset += got;
        }
        // Buffered bytes may fail only when they are flushed or closed, so both are checked. A
        // device that is not a QFileDevice has no such error state, and the size test below has to
        // do.
        auto* device = qobject_cast<QFileDevice*>(out.get());
        if (device && !device->flush())
            throw std::runtime_error(writeError);
        out->close();
        if (device && device->error() != QFileDevice::NoError)
            throw std::runtime_error(writeError);
        out.reset();
        if (ops->fileSize(targetPath) != qint64(plainSize))
            throw std::runtime_error(writeError);
    } catch (...) {
        // The device goes first, since some platforms refuse to remove a file that is still open.
        out.reset();
        ops->removeFile(targetPath);
        throw;
    }
}

// Renames the shadow folder instead of deleting it, so the encrypted data stays available.
// asidePath is written only on success and may be null.
bool PathEncryptor::setShadowFolderAside(QString* asidePath)
{
    // cleanPath drops a trailing slash: "/x/s/" becomes "/x/s.reverted" beside the folder, where
    // the raw text would give "/x/s/.reverted" inside it.
    const QString shadow = QDir::cleanPath(setting.localShadowDir());
    const QString base = shadow + QStringLiteral(".reverted");
    for (int i = 1; i < 100; ++i) {
        // Tries ".reverted", then ".reverted-2" up to ".reverted-99". Only a taken name leads to
        // the next one; a rename that fails ends the search.
        const QString candidate = i == 1 ? base : base + QLatin1Char('-') + QString::number(i);
        const QFileInfo info(candidate);
        if (info.exists() || info.isSymLink())
            continue;
        if (!ops->renameNoReplace(shadow, candidate)) {
            qWarning("PathEncryptor::setShadowFolderAside: cannot rename %s to %s",
                qUtf8Printable(shadow), qUtf8Printable(candidate));
            return false;
        }
        qInfo("PathEncryptor::setShadowFolderAside: kept as %s", qUtf8Printable(candidate));
        if (asidePath)
            *asidePath = candidate;
        return true;
    }
    qWarning("PathEncryptor::setShadowFolderAside: no free name beside %s", qUtf8Printable(shadow));
    return false;
}

// Goes backwards through written, so that the contents of a folder are gone before the folder
// itself is tried. Returns true only if every entry could be removed.
bool PathEncryptor::removeWritten(const QString& root)
{
    bool ok = true;
    QList<QPair<QString, bool>> left;
    const QDir base(root);
    for (auto it = written.crbegin(); it != written.crend(); ++it) {
        const QString path = base.absoluteFilePath(it->first);
        const bool removed = it->second ? ops->removeEmptyDir(path) : ops->removeFile(path);
        if (!removed) {
            ok = false;
            // Prepending during the backward walk restores the original order, so a later call can
            // try the remaining entries again in the same way.
            left.prepend(*it);
        }
    }
    written = left;
    return ok;
}

// Decides whether root holds nothing but what an interrupted revert of this shadow folder left
// behind. Only then does it fill written, so that removeWritten can clear root; in every other
// case it returns false with written empty.
bool PathEncryptor::takeLeftover(const QString& root)
{
    written.clear();
    QList<PlanItem> plan;
    try {
        readNameTable();
        QStringList strays;
        planFolder(QDir(setting.localShadowDir()), QString(), plan, strays);
        if (!strays.isEmpty())
            return false;
    } catch (const std::exception& e) {
        qWarning("PathEncryptor::takeLeftover: the shadow folder does not decode: %s", e.what());
        return false;
    }
    // The map points into plan, which must not be changed from here on.
    QHash<QString, const PlanItem*> items;
    for (const PlanItem& item : plan)
        items.insert(item.relative, &item);

    const QDir base(root);
    unsigned int entries = 0;
    // Links are listed but not followed, as the iterator is not told to; the kind test below then
    // rejects them.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        const QString relative = base.relativeFilePath(entry.filePath());
        const PlanItem* item = items.value(relative);
        const bool sameKind
            = item && !entry.isSymLink() && (item->folder ? entry.isDir() : entry.isFile());
        // One foreign entry is enough to refuse the whole folder. Folders are compared by path and
        // kind, files also by their contents.
        if (!sameKind || (!item->folder && !holdsPartOf(item->source, entry.filePath()))) {
            qInfo("PathEncryptor::takeLeftover: not a copy of the shadow folder's entry: %s",
                qUtf8Printable(entry.filePath()));
            return false;
        }
        ++entries;
    }
    // An empty folder may be anyone's.
    if (entries == 0)
        return false;
    // Filled in the order of plan and not of the iterator, whose order is not defined:
    // removeWritten needs folders before their contents.
    for (const PlanItem& item : plan) {
        const QFileInfo entry(base.absoluteFilePath(item.relative));
        if (entry.exists() && !entry.isSymLink())
            written.append(qMakePair(item.relative, item.folder));
    }
    qInfo("PathEncryptor::takeLeftover: %u entries of an interrupted revert at %s", entries,
        qUtf8Printable(root));
    return true;
}

// True if the plain file is a prefix of the decrypted source. A copy cut off in the middle is just
// that, so an unfinished file still matches, and so does an empty one; a file longer than the
// source does not.
bool PathEncryptor::holdsPartOf(const QString& sourcePath, const QString& plainPath)
{
    try {
        const AesEncryptorFactory factory = AesEncryptorFactory::CreateAesEncryptorFactory(
            setting.AESKey().toHex().toStdString(), mapping);
        EncryptedFile source(factory, ops->openEncrypted(sourcePath).release());
        QFile plain(plainPath);
        if (!plain.open(QIODevice::ReadOnly) || quint64(plain.size()) > source.currentSize())
            return false;
        const unsigned long long size = static_cast<unsigned long long>(plain.size());
        QByteArray original(65536, Qt::Uninitialized);
        const unsigned long long piece = static_cast<unsigned long long>(original.size());
        unsigned long long offset = 0;
        while (offset < size) {
            const unsigned long long want = size - offset < piece ? size - offset : piece;
            // The source may return less than asked for, so just got bytes are read from the plain
            // file and compared.
            const unsigned long long got = source.read(original.data(), want, offset);
            if (got == 0)
                return false;
            const QByteArray bytes = plain.read(qint64(got));
            if (bytes.size() != qint64(got)
                || std::memcmp(bytes.constData(), original.constData(), got) != 0)
                return false;
            offset += got;
        }
        return true;
    } catch (const std::exception& e) {
        qWarning("PathEncryptor::takeLeftover: %s cannot be read: %s", qUtf8Printable(sourcePath),
            e.what());
        return false;
    }
}

unsigned int PathEncryptor::countElements() const
{
    return countElements(QDir(setting.localShadowDir()));
}

// A folder counts as one entry plus its contents: a folder with two files gives 3.
unsigned int PathEncryptor::countElements(const QDir& folder)
{
    unsigned int count = 0;
    for (const QFileInfo& entry : entriesOf(folder)) {
        ++count;
        if (entry.isDir())
            count += countElements(QDir(entry.absoluteFilePath()));
    }
    return count;
}

// Each entry's name is encoded first, so its record is in the table before anything on disk
// carries the number. Files are moved by rename, while folders are created anew and the old ones
// stay in place, which is where a rollback puts the files back.
void PathEncryptor::migrateFolder(const QDir& source, const QDir& target, Moves& moves)
{
    for (const QFileInfo& entry : entriesOf(source)) {
        const QString newPath = target.absoluteFilePath(encodeOne(entry.fileName()));
        qDebug(
            "PathEncryptor::migrateFolder old path: %s", qUtf8Printable(entry.absoluteFilePath()));
        qDebug("PathEncryptor::migrateFolder new path: %s", qUtf8Printable(newPath));
        // Counted before the move: an entry whose move then fails was still processed.
        ++_processedCount;
        if (database)
            database->encryptionProgress(1);
        if (entry.isFile()) {
            if (!ops->renameNoReplace(entry.absoluteFilePath(), newPath))
                throw std::runtime_error(
                    text("PathEncryptor::migrateFolder: failed to rename file to:" + newPath));
        } else {
            if (!QDir().mkpath(newPath))
                throw std::runtime_error(
                    text("PathEncryptor::migrateFolder: failed to create folder:" + newPath));
            try {
                migrateFolder(QDir(entry.absoluteFilePath()), QDir(newPath), moves);
            } catch (...) {
                // The folder was made: its record lets the rollback remove it again.
                moves.append(qMakePair(newPath, entry.absoluteFilePath()));
                throw;
            }
        }
        // Noted only after the entry was moved or created, so a rollback does not touch what is
        // still in its old place.
        moves.append(qMakePair(newPath, entry.absoluteFilePath()));
    }
}

void PathEncryptor::migrationRollback(const Moves& moves)
{
    for (const auto& move : moves) {
        // A folder was created, not moved: its former path still exists and its contents
        // come back one by one; the created folder is removed once it is empty.
        if (QFileInfo(move.first).isDir() && QFileInfo(move.second).isDir()) {
            continue;
        }
        if (!ops->renameNoReplace(move.first, move.second)) {
            qCritical("PathEncryptor::migrationRollback Failed to rollback file (giving up): %s",
                qUtf8Printable(move.first));
            // Stops at the first file that cannot be moved back: the remaining ones keep their
            // numbered names, and the created folders that hold them are not touched.
            return;
        }
    }
    for (auto it = moves.crbegin(); it != moves.crend(); ++it) {
        if (QFileInfo(it->first).isDir())
            ops->removeEmptyDir(it->first);
    }
}
