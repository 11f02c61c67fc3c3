/*
 * Reads and writes the rows of fs_object for one setting at a time. Public operations first fetch
 * the named Qt connection through connection(). The writing ones then run their statements between
 * the database object's begin() and commitOrRollback() and answer false when a step fails. load()
 * tries the raw SQLite handle first and falls back to the Qt driver, and both ways end in
 * keepLoaded(), so they apply the same rules to a row. The two row readers take their cells by
 * position from the one column list below, which ties list and readers together.
 */
#include "db/fileobjectdao.h"

#include "core/stringutil.h"
#include "db/orbdatabase.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <memory>

namespace {
// The order is a contract: objectFromStatement() and objectFromRow() read the cells by index, 0
// for object_id up to 10 for local_racy, so a column put in the middle shifts the later ones in
// both. Index 7 (iv) is read by neither. The trailing space lets the callers append their WHERE
// clause directly.
const QString selectColumns
    = QStringLiteral("SELECT object_id, path, size, local_mtime, remote_mtime, type, checksum, iv, "
                     "parent_id, local_mtime_ns, local_racy FROM fs_object ");

// The local time's nanoseconds past its millisecond and whether the record was taken too close
// to the file's time (columns local_mtime_ns and local_racy): NULL in rows stored without them,
// which read as a time known to the millisecond and a settled record.
void takeLocalPrecision(FsObject& object, const QVariant& nsPart, const QVariant& racy)
{
    // ok stays false for NULL, because the conversion that would set it is not run, so the object
    // then keeps its time without a nanosecond part.
    bool ok = false;
    // The part has to stay below one millisecond. A time of 12.345678901 s is held as 12345 ms
    // plus 678901 ns; a value of 1000000 or more would run into the next millisecond and is
    // dropped.
    const qint64 ns = nsPart.isNull() ? -1 : nsPart.toLongLong(&ok);
    if (ok && ns >= 0 && ns < 1000000)
        object.setLocalMtimeNsPart(int(ns));
    // Any number other than 0 counts as set. store() writes 1 or NULL, and markSettled() puts the
    // column back to NULL.
    if (!racy.isNull() && racy.toLongLong() != 0)
        object.setLocalRacy(true);
}

// OrbDatabase::getDateTime, in UTC.
QDateTime utcDateTime(const QVariant& value)
{
    // NULL is a normal case and passes without a log entry; only a value that is present but not a
    // number is warned about below.
    if (value.isNull())
        return QDateTime();
    bool ok = false;
    const qint64 ms = value.toLongLong(&ok);
    if (!ok) {
        qWarning("FileObjectDao::utcDateTime - cannot convert to long long -> returning default "
                 "constructed QDateTime");
        return QDateTime();
    }
    // Zero and negative values mean "no time" and give an invalid QDateTime, not a moment at or
    // before the start of 1970. keepLoaded() tests for exactly that.
    return ms > 0 ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC) : QDateTime();
}

// The rows read straight from the connection's SQLite handle give the values the Qt driver
// gives, without a variant per cell: the usual storage classes are converted here, any other
// goes through the variant the driver would make of it.
struct StatementFinalizer
{
    // Finalizing goes with the Statement pointer, so an early return cannot leave the statement
    // open on the connection that the driver still uses.
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The cell as the Qt SQLite driver holds it (default precision policy).
QVariant driverCell(sqlite3_stmt* statement, int column)
{
    // The storage class belongs to the single cell and not to the column, as SQLite lets rows
    // differ, so it is asked for cell by cell.
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(statement, column));
    case SQLITE_BLOB:
        // QByteArray copies the bytes here. SQLite's pointer lasts only until the next step or the
        // finalizing of the statement.
        return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, column)),
            sqlite3_column_bytes(statement, column)));
    case SQLITE_NULL:
        // A null variant of string type: isNull() is true, toLongLong() gives 0 and toString() an
        // empty text, which the callers' conversions count on.
        return QVariant(QMetaType::fromType<QString>());
    default:
        // The length comes in bytes and QString wants UTF-16 units: a text of three units reports
        // 6 bytes, and 6 / 2 = 3. Both calls ask for UTF-16, so it does not matter which of them
        // the compiler evaluates first.
        return QVariant(
            QString(reinterpret_cast<const QChar*>(sqlite3_column_text16(statement, column)),
                sqlite3_column_bytes16(statement, column) / qsizetype(sizeof(QChar))));
    }
}

