/*
 * Runs FileUtil and MoveToTrashUtil on real files and compares return values, errno values,
 * contents and whole folder trees with what is expected. initTestCase first moves HOME and the
 * data folder into one temporary home, then init gives each test and each data row its own
 * numbered folder m_dir, so rows never see each other's files. A test typically builds a tree with
 * writeFile, makes a call and reads the outcome back with readFile or snapshot. Cases that the
 * superuser's rights would hide go through testsupport::runChild, reach childMain as a named
 * operation and come back as an exit code.
 */
#include "core/fileutil.h"
#include "core/movetotrashutil.h"
#include "unprivilegedchild.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes missing parent folders first, so a test gets "folder" and "folder/keep" from one call. Old
// contents are dropped by Truncate. A write that takes fewer bytes than given counts as failure,
// which is why callers wrap this in QVERIFY.
bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A file that cannot be opened gives the marker "<missing>" instead of an empty array, so a lost
// file and an empty one compare as different.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every entry under root (links not followed) with its content, "<dir>" or "-> target".
QMap<QString, QByteArray> snapshot(const QString& root)
{
    // The map is ordered by path, so the result does not depend on the order in which the file
    // system lists entries. Tests that compare keys() with a list must write that list in sorted
    // order.
    QMap<QString, QByteArray> result;
    // Hidden brings in the dot entries and System the dangling links; without them a leftover of
    // either kind would go unnoticed in a test that expects an empty tree.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // Cuts the root and the slash after it: with root "/t1", the path "/t1/a/b" becomes "a/b".
        // The root must be passed without a trailing slash, or the first letter of each name is
        // lost.
        const QString rel = path.mid(root.size() + 1);
        // Links are tested before folders because isDir() follows a link: a link to a folder would
        // otherwise be recorded as "<dir>", and a replaced link would look unchanged.
        if (info.isSymLink()) {
            result.insert(rel, "-> " + info.symLinkTarget().toUtf8());
        } else if (info.isDir()) {
            result.insert(rel, "<dir>");
        } else {
            result.insert(rel, readFile(path));
        }
    }
    return result;
}

// A deterministic block of bytes of every value, with NULs and line ends.
QByteArray pattern(int size)
{
    QByteArray data(size, '\0');
    // The start value is fixed, so pattern(size) gives the same bytes on every call and a test can
    // build its expectation again instead of keeping it. It must not be zero: the shifts and
    // exclusive ors would then yield zero for ever.
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = char(x & 0xff);
    }
    return data;
}

} // namespace

// Qt Test runs the private slots in the order they are declared here. A slot whose name ends in
// _data fills the table for the slot without that ending, which then runs once for each row.
class TestFileUtil : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void checksumEqualsCommandLineTool_data();
    void checksumEqualsCommandLineTool();
    void checksumOfUnreadableOrUnknownIsEmpty();
    void checksumStringHelpers_data();
    void checksumStringHelpers();
    void checksumPrefixIsWhatTheExpressionMatches();

    void rotateFileShiftsGenerations_data();
    void rotateFileShiftsGenerations();
    void rotateFileKeepsFiveBackupGenerations();
    void deleteNumberedFilesStopsAtFirstGap();
    void deleteNumberedFilesReportsUndeletableGeneration();

    void deleteFileRemovesOnlyExistingFiles();
    void moveRenameFileReplacesFileButNotFolder();
    void moveFileNeverReplacesExistingFile();

    void deleteDirContentsRemovesWholeTreeWithHiddenEntries();
    void deleteDirContentsRemovesLinksWithoutFollowingThem();
    void deleteDirContentsOnLinkedFolderRemovesOnlyTheLink();
    void deleteDirContentsRefusesEmptyPath();
    void deleteDirContentsReportsUndeletableSubFolder();

    void utimeSetsMillisecondsOnEntryItself();
    void rawCopyFileCopiesAcrossBufferBoundaries_data();
    void rawCopyFileCopiesAcrossBufferBoundaries();
    void rawCopyFileFailsWithoutTouchingTargetWhenSourceMissing();
    void rawCopyFileOntoItselfKeepsContents();
    void rawCopyFileOntoAHardLinkOfItselfKeepsContents_data();
    void rawCopyFileOntoAHardLinkOfItselfKeepsContents();
    void isSameFileComparesDeviceAndInode_data();
    void isSameFileComparesDeviceAndInode();
    void renameFolderMovesTree();
    void syncFolderSyncsThroughAPathOnlyDescriptorOrSaysWhyNot_data();
    void syncFolderSyncsThroughAPathOnlyDescriptorOrSaysWhyNot();
    void syncsByPathAnswerTheirError_data();
    void syncsByPathAnswerTheirError();

    void copyAndReplaceFolderContentsCopiesVisibleTree();
    void copyAndReplaceFolderContentsCreatesTargetAndRemovesSource();
    void copyAndReplaceFolderContentsRemovingSourceKeepsWhatWasNotCopied();
    void copyAndReplaceFolderContentsRejectsBadPaths();
    void copyAndReplaceFolderContentsOntoItsOwnFilesKeepsThem_data();
    void copyAndReplaceFolderContentsOntoItsOwnFilesKeepsThem();

    void moveToTrashUsesFreedesktopTrash();
    void moveToTrashOfLinkedFolderKeepsTarget();
    void moveToTrashOfMissingPathFails();
    void moveToTrashMakesTheDataFolderInsteadOfUsingTheWorkingDirectory();

private:
    // Removed with everything in it when the test object goes, so the tests leave their folders
    // behind without cleaning up.
    QTemporaryDir m_home;
    QString m_dir; // fresh per test
    // Counts the calls of init, data rows included, and is never reset; that keeps the folder
    // names t1, t2, t3 and so on distinct within the one home.
    int m_counter = 0;
};

void TestFileUtil::initTestCase()
{
    QVERIFY(m_home.isValid());
    // The trash and every test file live in a private home, whatever the caller's environment.
    qputenv("HOME", m_home.path().toUtf8());
    // The trash tests look for their entries below this very path, so it and the path used there
    // have to change together.
    qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/.local/share")).toUtf8());
    QDir().mkpath(m_home.path() + QStringLiteral("/.local/share"));
}

void TestFileUtil::init()
{
    // Qt Test calls init before every data row too, so a row starts with an empty folder even when
    // the row before it failed halfway.
    m_dir = m_home.path() + QStringLiteral("/t") + QString::number(++m_counter);
    QVERIFY(QDir().mkpath(m_dir));
}

void TestFileUtil::checksumEqualsCommandLineTool_data()
{
    QTest::addColumn<QString>("algorithm");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<int>("size");

    // The command line tools are the oracle: no digest is written down here. Each pair holds the
    // name FileUtil knows and the program that computes the same digest; every pair is run with
    // each of the four sizes, 16 rows in all.
    const QList<QPair<QString, QString>> tools = { { "md5", "md5sum" }, { "sha1", "sha1sum" },
        { "sha256", "sha256sum" }, { "sha512", "sha512sum" } };
    // Empty, short, one byte past a block, and a file larger than any read buffer.
    for (const auto& [algorithm, tool] : tools) {
        for (int size : { 0, 3, 4097, 3 * 1024 * 1024 + 7 }) {
            QTest::addRow("%s %d", qPrintable(algorithm), size) << algorithm << tool << size;
        }
    }
}

