/*
 * Feeds hand-written stored, local and remote records of one path into the sync decision and
 * compares the action that comes out. A row of Rec values becomes FsObjects through make(), these
 * go into a SynchronizedFile, and checkTypes() and then defineAction() fill a SyncAction whose
 * reasons, type and status are checked. Content is written to disk where a checksum has to be
 * computed, so a row without a file also shows that the result did not depend on reading one.
 * Further tests look at what the decision writes back into its records, at the name a file is read
 * under, and at the size, time and name-length predicates. The tests share the exclude list loaded
 * by initTestCase() and one temporary parent folder, in which those that need files make their own
 * subfolder.
 */
#include "synctestsupport.h"

#include "sync/attributes.h"
#include "sync/excludepatterns.h"
#include "sync/syncaction.h"
#include "sync/syncactionfactory.h"
#include "sync/synchronizedfile.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace SyncTest;

// The per-path decision: pre-checks, the table over the three records, the first-sync
// comparison and the file change rules, each case checked by type, status and reasons.
class TestDecisionTable : public QObject
{
    Q_OBJECT
private:
    // Parent of the subfolders the tests create. QTemporaryDir removes the whole tree when the
    // test object is destroyed.
    QTemporaryDir m_dir;
    // Filled once in initTestCase() and then passed unchanged to each defineAction() call.
    ExcludePatterns m_silent;

    // Builds a relative path with exactly the given number of components, the leaf included.
    // deep(3, "x") adds d1 and d2 in the loop, then the leaf, and gives "d1/d2/x".
    static QString deep(int components, const QString& leaf)
    {
        QStringList parts;
        for (int i = 1; i < components; ++i)
            parts << QStringLiteral("d%1").arg(i);
        parts << leaf;
        return parts.join(QLatin1Char('/'));
    }

private slots:
    // Qt Test runs this slot before the tests and skips them all if it fails, so a missing exclude
    // list is reported here and not as a puzzling failure of the silent-exclude rows.
    void initTestCase()
    {
        // Has to come before silentList(), because the exclude lists are among the embedded
        // resources this call registers.
        syncTestInitResources();
        m_silent = ExcludePatterns::silentList();
        QVERIFY(!m_silent.isEmpty());
    }

    // Rows stream their values in the order of the columns below, and QFETCH in decide() finds
    // them by name and type. A value in the wrong place with another type stops the test at run
    // time. Two swapped Rec values would go unnoticed, so keep the order last, local, remote.
    void decide_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<Rec>("last");
        QTest::addColumn<Rec>("local");
        QTest::addColumn<Rec>("remote");
        QTest::addColumn<QByteArray>("content"); // written to the local file when not null
        // Not empty: the reason why the local side could not be examined. decide() hands it to
        // setLocalBlocked().
        QTest::addColumn<QString>("blocked");
        // True leaves out checkTypes(), which would report a file beside a folder as (Ta) first.
        // The mismatch branches inside defineAction(), (Tb), (Tc) and (Td), can be reached only
        // this way.
        QTest::addColumn<bool>("skipTypeCheck");
        // Action type and status travel as int, so the enums need no registration as meta types.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reasons");

        const QString p = QStringLiteral("docs/a.txt");
        // Three bytes, matching the size 3 used in most records, with the digests sha256Abc() and
        // md5Abc(). A row chooses equal or different content through the checksum it puts into the
        // records.
        const QByteArray abc("abc");
        // A null array, which is not the same as an empty one: decide() tests isNull() and then
        // writes no file at all. A checksum calculation in such a row must fail.
        const QByteArray noFile;
        // Well-formed checksums that differ from that of "abc" and from each other. With them a
        // row can say that the stored, local and remote contents are all different.
        const QString other = QStringLiteral("sha256:") + QString(64, QLatin1Char('1'));
        const QString other2 = QStringLiteral("sha256:") + QString(64, QLatin1Char('2'));
        using A = SyncAction;
        // Stored file record: 3 bytes, local and remote time T, id 1.
        const Rec stored = file(3, T, T, "1", other);
        // Without a stored checksum the rules cannot tell which side's content changed, so rows
        // using this record fall through to the comparison of times.
        const Rec storedNoCk = file(3, T, T, "1", QString());