// ascii is set to true for a plain ASCII text and otherwise left untouched, so the caller must
// pass it in as false. NULL gives a null QString, and a number stored in the column is turned into
// its digits, 42 into "42".
QString textCell(sqlite3_stmt* statement, int column, bool* ascii = nullptr)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_TEXT: {
        // ASCII, by far the most common, is taken as it is; other text is converted by SQLite
        // as the driver has it converted.
        const unsigned char* utf8 = sqlite3_column_text(statement, column);
        // Asked after sqlite3_column_text(), so it is the length of the UTF-8 form without the
        // terminator.
        const int bytes = sqlite3_column_bytes(statement, column);
        // The OR of all bytes has its top bit set as soon as one byte has it. UTF-8 uses bytes of
        // 0x80 and above for everything outside ASCII, so one comparison after the loop settles
        // the whole text.
        unsigned char high = 0;
        for (int i = 0; i < bytes; ++i)
            high |= utf8[i];
        if (utf8 && high < 0x80) {
            if (ascii)
                *ascii = true;
            return QString::fromLatin1(reinterpret_cast<const char*>(utf8), bytes);
        }
        // This call may convert the cell in place, after which the pointer in utf8 must not be
        // used any more.
        return QString(reinterpret_cast<const QChar*>(sqlite3_column_text16(statement, column)),
            sqlite3_column_bytes16(statement, column) / qsizetype(sizeof(QChar)));
    }
    case SQLITE_NULL:
        return QString();
    default:
        return driverCell(statement, column).toString();
    }
}

// The text of a column whose values repeat from row to row (types, parent ids): an ASCII text
// equal to the last one read is that one, shared instead of made again.
struct RepeatedText
{
    QString text;
    // Tells whether text may be compared with the raw bytes of the next cell. It is false before
    // the first row and after a NULL, a number or a non-ASCII text.
    bool ascii = false;
};

// Returning the stored QString only raises its reference count, so thousands of rows with the same
// type or parent id share one buffer. Every column needs a RepeatedText of its own, kept from row
// to row; two columns taking turns on one would keep replacing each other's text.
QString repeatedTextCell(sqlite3_stmt* statement, int column, RepeatedText& last)
{
    // The storage class is checked before the text is asked for, because sqlite3_column_text() on
    // a number converts the cell and its type can then no longer be relied on.
    if (last.ascii && sqlite3_column_type(statement, column) == SQLITE_TEXT) {
        const char* utf8 = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        const int bytes = sqlite3_column_bytes(statement, column);
        // A cell with bytes of 0x80 and above cannot match here: read as Latin-1 they become
        // characters that an ASCII text does not contain.
        if (utf8 && QLatin1StringView(utf8, bytes) == last.text)
            return last.text;
    }
    // textCell() only ever sets the flag, so it is cleared first. Left on after a non-ASCII text
    // it would allow false matches: with U+00C3 U+00A9 remembered, a cell holding the single
    // character U+00E9, whose UTF-8 bytes are C3 A9, would compare equal.
    last.ascii = false;
    last.text = textCell(statement, column, &last.ascii);
    return last.text;
}

// A cell that is not an integer goes through the variant and gives what the driver path gives:
// text "42" reads as 42, NULL and text that is no number as 0.
qint64 integerCell(sqlite3_stmt* statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_INTEGER)
        return sqlite3_column_int64(statement, column);
    return driverCell(statement, column).toLongLong();
}