void TestFileUtil::checksumEqualsCommandLineTool()
{
    QFETCH(QString, algorithm);
    QFETCH(QString, tool);
    QFETCH(int, size);

    const QString path = m_dir + QStringLiteral("/dätä file.bin");
    // The row of size 3 uses the text "abc" in place of generated bytes; size 0 gives an empty
    // file, whose digest must still be a full one.
    QVERIFY(writeFile(path, size == 3 ? QByteArray("abc") : pattern(size)));

    QProcess proc;
    // The file reaches the tool as standard input, so its name is not part of the command line and
    // cannot change the form of the output. The non-ASCII letters in the name are there to test
    // how FileUtil opens the path.
    proc.setStandardInputFile(path);
    proc.start(tool, {});
    // A tool that cannot be started, fails or runs over a minute skips the row instead of failing
    // it, as there is then nothing to compare with.
    if (!proc.waitForFinished(60000) || proc.exitStatus() != QProcess::NormalExit
        || proc.exitCode() != 0) {
        QSKIP(qPrintable(tool + QStringLiteral(" is not available")));
    }
    // The tool prints the digest, blanks and a dash for standard input. Taking the field before
    // the first blank leaves the digest, and the prefix gives the form "md5:" followed by hex
    // digits that FileUtil returns.
    const QString expected = algorithm + QLatin1Char(':')
        + QString::fromLatin1(proc.readAllStandardOutput()).section(' ', 0, 0);

    // Both overloads are checked, the one taking a name and the one taking the enum value, so that
    // they cannot drift apart in digest or prefix.
    QCOMPARE(FileUtil::calculateCheckSum(algorithm, path), expected);
    QCOMPARE(FileUtil::calculateCheckSum(FileUtil::validateCheckSumAlogrithm(algorithm), path),
        expected);
}

// Every failure has the same answer, an empty string without even the "sha256:" prefix, so a
// caller can tell it from the checksum of an empty file. The readable file "abc" is used for the
// bad algorithms, so only the algorithm can be the cause there.
void TestFileUtil::checksumOfUnreadableOrUnknownIsEmpty()
{
    const QString path = m_dir + QStringLiteral("/f");
    QVERIFY(writeFile(path, "abc"));
    QVERIFY(FileUtil::calculateCheckSum(FileUtil::None, path).isEmpty());
    // Algorithm names are matched case-sensitively.
    QVERIFY(FileUtil::calculateCheckSum(QStringLiteral("SHA256"), path).isEmpty());
    QVERIFY(FileUtil::calculateCheckSum(QStringLiteral("crc32"), path).isEmpty());
    QVERIFY(FileUtil::calculateCheckSum(QStringLiteral("sha256"), m_dir + "/missing").isEmpty());
    QVERIFY(FileUtil::calculateCheckSum(QStringLiteral("sha256"), m_dir).isEmpty());
}

void TestFileUtil::checksumPrefixIsWhatTheExpressionMatches()
{
    // The prefix is read by hand; the expression it stands for is the oracle, for every UTF-16
    // code unit at the start, inside and at the end of a name.
    const QRegularExpression expression(QStringLiteral("^\\w+:"));
    // The counter is wider than the 16 bits it runs through: a char16_t would wrap from 0xFFFF to
    // 0 and the loop would never end. The range includes lone surrogates, which are not word
    // characters and so must end a prefix like any other such unit.
    for (char32_t unit = 0; unit <= 0xFFFF; ++unit) {
        const QString c = QString(QChar(char16_t(unit)));
        for (const QString& text :
            { c + QStringLiteral("a:ff"), QStringLiteral("s") + c + QStringLiteral("a:ff"),
                QStringLiteral("sha") + c + QStringLiteral(":"), c + QStringLiteral(":") }) {
            const QRegularExpressionMatch m = expression.match(text);
            // Holds the match with its colon at first, because the rest of the text is measured
            // from behind the colon. For "sha_:" the match is the whole text, so the rest is empty
            // and the checksum counts as empty; for "s_a:ff" the rest is "ff".
            QString expected = m.hasMatch() ? m.captured(0) : QString();
            const bool empty = text.mid(expected.size()).isEmpty();
            // Only now may the colon go, after the rest was taken. Without a match the string is
            // already empty and chop leaves it so, which is the expected answer for a text without
            // a prefix.
            expected.chop(1);
            // A plain comparison keeps the loop of 262144 texts quick and lets the failure name
            // the code unit, which may be unprintable in the text itself.
            if (FileUtil::getCheckSumAlgorithm(text) != expected
                || FileUtil::isCheckSumEmpty(text) != empty)
                QFAIL(qPrintable(QStringLiteral("differs for U+%1 in \"%2\"")
                                     .arg(quint32(unit), 4, 16, QLatin1Char('0'))
                                     .arg(text)));
        }
    }
}

// The columns follow two separate steps: "algorithm" is the raw text before the first colon, valid
// or not, and "validated" is what the enum lookup makes of it. "empty" tells that nothing follows
// the prefix, so "md5:" is empty although the string is not.
void TestFileUtil::checksumStringHelpers_data()
{
    QTest::addColumn<QString>("checksum");
    QTest::addColumn<bool>("empty");
    QTest::addColumn<QString>("algorithm");
    QTest::addColumn<int>("validated");

    QTest::newRow("empty") << "" << true << "" << int(FileUtil::None);
    QTest::newRow("bare md5 prefix") << "md5:" << true << "md5" << int(FileUtil::MD5);
    QTest::newRow("sha256 with digest")
        << "sha256:00ff" << false << "sha256" << int(FileUtil::SHA256);
    QTest::newRow("upper-case name kept, not valid")
        << "SHA256:00" << false << "SHA256" << int(FileUtil::None);
    // Without a prefix the whole string counts as the digest, so it is not empty, yet no algorithm
    // can be read from it.
    QTest::newRow("no prefix") << "00ff" << false << "" << int(FileUtil::None);
    QTest::newRow("sha1") << "sha1:aa" << false << "sha1" << int(FileUtil::SHA1);
    QTest::newRow("sha512") << "sha512:aa" << false << "sha512" << int(FileUtil::SHA512);
    QTest::newRow("underscore name") << "x_1:aa" << false << "x_1" << int(FileUtil::None);
    QTest::newRow("colon first") << ":aa" << false << "" << int(FileUtil::None);
    QTest::newRow("non-ASCII name is no prefix") << "shä:aa" << false << "" << int(FileUtil::None);
    QTest::newRow("digits name") << "256:aa" << false << "256" << int(FileUtil::None);
    QTest::newRow("space in name") << "sha 256:aa" << false << "" << int(FileUtil::None);
    // A colon is not a word character, so the name ends at the first one and "a:b" is left as the
    // digest.
    QTest::newRow("second colon") << "md5:a:b" << false << "md5" << int(FileUtil::MD5);
    QTest::newRow("name without colon") << "sha256" << false << "" << int(FileUtil::None);
}

