#pragma once
// Typed rows of the local database. Per table one immutable row record (one field per column,
// named after the column in lowerCamelCase) and one companion: a partial row in which every
// column is either absent or present. Writes take companions: an insert writes the present
// columns (absent ones get their SQL default), an update sets only the present columns.
//
//   auto op = PendingOpsCompanion::insert(uid, "chat_session_push", sessionId, "{}", now);
//   LocalChatSessionsCompanion c = LocalChatSessionsCompanion::insert(id, uid, device, mtime);
//   c.title = std::nullopt;          // present, SQL NULL (nullable columns only)
//   c.title = QStringLiteral("x");   // present value
//   c.title.clear();                 // absent again
//
// Date-times are stored as whole seconds since the epoch (the fraction is dropped) and read
// back as local time. Row records compare by value and have a JSON form whose keys are the
// field names and whose date-times are milliseconds since the epoch.
#include <QDateTime>
#include <QString>

#include <concepts>
#include <optional>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace tl {

using Json = nlohmann::ordered_json;

/// One column of a companion: absent, or present with a value. For a nullable column T is
/// std::optional<U>, so a present slot may hold a null (assign std::nullopt).
template <class T>
class Slot {
public:
    Slot() = default;
    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, Slot> && std::constructible_from<T, U &&>)
    Slot(U &&value) : _value(std::in_place, std::forward<U>(value)) {}

    bool present() const { return _value.has_value(); }
    const T &value() const { return *_value; }
    void clear() { _value.reset(); }
    bool operator==(const Slot &) const = default;

private:
    std::optional<T> _value;
};

// ---- local_chat_sessions -------------------------------------------------------------------
struct LocalChatSession {
    QString sessionId;
    QString userId;
    QString deviceId;
    std::optional<QString> title;
    qint64 lineCount = 0;
    qint64 byteSize = 0;
    std::optional<QString> forkedFrom;
    std::optional<QString> projectId;
    std::optional<QString> personaId;
    std::optional<QString> modelId;
    QDateTime mtime;
    bool deleted = false;
    bool operator==(const LocalChatSession &) const = default;
};
struct LocalChatSessionsCompanion {
    Slot<QString> sessionId;
    Slot<QString> userId;
    Slot<QString> deviceId;
    Slot<std::optional<QString>> title;
    Slot<qint64> lineCount;
    Slot<qint64> byteSize;
    Slot<std::optional<QString>> forkedFrom;
    Slot<std::optional<QString>> projectId;
    Slot<std::optional<QString>> personaId;
    Slot<std::optional<QString>> modelId;
    Slot<QDateTime> mtime;
    Slot<bool> deleted;
    static LocalChatSessionsCompanion insert(QString sessionId, QString userId, QString deviceId, QDateTime mtime);
};

// ---- local_friendships ---------------------------------------------------------------------
struct LocalFriendship {
    QString userId;
    QString friendId;
    QString status;
    std::optional<QString> alias{};
    std::optional<QString> profileUsername{};
    std::optional<QString> profileDisplayName{};
    std::optional<QString> profileGender{};
    std::optional<QString> avatarUrl{};
    QString remarkInfo = QStringLiteral("{}");
    qint64 userSeq = 0;
    QDateTime mtime{};
    bool operator==(const LocalFriendship &) const = default;
};
struct LocalFriendshipsCompanion {
    Slot<QString> userId;
    Slot<QString> friendId;
    Slot<QString> status;
    Slot<std::optional<QString>> alias;
    Slot<std::optional<QString>> profileUsername;
    Slot<std::optional<QString>> profileDisplayName;
    Slot<std::optional<QString>> profileGender;
    Slot<std::optional<QString>> avatarUrl;
    Slot<QString> remarkInfo;
    Slot<qint64> userSeq;
    Slot<QDateTime> mtime;
    static LocalFriendshipsCompanion insert(QString userId, QString friendId, QString status, qint64 userSeq,
                                            QDateTime mtime);
};