        // Pre-checks.
        QTest::newRow("X silent name")
            << ".DS_Store" << none() << file(5, T, 0) << none() << noFile << QString() << false
            << int(A::NoAction) << int(A::STATUS_OK) << "(X) skip (silent exclude)";
        QTest::newRow("X silent folder component")
            << ".svn/entries" << stored << none() << none() << noFile << QString() << false
            << int(A::NoAction) << int(A::STATUS_OK) << "(X) skip (silent exclude)";
        // The same name as in the first row, but with a folder on the remote side. The type check
        // runs before the exclude list is consulted, so the mismatch is reported and not silently
        // skipped.
        QTest::newRow("Ta before silent exclude")
            << ".DS_Store" << none() << file(5, T, 0) << dir("9") << noFile << QString() << false
            << int(A::Resolve) << int(A::ERR_OBJECT_TYPE_MISMATCH) << "(Ta) object type mismatch";
        // Both sides agree that this is a file; the stored type alone is enough for a mismatch.
        QTest::newRow("unknown stored type beside files")
            << p << typed("x") << file(3, T, 0) << file(3, 0, T, "1") << noFile << QString()
            << false << int(A::Resolve) << int(A::ERR_OBJECT_TYPE_MISMATCH)
            << "(Ta) object type mismatch";
        QTest::newRow("unknown stored type beside folders")
            << p << typed("x") << dir() << dir("9") << noFile << QString() << false
            << int(A::Resolve) << int(A::ERR_OBJECT_TYPE_MISMATCH) << "(Ta) object type mismatch";
        QTest::newRow("two unknown types")
            << p << typed("x") << none() << typed("y") << noFile << QString() << false
            << int(A::Resolve) << int(A::ERR_OBJECT_TYPE_MISMATCH) << "(Ta) object type mismatch";
        // With one record present there is no second type to disagree with, so the unknown type
        // gets its own reason and ERR_INTERNAL instead of the mismatch status.
        QTest::newRow("unknown type alone")
            << p << typed("l") << none() << none() << noFile << QString() << false
            << int(A::Resolve) << int(A::ERR_INTERNAL) << "(Ta) unknown object type";
        // The folder limit is checked from both sides: a folder that is itself the 50th component
        // is refused, and the next row shows the 49th still being created.
        QTest::newRow("folder depth 50")
            << deep(50, "f50") << none() << dir() << none() << noFile << QString() << false
            << int(A::NoAction) << int(A::WARN_PATH_TOO_LONG) << "(S) excluded due to folder depth";
        QTest::newRow("folder depth 49")
            << deep(49, "f49") << none() << dir() << none() << noFile << QString() << false
            << int(A::CreateRemoteDir) << int(A::STATUS_TODO)
            << "(C) initial sync: dir exists only on local side";
        // A file may be the 50th component because its parent is then the 49th, the deepest folder
        // the two rows above allow.
        QTest::newRow("file depth 50")
            << deep(50, "x.txt") << none() << file(5, T, 0) << none() << noFile << QString()
            << false << int(A::UploadFile) << int(A::STATUS_TODO)
            << "(D) initial sync: file exists only on local side";
        // The parent of this file would be a 50th-level folder, which is never created, so the
        // file is left out as well.
        QTest::newRow("remote file depth 51 not downloaded")
            << deep(51, "x.txt") << none() << none() << file(5, 0, T, "1") << noFile << QString()
            << false << int(A::NoAction) << int(A::WARN_PATH_TOO_LONG)
            << "(S) excluded due to folder depth";
        // Without the depth check this is the pattern of row N, stored and remote but not local,
        // and the remote file would be deleted. A file left out for its depth must not be taken
        // for one the user removed.
        QTest::newRow("stored file depth 51 not deleted")
            << deep(51, "x.txt") << stored << none() << file(3, 0, T, "1") << noFile << QString()
            << false << int(A::NoAction) << int(A::WARN_PATH_TOO_LONG)
            << "(S) excluded due to folder depth";
        // The action keeps the type it would have had, UploadFile, and the status carries the
        // warning. Code that reads the type must look at the status too.
        QTest::newRow("local empty file")
            << p << stored << file(0, T, 0) << file(3, 0, T, "1") << noFile << QString() << false
            << int(A::UploadFile) << int(A::WARN_FILE_EMPTY)
            << "(S) excluded due to local file size (0)";
        // No stored record is needed for the size check. It also comes before the first-sync
        // comparison, which would report 3 against 0 bytes as different sizes (He).
        QTest::newRow("remote empty file")
            << p << none() << file(3, T, 0) << file(0, 0, T, "1") << noFile << QString() << false
            << int(A::DownloadFile) << int(A::WARN_FILE_EMPTY)
            << "(S) excluded due to remote file size (0)";
        // A size below zero is handled like zero, and the reason shows the number as it was given.
        QTest::newRow("remote negative size")
            << p << none() << none() << file(-1, 0, T, "1") << noFile << QString() << false
            << int(A::DownloadFile) << int(A::WARN_FILE_EMPTY)
            << "(S) excluded due to remote file size (-1)";
        // The limit is inclusive: 2147483648 bytes pass and one byte more, in the next row, is too
        // big. Both numbers exceed a signed 32-bit int, hence the 64-bit literals.
        QTest::newRow("2 GiB passes")
            << p << none() << file(Q_INT64_C(2147483648), T, 0) << none() << noFile << QString()
            << false << int(A::UploadFile) << int(A::STATUS_TODO)
            << "(D) initial sync: file exists only on local side";
        QTest::newRow("2 GiB + 1 too big")
            << p << none() << file(Q_INT64_C(2147483649), T, 0) << none() << noFile << QString()
            << false << int(A::UploadFile) << int(A::WARN_FILE_TOO_BIG)
            << "(S) excluded due to local file size (2147483649)";
        // A local side that cannot be read looks just like a deleted file. Without the block this
        // is row N and the remote file would be deleted.
        QTest::newRow("blocked local side deletes nothing remote")
            << p << stored << none() << file(3, 0, T, "1") << noFile
            << "local folder cannot be read" << false << int(A::NoAction) << int(A::WARN_SKIPPED)
            << "(S) skipped: local folder cannot be read";
        // The same for a path without a stored record: unblocked it would be row F, and a download
        // would be planned onto the existing entry.
        QTest::newRow("blocked local side downloads nothing")
            << p << none() << none() << file(3, 0, T, "1") << noFile
            << "local entry is a symbolic link" << false << int(A::NoAction) << int(A::WARN_SKIPPED)
            << "(S) skipped: local entry is a symbolic link";