// The checksum is compared with a second one built from the expected algorithm. In rows without an
// algorithm that second string is ":bb", which has no prefix either, and two missing prefixes must
// not count as equal.
void TestFileUtil::checksumStringHelpers()
{
    QFETCH(QString, checksum);
    QFETCH(bool, empty);
    QFETCH(QString, algorithm);
    QFETCH(int, validated);

    QCOMPARE(FileUtil::isCheckSumEmpty(checksum), empty);
    QCOMPARE(FileUtil::getCheckSumAlgorithm(checksum), algorithm);
    QCOMPARE(int(FileUtil::validateCheckSumAlogrithm(algorithm)), validated);
    // Equality of algorithms needs a prefix on both sides.
    QCOMPARE(FileUtil::checkSumAlgorithmIsEqual(checksum, algorithm + QStringLiteral(":bb")),
        !algorithm.isEmpty());
    // No row uses the name "other", so this holds for all of them: two different prefixes are
    // unequal, and so are a missing one and a present one.
    QVERIFY(!FileUtil::checkSumAlgorithmIsEqual(checksum, QStringLiteral("other:bb")));
}

void TestFileUtil::rotateFileShiftsGenerations_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("before");
    // Each file is filled with its own name before the rotation, so its contents tell where it
    // came from: "x.db3.2.bak=x.db3.1.bak" says that generation 1 has moved to number 2.
    QTest::addColumn<QStringList>("after"); // "name=content of name before"

    // Generation 5 has to disappear although there is no generation 4 to take its place: the last
    // one is dropped and not merely overwritten. The number goes before ".bak", which stays at the
    // end.
    QTest::newRow("backup, count 5")
        << "x.db3.bak" << 5 << QStringList { "x.db3.bak", "x.db3.1.bak", "x.db3.5.bak" }
        << QStringList { "x.db3.1.bak=x.db3.bak", "x.db3.2.bak=x.db3.1.bak" };
    QTest::newRow("count 0 changes nothing")
        << "x.db3.bak" << 0 << QStringList { "x.db3.bak", "x.db3.1.bak" }
        << QStringList { "x.db3.bak=x.db3.bak", "x.db3.1.bak=x.db3.1.bak" };
    QTest::newRow("negative count changes nothing")
        << "a.log" << -1 << QStringList { "a.log" } << QStringList { "a.log=a.log" };
    QTest::newRow("no known suffix appends numbers")
        << "notes.txt" << 2 << QStringList { "notes.txt", "notes.txt.1", "notes.txt.2" }
        << QStringList { "notes.txt.1=notes.txt", "notes.txt.2=notes.txt.1" };
    // A gap does not stop the shift: with generation 1 missing, 2 still moves to 3 and the file
    // itself becomes 1.
    QTest::newRow("log suffix stays last")
        << "app.log" << 3 << QStringList { "app.log", "app.2.log" }
        << QStringList { "app.1.log=app.log", "app.3.log=app.2.log" };
    QTest::newRow("missing file itself shifts the rest")
        << "app.log" << 3 << QStringList { "app.1.log" } << QStringList { "app.2.log=app.1.log" };
    QTest::newRow("suffix match is case-sensitive")
        << "A.LOG" << 1 << QStringList { "A.LOG" } << QStringList { "A.LOG.1=A.LOG" };
    // With a count of 1 only number 1 belongs to the rotation; app.2.log lies beyond it and is
    // neither shifted nor deleted.
    QTest::newRow("other files untouched")
        << "app.log" << 1 << QStringList { "app.log", "app.2.log", "other.log" }
        << QStringList { "app.1.log=app.log", "app.2.log=app.2.log", "other.log=other.log" };
}

// The whole folder is compared, so a generation that should have been dropped, or a stray file
// left by the rotation, fails the row as surely as a missing one.
void TestFileUtil::rotateFileShiftsGenerations()
{
    QFETCH(QString, name);
    QFETCH(int, count);
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);

    for (const QString& f : before) {
        QVERIFY(writeFile(m_dir + '/' + f, f.toUtf8()));
    }
    FileUtil::rotateFile(m_dir + '/' + name, count);

    QMap<QString, QByteArray> expected;
    for (const QString& line : after) {
        // Takes everything after the first equals sign as the contents, which is the file's name
        // before the rotation.
        expected.insert(line.section('=', 0, 0), line.section('=', 1).toUtf8());
    }
    QCOMPARE(snapshot(m_dir), expected);
}

void TestFileUtil::rotateFileKeepsFiveBackupGenerations()
{
    const QString backup = m_dir + QStringLiteral("/x.db3.bak");
    for (int copy = 1; copy <= 8; ++copy) {
        QVERIFY(writeFile(backup, "copy " + QByteArray::number(copy)));
        FileUtil::rotateFile(backup, 5);
    }
    QMap<QString, QByteArray> expected;
    for (int g = 1; g <= 5; ++g) {
        // After copy 8 is rotated, generation g holds copy 9 - g: number 1 holds copy 8 and number
        // 5 holds copy 4. Copies 1 to 3 have fallen off the end, and the unnumbered backup is gone
        // because the last step rotated it away.
        expected.insert(QStringLiteral("x.db3.%1.bak").arg(g), "copy " + QByteArray::number(9 - g));
    }
    QCOMPARE(snapshot(m_dir), expected);
}

// The numbers are tried from 1 upwards until one is missing: 1 and 2 go, 3 does not exist, so 4
// stays. The suffix must follow the number directly, so app.1.fuse.log survives the call for
// ".log" and goes only with its own suffix ".fuse.log".
void TestFileUtil::deleteNumberedFilesStopsAtFirstGap()
{
    for (const char* f : { "app.1.log", "app.2.log", "app.4.log", "app.log", "app.1.fuse.log" }) {
        QVERIFY(writeFile(m_dir + '/' + f, f));
    }
    QVERIFY(FileUtil::deleteNumberedFiles(m_dir + QStringLiteral("/app"), QStringLiteral(".log")));
    QCOMPARE(snapshot(m_dir).keys(), (QStringList { "app.1.fuse.log", "app.4.log", "app.log" }));
    QVERIFY(
        FileUtil::deleteNumberedFiles(m_dir + QStringLiteral("/app"), QStringLiteral(".fuse.log")));
    QCOMPARE(snapshot(m_dir).keys(), (QStringList { "app.4.log", "app.log" }));
}