// Must give the same object as objectFromRow() for the same row, since load() may use either; a
// change to one belongs in the other too. The numbers are positions in selectColumns. type and
// parentId carry the last texts over from the previous row.
FsObject objectFromStatement(sqlite3_stmt* statement, RepeatedText& type, RepeatedText& parentId)
{
    // As objectFromRow: local time in UTC, remote time in local time.
    QDateTime local;
    // The usual integer is converted without a variant. Zero or less leaves local invalid, as
    // utcDateTime() does.
    if (sqlite3_column_type(statement, 3) == SQLITE_INTEGER) {
        const qint64 ms = sqlite3_column_int64(statement, 3);
        if (ms > 0)
            local = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    } else {
        // Reached for NULL, which stays an invalid time, and for times stored as text or as a
        // floating point number, which utcDateTime() converts or logs.
        local = utcDateTime(driverCell(statement, 3));
    }
    QDateTime remote;
    // The same split as for the local time, except that fromMSecsSinceEpoch() without a time spec
    // gives local time. The 0 that store() writes for a missing remote time comes back as an
    // invalid one.
    if (sqlite3_column_type(statement, 4) == SQLITE_INTEGER) {
        const qint64 ms = sqlite3_column_int64(statement, 4);
        if (ms > 0)
            remote = QDateTime::fromMSecsSinceEpoch(ms);
    } else {
        remote = OrbDatabase::getDateTime(driverCell(statement, 4));
    }
    FsObject object(textCell(statement, 0), textCell(statement, 1), integerCell(statement, 2),
        std::move(local), std::move(remote), QString(), repeatedTextCell(statement, 5, type),
        textCell(statement, 6), repeatedTextCell(statement, 8, parentId));
    // With both cells NULL takeLocalPrecision() would change nothing, so the two variants are not
    // made. One cell with a value is enough to need the call.
    if (sqlite3_column_type(statement, 9) != SQLITE_NULL
        || sqlite3_column_type(statement, 10) != SQLITE_NULL)
        takeLocalPrecision(object, driverCell(statement, 9), driverCell(statement, 10));
    return object;
}

// A loaded row joins the objects unless it cannot be used.
void keepLoaded(QHash<QString, FsObject>& objects, FsObject&& object, int settingId)
{
    // The same replacement that store() makes: an object without a local time gets the present one
    // and is kept.
    if (!object.localMtime().isValid())
        object.setLocalMtime(QDateTime::currentDateTime());
    // Files are held to the rule that store() enforces on writing. An object that is not a file
    // may lack a remote time and passes.
    if (object.isFile() && !object.remoteMtime().isValid()) {
        qCritical("FileObjectDao::load - invalid remote mtime after creating FsObject - "
                  "skipping! (object id: %s, settings id: %s)",
            qUtf8Printable(object.objectId()), qUtf8Printable(QString::number(settingId)));
        qDebug("FileObjectDao::load - object path: %s",
            qUtf8Printable(StringUtil::quote(object.path())));
        return;
    }
    // The key is taken as a string of its own before the object is moved from. If two rows carry
    // the same path, the later one replaces the earlier in the hash.
    QString path = object.path();
    objects.emplace(std::move(path), std::move(object));
}

// The rows of the setting read with the connection's own SQLite handle; false when the handle
// is not SQLite's or the statement fails (the caller then reads through the driver).
bool loadThroughHandle(QSqlDatabase& db, int settingId, QHash<QString, FsObject>& objects)
{
    // A connection without a driver gives an invalid variant, which the next test turns into the
    // fallback.
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // The type name is compared before the cast below, because the variant's data may be read as a
    // sqlite3 pointer only if that is what the driver put in it.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    // The data of the variant is the pointer itself, hence the extra level of indirection. The
    // driver keeps ownership of the connection, so it is not closed here.
    sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
    if (!connection)
        return false;
    // The hash is made large enough first: growing it moves every record again.
    sqlite3_stmt* counting = nullptr;
    // The length passed on is that of the array including its terminating zero, which SQLite
    // accepts as the end of the statement.
    const char countText[] = "SELECT count(*) FROM fs_object WHERE setting_id = ?";
    // The count is only a size hint. If one of the three calls fails, the hash grows as it fills
    // and the load goes on.
    if (sqlite3_prepare_v2(connection, countText, int(sizeof(countText)), &counting, nullptr)
            == SQLITE_OK
        && sqlite3_bind_int(counting, 1, settingId) == SQLITE_OK
        && sqlite3_step(counting) == SQLITE_ROW) {
        objects.reserve(qsizetype(sqlite3_column_int64(counting, 0)));
    }
    // Also right after a failed prepare: the pointer is then null, and finalizing null does
    // nothing.
    sqlite3_finalize(counting);
    // Built from the shared column list, so that the positions read in objectFromStatement() hold
    // here as they do for the driver's query.
    const QByteArray text = (selectColumns + QStringLiteral("WHERE setting_id = ?")).toUtf8();
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(connection, text.constData(), int(text.size()), &prepared, nullptr)
        != SQLITE_OK) {
        sqlite3_finalize(prepared);
        return false;
    }
    // From here on the statement has an owner and each return below finalizes it.
    const Statement statement(prepared);
    if (sqlite3_bind_int(prepared, 1, settingId) != SQLITE_OK)
        return false;
    // These live for one load, so the first row finds nothing to share and makes its own texts.
    RepeatedText type;
    RepeatedText parentId;
    // The last result is kept past the loop, because the loop ends both at the last row and on an
    // error.
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(prepared)) == SQLITE_ROW)
        keepLoaded(objects, objectFromStatement(prepared, type, parentId), settingId);
    // SQLITE_DONE is the one result that means the rows were read to the end. On any other,
    // objects may hold part of them, and load() empties it.
    if (step == SQLITE_DONE)
        return true;
    qDebug("FileObjectDao::load: reading the rows failed (%s); reading them again",
        sqlite3_errmsg(connection));
    return false;
}

} // namespace