        // Table rows C to O.
        QTest::newRow("C") << "docs" << none() << dir() << none() << noFile << QString() << false
                           << int(A::CreateRemoteDir) << int(A::STATUS_TODO)
                           << "(C) initial sync: dir exists only on local side";
        QTest::newRow("D") << p << none() << file(3, T, 0) << none() << noFile << QString() << false
                           << int(A::UploadFile) << int(A::STATUS_TODO)
                           << "(D) initial sync: file exists only on local side";
        QTest::newRow("E") << "docs" << none() << none() << dir("5") << noFile << QString() << false
                           << int(A::CreateLocalDir) << int(A::STATUS_TODO)
                           << "(E) initial sync: dir exists only on remote side";
        QTest::newRow("F") << p << none() << none() << file(3, 0, T, "1") << noFile << QString()
                           << false << int(A::DownloadFile) << int(A::STATUS_TODO)
                           << "(F) initial sync: file exists only on remote side";
        // File against folder with nothing stored. The type check is bypassed, so the table itself
        // has to notice the mismatch.
        QTest::newRow("Tb") << p << none() << file(3, T, 0) << dir("5") << noFile << QString()
                            << true << int(A::Resolve) << int(A::ERR_OBJECT_TYPE_MISMATCH)
                            << "(Tb) object type mismatch";
        // Nothing needs to be transferred when both folders exist; what is missing is the stored
        // record, so the action only updates the state.
        QTest::newRow("G") << "docs" << none() << dir() << dir("5") << noFile << QString() << false
                           << int(A::UpdateSyncState) << int(A::STATUS_TODO)
                           << "(G) initial sync: dir exists on both sides";
        // Sizes 4 and 3 settle the question. The remote checksum is present, but no local file
        // exists in this row and no checksum error is expected, so the content is not read.
        QTest::newRow("He") << p << none() << file(4, T, 0) << file(3, 0, T, "1", sha256Abc())
                            << noFile << QString() << false << int(A::BackupDownloadFile)
                            << int(A::STATUS_TODO) << "(He) initial sync: file sizes are different";
        // A prefix with no digest behind it counts as no checksum. Equal sizes are then taken as
        // equality, without opening the local file, which does not exist here.
        QTest::newRow("Ha bare prefix, file not read")
            << p << none() << file(3, T, 0) << file(3, 0, T, "1", "sha256:") << noFile << QString()
            << false << int(A::UpdateSyncState) << int(A::STATUS_TODO)
            << "(Ha) initial sync: sizes match, but remote checksum not available: assume "
               "equality";
        QTest::newRow("Ha empty") << p << none() << file(3, T, 0) << file(3, 0, T, "1", "")
                                  << noFile << QString() << false << int(A::UpdateSyncState)
                                  << int(A::STATUS_TODO)
                                  << "(Ha) initial sync: sizes match, but remote checksum not "
                                     "available: assume equality";
        // The remote checksum calls for a comparison, but there is no file to read. The result is
        // an error without any action, so neither side is overwritten on a guess.
        QTest::newRow("Hb unreadable")
            << p << none() << file(3, T, 0) << file(3, 0, T, "1", md5Abc()) << noFile << QString()
            << false << int(A::NoAction) << int(A::ERR_FILE_NO_LOCAL_CHECKSUM)
            << "(Hb) initial sync: cannot calculate local file checksum";
        // The file is readable this time; the algorithm named in the prefix is the obstacle. It
        // ends in the same error as an unreadable file.
        QTest::newRow("Hb unknown algorithm")
            << p << none() << file(3, T, 0) << file(3, 0, T, "1", "crc32:352441c2") << abc
            << QString() << false << int(A::NoAction) << int(A::ERR_FILE_NO_LOCAL_CHECKSUM)
            << "(Hb) initial sync: cannot calculate local file checksum";
        // The prefix of the remote checksum decides how the local file is hashed. This row and the
        // next use the same content with sha256 and md5, and both must find equality.
        QTest::newRow("Hc sha256")
            << p << none() << file(3, T, 0) << file(3, 0, T, "1", sha256Abc()) << abc << QString()
            << false << int(A::UpdateSyncState) << int(A::STATUS_TODO)
            << "(Hc) initial sync: file checksum is identical";
        QTest::newRow("Hc md5") << p << none() << file(3, T, 0) << file(3, 0, T, "1", md5Abc())
                                << abc << QString() << false << int(A::UpdateSyncState)
                                << int(A::STATUS_TODO)
                                << "(Hc) initial sync: file checksum is identical";
        // Same size but different content, with no stored record to say which side is newer. The
        // local file is backed up before the remote one is fetched, so neither content is lost.
        QTest::newRow("Hd") << p << none() << file(3, T, 0) << file(3, 0, T, "1", other) << abc
                            << QString() << false << int(A::BackupDownloadFile)
                            << int(A::STATUS_TODO)
                            << "(Hd) initial sync: file checksum is different";
        QTest::newRow("I") << p << stored << none() << none() << noFile << QString() << false
                           << int(A::RemoveSyncState) << int(A::STATUS_TODO)
                           << "(I) sync: file does not exist on both sides";
        QTest::newRow("J") << "docs" << dir("5") << none() << none() << noFile << QString() << false
                           << int(A::RemoveSyncState) << int(A::STATUS_TODO)
                           << "(J) sync: dir does not exist on both sides";
        QTest::newRow("K") << "docs" << dir("5") << dir() << none() << noFile << QString() << false
                           << int(A::DeleteLocalDir) << int(A::STATUS_TODO)
                           << "(K) sync: dir no longer exists on remote side";
        // The stored local time and the present one are both T + 200, so the file is unchanged
        // since the last sync and the remote deletion is carried over to it.
        QTest::newRow("La same time")
            << p << file(3, T + 200, T, "1") << file(3, T + 200, 0) << none() << noFile << QString()
            << false << int(A::DeleteLocalFile) << int(A::STATUS_TODO)
            << "(La) sync: file no longer exists on remote side";
        // Local times count at the precision the file system gives, not in whole seconds: a
        // save of the same size later in the same second is no unchanged file to delete.
        QTest::newRow("Lb same-size save later in the same second")
            << p << file(3, T + 200, T, "1") << file(3, T + 900, 0) << none() << noFile << QString()
            << false << int(A::UploadFile) << int(A::STATUS_TODO)
            << "(Lb) sync: file no longer exists on remote side but changed on local side";
        // Control for the next row: the times agree down to the nanosecond part, 500 and 500, so
        // the file may be deleted.
        QTest::newRow("La same nanosecond")
            << p << withNs(file(3, T, T, "1"), 500) << withNs(file(3, T, 0), 500) << none()
            << noFile << QString() << false << int(A::DeleteLocalFile) << int(A::STATUS_TODO)
            << "(La) sync: file no longer exists on remote side";
        // One nanosecond, 500 against 501, is enough to count as a change. Deleting the file here
        // would lose the later save.
        QTest::newRow("Lb same-size save later in the same millisecond")
            << p << withNs(file(3, T, T, "1"), 500) << withNs(file(3, T, 0), 501) << none()
            << noFile << QString() << false << int(A::UploadFile) << int(A::STATUS_TODO)
            << "(Lb) sync: file no longer exists on remote side but changed on local side";
        // The stored record has no nanosecond part (-1) while the file system now gives 123456.
        // When one side is unknown the comparison stops at the millisecond; otherwise such records
        // would all look changed.
        QTest::newRow("La record kept to the millisecond")
            << p << file(3, T, T, "1") << withNs(file(3, T, 0), 123456) << none() << noFile
            << QString() << false << int(A::DeleteLocalFile) << int(A::STATUS_TODO)
            << "(La) sync: file no longer exists on remote side";
        // A record taken too close to its file's time: size and time as recorded, the content
        // decides.
        QTest::newRow("La racy record, content as recorded")
            << p << racy(file(3, T, T, "1", sha256Abc())) << file(3, T, 0) << none() << abc
            << QString() << false << int(A::DeleteLocalFile) << int(A::STATUS_TODO)
            << "(La) sync: file no longer exists on remote side";
        // Size 3 and time T match the record, yet the file holds "abd". Its checksum differs from
        // the stored one, so it is uploaded again and not deleted.
        QTest::newRow("Lb racy record, same-size save at the same time")
            << p << racy(file(3, T, T, "1", sha256Abc())) << file(3, T, 0) << none()
            << QByteArray("abd") << QString() << false << int(A::UploadFile) << int(A::STATUS_TODO)
            << "(Lb) sync: file no longer exists on remote side but changed on local side";
        // With no stored checksum the content cannot be shown to be unchanged. The doubt is
        // resolved in favour of keeping the file: it counts as changed and is uploaded.
        QTest::newRow("Lb racy record without checksum")
            << p << racy(file(3, T, T, "1")) << file(3, T, 0) << none() << abc << QString() << false
            << int(A::UploadFile) << int(A::STATUS_TODO)
            << "(Lb) sync: file no longer exists on remote side but changed on local side";
        // The 200 ms step crosses a second boundary here, from T + 900 to T + 1100, so the change
        // would be seen at whole-second precision too.
        QTest::newRow("Lb next second 200 ms later")
            << p << file(3, T + 900, T, "1") << file(3, T + 1100, 0) << none() << noFile
            << QString() << false << int(A::UploadFile) << int(A::STATUS_TODO)
            << "(Lb) sync: file no longer exists on remote side but changed on local side";
        // The time is still T; size 4 against the stored 3 is a change on its own.
        QTest::newRow("Lb size") << p << stored << file(4, T, 0) << none() << noFile << QString()
                                 << false << int(A::UploadFile) << int(A::STATUS_TODO)
                                 << "(Lb) sync: file no longer exists on remote side but "
                                    "changed on local side";
        // No local entry, a stored file and a remote folder. Even with the same id the folder must
        // not be handled as the stored file.
        QTest::newRow("Tc") << p << stored << none() << dir("1") << noFile << QString() << true
                            << int(A::Resolve) << int(A::ERR_OBJECT_TYPE_MISMATCH)
                            << "(Tc) object type mismatch";
        QTest::newRow("M") << "docs" << dir("5") << none() << dir("5") << noFile << QString()
                           << false << int(A::DeleteRemoteDir) << int(A::STATUS_TODO)
                           << "(M) sync: dir no longer exists on local side";
        // The remote time and size are those of the stored record, so nobody changed the file
        // remotely and the local deletion may be passed on.
        QTest::newRow("N") << p << stored << none() << file(3, 0, T, "1") << noFile << QString()
                           << false << int(A::DeleteRemoteFile) << int(A::STATUS_TODO)
                           << "(N) sync: file no longer exists on local side";
        // A full second, T to T + 1000, is needed because remote times are compared in whole
        // seconds. The remote edit outweighs the local deletion and the file comes back.
        QTest::newRow("Nb next second")
            << p << stored << none() << file(3, 0, T + 1000, "1") << noFile << QString() << false
            << int(A::DownloadFile) << int(A::STATUS_TODO)
            << "(Nb) sync: file no longer exists on local side but "
               "changed on remote side";
        // The remote time is unchanged and size 4 against 3 alone turns the deletion into a
        // download.
        QTest::newRow("Nb size") << p << stored << none() << file(4, 0, T, "1") << noFile
                                 << QString() << false << int(A::DownloadFile)
                                 << int(A::STATUS_TODO)
                                 << "(Nb) sync: file no longer exists on local side but changed "
                                    "on remote side";
        QTest::newRow("Td") << p << stored << file(3, T, 0) << dir("1") << noFile << QString()
                            << true << int(A::Resolve) << int(A::ERR_OBJECT_TYPE_MISMATCH)
                            << "(Td) object type mismatch";
        // Both folders are there, but the server object is another one (5 became 6). Only the
        // stored record has to take over the new id.
        QTest::newRow("Hf folder")
            << "docs" << dir("5") << dir() << dir("6") << noFile << QString() << false
            << int(A::UpdateSyncState) << int(A::STATUS_TODO) << "(Hf) folder: object_id changed";
        QTest::newRow("O") << "docs" << dir("5") << dir() << dir("5") << noFile << QString()
                           << false << int(A::NoAction) << int(A::STATUS_OK)
                           << "(O) sync: dir exists on both sides";