void TestFileUtil::deleteNumberedFilesReportsUndeletableGeneration()
{
    // A non-empty folder in place of generation 2 cannot be removed as a file (even by root).
    QVERIFY(writeFile(m_dir + QStringLiteral("/app.1.log"), "1"));
    QVERIFY(writeFile(m_dir + QStringLiteral("/app.2.log/inner"), "2"));
    QVERIFY(writeFile(m_dir + QStringLiteral("/app.3.log"), "3"));
    // The run ends at the generation that cannot be removed: 1 is already gone, 2 makes the answer
    // false, and 3 is still there although it could have been deleted.
    QVERIFY(!FileUtil::deleteNumberedFiles(m_dir + QStringLiteral("/app"), QStringLiteral(".log")));
    QCOMPARE(snapshot(m_dir).keys(), (QStringList { "app.2.log", "app.2.log/inner", "app.3.log" }));
}

void TestFileUtil::deleteFileRemovesOnlyExistingFiles()
{
    const QString path = m_dir + QStringLiteral("/f");
    QVERIFY(writeFile(path, "x"));
    QVERIFY(FileUtil::deleteFile(path));
    QVERIFY(!QFileInfo::exists(path));
    // The same path a second time gives false, so true means that this call removed a file, not
    // just that none is there now.
    QVERIFY(!FileUtil::deleteFile(path));
    QVERIFY(!FileUtil::deleteFile(m_dir));
    QVERIFY(QFileInfo(m_dir).isDir());
}

// The target is a full path and is replaced, unlike with moveFile, which takes a folder. The old
// target is longer than the new contents, so a leftover tail would show. When the target is a
// folder or the source is missing or a folder, the answer is false and both sides keep what they
// had.
void TestFileUtil::moveRenameFileReplacesFileButNotFolder()
{
    const QString from = m_dir + QStringLiteral("/from");
    const QString to = m_dir + QStringLiteral("/sub/to");
    QVERIFY(writeFile(from, "new"));
    QVERIFY(writeFile(to, "old and longer"));
    QVERIFY(FileUtil::moveRenameFile(from, to));
    QCOMPARE(readFile(to), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(from));

    QVERIFY(writeFile(from, "again"));
    QVERIFY(writeFile(m_dir + QStringLiteral("/folder/keep"), "k"));
    QVERIFY(!FileUtil::moveRenameFile(from, m_dir + QStringLiteral("/folder")));
    QCOMPARE(readFile(from), QByteArray("again"));
    QCOMPARE(readFile(m_dir + QStringLiteral("/folder/keep")), QByteArray("k"));

    QVERIFY(!FileUtil::moveRenameFile(m_dir + QStringLiteral("/missing"), to));
    QVERIFY(!FileUtil::moveRenameFile(m_dir + QStringLiteral("/folder"), to));
    QCOMPARE(readFile(to), QByteArray("new"));
}

// The second argument names the folder to move into, and the file keeps its name there. A name
// already taken makes the move fail with both files unchanged.
void TestFileUtil::moveFileNeverReplacesExistingFile()
{
    QVERIFY(writeFile(m_dir + QStringLiteral("/a.txt"), "a"));
    QVERIFY(QDir().mkpath(m_dir + QStringLiteral("/dest")));
    QVERIFY(FileUtil::moveFile(m_dir + QStringLiteral("/a.txt"), m_dir + QStringLiteral("/dest")));
    QCOMPARE(readFile(m_dir + QStringLiteral("/dest/a.txt")), QByteArray("a"));

    QVERIFY(writeFile(m_dir + QStringLiteral("/a.txt"), "second"));
    QVERIFY(!FileUtil::moveFile(m_dir + QStringLiteral("/a.txt"), m_dir + QStringLiteral("/dest")));
    QCOMPARE(readFile(m_dir + QStringLiteral("/dest/a.txt")), QByteArray("a"));
    QCOMPARE(readFile(m_dir + QStringLiteral("/a.txt")), QByteArray("second"));
    // The source exists at this point, left over from the refused move, so the failure can only
    // come from the missing target folder.
    QVERIFY(!FileUtil::moveFile(m_dir + QStringLiteral("/a.txt"), m_dir + QStringLiteral("/nope")));
}

// The root folder goes as well, not just its contents. The tree has hidden files, hidden folders,
// a nested path and an empty folder, since an entry that is overlooked anywhere would keep its
// parent folder from being removed.
void TestFileUtil::deleteDirContentsRemovesWholeTreeWithHiddenEntries()
{
    const QString root = m_dir + QStringLiteral("/root");
    for (const char* f : { "a", ".hidden", "sub/b", "sub/.h/c", "sub/deep/er/d", ".hd/e" }) {
        QVERIFY(writeFile(root + '/' + f, f));
    }
    QVERIFY(QDir().mkpath(root + QStringLiteral("/empty")));
    QVERIFY(FileUtil::deleteDirContents(root));
    QVERIFY(!QFileInfo::exists(root));
    QVERIFY(snapshot(m_dir).isEmpty());
}

void TestFileUtil::deleteDirContentsRemovesLinksWithoutFollowingThem()
{
    const QString outside = m_dir + QStringLiteral("/outside");
    QVERIFY(writeFile(outside + QStringLiteral("/precious.txt"), "keep me"));
    QVERIFY(writeFile(outside + QStringLiteral("/nested/also.txt"), "keep me too"));
    QVERIFY(writeFile(m_dir + QStringLiteral("/lonely.txt"), "keep"));
    // Taken before the links are made and compared after the removal, so any change made through a
    // link shows, in a nested file too.
    const auto before = snapshot(outside);

    const QString root = m_dir + QStringLiteral("/root");
    QVERIFY(writeFile(root + QStringLiteral("/sub/file"), "x"));
    QVERIFY(QFile::link(outside, root + QStringLiteral("/linkToFolder")));
    QVERIFY(QFile::link(outside, root + QStringLiteral("/sub/.hiddenLinkToFolder")));
    QVERIFY(
        QFile::link(m_dir + QStringLiteral("/lonely.txt"), root + QStringLiteral("/linkToFile")));
    // QFileInfo::exists() is false for a link whose target is gone, so a removal relying on it
    // would pass this entry by and then find the root not empty.
    QVERIFY(QFile::link(m_dir + QStringLiteral("/gone"), root + QStringLiteral("/dangling")));

    QVERIFY(FileUtil::deleteDirContents(root));
    QVERIFY(!QFileInfo(root).exists());
    QVERIFY(!QFileInfo(root).isSymLink());
    QCOMPARE(snapshot(outside), before);
    QCOMPARE(readFile(m_dir + QStringLiteral("/lonely.txt")), QByteArray("keep"));
}

// Here the path handed in is itself the link. Listing it would show the entries of the target, so
// it has to be recognised as a link before anything in it is touched.
void TestFileUtil::deleteDirContentsOnLinkedFolderRemovesOnlyTheLink()
{
    const QString target = m_dir + QStringLiteral("/target");
    QVERIFY(writeFile(target + QStringLiteral("/data.txt"), "data"));
    QVERIFY(writeFile(target + QStringLiteral("/.dot/x"), "x"));
    const auto before = snapshot(target);
    const QString link = m_dir + QStringLiteral("/link");
    QVERIFY(QFile::link(target, link));

    QVERIFY(FileUtil::deleteDirContents(link));
    // Asked separately because exists() follows links: it would be false for a link left dangling
    // as well, and only isSymLink() looks at the entry itself.
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(link));
    QCOMPARE(snapshot(target), before);
}

