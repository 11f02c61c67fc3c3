/*
 * Supplies the SQL text and names that describe the local SQLite database, and executes none of
 * it. A new file is built from the table list plus the timestamp index, while an older file is
 * brought forward by walking the migration chain from its own version. Both routes must end in the
 * same set of columns, so a schema change touches the version string, the table's create
 * statement, its column list and a new last step of the chain together. The lookup indexes name
 * columns that some steps add, so they can be made only after the chain has run. The repair
 * statements form a separate sequence for the user table and depend on their order.
 */
#include "db/orbschema.h"

// Must equal the target of the last migration step, now "2.0.4". If it were raised without a
// matching step, an older file would have no path to the version this build expects.
QString OrbSchema::version()
{
    return QStringLiteral("2.0.4");
}

// Each entry holds the same columns twice, once in the SQL and once as a list of names, and the
// two must be changed together. No table declares a foreign key, so SQLite enforces no link
// between, say, sync_history_object.sync_history_id and sync_history.id, and deleting a parent row
// leaves its children in place.
const QList<OrbSchema::Table>& OrbSchema::tables()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and C++ guarantees that concurrent first calls build it once. The create statements
    // have no IF NOT EXISTS: running one for a table that is already there fails, so they suit
    // missing tables only. Column positions differ between files: display_safe_name is the sixth
    // column of a new file_safe table, but comes after expiry_date in one migrated from 1.0.2, so
    // rows have to be read and written by column name.
    static const QList<Table> list = {
        {QStringLiteral("db_info"),
         QStringLiteral("create table db_info (id INTEGER PRIMARY KEY, db_version TEXT, device_id "
                        "TEXT, device_name TEXT, creation_time TEXT, parameters BLOB)"),
         {QStringLiteral("id"), QStringLiteral("db_version"), QStringLiteral("device_id"),
          QStringLiteral("device_name"), QStringLiteral("creation_time"),
          QStringLiteral("parameters")}},
        {QStringLiteral("file_safe"),
         QStringLiteral(
             "create table file_safe (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, "
             "safe_id TEXT, password_safe_id INTEGER, safe_name TEXT, display_safe_name TEXT, "
             "safe_type TEXT, access TEXT, storage_quota INTEGER, storage_used INTEGER, "
             "has_trash INTEGER, root_folder_id TEXT, trash_root_folder_id TEXT, role_type "
             "INTEGER, last_event TEXT, expiry_date TEXT, has_team_password_safe INTEGER)"),
         {QStringLiteral("id"), QStringLiteral("user_id"), QStringLiteral("safe_id"),
          QStringLiteral("password_safe_id"), QStringLiteral("safe_name"),
          QStringLiteral("display_safe_name"), QStringLiteral("safe_type"),
          QStringLiteral("access"), QStringLiteral("storage_quota"),
          QStringLiteral("storage_used"), QStringLiteral("has_trash"),
          QStringLiteral("root_folder_id"), QStringLiteral("trash_root_folder_id"),
          QStringLiteral("role_type"), QStringLiteral("last_event"),
          QStringLiteral("expiry_date"), QStringLiteral("has_team_password_safe")}},
        {QStringLiteral("user"),
         QStringLiteral("create table user (id INTEGER PRIMARY KEY AUTOINCREMENT, server_id TEXT, "
                        "account_name TEXT, last_login INTEGER)"),
         {QStringLiteral("id"), QStringLiteral("server_id"), QStringLiteral("account_name"),
          QStringLiteral("last_login")}},
        {QStringLiteral("fs_object"),
         QStringLiteral("create table fs_object (id INTEGER PRIMARY KEY AUTOINCREMENT, setting_id "
                        "INTEGER, path TEXT, checksum TEXT, local_mtime INTEGER, remote_mtime "
                        "INTEGER, type TEXT, size INTEGER, object_id TEXT, iv BLOB, parent_id "
                        "TEXT, local_mtime_ns INTEGER, local_racy INTEGER)"),
         {QStringLiteral("id"), QStringLiteral("setting_id"), QStringLiteral("path"),
          QStringLiteral("checksum"), QStringLiteral("local_mtime"),
          QStringLiteral("remote_mtime"), QStringLiteral("type"), QStringLiteral("size"),
          QStringLiteral("object_id"), QStringLiteral("iv"), QStringLiteral("parent_id"),
          QStringLiteral("local_mtime_ns"), QStringLiteral("local_racy")}},
        {QStringLiteral("sync_history"),
         QStringLiteral("create table sync_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "start_time INTEGER, end_time INTEGER, state INTEGER, user_id INTEGER)"),
         {QStringLiteral("id"), QStringLiteral("start_time"), QStringLiteral("end_time"),
          QStringLiteral("state"), QStringLiteral("user_id")}},
        {QStringLiteral("sync_setting"),
         QStringLiteral("CREATE TABLE sync_setting (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "file_safe_id INTEGER, remote_dir TEXT, local_dir TEXT, last_sync "
                        "INTEGER, mode INTEGER, remote_state INTEGER, root_folder_id TEXT, "
                        "synced_last_event TEXT, encryption INTEGER, iv_list_warning_shown "
                        "INTEGER)"),
         {QStringLiteral("id"), QStringLiteral("file_safe_id"), QStringLiteral("remote_dir"),
          QStringLiteral("local_dir"), QStringLiteral("last_sync"), QStringLiteral("mode"),
          QStringLiteral("remote_state"), QStringLiteral("root_folder_id"),
          QStringLiteral("synced_last_event"), QStringLiteral("encryption"),
          QStringLiteral("iv_list_warning_shown")}},
        {QStringLiteral("sync_history_object"),
         QStringLiteral("CREATE TABLE sync_history_object (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "sync_history_id INTEGER, local_dir TEXT, remote_dir TEXT, type TEXT, "
                        "state INTEGER, action INTEGER, timestamp INTEGER, iv BLOB)"),
         {QStringLiteral("id"), QStringLiteral("sync_history_id"), QStringLiteral("local_dir"),
          QStringLiteral("remote_dir"), QStringLiteral("type"), QStringLiteral("state"),
          QStringLiteral("action"), QStringLiteral("timestamp"), QStringLiteral("iv")}},
    };
    return list;
}