// ---- local_friend_messages -----------------------------------------------------------------
struct LocalFriendMessage {
    QString id;
    QString senderId;
    QString receiverId;
    QString msgType;
    QString content;
    QString payload = QStringLiteral("{}");
    qint64 userSeq = 0;  // -1 while this device sends it, -2 once sending failed
    QDateTime createdAt;
    bool operator==(const LocalFriendMessage &) const = default;
};
struct LocalFriendMessagesCompanion {
    Slot<QString> id;
    Slot<QString> senderId;
    Slot<QString> receiverId;
    Slot<QString> msgType;
    Slot<QString> content;
    Slot<QString> payload;
    Slot<qint64> userSeq;
    Slot<QDateTime> createdAt;
    static LocalFriendMessagesCompanion insert(QString id, QString senderId, QString receiverId, QString msgType,
                                               QString content, qint64 userSeq, QDateTime createdAt);
};

// ---- local_trees ---------------------------------------------------------------------------
struct LocalTree {
    QString id;
    QString userId;
    QString entityJson;
    std::optional<qint64> userSeq;
    QDateTime updatedAt;
    QDateTime createdAt;
    std::optional<QDateTime> deletedAt;
    bool operator==(const LocalTree &) const = default;
};
struct LocalTreesCompanion {
    Slot<QString> id;
    Slot<QString> userId;
    Slot<QString> entityJson;
    Slot<std::optional<qint64>> userSeq;
    Slot<QDateTime> updatedAt;
    Slot<QDateTime> createdAt;
    Slot<std::optional<QDateTime>> deletedAt;
    static LocalTreesCompanion insert(QString id, QString userId, QString entityJson, QDateTime updatedAt,
                                      QDateTime createdAt);
};

// ---- local_care_logs -----------------------------------------------------------------------
struct LocalCareLog {
    QString id;
    QString treeId;
    QString userId;
    QString entityJson;
    std::optional<qint64> userSeq;
    QDateTime performedAt;
    QDateTime createdAt;
    std::optional<QDateTime> deletedAt;
    bool operator==(const LocalCareLog &) const = default;
};
struct LocalCareLogsCompanion {
    Slot<QString> id;
    Slot<QString> treeId;
    Slot<QString> userId;
    Slot<QString> entityJson;
    Slot<std::optional<qint64>> userSeq;
    Slot<QDateTime> performedAt;
    Slot<QDateTime> createdAt;
    Slot<std::optional<QDateTime>> deletedAt;
    static LocalCareLogsCompanion insert(QString id, QString treeId, QString userId, QString entityJson,
                                         QDateTime performedAt, QDateTime createdAt);
};

// ---- local_photos --------------------------------------------------------------------------
struct LocalPhoto {
    QString id;
    QString userId;
    std::optional<QString> treeId;
    QString entityJson;
    std::optional<qint64> userSeq;
    QDateTime capturedAt;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QDateTime> deletedAt;
    bool operator==(const LocalPhoto &) const = default;
};
struct LocalPhotosCompanion {
    Slot<QString> id;
    Slot<QString> userId;
    Slot<std::optional<QString>> treeId;
    Slot<QString> entityJson;
    Slot<std::optional<qint64>> userSeq;
    Slot<QDateTime> capturedAt;
    Slot<QDateTime> createdAt;
    Slot<QDateTime> updatedAt;
    Slot<std::optional<QDateTime>> deletedAt;
    static LocalPhotosCompanion insert(QString id, QString userId, QString entityJson, QDateTime capturedAt,
                                       QDateTime createdAt, QDateTime updatedAt);
};

// ---- local_generic_rows --------------------------------------------------------------------
struct LocalGenericRow {
    QString tableKey;  // the backend table's name
    QString id;
    QString userId;
    QString entityJson;
    std::optional<qint64> userSeq;
    QDateTime createdAt;
    std::optional<QDateTime> deletedAt;
    bool operator==(const LocalGenericRow &) const = default;
};
struct LocalGenericRowsCompanion {
    Slot<QString> tableKey;
    Slot<QString> id;
    Slot<QString> userId;
    Slot<QString> entityJson;
    Slot<std::optional<qint64>> userSeq;
    Slot<QDateTime> createdAt;
    Slot<std::optional<QDateTime>> deletedAt;
    static LocalGenericRowsCompanion insert(QString tableKey, QString id, QString userId, QString entityJson,
                                            QDateTime createdAt);
};