void TestFileUtil::deleteDirContentsRefusesEmptyPath()
{
    // An empty path must not mean the working folder.
    const QString saved = QDir::currentPath();
    QVERIFY(writeFile(m_dir + QStringLiteral("/cwd-file"), "x"));
    QVERIFY(QDir::setCurrent(m_dir));
    // Has to be set before the call. It also makes the test fail if the message does not appear,
    // so the refusal must be a reported one.
    QTest::ignoreMessage(QtCriticalMsg, "FileUtil::deleteDirContents: empty path!");
    const bool ok = FileUtil::deleteDirContents(QString());
    // The working folder belongs to the whole process, and QVERIFY returns from the function when
    // it fails. The result is therefore kept and the folder restored before anything is checked,
    // or later tests would run in the wrong place.
    QDir::setCurrent(saved);
    QVERIFY(!ok);
    QCOMPARE(readFile(m_dir + QStringLiteral("/cwd-file")), QByteArray("x"));
}

void TestFileUtil::deleteDirContentsReportsUndeletableSubFolder()
{
    // The superuser may remove the entries of a read-only folder: the removal runs as an
    // unprivileged user, in a folder that user owns.
    QTemporaryDir open;
    QVERIFY(open.isValid());
    const QString root = open.path() + QStringLiteral("/root");
    QVERIFY(writeFile(root + QStringLiteral("/a"), "a"));
    QVERIFY(writeFile(root + QStringLiteral("/locked/inner"), "i"));
    const QString locked = root + QStringLiteral("/locked");
    QVERIFY(testsupport::giveToChild(open.path()));
    // The owner can still list and enter the folder but not change it. Removing a file needs write
    // permission on its folder, so "inner" cannot go, and "locked" is then not empty.
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));

    const testsupport::ChildResult child
        = testsupport::runChild(QStringLiteral("deleteDirContents"), { root });
    // Write permission comes back before the first check that could leave the function, so that
    // the temporary folder can be cleaned up whatever the outcome.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY2(child.ran, child.output.constData());
    QCOMPARE(child.exitCode, 1); // false
    QVERIFY2(child.output.contains("FileUtil::deleteDirContents: Failed to remove"),
        child.output.constData());
    // One failure does not protect the rest: the removable file is gone, while the contents of the
    // locked folder are intact.
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/a")));
    QCOMPARE(readFile(locked + QStringLiteral("/inner")), QByteArray("i"));
}

void TestFileUtil::utimeSetsMillisecondsOnEntryItself()
{
    const QString file = m_dir + QStringLiteral("/f");
    QVERIFY(writeFile(file, "x"));
    // Access and modification times differ in every part, so swapped arguments cannot pass
    // unnoticed.
    const QDateTime access(QDate(2021, 6, 1), QTime(8, 9, 10, 123), QTimeZone::utc());
    const QDateTime modified(QDate(2020, 1, 2), QTime(3, 4, 5, 678), QTimeZone::utc());
    QCOMPARE(FileUtil::utime(file, access, modified), 0);

    struct stat st
    {
    };
    QCOMPARE(::lstat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(qint64(st.st_mtim.tv_sec), modified.toSecsSinceEpoch());
    // 678 milliseconds are 678 * 1000000 = 678000000 nanoseconds; a value of 0 would mean that
    // only whole seconds were stored.
    QCOMPARE(qint64(st.st_mtim.tv_nsec), qint64(678000000));
    QCOMPARE(qint64(st.st_atim.tv_sec), access.toSecsSinceEpoch());
    QCOMPARE(qint64(st.st_atim.tv_nsec), qint64(123000000));

    // A link gets its own stamps; the file it points to keeps its own.
    const QString link = m_dir + QStringLiteral("/l");
    QVERIFY(QFile::link(file, link));
    const QDateTime other(QDate(2019, 5, 5), QTime(5, 5, 5, 5), QTimeZone::utc());
    QCOMPARE(FileUtil::utime(link, other, other), 0);
    // lstat reads the times of the link, while the stat below reads the file. Had utime followed
    // the link, the file would now carry the date from 2019.
    QCOMPARE(::lstat(QFile::encodeName(link).constData(), &st), 0);
    QCOMPARE(qint64(st.st_mtim.tv_sec), other.toSecsSinceEpoch());
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(qint64(st.st_mtim.tv_sec), modified.toSecsSinceEpoch());

    QCOMPARE(FileUtil::utime(m_dir + QStringLiteral("/missing"), access, modified), -1);
    QCOMPARE(errno, ENOENT);
}

void TestFileUtil::rawCopyFileCopiesAcrossBufferBoundaries_data()
{
    QTest::addColumn<int>("size");
    // Taken from FileUtil, so the rows follow the constant when it changes. One byte less, exactly
    // one block and one byte more are the places where a copy loop loses or repeats data; 2 *
    // block + 11 ends with a short last piece of 11 bytes.
    const int block = int(FileUtil::CopyBlockSize);
    for (int size :
        { 0, 1, 4095, 4096, 4097, 3 * 4096 + 11, block - 1, block, block + 1, 2 * block + 11 }) {
        QTest::addRow("%d bytes", size) << size;
    }
}

void TestFileUtil::rawCopyFileCopiesAcrossBufferBoundaries()
{
    QFETCH(int, size);
    const QString from = m_dir + QStringLiteral("/from");
    const QString to = m_dir + QStringLiteral("/to");
    QVERIFY(writeFile(from, pattern(size)));
    // An existing, longer target is truncated first.
    QVERIFY(writeFile(to, pattern(20000).toBase64()));
    // The old target holds 26668 bytes, the base64 form of 20000. In the rows up to 12299 bytes it
    // is longer than the source, so a missing truncation would leave a visible tail.
    QVERIFY(FileUtil::rawCopyFile(from, to));
    QCOMPARE(readFile(to), pattern(size));
}

void TestFileUtil::rawCopyFileFailsWithoutTouchingTargetWhenSourceMissing()
{
    const QString to = m_dir + QStringLiteral("/to");
    QVERIFY(writeFile(to, "existing"));
    // The source has to be opened before the target is truncated; in the other order a missing
    // source would cost the existing target its contents.
    QVERIFY(!FileUtil::rawCopyFile(m_dir + QStringLiteral("/missing"), to));
    QCOMPARE(readFile(to), QByteArray("existing"));
    // The source is valid here, so the missing parent folder is the cause: rawCopyFile does not
    // create it.
    QVERIFY(!FileUtil::rawCopyFile(to, m_dir + QStringLiteral("/no/such/folder/x")));
}

// Opening the target truncates it, so copying a file onto itself would empty it before the first
// read. The three calls spell the same file differently: the same path, a symbolic link and a path
// with "/./", of which a comparison of the strings would catch only the first.
void TestFileUtil::rawCopyFileOntoItselfKeepsContents()
{
    const QString file = m_dir + QStringLiteral("/self");
    QVERIFY(writeFile(file, "precious"));
    const QString link = m_dir + QStringLiteral("/alias");
    QVERIFY(QFile::link(file, link));
    QVERIFY(!FileUtil::rawCopyFile(file, file));
    QVERIFY(!FileUtil::rawCopyFile(link, file));
    QVERIFY(!FileUtil::rawCopyFile(file, m_dir + QStringLiteral("/./self")));
    QCOMPARE(readFile(file), QByteArray("precious"));
}

// Names of one file, made in folder: "file" itself (with contents), a hard link "hard", a
// symbolic link "soft", a linked folder "alias" to folder and a file "other".
static bool makeAliases(const QString& folder)
{
    // The file itself is real/file, and writeFile creates both folders on the way. The steps stop
    // at the first failure and depend on their order, since a hard link needs an existing file.
    // The hard link is made with link() because QFile::link makes symbolic ones.
    return writeFile(folder + QStringLiteral("/real/file"), "precious")
        && writeFile(folder + QStringLiteral("/other"), "other")
        && ::link(QFile::encodeName(folder + QStringLiteral("/real/file")).constData(),
               QFile::encodeName(folder + QStringLiteral("/hard")).constData())
        == 0
        && QFile::link(folder + QStringLiteral("/real/file"), folder + QStringLiteral("/soft"))
        && QFile::link(folder + QStringLiteral("/real"), folder + QStringLiteral("/alias"));
}

void TestFileUtil::rawCopyFileOntoAHardLinkOfItselfKeepsContents_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("onto a hard link") << "real/file"
                                      << "hard";
    QTest::newRow("from a hard link") << "hard"
                                      << "real/file";
    QTest::newRow("hard link onto a link to the file") << "hard"
                                                       << "soft";
    QTest::newRow("through a linked folder") << "hard"
                                             << "alias/file";
}

