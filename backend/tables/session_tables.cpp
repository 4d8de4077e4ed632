// The tables behind chat-session sync and analytics.
#include "store/backend_database.h"
#include "tables/schema.h"

namespace tl::backend {

void registerSessionTables(const Schema &schema) {
    // One row per chat session of a user: the whole transcript, gzip-compressed, with its
    // summary. Every write gives the row the user's next user_seq, so a pull after a cursor
    // sees exactly the sessions written since, and dates it by its arrival here: devices order
    // their lists by mtime, and a device's own clock may be hours off.
    TableSpec sessions;
    sessions.name = QStringLiteral("cc_chat_sessions");
    sessions.columns = {
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("session_id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("device_id"), ColumnType::Text},
        {QStringLiteral("title"), ColumnType::Text},
        {QStringLiteral("body_gz"), ColumnType::Bytea},
        {QStringLiteral("line_count"), ColumnType::Integer, ColumnDefault::Zero, false},
        {QStringLiteral("byte_size"), ColumnType::Integer, ColumnDefault::Zero, false},
        {QStringLiteral("forked_from"), ColumnType::Text},
        {QStringLiteral("project_id"), ColumnType::Text},
        {QStringLiteral("mtime"), ColumnType::Timestamp, ColumnDefault::Now, false},
        {QStringLiteral("deleted"), ColumnType::Boolean, ColumnDefault::False, false},
    };
    sessions.key = {QStringLiteral("user_id"), QStringLiteral("session_id")};
    sessions.ownerColumn = QStringLiteral("user_id");
    sessions.synced = true;
    sessions.read = ReadRule::Owner;
    sessions.write = WriteRule::Owner;
    sessions.stampWrite = [](const Caller &, Json &row) { row["mtime"] = toStd(timestampNow()); };
    schema.tables.add(std::move(sessions));

    // Analytics: a user writes and reads only their own events.
    TableSpec events;
    events.name = QStringLiteral("analytics_events");
    events.columns = {
        {QStringLiteral("id"), ColumnType::Uuid, ColumnDefault::NewUuid, false},
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("event_name"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("metadata"), ColumnType::Json, ColumnDefault::EmptyObject, false},
    };
    // Keyed with the owner, as every table users write: no id of another user's rows can
    // collide with (and so reveal or block) a caller's own.
    events.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    events.ownerColumn = QStringLiteral("user_id");
    events.timestamps = true;
    events.read = ReadRule::Owner;
    events.write = WriteRule::Owner;
    schema.tables.add(std::move(events));
}

}  // namespace tl::backend