// The database object is not owned: nothing here deletes it, and it has to outlive this one.
FileObjectDao::FileObjectDao(OrbDatabase* database, QObject* parent)
    : IFileObjectDao(parent), m_database(database)
{
}

// Fetches the connection anew for each operation. db may be used only after a true answer; method
// serves the log entries alone.
bool FileObjectDao::connection(QSqlDatabase& db, const char* method) const
{
    const QString name = m_database ? m_database->connectionName() : QString();
    // The false keeps Qt from opening a closed connection on the quiet; a closed one is reported
    // as an error below.
    db = QSqlDatabase::database(name, false);
    if (!db.isValid()) {
        qCritical("FileObjectDao::%s: not valid: %s", method, qUtf8Printable(name));
        return false;
    }
    if (!db.isOpen()) {
        qCritical("FileObjectDao::%s: not open: %s", method, qUtf8Printable(name));
        return false;
    }
    return true;
}

// path comes from the caller: load() passes column 1 of the row, loadObject() the path it searched
// for. The other indexes are positions in selectColumns and have to agree with
// objectFromStatement().
FsObject FileObjectDao::objectFromRow(const QSqlQuery& query, const QString& path) const
{
    // The local time in UTC, as the folder scan gives it, the remote time in local time, as the
    // server listing gives it: the analysis compares each with its kind without a time-zone
    // conversion (a conversion to or from local time costs a look at the zone file).
    FsObject object(query.value(0).toString(), path, query.value(2).toLongLong(),
        utcDateTime(query.value(3)), OrbDatabase::getDateTime(query.value(4)), QString(),
        query.value(5).toString(), query.value(6).toString(), query.value(8).toString());
    takeLocalPrecision(object, query.value(9), query.value(10));
    return object;
}