// A hard link has no target to resolve: both names are complete paths of their own, and only the
// device and inode numbers show that they are one file. Comparing canonical paths would therefore
// let these rows through and truncate the source.
void TestFileUtil::rawCopyFileOntoAHardLinkOfItselfKeepsContents()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QVERIFY(makeAliases(m_dir));
    QTest::ignoreMessage(
        QtWarningMsg, "FileUtil::rawCopyFile: source and target are the same file");
    QVERIFY(!FileUtil::rawCopyFile(m_dir + '/' + from, m_dir + '/' + to));
    QCOMPARE(readFile(m_dir + QStringLiteral("/real/file")), QByteArray("precious"));
    // A different file is still replaced.
    QVERIFY(FileUtil::rawCopyFile(m_dir + '/' + from, m_dir + QStringLiteral("/other")));
    QCOMPARE(readFile(m_dir + QStringLiteral("/other")), QByteArray("precious"));
}

void TestFileUtil::isSameFileComparesDeviceAndInode_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("same path") << "real/file"
                               << "real/file" << true;
    QTest::newRow("hard link") << "real/file"
                               << "hard" << true;
    QTest::newRow("symbolic link") << "soft"
                                   << "real/file" << true;
    QTest::newRow("linked folder") << "alias/file"
                                   << "hard" << true;
    QTest::newRow("another file") << "real/file"
                                  << "other" << false;
    // Equal paths are not enough: where no file exists there is nothing to compare, and the answer
    // is false.
    QTest::newRow("missing") << "real/missing"
                             << "real/missing" << false;
}

void TestFileUtil::isSameFileComparesDeviceAndInode()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QVERIFY(makeAliases(m_dir));
    QCOMPARE(FileUtil::isSameFile(m_dir + '/' + a, m_dir + '/' + b), same);
}

void TestFileUtil::renameFolderMovesTree()
{
    QVERIFY(writeFile(m_dir + QStringLiteral("/ä/b/c"), "c"));
    QDir dir(m_dir);
    QVERIFY(
        FileUtil::renameFolder(dir, m_dir + QStringLiteral("/ä"), m_dir + QStringLiteral("/ö")));
    QCOMPARE(readFile(m_dir + QStringLiteral("/ö/b/c")), QByteArray("c"));
    // The first call moved "ä" away, so there is no source any more and the rename must report
    // that.
    QVERIFY(
        !FileUtil::renameFolder(dir, m_dir + QStringLiteral("/ä"), m_dir + QStringLiteral("/x")));
}

// A folder the process may pass but not read is opened as a path only (O_PATH), which fsync
// refuses with EBADF: the names in it are then synced through the folder opened for reading,
// and where that open is refused, the caller hears it instead of a success. (A file system that
// answers EBADF or EINVAL to the sync of a folder open for reading is run through the sync
// driver in tst_foldersyncfaults.)
void TestFileUtil::syncFolderSyncsThroughAPathOnlyDescriptorOrSaysWhyNot_data()
{
    QTest::addColumn<QString>("kind");
    // The error is the return value of syncFolder itself: 0 for success, otherwise an errno
    // number.
    QTest::addColumn<int>("error");
    QTest::newRow("folder opened for reading") << "read" << 0;
    QTest::newRow("path-only descriptor of a readable folder") << "path" << 0;
    QTest::newRow("path-only descriptor of a folder that cannot be read")
        << "unreadable" << int(EACCES);
    QTest::newRow("no descriptor") << "none" << int(EBADF);
}

void TestFileUtil::syncFolderSyncsThroughAPathOnlyDescriptorOrSaysWhyNot()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    if (kind == QLatin1String("unreadable")) {
        // The superuser may read every folder: the sync runs as an unprivileged user.
        QTemporaryDir open;
        QVERIFY(open.isValid());
        const QString folder = open.path() + QStringLiteral("/passable");
        QVERIFY(writeFile(folder + QStringLiteral("/a"), "a"));
        QVERIFY(testsupport::giveToChild(open.path()));
        // Without read permission but with execute permission the folder can be passed through and
        // opened with O_PATH, while an open for reading gives EACCES. This is the state in which
        // syncFolder has no way left to sync.
        QVERIFY(QFile::setPermissions(folder, QFile::WriteOwner | QFile::ExeOwner));
        const testsupport::ChildResult child
            = testsupport::runChild(QStringLiteral("syncPathOnlyFolder"), { folder });
        QVERIFY2(child.ran, child.output.constData());
        // The child's exit code carries the errno value. The codes childMain uses for its own
        // failures, 2, 100 and 101, differ from EACCES, so a child that never came to the sync
        // cannot pass for the expected refusal.
        QCOMPARE(child.exitCode, error);
        return;
    }
    int fd = -1;
    if (kind != QLatin1String("none")) {
        // The descriptor from O_PATH stands for the folder but cannot be synced, so the "path" row
        // succeeds only if syncFolder gets a readable one for the same folder.
        const int flags = kind == QLatin1String("path") ? O_PATH : O_RDONLY;
        fd = ::open(QFile::encodeName(m_dir).constData(), flags | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
    }
    // The result is kept so that the descriptor is closed before QCOMPARE, which returns from the
    // test when it fails. In the "none" row fd is still -1 and there is nothing to close.
    const int result = FileUtil::syncFolder(fd);
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(result, error);
}