// Needs sync_history_object to exist first, because SQLite refuses an index on a missing table.
QString OrbSchema::historyTimestampIndex()
{
    // Without IF NOT EXISTS a second run on the same file is an error, unlike the statements of
    // lookupIndexes(), so this one belongs to the creation of the table and not to every open.
    return QStringLiteral(
        "CREATE INDEX sync_history_object_timestamp ON sync_history_object(timestamp)");
}

// Repeating these is harmless, but they still need their columns: object_id arrives with the step
// to 1.0.1 and parent_id with the step to 2.0.0, so on an older file they would fail before the
// migration.
QStringList OrbSchema::lookupIndexes()
{
    // The two-column indexes start with setting_id, so they serve a search for one path or one
    // object within a setting, and also a search by setting alone. The parent index has no
    // setting_id in front and therefore serves a search by parent_id across all settings.
    return {
        QStringLiteral("CREATE INDEX IF NOT EXISTS fs_object_setting_path ON "
                       "fs_object(setting_id, path)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS fs_object_setting_object ON "
                       "fs_object(setting_id, object_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS fs_object_parent ON fs_object(parent_id)"),
    };
}

// The steps are linked: each one's target is the next one's start, with no gaps or branches. A
// file at 2.0.1, for example, needs the last three steps, to 2.0.2, 2.0.3 and 2.0.4, while a file
// already at 2.0.4 matches no start and needs none.
const QList<OrbSchema::MigrationStep>& OrbSchema::migrationChain()
{
    // The statements of a step run in the order listed, since an UPDATE that fills a new column
    // must follow the ALTER that adds it. A step cannot simply be repeated on the same file:
    // SQLite rejects ADD COLUMN for a column that is already there. Added columns are NULL in
    // existing rows unless a later statement of the step sets them, as encryption is set to 0 in
    // the step to 1.0.2. New steps go at the end, and published ones have to keep their effect,
    // because later steps build on it.
    static const QList<MigrationStep> chain = {
        {QStringLiteral("0.2.8"), QStringLiteral("0.2.9"),
         {QStringLiteral("DELETE FROM sync_history_object;"),
          QStringLiteral("DELETE FROM sync_history;")}},
        // The rebuilt user table keeps id as the row id, so that every new user gets an id
        // of its own (an untyped id column would be left NULL by every insert).
        {QStringLiteral("0.2.9"), QStringLiteral("1.0.0"),
         {QStringLiteral("DROP TABLE sync_queue;"),
          QStringLiteral("ALTER TABLE sync_setting ADD COLUMN remote_state INTEGER;"),
          QStringLiteral("CREATE TEMPORARY TABLE "
                         "user_backup(id,server_id,account_name,last_login);"),
          QStringLiteral("INSERT INTO user_backup SELECT id,server_id,account_name,last_login "
                         "FROM user;"),
          QStringLiteral("DROP TABLE user;"),
          QStringLiteral("CREATE TABLE user(id INTEGER PRIMARY KEY AUTOINCREMENT, server_id "
                         "TEXT, account_name TEXT, last_login INTEGER);"),
          QStringLiteral("INSERT INTO user SELECT id,server_id,account_name,last_login FROM "
                         "user_backup;"),
          QStringLiteral("DROP TABLE user_backup;")}},
        {QStringLiteral("1.0.0"), QStringLiteral("1.0.1"),
         {QStringLiteral("ALTER TABLE file_safe ADD COLUMN root_folder_id TEXT;"),
          QStringLiteral("ALTER TABLE file_safe ADD COLUMN role_type INTEGER;"),
          QStringLiteral("ALTER TABLE file_safe ADD COLUMN last_event TEXT;"),
          QStringLiteral("ALTER TABLE file_safe ADD COLUMN expiry_date TEXT;"),
          QStringLiteral("ALTER TABLE sync_setting ADD COLUMN root_folder_id TEXT;"),
          QStringLiteral("ALTER TABLE sync_setting ADD COLUMN synced_last_event TEXT;"),
          QStringLiteral("ALTER TABLE fs_object ADD COLUMN object_id TEXT;"),
          QStringLiteral("DELETE FROM sync_history_object;"),
          QStringLiteral("DELETE FROM sync_history;"),
          QStringLiteral("UPDATE sync_setting SET root_folder_id = '0';")}},
        {QStringLiteral("1.0.1"), QStringLiteral("1.0.2"),
         {QStringLiteral("ALTER TABLE sync_setting ADD COLUMN encryption INTEGER;"),
          QStringLiteral("UPDATE sync_setting SET encryption = 0;")}},
        {QStringLiteral("1.0.2"), QStringLiteral("2.0.0"),
         {QStringLiteral("ALTER TABLE file_safe ADD COLUMN display_safe_name TEXT;"),
          QStringLiteral("ALTER TABLE fs_object ADD COLUMN iv BLOB;"),
          QStringLiteral("ALTER TABLE fs_object ADD COLUMN parent_id TEXT;"),
          QStringLiteral("ALTER TABLE sync_history_object ADD COLUMN iv BLOB;"),
          QStringLiteral("UPDATE fs_object SET iv = NULL;"),
          QStringLiteral("UPDATE sync_history_object SET iv = NULL;")}},
        {QStringLiteral("2.0.0"), QStringLiteral("2.0.1"),
         {QStringLiteral("ALTER TABLE db_info ADD COLUMN parameters BLOB;")}},
        {QStringLiteral("2.0.1"), QStringLiteral("2.0.2"),
         {QStringLiteral("ALTER TABLE sync_setting ADD COLUMN iv_list_warning_shown INTEGER;"),
          QStringLiteral("ALTER TABLE file_safe ADD COLUMN password_safe_id INTEGER;"),
          QStringLiteral("ALTER TABLE file_safe ADD COLUMN has_team_password_safe INTEGER;"),
          QStringLiteral("UPDATE sync_setting SET iv_list_warning_shown = 0;"),
          QStringLiteral("UPDATE file_safe SET has_team_password_safe = 0;"),
          QStringLiteral("UPDATE file_safe SET password_safe_id = NULL;")}},
        {QStringLiteral("2.0.2"), QStringLiteral("2.0.3"),
         {QStringLiteral("ALTER TABLE file_safe ADD COLUMN trash_root_folder_id TEXT;"),
          QStringLiteral("UPDATE file_safe SET trash_root_folder_id = NULL;")}},
        // The local time's nanoseconds past its millisecond, and whether the record was taken
        // too close to the file's time. Rows stored before keep NULL in both: their time is
        // compared to the millisecond it was stored with, and they are trusted as before.
        {QStringLiteral("2.0.3"), QStringLiteral("2.0.4"),
         {QStringLiteral("ALTER TABLE fs_object ADD COLUMN local_mtime_ns INTEGER;"),
          QStringLiteral("ALTER TABLE fs_object ADD COLUMN local_racy INTEGER;")}},
    };
    return chain;
}