// The object is checked before a transaction is begun, so a refused one leaves the database
// untouched. True needs both the insert and the commit to succeed.
bool FileObjectDao::store(
    const FsObject& object, const QString& parentId, const SyncSetting& setting)
{
    if (!object.isValid()) {
        qCritical("FileObjectDao::store - Not storing invalid FsObject (object id: %s, settings "
                  "id: %s)",
                  qUtf8Printable(object.objectId()),
                  qUtf8Printable(QString::number(setting.settingId())));
        return false;
    }
    // A missing local time is stored as the present one, the replacement that keepLoaded() also
    // makes on reading.
    const QDateTime localMtime
        = object.localMtime().isValid() ? object.localMtime() : QDateTime::currentDateTime();
    // A file row without a remote time would be left out by keepLoaded() at the next load, so it
    // is refused here already.
    if (object.isFile() && !object.remoteMtime().isValid()) {
        qCritical("FileObjectDao::store - Not storing FsObject with invalid remoteMtime (object "
                  "id: %s, settings id: %s)",
                  qUtf8Printable(object.objectId()),
                  qUtf8Printable(QString::number(setting.settingId())));
        qDebug("FileObjectDao::store - object path: %s",
               qUtf8Printable(StringUtil::quote(object.path())));
        return false;
    }
    QSqlDatabase db;
    if (!connection(db, "store"))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("FileObjectDao::store: failed to begin");
        return false;
    }
    qint64 id = -1;
    bool ok = true;
    {
        // The query lives in a block of its own, so its statement is gone before the transaction
        // is ended below.
        QSqlQuery query(db);
        if (!query.prepare(QStringLiteral(
                "INSERT INTO fs_object (object_id, path, setting_id, checksum, local_mtime, "
                "remote_mtime, type, size, iv, parent_id, local_mtime_ns, local_racy)  VALUES "
                "(:object_id, :path, :setting_id, :checksum, :local_mtime, :remote_mtime, :type, "
                ":size, :iv, :parent_id, :local_mtime_ns, :local_racy)")))
            qWarning("FileObjectDao::store: failed to prepare");
        query.bindValue(QStringLiteral(":setting_id"), setting.settingId());
        query.bindValue(QStringLiteral(":object_id"), object.objectId());
        query.bindValue(QStringLiteral(":path"), object.path());
        query.bindValue(QStringLiteral(":checksum"), object.checksum());
        query.bindValue(QStringLiteral(":local_mtime"), localMtime.toMSecsSinceEpoch());
        // A missing remote time, possible here for objects that are not files, is written as 0,
        // which the readers turn back into an invalid time.
        query.bindValue(QStringLiteral(":remote_mtime"),
                        object.remoteMtime().isValid() ? object.remoteMtime().toMSecsSinceEpoch()
                                                       : qint64(0));
        query.bindValue(QStringLiteral(":type"), object.type());
        query.bindValue(QStringLiteral(":size"), object.size());
        // Bound as NULL for every row this method inserts; the readers skip the column.
        query.bindValue(QStringLiteral(":iv"), QVariant(QMetaType::fromType<QByteArray>()));
        query.bindValue(QStringLiteral(":parent_id"), parentId);
        // The nanoseconds belong to the object's own time only, not to one made up here.
        const bool ownTime = object.localMtime().isValid() && object.localMtimeNsPart() >= 0;
        // A negative part means it is not known and becomes NULL. A part of 0 is kept as 0, since
        // it states that the time falls exactly on the millisecond.
        query.bindValue(QStringLiteral(":local_mtime_ns"),
                        ownTime ? QVariant(qint64(object.localMtimeNsPart()))
                                : QVariant(QMetaType::fromType<qint64>()));
        // A settled record gets NULL and not 0, the same form that markSettled() leaves behind.
        query.bindValue(QStringLiteral(":local_racy"),
                        object.localRacy() ? QVariant(qint64(1))
                                           : QVariant(QMetaType::fromType<qint64>()));
        if (!m_database->exec(&query)) {
            qCritical("FileObjectDao::store: exec failed");
            ok = false;
        } else {
            id = query.lastInsertId().toLongLong();
        }
    }
    // Runs after a failed insert too, because the transaction begun above has to be ended either
    // way; ok then still carries the failure to the caller.
    if (m_database->commitOrRollback(&db)) {
        qDebug("FileObjectDao::store: insert into fs_object: oid:%lld syncsettings[s%d] path:'%s'",
               id, setting.settingId(), qUtf8Printable(StringUtil::quote(object.path())));
        return ok;
    }
    qCritical("FileObjectDao::store: commit failed");
    return false;
}

// A true answer has to be followed by endBatch() on the same thread, or the transaction stays
// open. After false there is none to end.
bool FileObjectDao::beginBatch()
{
    QSqlDatabase db;
    if (!connection(db, "beginBatch"))
        return false;
    return m_database->begin(&db);
}

bool FileObjectDao::endBatch()
{
    QSqlDatabase db;
    if (!connection(db, "endBatch"))
        return false;
    if (m_database->commitOrRollback(&db))
        return true;
    qCritical("FileObjectDao::endBatch: commit failed");
    return false;
}

// An empty hash can mean that the setting has no rows or that the read failed; the log tells the
// two apart.
QHash<QString, FsObject> FileObjectDao::load(const SyncSetting& setting)
{
    QHash<QString, FsObject> objects;
    QSqlDatabase db;
    if (!connection(db, "load"))
        return objects;
    // An attempt that broke off may have added some rows already, so the hash is cleared before
    // the second reading and no leftovers mix with its result.
    if (loadThroughHandle(db, setting.settingId(), objects))
        return objects;
    // Read again through the driver, which reports what went wrong.
    objects.clear();
    QSqlQuery query(db);
    // Rows are visited once and in order, so the driver need not keep those already passed.
    query.setForwardOnly(true);
    if (!query.prepare(selectColumns + QStringLiteral("WHERE setting_id = :settingsId")))
        qWarning("FileObjectDao::load: failed to prepare");
    query.bindValue(QStringLiteral(":settingsId"), setting.settingId());
    if (!m_database->exec(&query)) {
        qWarning("FileObjectDao::load: load failed, returning empty");
        return objects;
    }
    // The path is column 1 here. keepLoaded() applies the same replacements and the same skipping
    // as in the reading by handle.
    while (query.next())
        keepLoaded(objects, objectFromRow(query, query.value(1).toString()), setting.settingId());
    return objects;
}