// The syncs by path: what cannot be synced answers why, never 0.
void TestFileUtil::syncsByPathAnswerTheirError_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("error");
    QTest::newRow("folder") << "folder"
                            << "d" << 0;
    QTest::newRow("folder: missing") << "folder"
                                     << "missing" << int(ENOENT);
    QTest::newRow("folder: a file") << "folder"
                                    << "d/f" << int(ENOTDIR);
    // A link to a folder is followed, whereas syncFile refuses a link with ELOOP, as an open with
    // O_NOFOLLOW does. The two calls differ here on purpose of the table, so a change to one is
    // not to be carried over to the other unseen.
    QTest::newRow("folder: a link to a folder") << "folder"
                                                << "link-to-d" << 0;
    QTest::newRow("file") << "file"
                          << "d/f" << 0;
    QTest::newRow("file: missing") << "file"
                                   << "d/missing" << int(ENOENT);
    QTest::newRow("file: a symbolic link") << "file"
                                           << "link-to-f" << int(ELOOP);
    QTest::newRow("file system: missing path") << "fs"
                                               << "missing" << int(ENOENT);
}

void TestFileUtil::syncsByPathAnswerTheirError()
{
    QFETCH(QString, call);
    QFETCH(QString, path);
    QFETCH(int, error);
    QVERIFY(writeFile(m_dir + QStringLiteral("/d/f"), "f"));
    QVERIFY(QFile::link(m_dir + QStringLiteral("/d"), m_dir + QStringLiteral("/link-to-d")));
    QVERIFY(QFile::link(m_dir + QStringLiteral("/d/f"), m_dir + QStringLiteral("/link-to-f")));
    const QString full = m_dir + QLatin1Char('/') + path;
    // The call column selects the function; anything other than "folder" or "file" goes to
    // syncFileSystem, so a mistyped name in a new row would run that one.
    const int result = call == QLatin1String("folder") ? FileUtil::syncFolderAt(full)
        : call == QLatin1String("file")                ? FileUtil::syncFile(full)
                                                       : FileUtil::syncFileSystem(full);
    QCOMPARE(result, error);
}

void TestFileUtil::copyAndReplaceFolderContentsCopiesVisibleTree()
{
    const QString from = m_dir + QStringLiteral("/from");
    const QString to = m_dir + QStringLiteral("/to");
    for (const char* f : { "top.txt", "a/b/c/deep.txt", "a/.hidden", ".hd/inside", "a/replace" }) {
        QVERIFY(writeFile(from + '/' + f, f));
    }
    QVERIFY(QDir().mkpath(from + QStringLiteral("/emptyDir")));
    QVERIFY(writeFile(to + QStringLiteral("/a/replace"), "old content that is longer"));
    QVERIFY(writeFile(to + QStringLiteral("/extra"), "stays"));

    // The source is to be kept. In the target the folders, the empty one included, are created,
    // a/replace gets the shorter new contents, and "extra" stays because this is a merge and not a
    // mirror. The hidden entries of the source are absent from the expected tree.
    QVERIFY(FileUtil::copyAndReplaceFolderContents(from, to, false));
    const QMap<QString, QByteArray> expected = { { "a", "<dir>" }, { "a/b", "<dir>" },
        { "a/b/c", "<dir>" }, { "a/b/c/deep.txt", "a/b/c/deep.txt" }, { "a/replace", "a/replace" },
        { "emptyDir", "<dir>" }, { "extra", "stays" }, { "top.txt", "top.txt" } };
    QCOMPARE(snapshot(to), expected);
    QVERIFY(QFileInfo::exists(from + QStringLiteral("/top.txt")));
}

// Covers a source path with a trailing slash and a target whose parent folders do not exist yet.
// Nothing in the source is hidden, so everything is copied and the source folder itself goes too.
void TestFileUtil::copyAndReplaceFolderContentsCreatesTargetAndRemovesSource()
{
    const QString from = m_dir + QStringLiteral("/from/");
    const QString to = m_dir + QStringLiteral("/new/parent/to");
    QVERIFY(writeFile(from + QStringLiteral("x/y.txt"), "y"));
    QVERIFY(FileUtil::copyAndReplaceFolderContents(from, to, true));
    QCOMPARE(readFile(to + QStringLiteral("/x/y.txt")), QByteArray("y"));
    QVERIFY(!QFileInfo::exists(from));
}

void TestFileUtil::copyAndReplaceFolderContentsRemovingSourceKeepsWhatWasNotCopied()
{
    const QString from = m_dir + QStringLiteral("/from");
    const QString to = m_dir + QStringLiteral("/to");
    // Each folder stands for one case: "a" mixes a visible and a hidden file and has to stay for
    // the hidden one, ".hd" is skipped altogether, and "c" holds only a copied file and so becomes
    // empty.
    for (const char* f : { "top.txt", "a/b.txt", "a/.hidden", ".hd/inside", "c/d.txt" }) {
        QVERIFY(writeFile(from + '/' + f, f));
    }
    // Hidden entries left behind do not count as a failure: the answer is true although the source
    // folder still exists.
    QVERIFY(FileUtil::copyAndReplaceFolderContents(from, to, true));
    QCOMPARE(readFile(to + QStringLiteral("/a/b.txt")), QByteArray("a/b.txt"));
    // Hidden entries are not copied, so they must not be removed with the source either.
    QCOMPARE(readFile(from + QStringLiteral("/a/.hidden")), QByteArray("a/.hidden"));
    QCOMPARE(readFile(from + QStringLiteral("/.hd/inside")), QByteArray(".hd/inside"));
    // What was copied is gone from the source, and so is a folder left empty.
    QVERIFY(!QFileInfo::exists(from + QStringLiteral("/top.txt")));
    QVERIFY(!QFileInfo::exists(from + QStringLiteral("/a/b.txt")));
    QVERIFY(!QFileInfo::exists(from + QStringLiteral("/c")));
}

void TestFileUtil::copyAndReplaceFolderContentsRejectsBadPaths()
{
    QVERIFY(!FileUtil::copyAndReplaceFolderContents(QString(), m_dir, false));
    QVERIFY(!FileUtil::copyAndReplaceFolderContents(m_dir, QString(), false));
    QVERIFY(!FileUtil::copyAndReplaceFolderContents(
        m_dir + QStringLiteral("/missing"), m_dir + QStringLiteral("/to"), false));
    // The source is checked before the target is created, so a refused copy leaves no empty
    // folder.
    QVERIFY(!QFileInfo::exists(m_dir + QStringLiteral("/to")));
}

void TestFileUtil::copyAndReplaceFolderContentsOntoItsOwnFilesKeepsThem_data()
{
    QTest::addColumn<bool>("removeFromDir");
    QTest::newRow("copy") << false;
    QTest::newRow("copy and remove the source") << true;
}