/// What a mirrored row was at some moment: absent (no JSON), or its entity JSON and whether it
/// was soft-deleted. A guarded upsert writes only while the row still is so.
struct LocalRowState {
    std::optional<QString> json;
    bool deleted = false;
    bool operator==(const LocalRowState &) const = default;
};

// ---- local_dictionary_rows -----------------------------------------------------------------
struct LocalDictionaryRow {
    QString tableKey;
    QString id;
    QString entityJson;
    bool operator==(const LocalDictionaryRow &) const = default;
};
struct LocalDictionaryRowsCompanion {
    Slot<QString> tableKey;
    Slot<QString> id;
    Slot<QString> entityJson;
    static LocalDictionaryRowsCompanion insert(QString tableKey, QString id, QString entityJson);
};

// ---- local_dictionary_versions -------------------------------------------------------------
struct LocalDictionaryVersion {
    QString tableKey;
    qint64 version = 0;
    bool operator==(const LocalDictionaryVersion &) const = default;
};
struct LocalDictionaryVersionsCompanion {
    Slot<QString> tableKey;
    Slot<qint64> version;
    static LocalDictionaryVersionsCompanion insert(QString tableKey);
};

// ---- sync_cursors --------------------------------------------------------------------------
struct SyncCursor {
    QString userId;
    QString tableKey;
    qint64 cursor = 0;
    bool operator==(const SyncCursor &) const = default;
};
struct SyncCursorsCompanion {
    Slot<QString> userId;
    Slot<QString> tableKey;
    Slot<qint64> cursor;
    static SyncCursorsCompanion insert(QString userId, QString tableKey);
};

// ---- sync_kv -------------------------------------------------------------------------------
struct SyncKvData {
    QString userId;
    QString key;
    QString val;
    bool operator==(const SyncKvData &) const = default;
};
struct SyncKvCompanion {
    Slot<QString> userId;
    Slot<QString> key;
    Slot<QString> val;
    static SyncKvCompanion insert(QString userId, QString key, QString val);
};

// ---- pending_ops (the outbox) --------------------------------------------------------------
struct PendingOp {
    qint64 id = 0;  // grows in queueing order; never handed out twice
    QString userId;
    QString kind;
    QString rowId;
    QString payloadJson;
    QDateTime queuedAt;
    qint64 attempts = 0;  // failed deliveries so far
    bool operator==(const PendingOp &) const = default;
};
struct PendingOpsCompanion {
    Slot<qint64> id;
    Slot<QString> userId;
    Slot<QString> kind;
    Slot<QString> rowId;
    Slot<QString> payloadJson;
    Slot<QDateTime> queuedAt;
    Slot<qint64> attempts;
    static PendingOpsCompanion insert(QString userId, QString kind, QString rowId, QString payloadJson,
                                      QDateTime queuedAt);
};

// JSON both ways (keys = field names, date-times = milliseconds since the epoch) and the debug
// text "LocalTree(id: t1, userId: u1, ...)". Reading JSON is strict: a missing key of a column
// that is not nullable fails, as does a value of the wrong kind.
#define TL_LOCAL_ROW_RECORDS(X)                                                                       \
    X(LocalChatSession) X(LocalFriendship) X(LocalFriendMessage) X(LocalTree) X(LocalCareLog) X(LocalPhoto) \
    X(LocalGenericRow) X(LocalDictionaryRow) X(LocalDictionaryVersion) X(SyncCursor) X(SyncKvData) X(PendingOp)
#define TL_LOCAL_ROW_FUNCTIONS(Row)                \
    void to_json(Json &j, const Row &row);         \
    void from_json(const Json &j, Row &row);       \
    QString toDebugString(const Row &row);
TL_LOCAL_ROW_RECORDS(TL_LOCAL_ROW_FUNCTIONS)
#undef TL_LOCAL_ROW_FUNCTIONS

/// Whole seconds since the epoch, the earlier second kept ("12:00:00.900" → "12:00:00").
qint64 toStoredSeconds(const QDateTime &time);

}  // namespace tl