        // Row Z: the file change rules.
        QTest::newRow("Z1 even with sizes changed")
            << p << file(3, 0, T, "1") << file(9, T, 0) << file(3, 0, T, "1") << noFile << QString()
            << false << int(A::NoAction) << int(A::ERR_FILE_NO_LAST_LOCAL_MTIME)
            << "(Z),(Z1) file: sizes same, stored last local mtime is empty";
        // A time of 0 becomes a null QDateTime in at(). Without a local time no change can be
        // judged, so the path is left alone and reported as an error.
        QTest::newRow("Z2") << p << stored << file(3, 0, 0) << file(3, 0, T, "1") << noFile
                            << QString() << false << int(A::NoAction)
                            << int(A::ERR_FILE_NO_LOCAL_MTIME)
                            << "(Z),(Z2) file: sizes same, local mtime is empty";
        // The stored remote time is the missing one here, although both sides look unchanged. The
        // checks run in a fixed order: stored local, local, stored remote, remote.
        QTest::newRow("Z3") << p << file(3, T, 0, "1") << file(3, T, 0) << file(3, 0, T, "1")
                            << noFile << QString() << false << int(A::NoAction)
                            << int(A::ERR_FILE_NO_LAST_REMOTE_MTIME)
                            << "(Z),(Z3) file: sizes same, stored last remote mtime is empty";
        QTest::newRow("Z4") << p << stored << file(3, T, 0) << file(3, 0, 0, "1") << noFile
                            << QString() << false << int(A::NoAction)
                            << int(A::ERR_FILE_NO_REMOTE_MTIME)
                            << "(Z),(Z4) file: sizes same, remote mtime is empty";
        // The remote time moved by 100 ms but stayed in the same second, so it counts as
        // unchanged. No file exists in this row, so the result comes from size and time alone.
        QTest::newRow("N1 same ids")
            << p << stored << file(3, T, 0) << file(3, 0, T + 100, "1", other) << noFile
            << QString() << false << int(A::NoAction) << int(A::STATUS_OK)
            << "(Z),(N1) file: size unchanged, mtime unchanged";
        // The local time is compared more finely, so T + 500 is a change while the remote T + 100
        // is not. The checksum of "abc" then differs from the stored one and the remote one does
        // not: only the local side changed.
        QTest::newRow("U4 same-size save later in the same second")
            << p << stored << file(3, T + 500, 0) << file(3, 0, T + 100, "1", other) << abc
            << QString() << false << int(A::UpdateRemoteFile) << int(A::STATUS_TODO)
            << "(Z),(U4) file: sizes same, local checksum changed, remote checksum same";
        // The change is in the nanosecond part alone, 100 against 200. It is enough to have the
        // file read and the new content uploaded.
        QTest::newRow("U4 same-size save later in the same millisecond")
            << p << withNs(stored, 100) << withNs(file(3, T, 0), 200) << file(3, 0, T, "1", other)
            << abc << QString() << false << int(A::UpdateRemoteFile) << int(A::STATUS_TODO)
            << "(Z),(U4) file: sizes same, local checksum changed, remote checksum same";
        // The racy record forces a read even though size and time match. The content equals the
        // stored checksum, so the result is the same as for an ordinary unchanged file.
        QTest::newRow("N1 racy record, content as recorded")
            << p << racy(file(3, T, T, "1", sha256Abc())) << file(3, T, 0)
            << file(3, 0, T, "1", sha256Abc()) << abc << QString() << false << int(A::NoAction)
            << int(A::STATUS_OK) << "(Z),(N1) file: size unchanged, mtime unchanged";
        // The counterpart of the row above with "abd" on disk: the read uncovers a save that size
        // and time cannot show.
        QTest::newRow("U4 racy record, same-size save at the same time")
            << p << racy(file(3, T, T, "1", sha256Abc())) << file(3, T, 0)
            << file(3, 0, T, "1", sha256Abc()) << QByteArray("abd") << QString() << false
            << int(A::UpdateRemoteFile) << int(A::STATUS_TODO)
            << "(Z),(U4) file: sizes same, local checksum changed, remote checksum same";
        // Nothing changed, but the server offers a checksum the stored record lacks. The action
        // becomes UpdateSyncState so that it is recorded, and the local file is not read for it.
        QTest::newRow("N1 stored checksum missing")
            << p << storedNoCk << file(3, T, 0) << file(3, 0, T, "1", other) << noFile << QString()
            << false << int(A::UpdateSyncState) << int(A::STATUS_TODO)
            << "(Z),(N1) file: size unchanged, mtime unchanged";
        // A new object id makes the times unreliable as proof of equality, so the contents are
        // compared although no time moved. The stored checksum is outdated, but local and remote
        // agree, and only the state is updated.
        QTest::newRow("Hf then N3")
            << p << stored << file(3, T, 0) << file(3, 0, T, "2", sha256Abc()) << abc << QString()
            << false << int(A::UpdateSyncState) << int(A::STATUS_TODO)
            << "(Z),(Hf) file: object_id changed,(N3) file: sizes same, "
               "mtime changed, checksums same";
        // The local file still has the stored checksum while the new object has another, so the
        // change is remote and a plain download loses nothing.
        QTest::newRow("Hf then D4")
            << p << file(3, T, T, "1", sha256Abc()) << file(3, T, 0) << file(3, 0, T, "2", other)
            << abc << QString() << false << int(A::DownloadFile) << int(A::STATUS_TODO)
            << "(Z),(Hf) file: object_id changed,(D4) file: sizes same, local checksum same, "
               "remote checksum changed";
        // The contents differ, there is no stored checksum to tell who changed, and neither time
        // moved. No rule decides, so the action backs up and downloads, and the status marks the
        // conflict.
        QTest::newRow("Hf, no stored checksum, contents differ")
            << p << storedNoCk << file(3, T, 0) << file(3, 0, T, "2", other) << abc << QString()
            << false << int(A::BackupDownloadFile) << int(A::ERR_FILE_ATTR_CONFLICT)
            << "(Z),(Hf) file: object_id changed,(Z9) file attributes conflict: local mtime "
               "unchanged, remote mtime unchanged";
        QTest::newRow("Hf, no stored checksum, contents equal")
            << p << storedNoCk << file(3, T, 0) << file(3, 0, T, "2", sha256Abc()) << abc
            << QString() << false << int(A::UpdateSyncState) << int(A::STATUS_TODO)
            << "(Z),(Hf) file: object_id changed,(N3) file: sizes same, mtime changed, "
               "checksums same";
        // The new object cannot be compared without a remote checksum. Unlike in the first-sync
        // rule (Ha), equality is not assumed: nothing is done and a warning is given.
        QTest::newRow("Hf, no checksum at all")
            << p << storedNoCk << file(3, T, 0) << file(3, 0, T, "2", "") << abc << QString()
            << false << int(A::NoAction) << int(A::WARN_FILE_NO_REMOTE_CHECKSUM)
            << "(Z),(Hf) file: object_id changed,(Z5) file: sizes same, mtime changed, remote "
               "checksum not available";
        // From here to D3 one side changed its size, which already proves a change on that side.
        // The direction of the time picks the reason but not the action, and no file is needed.
        QTest::newRow("U1") << p << stored << file(5, T + 5000, 0) << file(3, 0, T, "1") << noFile
                            << QString() << false << int(A::UpdateRemoteFile) << int(A::STATUS_TODO)
                            << "(Z),(U1) file: local size changed, local mtime updated";
        // An older time, as after restoring a copy, does not make the local change any weaker; it
        // is still uploaded.
        QTest::newRow("U2") << p << stored << file(5, T - 5000, 0) << file(3, 0, T, "1") << noFile
                            << QString() << false << int(A::UpdateRemoteFile) << int(A::STATUS_TODO)
                            << "(Z),(U2) file: local size changed, local mtime backdated";
        QTest::newRow("U3") << p << stored << file(5, T, 0) << file(3, 0, T, "1") << noFile
                            << QString() << false << int(A::UpdateRemoteFile) << int(A::STATUS_TODO)
                            << "(Z),(U3) file: local size changed, local mtime unchanged";
        // The mirror image of U1 to U3: a changed remote size leads to a download whether the time
        // went forward, back or stayed.
        QTest::newRow("D1") << p << stored << file(3, T, 0) << file(5, 0, T + 5000, "1") << noFile
                            << QString() << false << int(A::DownloadFile) << int(A::STATUS_TODO)
                            << "(Z),(D1) file: remote size changed, remote mtime updated";
        QTest::newRow("D2") << p << stored << file(3, T, 0) << file(5, 0, T - 5000, "1") << noFile
                            << QString() << false << int(A::DownloadFile) << int(A::STATUS_TODO)
                            << "(Z),(D2) file: remote size changed, remote mtime backdated";
        QTest::newRow("D3") << p << stored << file(3, T, 0) << file(5, 0, T, "1") << noFile
                            << QString() << false << int(A::DownloadFile) << int(A::STATUS_TODO)
                            << "(Z),(D3) file: remote size changed, remote mtime unchanged";
        // Both sides went from 5 to 3 bytes. Sizes and times point to a conflict, but the
        // checksums show the same content on both sides, so no transfer is needed.
        QTest::newRow("N2") << p << file(5, T, T, "1") << file(3, T + 5000, 0)
                            << file(3, 0, T + 5000, "1", sha256Abc()) << abc << QString() << false
                            << int(A::UpdateSyncState) << int(A::STATUS_TODO)
                            << "(Z),(N2) file: local size changed, remote size changed, local "
                               "checksum equals remote checksum";
        // The same sizes and times as N2 with different contents: both sides really changed, so
        // the local version is backed up before the download.
        QTest::newRow("B1") << p << file(5, T, T, "1") << file(3, T + 5000, 0)
                            << file(3, 0, T + 5000, "1", other) << abc << QString() << false
                            << int(A::BackupDownloadFile) << int(A::STATUS_TODO)
                            << "(Z),(B1) file: local size changed, remote size changed, local "
                               "and remote checksum differ";
        // The local time moved, so the contents should be compared, but the server gives no
        // checksum. The rule stops before reading the file, and a warning replaces any transfer.
        QTest::newRow("Z5 file not read")
            << p << stored << file(3, T + 5000, 0) << file(3, 0, T, "1", "") << noFile << QString()
            << false << int(A::NoAction) << int(A::WARN_FILE_NO_REMOTE_CHECKSUM)
            << "(Z),(Z5) file: sizes same, mtime changed, remote "
               "checksum not available";
        // The remote checksum is known this time and the local one cannot be computed, since the
        // row writes no file. This is an error, while the missing remote checksum above is only a
        // warning.
        QTest::newRow("Z6") << p << stored << file(3, T + 5000, 0)
                            << file(3, 0, T, "1", sha256Abc()) << noFile << QString() << false
                            << int(A::NoAction) << int(A::ERR_FILE_NO_LOCAL_CHECKSUM)
                            << "(Z),(Z6) file: sizes same, mtime changed, failed to calculate "
                               "local checksum";
        // Both times moved and the content is equal. Recording the new times is enough; otherwise
        // the file would be read again on later scans.
        QTest::newRow("N3") << p << stored << file(3, T + 5000, 0)
                            << file(3, 0, T + 7000, "1", sha256Abc()) << abc << QString() << false
                            << int(A::UpdateSyncState) << int(A::STATUS_TODO)
                            << "(Z),(N3) file: sizes same, mtime changed, checksums same";
        // The three checksums tell the sides apart: stored and local are "abc", remote is another.
        // The later local time alone therefore does not cause an upload.
        QTest::newRow("D4") << p << file(3, T, T, "1", sha256Abc()) << file(3, T + 5000, 0)
                            << file(3, 0, T, "1", other) << abc << QString() << false
                            << int(A::DownloadFile) << int(A::STATUS_TODO)
                            << "(Z),(D4) file: sizes same, local checksum same, remote "
                               "checksum changed";
        // The reverse of D4: stored and remote agree and the local content differs, so the upload
        // overwrites nothing new on the server.
        QTest::newRow("U4") << p << file(3, T, T, "1", other) << file(3, T + 5000, 0)
                            << file(3, 0, T, "1", other) << abc << QString() << false
                            << int(A::UpdateRemoteFile) << int(A::STATUS_TODO)
                            << "(Z),(U4) file: sizes same, local checksum changed, remote "
                               "checksum same";
        // Stored, local and remote checksums are three different values. Both sides changed, so
        // the local file is kept as a backup.
        QTest::newRow("B2") << p << file(3, T, T, "1", other) << file(3, T + 5000, 0)
                            << file(3, 0, T, "1", other2) << abc << QString() << false
                            << int(A::BackupDownloadFile) << int(A::STATUS_TODO)
                            << "(Z),(B2) file: sizes same, local checksum changed, remote "
                               "checksum changed";
        // The rules for different contents without a stored checksum, where the direction of each
        // time change decides. Only one side being later picks that side; when both moved, in
        // whatever direction, a backup is made.
        const struct
        {
            const char* name;
            // Offsets in milliseconds from the stored time T. Five full seconds are seen both in
            // local times and in remote ones, which count in whole seconds.
            qint64 local;
            qint64 remote;
            int type;
            const char* reason;
        } timeRules[] = {
            { "U5", 5000, 0, A::UpdateRemoteFile,
                "(U5) file: sizes same, checksums different, remote mtime unchanged, local mtime "
                "updated" },
            { "D5", 0, 5000, A::DownloadFile,
                "(D5) file: sizes same, checksums different, remote mtime updated, local mtime "
                "unchanged" },
            { "B3", 5000, 5000, A::BackupDownloadFile,
                "(B3) file: sizes same, checksums different, local mtime updated, remote mtime "
                "updated" },
            { "B4", 5000, -5000, A::BackupDownloadFile,
                "(B4) file: sizes same, checksums different, local mtime updated, remote mtime "
                "backdated" },
            { "B5", -5000, 5000, A::BackupDownloadFile,
                "(B5) file: sizes same, checksums different, local mtime backdated, remote mtime "
                "updated" },
            { "B6", -5000, -5000, A::BackupDownloadFile,
                "(B6) file: sizes same, checksums different, local mtime backdated, remote mtime "
                "backdated" },
        };
        // The stored record has no checksum and the file's "abc" never matches the remote
        // checksum, so the rows differ in their times only. U5, for example, has the local time T
        // + 5000 and the remote time T, and yields UpdateRemoteFile.
        for (const auto& r : timeRules) {
            // Each expected text starts with "(Z)," because the reasons are joined in the order
            // the rules were entered.
            QTest::newRow(r.name) << p << storedNoCk << file(3, T + r.local, 0)
                                  << file(3, 0, T + r.remote, "1", other) << abc << QString()
                                  << false << r.type << int(A::STATUS_TODO)
                                  << QStringLiteral("(Z),") + QLatin1String(r.reason);
        }
        // An older remote time beside an unchanged local one matches none of U5, D5 or B3 to B6.
        // The conflict is still handled by backup and download, but with an error status.
        QTest::newRow("Z9 both sizes same, no time rule")
            << p << storedNoCk << file(3, T, 0) << file(3, 0, T - 5000, "1", other) << abc
            << QString() << false << int(A::BackupDownloadFile) << int(A::ERR_FILE_ATTR_CONFLICT)
            << "(Z),(Z9) file attributes conflict: local mtime unchanged, remote mtime backdated";
        // The local size changed, which alone would mean an upload, but the remote time moved too.
        // Both sides may hold new content, so a backup is made without comparing checksums.
        QTest::newRow("B7") << p << stored << file(5, T + 5000, 0) << file(3, 0, T + 5000, "1")
                            << noFile << QString() << false << int(A::BackupDownloadFile)
                            << int(A::STATUS_TODO)
                            << "(Z),(B7) file: local mtime updated, remote mtime updated";
        // The local size says upload and the backdated remote time contradicts it. Unlike B7 there
        // is no rule for this pair, so it ends as an attribute conflict.
        QTest::newRow("Z9 one size changed")
            << p << stored << file(5, T, 0) << file(3, 0, T - 5000, "1") << noFile << QString()
            << false << int(A::BackupDownloadFile) << int(A::ERR_FILE_ATTR_CONFLICT)
            << "(Z),(Z9) file attributes conflict: local size changed, local mtime unchanged, "
               "remote mtime backdated";
    }

    // Runs once for each row of decide_data(): sets up the local file, builds the three records,
    // takes the steps of the decision in order and compares the result.
    void decide()
    {
        QFETCH(QString, path);
        QFETCH(Rec, last);
        QFETCH(Rec, local);
        QFETCH(Rec, remote);
        QFETCH(QByteArray, content);
        QFETCH(QString, blocked);
        QFETCH(bool, skipTypeCheck);
        QFETCH(int, type);
        QFETCH(int, status);
        QFETCH(QString, reasons);

        // A new folder for each row, since most rows share the path docs/a.txt and a file left by
        // one would be read by the next. Qt replaces the X characters with a unique ending.
        QTemporaryDir folder(m_dir.filePath(QStringLiteral("caseXXXXXX")));
        QVERIFY(folder.isValid());
        // The qualified name is necessary: the variable being declared already hides the function
        // of the same name inside its own initializer.
        const SyncSetting setting = SyncTest::setting(folder.path());
        // Only the content and the path on disk are real. The size and times used by the rules
        // come from the record, so they need not agree with this file.
        if (!content.isNull())
            QVERIFY(writeFile(folder.filePath(path), content));

        // The constructor takes local, last, remote, while the table lists last, local, remote.
        // Swapping the first two would still compile, because all three are FsObjects.
        SynchronizedFile file(make(local, path), make(last, path), make(remote, path), path);
        // Has to be set before defineAction(), which turns it into the skip reason.
        if (!blocked.isEmpty())
            file.setLocalBlocked(blocked);
        SyncAction action;
        // Splits the path into folder and name: "docs/a.txt" has its slash at 4 and gives "docs"
        // and "a.txt". For "docs" lastIndexOf() returns -1, so mid(0) is the whole name and the
        // folder is empty.
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        SyncActionFactory::initializeSyncAction(
            action, path.mid(slash + 1), slash < 0 ? QString() : path.left(slash), setting, file);

        // Stays true when checkTypes() has already settled the action, as for the (Ta) rows;
        // defineAction() is then not called.
        bool decided = true;
        // The short circuit keeps checkTypes() from running at all in the rows that skip it, so it
        // leaves no reason in the action. A result of 1 means that the types allow the table to be
        // used.
        if (skipTypeCheck || file.checkTypes(action) == 1)
            decided = file.defineAction(action, m_silent, setting);
        QVERIFY(decided);
        action.checkActionSet(file);
        // Compared first because QCOMPARE leaves the test at the first difference, and the reasons
        // name the rule that was applied. That tells more than a wrong number for type or status.
        QCOMPARE(action.reasons(), reasons);
        QCOMPARE(int(action.actionType()), type);
        QCOMPARE(int(action.status()), status);
    }

    // What the rules write beside type, status and reasons.
    void checksumsWrittenBackAsTheStateUpdateNeedsThem()
    {
        QTemporaryDir folder(m_dir.filePath(QStringLiteral("wbXXXXXX")));
        const SyncSetting setting = SyncTest::setting(folder.path());
        const QString p = QStringLiteral("a.txt");
        // The later blocks of this test read the same file; its size of 3 matches the records.
        QVERIFY(writeFile(folder.filePath(p), "abc"));

        // Initial comparison: the computed checksum becomes the action's local checksum.
        SynchronizedFile first(
            make(file(3, T, 0), p), FsObject(), make(file(3, 0, T, "1", md5Abc()), p), p);
        SyncAction a1;
        SyncActionFactory::initializeSyncAction(a1, p, QString(), setting, first);
        // The empty FsObject in the middle stands for no stored record, which selects the
        // first-sync comparison. The content equals the remote md5, as in row Hc.
        QVERIFY(first.defineAction(a1, m_silent, setting));
        // The checksum has to be in the remote algorithm, md5 here, so that a later comparison
        // with the server's value is possible.
        QCOMPARE(a1.localChecksum(), md5Abc());
        // The local record held by the SynchronizedFile gets the same value as the action, so code
        // reading either one finds it.
        QCOMPARE(first.getLocal().checksum(), md5Abc());

        // N3 with a later remote time: the remote time goes into the local record.
        SynchronizedFile n3(make(file(3, T + 5000, 0), p), make(file(3, T, T, "1"), p),
            make(file(3, 0, T + 7000, "1", sha256Abc()), p), p);
        SyncAction a2;
        SyncActionFactory::initializeSyncAction(a2, p, QString(), setting, n3);
        // The stored record has no checksum and both times moved, so the file is hashed, and its
        // content proves equal to the remote one.
        QVERIFY(n3.defineAction(a2, m_silent, setting));
        QCOMPARE(a2.localChecksum(), sha256Abc());
        // The local record was built with a remote time of 0, that is null. The T + 7000 found
        // here can only have been copied from the remote record during the decision.
        QCOMPARE(n3.getLocal().remoteMtime(), at(T + 7000));
    }

    // A name kept on disk in decomposed form is read through its disk name.
    void checksumReadsTheFileUnderItsDiskName()
    {
        QTemporaryDir folder(m_dir.filePath(QStringLiteral("nfdXXXXXX")));
        const SyncSetting setting = SyncTest::setting(folder.path());
        const QString nfd = QStringLiteral("Cafe\u0301.txt");
        // The key used for records has one character for the accented letter, while the disk name
        // has an "e" followed by a combining accent. They look the same but are different strings,
        // 8 and 9 QChars long.
        const QString key = nfd.normalized(QString::NormalizationForm_C);
        // Guards the test itself: if both forms were equal, reading through the key would succeed
        // too and nothing would be proved.
        QVERIFY(key != nfd);
        QVERIFY(writeFile(folder.filePath(nfd), "abc"));
        SynchronizedFile f(
            make(file(3, T, 0), key), FsObject(), make(file(3, 0, T, "1", sha256Abc()), key), key);
        // Without this the file would be looked up under the key. On a file system that keeps the
        // two forms apart it would not be found, and the result would be (Hb) instead of (Hc).
        f.setLocalDiskPath(nfd);
        SyncAction a;
        SyncActionFactory::initializeSyncAction(a, key, QString(), setting, f);
        QVERIFY(f.defineAction(a, m_silent, setting));
        QCOMPARE(a.reasons(), QStringLiteral("(Hc) initial sync: file checksum is identical"));
    }

    // An unchanged file is read only where its checksum is compared, and then through its
    // name on disk; a row that only records the remote checksum never reads it.
    void fileIsReadOnlyWhereAChecksumIsCompared()
    {
        QTemporaryDir folder(m_dir.filePath(QStringLiteral("readXXXXXX")));
        const SyncSetting setting = SyncTest::setting(folder.path());
        const QString nfd = QStringLiteral("Cafe\u0301.txt");
        const QString key = nfd.normalized(QString::NormalizationForm_C);
        // Two names that differ only in their normal form, with different contents of the same
        // size. Whichever file is read shows in the checksum. Where a file system treats both
        // names as one file, the second write wins and the disk name still leads to "abd".
        QVERIFY(writeFile(folder.filePath(key), "abc"));
        QVERIFY(writeFile(folder.filePath(nfd), "abd"));

        // A new server object without a checksum: nothing to compare, nothing read.
        SynchronizedFile none(make(file(3, T, 0), key), make(file(3, T, T, "1"), key),
            make(file(3, 0, T, "2", QString()), key), key);
        // The disk name is set although no read is expected, so that a read would succeed and
        // leave a checksum behind for the checks below.
        none.setLocalDiskPath(nfd);
        SyncAction a1;
        SyncActionFactory::initializeSyncAction(a1, key, QString(), setting, none);
        QVERIFY(none.defineAction(a1, m_silent, setting));
        // The id changed from 1 to 2 and the remote record has no checksum, which is rule (Z5):
        // warn and stop.
        QCOMPARE(a1.status(), SyncAction::WARN_FILE_NO_REMOTE_CHECKSUM);
        // Both places a computed checksum is written to, the action and the local record, must
        // still be empty. This is how the test observes that the file was not read.
        QVERIFY(a1.localChecksum().isEmpty());
        QVERIFY(none.getLocal().checksum().isEmpty());

        // With a checksum, the file on disk is the one compared (its form-C twin holds "abc";
        // sha256sum of "abd").
        SynchronizedFile compared(make(file(3, T, 0), key), make(file(3, T, T, "1"), key),
            make(file(3, 0, T, "2", sha256Abc()), key), key);
        compared.setLocalDiskPath(nfd);
        SyncAction a2;
        SyncActionFactory::initializeSyncAction(a2, key, QString(), setting, compared);
        // The id changed and the contents differ, while the stored record has no checksum and the
        // times are unchanged, so the conflict rule (Z9) applies.
        QVERIFY(compared.defineAction(a2, m_silent, setting));
        // Reading the twin with "abc" would have matched the remote checksum and given
        // UpdateSyncState, so this type already shows which file was used.
        QCOMPARE(a2.actionType(), SyncAction::BackupDownloadFile);
        QCOMPARE(compared.getLocal().checksum(),
            QStringLiteral(
                "sha256:a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9"));
    }

    // A record taken too close to its file's time is read once: found as recorded by a look
    // that was settled, it is trusted by size and time again; a look that was not settled, or
    // other content, leaves it to be read by the next scan too. A settled record is not read.
    void racyRecordSettlesWhenFoundAsRecorded_data()
    {
        QTest::addColumn<bool>("storedRacy");
        QTest::addColumn<QByteArray>("content");
        // Whether the present look at the file was itself taken at a safe distance from the file's
        // time. If not, a match now could still be followed by an unseen save.
        QTest::addColumn<bool>("lookSettled");
        QTest::addColumn<bool>("settles");
        // The only row that settles: the record was racy, the content matches its checksum, and
        // the look was settled. Each of the other rows breaks one of these conditions.
        QTest::newRow("as recorded, looked at settled")
            << true << QByteArray("abc") << true << true;
        QTest::newRow("as recorded, look not settled")
            << true << QByteArray("abc") << false << false;
        QTest::newRow("other content") << true << QByteArray("abd") << true << false;
        // The file holds "abd" and the stored checksum is that of "abc", yet no action follows,
        // because size and time of a settled record are believed without a read. Nothing was open,
        // so nothing settles either.
        QTest::newRow("settled record, not read") << false << QByteArray("abd") << true << false;
    }
    void racyRecordSettlesWhenFoundAsRecorded()
    {
        QFETCH(bool, storedRacy);
        QFETCH(QByteArray, content);
        QFETCH(bool, lookSettled);
        QFETCH(bool, settles);
        QTemporaryDir folder(m_dir.filePath(QStringLiteral("settleXXXXXX")));
        const SyncSetting setting = SyncTest::setting(folder.path());
        const QString p = QStringLiteral("a.txt");
        QVERIFY(writeFile(folder.filePath(p), content));
        Rec stored = file(3, T, T, "1", sha256Abc());
        // The flag means different things on the two records: on the stored one, that it needs a
        // check by content; on the local one below, that the present look was too early to settle
        // anything.
        stored.racy = storedRacy;
        Rec local = file(3, T, 0);
        // Inverted, because the column tells whether the look was settled and the record marks the
        // opposite.
        local.racy = !lookSettled;
        SynchronizedFile f(
            make(local, p), make(stored, p), make(file(3, 0, T, "1", sha256Abc()), p), p);
        SyncAction a;
        SyncActionFactory::initializeSyncAction(a, p, QString(), setting, f);
        QVERIFY(f.defineAction(a, m_silent, setting));
        // Valid only after defineAction(), since reading and comparing the file happens there.
        QCOMPARE(f.storedRecordSettles(), settles);
        // unchanged content, or a settled record: nothing to do
        QCOMPARE(a.actionType() == SyncAction::NoAction, !storedRacy || content == "abc");
    }

    // The size and time predicates that no rule uses, over every pair of time changes: each
    // row names the predicates that hold. Remote times count in whole seconds (T is a second's
    // start), local times to the millisecond.
    void unusedPredicates_data()
    {
        QTest::addColumn<qint64>("localSize");
        QTest::addColumn<qint64>("localMs");
        QTest::addColumn<qint64>("remoteSize");
        QTest::addColumn<qint64>("remoteMs");
        // Names must be listed in the order of the predicates table in unusedPredicates(), because
        // the lists are compared element by element.
        QTest::addColumn<QStringList>("holding");
        const QString loc = QStringLiteral("locSizeUnchanged");
        const QString rem = QStringLiteral("remSizeUnchanged");
        // One full second each way, the smallest round step that counts as a change for remote
        // times as well as local ones.
        const qint64 up = T + 1000;
        const qint64 back = T - 1000;
        QTest::newRow("nothing changed")
            << qint64(3) << T << qint64(3) << T << QStringList { loc, rem };
        // T + 200 is still in the second that starts at T, so the remote side counts as unchanged
        // and no time predicate holds.
        QTest::newRow("remote later in the same second")
            << qint64(3) << T << qint64(3) << T + 200 << QStringList { loc, rem };
        // Both times moved within the same second, but only the local one is compared finely
        // enough to notice. The result is an update of the local side alone.
        QTest::newRow("local later in the same second")
            << qint64(3) << T + 900 << qint64(3) << T + 200
            << QStringList { loc, rem, "onlyLocalMtimeUpdate" };
        QTest::newRow("local updated") << qint64(3) << up << qint64(3) << T
                                       << QStringList { loc, rem, "onlyLocalMtimeUpdate" };
        QTest::newRow("remote updated") << qint64(3) << T << qint64(3) << up
                                        << QStringList { loc, rem, "onlyRemoteMtimeUpdate" };
        // Sizes 4 and 5 both differ from the stored 3, so neither size predicate holds and the
        // time predicate stands alone.
        QTest::newRow("both updated, sizes changed")
            << qint64(4) << up << qint64(5) << up << QStringList { "bothMtimeUpdated" };
        QTest::newRow("local updated, remote backdated")
            << qint64(4) << up << qint64(3) << back
            << QStringList { rem, "localMtimeUpdateRemoteMtimeBackdate" };
        QTest::newRow("local backdated, remote updated")
            << qint64(3) << back << qint64(5) << up
            << QStringList { loc, "localMtimeBackdateRemoteMtimeUpdate" };
        QTest::newRow("both backdated") << qint64(3) << back << qint64(3) << back
                                        << QStringList { loc, rem, "bothMtimeBackdated" };
        // A single backdated side has no predicate of its own in the list, so only the two size
        // predicates hold. The next row shows the same for the remote side.
        QTest::newRow("local backdated only")
            << qint64(3) << back << qint64(3) << T << QStringList { loc, rem };
        QTest::newRow("remote backdated only")
            << qint64(3) << T << qint64(3) << back << QStringList { loc, rem };
        // The local time T + 1100 lies in the next second, while the remote T + 900 does not leave
        // the first one, so again only the local side is updated.
        QTest::newRow("a second later by 200 ms")
            << qint64(3) << T + 1100 << qint64(3) << T + 900
            << QStringList { loc, rem, "onlyLocalMtimeUpdate" };
    }

    // Evaluates all the listed predicates for each row, so a predicate that holds where it should
    // not fails the test just like one that is missing.
    void unusedPredicates()
    {
        QFETCH(qint64, localSize);
        QFETCH(qint64, localMs);
        QFETCH(qint64, remoteSize);
        QFETCH(qint64, remoteMs);
        QFETCH(QStringList, holding);
        const QString p = QStringLiteral("a.txt");
        // The stored record is the same in all rows, 3 bytes with both times at T; the columns
        // describe the changes against it. file() needs its namespace here because the variable of
        // that name hides it from its own initializer onwards.
        const SynchronizedFile file(make(SyncTest::file(localSize, localMs, 0), p),
            make(SyncTest::file(3, T, T, "1"), p),
            make(SyncTest::file(remoteSize, 0, remoteMs, "1"), p), p);
        // Pairs each function with the name used in the rows. A new predicate must be added here
        // and to the rows in which it holds, in the same position.
        const QList<QPair<QString, bool (*)(const SynchronizedFile&)>> predicates {
            { "locSizeUnchanged", &Attributes::locSizeUnchanged },
            { "remSizeUnchanged", &Attributes::remSizeUnchanged },
            { "onlyLocalMtimeUpdate", &Attributes::onlyLocalMtimeUpdate },
            { "onlyRemoteMtimeUpdate", &Attributes::onlyRemoteMtimeUpdate },
            { "bothMtimeUpdated", &Attributes::bothMtimeUpdated },
            { "localMtimeUpdateRemoteMtimeBackdate",
                &Attributes::localMtimeUpdateRemoteMtimeBackdate },
            { "localMtimeBackdateRemoteMtimeUpdate",
                &Attributes::localMtimeBackdateRemoteMtimeUpdate },
            { "bothMtimeBackdated", &Attributes::bothMtimeBackdated },
        };
        QStringList held;
        for (const auto& predicate : predicates) {
            if (predicate.second(file))
                held << predicate.first;
        }
        QCOMPARE(held, holding);
    }

    // The limit of 128 is inclusive and the same for files and folders, with 129 as the first
    // length refused. The rule applies to these two types: under another type a name of 500
    // passes.
    void nameLengthRule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("valid");
        // A null QString counts as an empty name and is refused, so the rule has a lower bound of
        // one character too.
        QTest::newRow("empty") << QString() << "f" << false;
        QTest::newRow("file 128") << QString(128, QLatin1Char('n')) << "f" << true;
        QTest::newRow("file 129") << QString(129, QLatin1Char('n')) << "f" << false;
        QTest::newRow("dir 128") << QString(128, QLatin1Char('n')) << "d" << true;
        QTest::newRow("dir 129") << QString(129, QLatin1Char('n')) << "d" << false;
        QTest::newRow("other type any length") << QString(500, QLatin1Char('n')) << "x" << true;
    }
    void nameLengthRule()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        QFETCH(bool, valid);
        QCOMPARE(SynchronizedFile::isNameSizeValid(name, type), valid);
    }
};

// Creates a QCoreApplication without a GUI, so the test runs on machines with no display. The moc
// output is included after it because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestDecisionTable)
#include "tst_decisiontable.moc"