// Gives a default-constructed FsObject when no row matches or the query fails. Unlike load() it
// does not pass the row through keepLoaded(), so a missing local time stays invalid and a file
// without a remote time is still returned.
FsObject FileObjectDao::loadObject(const QString& path, const SyncSetting& setting)
{
    QSqlDatabase db;
    if (!connection(db, "loadObject"))
        return FsObject();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(selectColumns
                       + QStringLiteral("WHERE setting_id = :settingsId AND path = :path")))
        qWarning("FileObjectDao::loadObject: failed to prepare");
    query.bindValue(QStringLiteral(":settingsId"), setting.settingId());
    query.bindValue(QStringLiteral(":path"), path);
    if (!m_database->exec(&query)) {
        qCritical("FileObjectDao::loadObject: failed to exec");
        return FsObject();
    }
    if (!query.next())
        return FsObject();
    return objectFromRow(query, path);
}

// A path without a row is no failure: the DELETE then removes nothing and the answer is true once
// the commit succeeds.
bool FileObjectDao::remove(QString path, const SyncSetting& setting)
{
    QSqlDatabase db;
    if (!connection(db, "remove"))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("FileObjectDao::remove: failed to start transaction");
        return false;
    }
    bool ok = true;
    {
        QSqlQuery query(db);
        if (!query.prepare(QStringLiteral(
                "DELETE FROM fs_object WHERE setting_id = :setting_id AND path = :path")))
            qWarning("FileObjectDao::remove: failed to prepare");
        query.bindValue(QStringLiteral(":setting_id"), setting.settingId());
        query.bindValue(QStringLiteral(":path"), path);
        if (!m_database->exec(&query)) {
            qCritical("FileObjectDao::remove: exec failed");
            ok = false;
        }
    }
    if (!m_database->commitOrRollback(&db)) {
        qCritical("FileObjectDao::remove: commit failed");
        return false;
    }
    return ok;
}

