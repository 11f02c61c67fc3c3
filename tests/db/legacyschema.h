/*
 * Produces the SQL that builds an old database, as a list to be run in order on an empty file. The
 * position of a version in versions() is its level, and statementsFor() starts from the oldest
 * layout and appends the changes of each level up to the one asked for. Rows are inserted along
 * the way, so later changes act on tables that already hold data.
 */
#pragma once

#include <QString>
#include <QStringList>

// Database files as earlier releases of the service left them, built statement by statement:
// the 0.2.8 layout, then the changes each later release made. A file "at" a version has every
// change up to it, one db_info row with that version, a user "alice" with id 7 and one
// fs_object row. From 1.0.0 on the user table has the untyped form those releases wrote.
namespace LegacySchema {

inline QStringList versions()
{
    // Oldest first. The order carries meaning, because statementsFor() compares positions in this
    // list and not the version texts.
    return {QStringLiteral("0.2.8"), QStringLiteral("0.2.9"), QStringLiteral("1.0.0"),
            QStringLiteral("1.0.1"), QStringLiteral("1.0.2"), QStringLiteral("2.0.0"),
            QStringLiteral("2.0.1"), QStringLiteral("2.0.2"), QStringLiteral("2.0.3")};
}

inline QStringList statementsFor(const QString& version)
{
    // Tables come before the index and the inserts that use them.
    QStringList sql = {
        "create table db_info (id INTEGER PRIMARY KEY, db_version TEXT, device_id TEXT, "
        "device_name TEXT, creation_time TEXT)",
        "create table file_safe (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, safe_id "
        "TEXT, safe_name TEXT, safe_type TEXT, access TEXT, storage_quota INTEGER, storage_used "
        "INTEGER, has_trash INTEGER)",
        "create table user (id INTEGER PRIMARY KEY AUTOINCREMENT, server_id TEXT, account_name "
        "TEXT, last_login INTEGER)",
        "create table fs_object (id INTEGER PRIMARY KEY AUTOINCREMENT, setting_id INTEGER, path "
        "TEXT, checksum TEXT, local_mtime INTEGER, remote_mtime INTEGER, type TEXT, size "
        "INTEGER)",
        "create table sync_history (id INTEGER PRIMARY KEY AUTOINCREMENT, start_time INTEGER, "
        "end_time INTEGER, state INTEGER, user_id INTEGER)",
        "CREATE TABLE sync_setting (id INTEGER PRIMARY KEY AUTOINCREMENT, file_safe_id INTEGER, "
        "remote_dir TEXT, local_dir TEXT, last_sync INTEGER, mode INTEGER)",
        "CREATE TABLE sync_history_object (id INTEGER PRIMARY KEY AUTOINCREMENT, sync_history_id "
        "INTEGER, local_dir TEXT, remote_dir TEXT, type TEXT, state INTEGER, action INTEGER, "
        "timestamp INTEGER)",
        "CREATE INDEX sync_history_object_timestamp ON sync_history_object(timestamp)",
        "create table sync_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, setting_id INTEGER)",
        "insert into user (id, server_id, account_name, last_login) values (7, 'srv', 'alice', "
        "1000)",
        "insert into fs_object (setting_id, path, checksum, local_mtime, remote_mtime, type, "
        "size) values (1, 'docs/a.txt', 'md5:00', 1000, 2000, 'f', 5)",
        "insert into sync_setting (file_safe_id, remote_dir, local_dir, mode) values (1, '/', "
        "'/home/x/Safe', 0)",
    };
    const QStringList all = versions();
    // For "1.0.2" the level is 4, so the blocks for 1.0.0 (2), 1.0.1 (3) and 1.0.2 (4) apply and
    // the one for 2.0.0 (5) does not. "0.2.9" has no block and differs from "0.2.8" only in its
    // db_info row. An unknown version gives -1, which reaches no block: the oldest layout under
    // the given version text.
    const int level = all.indexOf(version);
    const auto reached = [&](const char* v) { return level >= all.indexOf(QLatin1String(v)); };
    // Dropping the user table takes alice's row with it, so the row is inserted again. The new
    // table has no primary key, so the id 7 is a plain value and no ids are assigned by SQLite.
    if (reached("1.0.0")) {
        sql << "DROP TABLE sync_queue"
            << "ALTER TABLE sync_setting ADD COLUMN remote_state INTEGER"
            << "DROP TABLE user"
            << "CREATE TABLE user(id,server_id,account_name,last_login)"
            << "insert into user values (7, 'srv', 'alice', 1000)";
    }
    // The rows inserted above get NULL in columns added here and in the later blocks.
    if (reached("1.0.1")) {
        sql << "ALTER TABLE file_safe ADD COLUMN root_folder_id TEXT"
            << "ALTER TABLE file_safe ADD COLUMN role_type INTEGER"
            << "ALTER TABLE file_safe ADD COLUMN last_event TEXT"
            << "ALTER TABLE file_safe ADD COLUMN expiry_date TEXT"
            << "ALTER TABLE sync_setting ADD COLUMN root_folder_id TEXT"
            << "ALTER TABLE sync_setting ADD COLUMN synced_last_event TEXT"
            << "ALTER TABLE fs_object ADD COLUMN object_id TEXT";
    }
    if (reached("1.0.2"))
        sql << "ALTER TABLE sync_setting ADD COLUMN encryption INTEGER";
    if (reached("2.0.0")) {
        sql << "ALTER TABLE file_safe ADD COLUMN display_safe_name TEXT"
            << "ALTER TABLE fs_object ADD COLUMN iv BLOB"
            << "ALTER TABLE fs_object ADD COLUMN parent_id TEXT"
            << "ALTER TABLE sync_history_object ADD COLUMN iv BLOB";
    }
    if (reached("2.0.1"))
        sql << "ALTER TABLE db_info ADD COLUMN parameters BLOB";
    if (reached("2.0.2")) {
        sql << "ALTER TABLE sync_setting ADD COLUMN iv_list_warning_shown INTEGER"
            << "ALTER TABLE file_safe ADD COLUMN password_safe_id INTEGER"
            << "ALTER TABLE file_safe ADD COLUMN has_team_password_safe INTEGER";
    }
    if (reached("2.0.3"))
        sql << "ALTER TABLE file_safe ADD COLUMN trash_root_folder_id TEXT";
    // Names its columns, so the same insert works with and without the parameters column that
    // 2.0.1 adds.
    sql << QStringLiteral("insert into db_info (id, db_version, device_id, device_name, "
                          "creation_time) values (1, '%1', 'fixture-device', 'Orb-1', "
                          "'Mon Jan 1 10:00:00 2024')")
               .arg(level < 0 ? version : all.at(level));
    // Has to follow the insert above: before it db_info has no row, and the update would change
    // nothing.
    if (reached("2.0.1"))
        sql << "UPDATE db_info SET parameters = X'0102'";
    return sql;
}

} // namespace LegacySchema