// A user row whose id can stay: a positive integer that no earlier row holds.
#define KEEP_ID                                                                                   \
    "(typeof(u.id) = 'integer' AND u.id > 0 AND u.rowid = "                                       \
    "(SELECT min(d.rowid) FROM user d WHERE d.id = u.id))"

// KEEP_ID and its negation split the old rows so that each is copied exactly once. A NULL id fails
// the typeof test, which makes the whole condition false rather than NULL, so NOT picks that row
// up. With ids 5, NULL, 5 and 0 in row order, the first insert keeps the first 5, and the second
// passes NULL for the other three, which AUTOINCREMENT numbers above the largest id: 6, 7 and 8.
// The old table may be dropped only after both inserts, and the rename needs its name to be free.
QStringList OrbSchema::userTableRepair()
{
    // Rows keep their id when it is a positive integer not already taken by an earlier row;
    // every other row (NULL, 0, text or duplicate id) gets a fresh one after all kept ids are
    // in place, so that a fresh id never collides with a kept one.
    return {
        QStringLiteral("CREATE TABLE user_repaired (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "server_id TEXT, account_name TEXT, last_login INTEGER)"),
        QStringLiteral("INSERT INTO user_repaired (id, server_id, account_name, last_login) "
                       "SELECT u.id, u.server_id, u.account_name, u.last_login FROM user u "
                       "WHERE " KEEP_ID " ORDER BY u.rowid"),
        QStringLiteral("INSERT INTO user_repaired (id, server_id, account_name, last_login) "
                       "SELECT NULL, u.server_id, u.account_name, u.last_login FROM user u "
                       "WHERE NOT (" KEEP_ID ") ORDER BY u.rowid"),
        QStringLiteral("DROP TABLE user"),
        QStringLiteral("ALTER TABLE user_repaired RENAME TO user"),
    };
}