// Works in a fixed order: rename the id, re-point the children's parent ids, collect the subtree
// starting at the new id, then rewrite the paths. An object without a row gives an empty subtree
// and still ends in a commit and true.
bool FileObjectDao::move(const QString& newObjectId, const QString& oldObjectId,
    const QString& oldPath, const QString& newPath, const QString& newParentId,
    const SyncSetting& setting)
{
    qDebug() << "FileObjectDao::move ssid: " << setting.settingId()
             << " old objectId:" << oldObjectId << " new objectId:" << newObjectId
             << " old path:" << StringUtil::quote(oldPath)
             << " new path: " << StringUtil::quote(newPath);
    if (newPath.isEmpty())
        return false;
    QSqlDatabase db;
    if (!connection(db, "move"))
        return false;
    // One transaction for the whole move: a statement that fails undoes the others, so the
    // rows never hold half a move (new id without new paths, part of a subtree moved).
    if (!m_database->begin(&db)) {
        qCritical("FileObjectDao::move: begin failed, nothing moved");
        return false;
    }
    bool ok = true;

    // Without an old id, or with the id unchanged, there is nothing to rename. An empty old id is
    // kept out of the statements because it could match rows whose own id or parent id is empty.
    if (!oldObjectId.isEmpty() && oldObjectId != newObjectId) {
        QSqlQuery update1(db);
        if (!update1.prepare(QStringLiteral("UPDATE fs_object SET object_id = :new_id WHERE "
                                            "setting_id = :setting_id AND object_id = :old_id")))
            qWarning("FileObjectDao::move: update1 prepare failed");
        update1.bindValue(QStringLiteral(":new_id"), newObjectId);
        update1.bindValue(QStringLiteral(":setting_id"), setting.settingId());
        update1.bindValue(QStringLiteral(":old_id"), oldObjectId);
        if (!m_database->exec(&update1)) {
            qCritical("FileObjectDao::move: Exec update1 failed");
            ok = false;
        }

        // Has to run before the subtree is collected: the search starts at newObjectId and follows
        // parent_id, so children still pointing to the old id would not be found and would keep
        // their old paths.
        QSqlQuery update2(db);
        if (!update2.prepare(QStringLiteral("UPDATE fs_object SET parent_id = :new_id WHERE "
                                            "setting_id = :setting_id AND parent_id = :old_id")))
            qWarning("FileObjectDao::move: update2 prepare failed");
        update2.bindValue(QStringLiteral(":new_id"), newObjectId);
        update2.bindValue(QStringLiteral(":setting_id"), setting.settingId());
        update2.bindValue(QStringLiteral(":old_id"), oldObjectId);
        // Skipped if the first update failed. The shared failure exit is at the select below.
        if (ok && !m_database->exec(&update2)) {
            qCritical("FileObjectDao::move: Exec update2 failed");
            ok = false;
        }
    }

    // The subtree: the object's own row and every row reached through parent ids. UNION (not
    // UNION ALL) ends the recursion on a cycle of parent ids in a damaged file.
    QList<QPair<QString, QString>> rows;
    {
        // The rows are read to the end and the select is closed with this block before any update
        // starts, as the updates change the table it walks.
        QSqlQuery select(db);
        select.setForwardOnly(true);
        if (!select.prepare(QStringLiteral(
                "WITH RECURSIVE children(id) AS (    VALUES(:object_id) UNION      SELECT "
                "object_id      FROM fs_object, children      WHERE fs_object.parent_id = "
                "children.id AND fs_object.setting_id = :setting_id_1) SELECT object_id, path "
                "FROM fs_object JOIN children ON object_id = children.id WHERE setting_id = "
                ":setting_id_2")))
            qWarning("FileObjectDao::move: initial prepare failed");
        select.bindValue(QStringLiteral(":object_id"), newObjectId);
        // The setting limits both the recursion and the final join, so an equal object id under
        // another setting is neither followed nor moved.
        select.bindValue(QStringLiteral(":setting_id_1"), setting.settingId());
        select.bindValue(QStringLiteral(":setting_id_2"), setting.settingId());
        // A failure from the id updates also leaves here, without running the select.
        if (!ok || !m_database->exec(&select)) {
            qWarning("FileObjectDao::move: initial query failed, nothing moved");
            // Ends the select before the rollback, so that it is no longer reading when the
            // changes are undone.
            select.finish();
            m_database->rollback(&db);
            return false;
        }
        while (select.next())
            rows.append({select.value(0).toString(), select.value(1).toString()});
    }

    // The moved object alone gets a new parent. The rows below it keep their parent ids, since
    // only the path above them changes.
    const QString updateOwn = QStringLiteral(
        "UPDATE fs_object SET path = :pathTo, parent_id  = :parentId WHERE setting_id = "
        ":setting_id AND object_id = :object_id");
    const QString updateChild = QStringLiteral("UPDATE fs_object SET path = :pathTo WHERE "
                                               "setting_id = :setting_id AND object_id = "
                                               ":object_id");
    QSqlQuery ownQuery(db);
    QSqlQuery childQuery(db);
    // The outcomes are kept and looked at per row: a failed child statement does not matter for an
    // object that has no children.
    const bool ownPrepared = ownQuery.prepare(updateOwn);
    const bool childPrepared = childQuery.prepare(updateChild);
    for (const auto& row : rows) {
        const QString& objectId = row.first;
        const QString& path = row.second;
        // Only a path that is the old path or lies below it is rewritten; a row whose path
        // does not (a damaged parent link) is left alone rather than given a mangled path.
        if (path != oldPath && !path.startsWith(oldPath + QLatin1Char('/'))) {
            // The slash in the test keeps neighbours out: with oldPath "/docs", the path
            // "/docs2/a" begins with the same letters but is not below it. Skipping a row does not
            // fail the move.
            qWarning("FileObjectDao::move: row outside the moved folder left unchanged: %s",
                     qUtf8Printable(StringUtil::quote(path)));
            continue;
        }
        // Swaps the leading part. With oldPath "/a" and newPath "/b/c", the row "/a/x.txt" keeps
        // "/x.txt" from position 2 on and becomes "/b/c/x.txt". For the object's own row nothing
        // is left over, and the result is newPath itself.
        const QString pathTo = newPath + path.mid(oldPath.length());
        // Compared with the new id, because the row has been renamed by now.
        const bool own = objectId == newObjectId;
        QSqlQuery& query = own ? ownQuery : childQuery;
        if (!(own ? ownPrepared : childPrepared)) {
            qWarning("FileObjectDao::move: prepare failed, query: %s",
                     qUtf8Printable(own ? updateOwn : updateChild));
            ok = false;
            break;
        }
        // The prepared queries are reused from row to row, so the values are bound again for each
        // one.
        query.bindValue(QStringLiteral(":pathTo"), pathTo);
        query.bindValue(QStringLiteral(":setting_id"), setting.settingId());
        query.bindValue(QStringLiteral(":object_id"), objectId);
        // Only updateOwn has this placeholder.
        if (own)
            query.bindValue(QStringLiteral(":parentId"), newParentId);
        if (!m_database->exec(&query)) {
            qCritical("FileObjectDao::move: Exec update failed");
            qDebug("FileObjectDao::move: %s, %d, %s",
                   qUtf8Printable(own ? updateOwn : updateChild), setting.settingId(),
                   qUtf8Printable(objectId));
            ok = false;
            break;
        }
    }
    // Both queries outlive the loop, unlike those kept in blocks of their own, so they are ended
    // by hand before the commit or rollback.
    ownQuery.finish();
    childQuery.finish();
    if (!ok) {
        m_database->rollback(&db);
        qCritical("FileObjectDao::move: failed, nothing moved");
        return false;
    }
    if (!m_database->commitOrRollback(&db)) {
        qCritical("FileObjectDao::move: commit failed");
        return false;
    }
    return true;
}

