#pragma once
// Internal to the local database: the one declaration of each table. Per row record it lists the
// table's columns in their stored order, each with its SQL name and its member; the member's type
// gives the column's SQL type and nullability (QString → TEXT, qint64 → INTEGER, QDateTime →
// INTEGER seconds, bool → INTEGER 0/1, std::optional → NULL allowed). The schema, the statement
// reader and binder, the insert forms and the JSON form are all derived from it, so a new column
// is one line here beside its member in the record and its slot in the companion (and, for files
// made before it, an upgrade step).
#include <QStringList>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "services/sync/local_database_rows.h"
#include "services/sync/local_database_schema.h"

namespace tl::localdb {

/// What a column's member type does not say about it.
struct ColumnSpec {
    const char *name;
    const char *defaultSql = nullptr;  // the default as an SQL literal ("0", "'{}'")
    const char *constraint = nullptr;  // extra constraint text ("CHECK (...)")
    bool key = false;                  // part of the primary key (in column order)
};
/// A primary-key column.
constexpr ColumnSpec key(const char *name, const char *constraint = nullptr) { return {name, nullptr, constraint, true}; }

template <class T>
constexpr bool isNullableColumn = false;
template <class T>
constexpr bool isNullableColumn<std::optional<T>> = true;

template <class T>
constexpr ColumnKind storedKind() {
    if constexpr (isNullableColumn<T>) return storedKind<typename T::value_type>();
    else if constexpr (std::is_same_v<T, QString>) return ColumnKind::Text;
    else if constexpr (std::is_same_v<T, qint64>) return ColumnKind::Integer;
    else if constexpr (std::is_same_v<T, QDateTime>) return ColumnKind::DateTime;
    else if constexpr (std::is_same_v<T, bool>) return ColumnKind::Boolean;
    else static_assert(!sizeof(T), "a column member is QString, qint64, QDateTime, bool or an optional of one");
}

template <class T>
ColumnDef columnDefOf(const ColumnSpec &spec) {
    return {QString::fromLatin1(spec.name), storedKind<T>(), isNullableColumn<T>, QString::fromLatin1(spec.defaultSql),
            QString::fromLatin1(spec.constraint)};
}

template <class T>
struct TableTraits;  // specialised below for every row record and its companion

/// The table of a row record, derived from its mapping once.
template <class Row>
const TableDef &tableDefOf() {
    static const TableDef def = [] {
        TableDef d{QString::fromLatin1(TableTraits<Row>::tableName), {}, {}};
        const Row row{};
        TableTraits<Row>::each(row, [&](const ColumnSpec &spec, const auto &member) {
            d.columns << columnDefOf<std::remove_cvref_t<decltype(member)>>(spec);
            if (spec.key) d.primaryKey << QString::fromLatin1(spec.name);
        });
        return d;
    }();
    return def;
}

// `each(r, f)` calls f(spec, member) for every column in order; r is the row record or its
// companion (whose slots carry the same names), so one list serves both.
#define TL_TABLE_MAPPING(Row, Companion, Table, ...)                                   \
    template <>                                                                        \
    struct TableTraits<Row> {                                                          \
        using RowType = Row;                                                           \
        static constexpr const char *tableName = Table;                                \
        static constexpr const char *typeName = #Row;                                  \
        static const TableDef &def() { return tableDefOf<Row>(); }                     \
        template <class R, class F>                                                    \
        static void each(R &r, F &&f) { __VA_ARGS__ }                                  \
    };                                                                                 \
    template <>                                                                        \
    struct TableTraits<Companion> : TableTraits<Row> {                                 \
        static constexpr const char *typeName = #Companion;                            \
    };

TL_TABLE_MAPPING(LocalChatSession, LocalChatSessionsCompanion, "local_chat_sessions",
                 f(key("session_id"), r.sessionId); f({"user_id"}, r.userId); f({"device_id"}, r.deviceId);
                 f({"title"}, r.title); f({"line_count", "0"}, r.lineCount); f({"byte_size", "0"}, r.byteSize);
                 f({"forked_from"}, r.forkedFrom); f({"project_id"}, r.projectId); f({"persona_id"}, r.personaId);
                 f({"model_id"}, r.modelId); f({"mtime"}, r.mtime);
                 f({"deleted", "0", "CHECK (\"deleted\" IN (0, 1))"}, r.deleted);)
TL_TABLE_MAPPING(LocalFriendship, LocalFriendshipsCompanion, "local_friendships",
                 f(key("user_id"), r.userId); f(key("friend_id"), r.friendId); f({"status"}, r.status);
                 f({"alias"}, r.alias); f({"profile_username"}, r.profileUsername);
                 f({"profile_display_name"}, r.profileDisplayName); f({"profile_gender"}, r.profileGender);
                 f({"avatar_url"}, r.avatarUrl); f({"remark_info", "'{}'"}, r.remarkInfo); f({"user_seq"}, r.userSeq);
                 f({"mtime"}, r.mtime);)
TL_TABLE_MAPPING(LocalFriendMessage, LocalFriendMessagesCompanion, "local_friend_messages",
                 f(key("id"), r.id); f({"sender_id"}, r.senderId); f({"receiver_id"}, r.receiverId);
                 f({"msg_type"}, r.msgType); f({"content"}, r.content); f({"payload", "'{}'"}, r.payload);
                 f({"user_seq"}, r.userSeq); f({"created_at"}, r.createdAt);)
TL_TABLE_MAPPING(LocalTree, LocalTreesCompanion, "local_trees",
                 f(key("id"), r.id); f({"user_id"}, r.userId); f({"entity_json"}, r.entityJson);
                 f({"user_seq"}, r.userSeq); f({"updated_at"}, r.updatedAt); f({"created_at"}, r.createdAt);
                 f({"deleted_at"}, r.deletedAt);)
TL_TABLE_MAPPING(LocalCareLog, LocalCareLogsCompanion, "local_care_logs",
                 f(key("id"), r.id); f({"tree_id"}, r.treeId); f({"user_id"}, r.userId);
                 f({"entity_json"}, r.entityJson); f({"user_seq"}, r.userSeq); f({"performed_at"}, r.performedAt);
                 f({"created_at"}, r.createdAt); f({"deleted_at"}, r.deletedAt);)
TL_TABLE_MAPPING(LocalPhoto, LocalPhotosCompanion, "local_photos",
                 f(key("id"), r.id); f({"user_id"}, r.userId); f({"tree_id"}, r.treeId);
                 f({"entity_json"}, r.entityJson); f({"user_seq"}, r.userSeq); f({"captured_at"}, r.capturedAt);
                 f({"created_at"}, r.createdAt); f({"updated_at"}, r.updatedAt); f({"deleted_at"}, r.deletedAt);)
TL_TABLE_MAPPING(LocalGenericRow, LocalGenericRowsCompanion, "local_generic_rows",
                 f(key("table_key"), r.tableKey); f(key("id"), r.id); f({"user_id"}, r.userId);
                 f({"entity_json"}, r.entityJson); f({"user_seq"}, r.userSeq); f({"created_at"}, r.createdAt);
                 f({"deleted_at"}, r.deletedAt);)
TL_TABLE_MAPPING(LocalDictionaryRow, LocalDictionaryRowsCompanion, "local_dictionary_rows",
                 f(key("table_key"), r.tableKey); f(key("id"), r.id); f({"entity_json"}, r.entityJson);)
TL_TABLE_MAPPING(LocalDictionaryVersion, LocalDictionaryVersionsCompanion, "local_dictionary_versions",
                 f(key("table_key"), r.tableKey); f({"version", "0"}, r.version);)
TL_TABLE_MAPPING(SyncCursor, SyncCursorsCompanion, "sync_cursors",
                 f(key("user_id"), r.userId); f(key("table_key"), r.tableKey); f({"cursor", "0"}, r.cursor);)
TL_TABLE_MAPPING(SyncKvData, SyncKvCompanion, "sync_kv",
                 f(key("user_id"), r.userId); f(key("key"), r.key); f({"val"}, r.val);)
// AUTOINCREMENT: an id is never handed out twice, not even after the newest entry is gone.
TL_TABLE_MAPPING(PendingOp, PendingOpsCompanion, "pending_ops",
                 f(key("id", "PRIMARY KEY AUTOINCREMENT"), r.id); f({"user_id"}, r.userId); f({"kind"}, r.kind);
                 f({"row_id"}, r.rowId); f({"payload_json"}, r.payloadJson); f({"queued_at"}, r.queuedAt);
                 f({"attempts", "0"}, r.attempts);)
#undef TL_TABLE_MAPPING

/// A companion whose required columns (see ColumnDef::requiredOnInsert) take `values` in the
/// mapping's order, and nothing else is present: the insert form of every table.
template <class Companion, class... Values>
Companion companionWithRequired(Values... values) {
    Companion c;
    std::tuple<Values...> given{std::move(values)...};
    const QList<ColumnDef> &columns = TableTraits<Companion>::def().columns;
    qsizetype column = 0;
    std::size_t next = 0;
    TableTraits<Companion>::each(c, [&]<class T>(const ColumnSpec &, Slot<T> &slot) {
        if (!columns[column++].requiredOnInsert()) return;
        const std::size_t index = next++;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            const auto take = [&](auto &value) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, T>) slot = std::move(value);
                else throw std::logic_error(std::string(TableTraits<Companion>::typeName) + ": insert value out of column order");
            };
            ((index == I ? take(std::get<I>(given)) : void()), ...);
        }(std::index_sequence_for<Values...>{});
    });
    if (next != sizeof...(Values))
        throw std::logic_error(std::string(TableTraits<Companion>::typeName) + ": insert takes every required column");
    return c;
}

}  // namespace tl::localdb