void TestFileUtil::copyAndReplaceFolderContentsOntoItsOwnFilesKeepsThem()
{
    QFETCH(bool, removeFromDir);
    // The target is the source folder reached through a link: every target file is its
    // source file, and replacing it would remove the only copy.
    const QString from = m_dir + QStringLiteral("/from");
    for (const char* f : { "top.txt", "a/b.txt" }) {
        QVERIFY(writeFile(from + '/' + f, f));
    }
    QVERIFY(QFile::link(from, m_dir + QStringLiteral("/alias")));
    const auto before = snapshot(from);
    // The return value is not checked in this half; what counts is that no file is lost, with and
    // without removal of the source. The second half needs these files again.
    FileUtil::copyAndReplaceFolderContents(from, m_dir + QStringLiteral("/alias"), removeFromDir);
    QCOMPARE(snapshot(from), before);

    // A target file that is a hard link of its source stays as it is, contents and all.
    const QString to = m_dir + QStringLiteral("/to");
    QVERIFY(QDir().mkpath(to));
    QCOMPARE(::link(QFile::encodeName(from + QStringLiteral("/top.txt")).constData(),
                 QFile::encodeName(to + QStringLiteral("/top.txt")).constData()),
        0);
    QVERIFY(FileUtil::copyAndReplaceFolderContents(from, to, removeFromDir));
    // The contents must survive in the target even when removal of the source was asked for. A
    // delete and copy of top.txt would be at risk here, because both names share one set of data.
    QCOMPARE(readFile(to + QStringLiteral("/top.txt")), QByteArray("top.txt"));
    QCOMPARE(readFile(to + QStringLiteral("/a/b.txt")), QByteArray("a/b.txt"));
}

void TestFileUtil::moveToTrashUsesFreedesktopTrash()
{
    // One trash serves all the tests in the private home. The entry is looked up under its
    // original name, so another test trashing the same name into it would make the lookup
    // ambiguous; new tests should use names of their own.
    const QString trash = m_home.path() + QStringLiteral("/.local/share/Trash");
    const QString file = m_dir + QStringLiteral("/to be trashed.txt");
    QVERIFY(writeFile(file, "bye"));
    QVERIFY(MoveToTrashUtil::moveToTrash(file));
    QVERIFY(!QFileInfo::exists(file));
    QCOMPARE(readFile(trash + QStringLiteral("/files/to be trashed.txt")), QByteArray("bye"));

    // The info record lets the desktop restore the entry to where it was.
    const QByteArray info = readFile(trash + QStringLiteral("/info/to be trashed.txt.trashinfo"));
    QVERIFY2(info.startsWith("[Trash Info]\n"), info.constData());
    QVERIFY(info.contains("DeletionDate="));
    QVERIFY(info.contains("Path="));
    // The path in the record is percent-encoded, so only the name of the test's folder, such as
    // t90, is looked for, encoded the same way.
    QVERIFY(info.contains(QUrl::toPercentEncoding(QFileInfo(m_dir).fileName())));

    const QString folder = m_dir + QStringLiteral("/folder");
    QVERIFY(writeFile(folder + QStringLiteral("/inner"), "i"));
    QVERIFY(MoveToTrashUtil::moveToTrash(folder));
    QVERIFY(!QFileInfo::exists(folder));
    // A folder is moved as a whole, with its contents below its name in the trash.
    QCOMPARE(readFile(trash + QStringLiteral("/files/folder/inner")), QByteArray("i"));
}

// The link is what goes to the trash. Following it would move the real folder away, or its
// contents, so the file behind it must still be readable at its old place.
void TestFileUtil::moveToTrashOfLinkedFolderKeepsTarget()
{
    const QString target = m_dir + QStringLiteral("/target");
    QVERIFY(writeFile(target + QStringLiteral("/keep"), "k"));
    const QString link = m_dir + QStringLiteral("/linked");
    QVERIFY(QFile::link(target, link));
    QVERIFY(MoveToTrashUtil::moveToTrash(link));
    QVERIFY(!QFileInfo(link).isSymLink());
    QCOMPARE(readFile(target + QStringLiteral("/keep")), QByteArray("k"));
}

void TestFileUtil::moveToTrashOfMissingPathFails()
{
    QVERIFY(!MoveToTrashUtil::moveToTrash(m_dir + QStringLiteral("/missing")));
    QVERIFY(!MoveToTrashUtil::moveToTrash(QString()));
}

// The data folder does not exist, not even its parents, and the working folder is an empty one
// made for the test, so a trash created relative to it would be seen at the end.
void TestFileUtil::moveToTrashMakesTheDataFolderInsteadOfUsingTheWorkingDirectory()
{
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    const QString savedDir = QDir::currentPath();
    const QString data = m_dir + QStringLiteral("/no/data/yet");
    const QString work = m_dir + QStringLiteral("/work");
    QVERIFY(QDir().mkpath(work));
    qputenv("XDG_DATA_HOME", data.toUtf8());
    QVERIFY(QDir::setCurrent(work));
    const QString file = m_dir + QStringLiteral("/kept.txt");
    QVERIFY(writeFile(file, "k"));
    const bool moved = MoveToTrashUtil::moveToTrash(file);
    // The working folder and the environment are shared by the whole process, so both are put back
    // before the first check can leave the function. Otherwise later trash operations would go to
    // this test's data folder.
    QDir::setCurrent(savedDir);
    qputenv("XDG_DATA_HOME", savedData);
    QVERIFY(moved);
    QCOMPARE(readFile(data + QStringLiteral("/Trash/files/kept.txt")), QByteArray("k"));
    QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// The operations a test runs as an unprivileged user (see unprivilegedchild.h).
static int childMain(int argc, char** argv)
{
    // The first argument is the operation and not the program name; its paths follow, so argc is 2
    // for an operation with one path.
    const QByteArray operation = argv[0];
    if (operation == "deleteDirContents" && argc == 2) {
        // The answer is turned round for the exit code: true becomes 0 and false 1, which is what
        // the test compares with.
        return FileUtil::deleteDirContents(QFile::decodeName(argv[1])) ? 0 : 1;
    }
    if (operation == "syncPathOnlyFolder" && argc == 2) {
        // the open falls back to a path-only descriptor as the synced folder's walk does
        if (::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0)
            return 100; // readable after all: nothing to prove
        // Reached only when the folder could not be opened for reading. The result of syncFolder
        // becomes the exit code as it is; 101 says that even the path-only open failed. The
        // descriptor is left to the end of the process.
        const int fd = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
        return fd < 0 ? 101 : FileUtil::syncFolder(fd);
    }
    // An unknown operation or a wrong number of paths ends here, with a code that the tests do not
    // expect from either operation.
    return 2;
}

// childMain is passed along with the test class so that the operations named in runChild have
// something to carry them out.
int main(int argc, char** argv)
{
    return testsupport::testMain<TestFileUtil>(argc, argv, childMain);
}

#include "tst_fileutil.moc"