// Changes the parent id of the direct children and nothing else: the folder's own row and the
// paths stay as they are. A folder without children counts as success.
bool FileObjectDao::updateParentId(
    const QString& newObjectId, const QString& oldObjectId, const SyncSetting& setting)
{
    qDebug() << "FileObjectDao::updateParentId ssid: " << setting.settingId()
             << " old objectId:" << oldObjectId << " new objectId:" << newObjectId;
    QSqlDatabase db;
    if (!connection(db, "updateParentId"))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("FileObjectDao::updateParentId: begin failed");
        return false;
    }
    bool ok = true;
    {
        QSqlQuery query(db);
        if (!query.prepare(QStringLiteral("UPDATE fs_object SET parent_id = :new_id WHERE "
                                          "setting_id = :setting_id AND parent_id = :old_id")))
            qWarning("FileObjectDao::updateParentId: update2 prepare failed");
        query.bindValue(QStringLiteral(":new_id"), newObjectId);
        query.bindValue(QStringLiteral(":setting_id"), setting.settingId());
        query.bindValue(QStringLiteral(":old_id"), oldObjectId);
        if (!m_database->exec(&query)) {
            qCritical("FileObjectDao::updateParentId: Exec update2 failed");
            ok = false;
        }
    }
    if (!m_database->commitOrRollback(&db)) {
        qCritical("FileObjectDao::updateParentId: commit failed");
        return false;
    }
    return ok;
}

// Clears local_racy for the given paths in one transaction and stops at the first failing
// statement. A path without a row matches nothing and is not an error.
bool FileObjectDao::markSettled(const QStringList& paths, const SyncSetting& setting)
{
    // Answered before the connection is looked up, so an empty list succeeds without a
    // transaction.
    if (paths.isEmpty())
        return true;
    QSqlDatabase db;
    if (!connection(db, "markSettled"))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("FileObjectDao::markSettled: begin failed");
        return false;
    }
    bool ok = true;
    {
        QSqlQuery query(db);
        // takeLocalPrecision() reads NULL as settled. The nanoseconds stored beside it are not
        // touched.
        if (!query.prepare(QStringLiteral("UPDATE fs_object SET local_racy = NULL WHERE "
                                          "setting_id = :setting_id AND path = :path")))
            qWarning("FileObjectDao::markSettled: prepare failed");
        // One prepared statement serves the whole list, with the values bound anew for each path.
        for (const QString& path : paths) {
            query.bindValue(QStringLiteral(":setting_id"), setting.settingId());
            query.bindValue(QStringLiteral(":path"), path);
            if (!m_database->exec(&query)) {
                qCritical("FileObjectDao::markSettled: exec failed");
                ok = false;
                break;
            }
        }
    }
    if (!m_database->commitOrRollback(&db)) {
        qCritical("FileObjectDao::markSettled: commit failed");
        return false;
    }
    return ok;
}
