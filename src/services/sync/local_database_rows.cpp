#include "services/sync/local_database_rows.h"

#include "services/sync/local_database_tables_p.h"
#include "utils/json.h"

namespace tl {

qint64 toStoredSeconds(const QDateTime &time) {
    const qint64 ms = time.toMSecsSinceEpoch();
    // Floor, not truncation: a time before the epoch keeps the earlier second too.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

QDateTime fromStoredSeconds(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds); }

// ---- insert forms ----------------------------------------------------------------------------

LocalChatSessionsCompanion LocalChatSessionsCompanion::insert(QString sessionId, QString userId, QString deviceId,
                                                              QDateTime mtime) {
    LocalChatSessionsCompanion c;
    c.sessionId = std::move(sessionId);
    c.userId = std::move(userId);
    c.deviceId = std::move(deviceId);
    c.mtime = std::move(mtime);
    return c;
}

LocalFriendshipsCompanion LocalFriendshipsCompanion::insert(QString userId, QString friendId, QString status,
                                                            qint64 userSeq, QDateTime mtime) {
    LocalFriendshipsCompanion c;
    c.userId = std::move(userId);
    c.friendId = std::move(friendId);
    c.status = std::move(status);
    c.userSeq = userSeq;
    c.mtime = std::move(mtime);
    return c;
}

LocalFriendMessagesCompanion LocalFriendMessagesCompanion::insert(QString id, QString senderId, QString receiverId,
                                                                  QString msgType, QString content, qint64 userSeq,
                                                                  QDateTime createdAt) {
    LocalFriendMessagesCompanion c;
    c.id = std::move(id);
    c.senderId = std::move(senderId);
    c.receiverId = std::move(receiverId);
    c.msgType = std::move(msgType);
    c.content = std::move(content);
    c.userSeq = userSeq;
    c.createdAt = std::move(createdAt);
    return c;
}

LocalTreesCompanion LocalTreesCompanion::insert(QString id, QString userId, QString entityJson, QDateTime updatedAt,
                                                QDateTime createdAt) {
    LocalTreesCompanion c;
    c.id = std::move(id);
    c.userId = std::move(userId);
    c.entityJson = std::move(entityJson);
    c.updatedAt = std::move(updatedAt);
    c.createdAt = std::move(createdAt);
    return c;
}

LocalCareLogsCompanion LocalCareLogsCompanion::insert(QString id, QString treeId, QString userId, QString entityJson,
                                                      QDateTime performedAt, QDateTime createdAt) {
    LocalCareLogsCompanion c;
    c.id = std::move(id);
    c.treeId = std::move(treeId);
    c.userId = std::move(userId);
    c.entityJson = std::move(entityJson);
    c.performedAt = std::move(performedAt);
    c.createdAt = std::move(createdAt);
    return c;
}

LocalPhotosCompanion LocalPhotosCompanion::insert(QString id, QString userId, QString entityJson, QDateTime capturedAt,
                                                  QDateTime createdAt, QDateTime updatedAt) {
    LocalPhotosCompanion c;
    c.id = std::move(id);
    c.userId = std::move(userId);
    c.entityJson = std::move(entityJson);
    c.capturedAt = std::move(capturedAt);
    c.createdAt = std::move(createdAt);
    c.updatedAt = std::move(updatedAt);
    return c;
}

LocalGenericRowsCompanion LocalGenericRowsCompanion::insert(QString tableKey, QString id, QString userId,
                                                            QString entityJson, QDateTime createdAt) {
    LocalGenericRowsCompanion c;
    c.tableKey = std::move(tableKey);
    c.id = std::move(id);
    c.userId = std::move(userId);
    c.entityJson = std::move(entityJson);
    c.createdAt = std::move(createdAt);
    return c;
}

LocalDictionaryRowsCompanion LocalDictionaryRowsCompanion::insert(QString tableKey, QString id, QString entityJson) {
    LocalDictionaryRowsCompanion c;
    c.tableKey = std::move(tableKey);
    c.id = std::move(id);
    c.entityJson = std::move(entityJson);
    return c;
}

LocalDictionaryVersionsCompanion LocalDictionaryVersionsCompanion::insert(QString tableKey) {
    LocalDictionaryVersionsCompanion c;
    c.tableKey = std::move(tableKey);
    return c;
}

SyncCursorsCompanion SyncCursorsCompanion::insert(QString userId, QString tableKey) {
    SyncCursorsCompanion c;
    c.userId = std::move(userId);
    c.tableKey = std::move(tableKey);
    return c;
}

SyncKvCompanion SyncKvCompanion::insert(QString userId, QString key, QString val) {
    SyncKvCompanion c;
    c.userId = std::move(userId);
    c.key = std::move(key);
    c.val = std::move(val);
    return c;
}

PendingOpsCompanion PendingOpsCompanion::insert(QString userId, QString kind, QString rowId, QString payloadJson,
                                                QDateTime queuedAt) {
    PendingOpsCompanion c;
    c.userId = std::move(userId);
    c.kind = std::move(kind);
    c.rowId = std::move(rowId);
    c.payloadJson = std::move(payloadJson);
    c.queuedAt = std::move(queuedAt);
    return c;
}

// ---- JSON and debug text -----------------------------------------------------------------------

namespace {

QString rowFieldName(const char *column) { return ColumnDef::fieldNameOf(QString::fromLatin1(column)); }

void putRowJson(Json &j, const std::string &key, const QString &v) { j[key] = v.toStdString(); }
void putRowJson(Json &j, const std::string &key, qint64 v) { j[key] = v; }
void putRowJson(Json &j, const std::string &key, bool v) { j[key] = v; }
void putRowJson(Json &j, const std::string &key, const QDateTime &v) { j[key] = toStoredSeconds(v) * 1000; }
template <class T>
void putRowJson(Json &j, const std::string &key, const std::optional<T> &v) {
    if (v) putRowJson(j, key, *v);
    else j[key] = nullptr;
}

void takeRowJson(const Json &v, QString &out) {
    if (!v.is_string()) throw ArgumentError(QStringLiteral("expected a text"));
    out = QString::fromStdString(v.get<std::string>());
}
void takeRowJson(const Json &v, qint64 &out) {
    if (!v.is_number_integer()) throw ArgumentError(QStringLiteral("expected an integer"));
    out = v.get<qint64>();
}
void takeRowJson(const Json &v, bool &out) {
    if (!v.is_boolean()) throw ArgumentError(QStringLiteral("expected a boolean"));
    out = v.get<bool>();
}
void takeRowJson(const Json &v, QDateTime &out) {
    if (!v.is_number_integer()) throw ArgumentError(QStringLiteral("expected milliseconds since the epoch"));
    out = QDateTime::fromMSecsSinceEpoch(v.get<qint64>());
}
template <class T>
void takeRowJson(const Json &v, std::optional<T> &out) {
    if (v.is_null()) {
        out.reset();
    } else {
        T value;
        takeRowJson(v, value);
        out = std::move(value);
    }
}

template <class T>
constexpr bool isOptionalField = false;
template <class T>
constexpr bool isOptionalField<std::optional<T>> = true;

QString rowDebugValue(const QString &v) { return v; }
QString rowDebugValue(qint64 v) { return QString::number(v); }
QString rowDebugValue(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
QString rowDebugValue(const QDateTime &v) { return v.toString(Qt::ISODate); }
template <class T>
QString rowDebugValue(const std::optional<T> &v) {
    return v ? rowDebugValue(*v) : QStringLiteral("null");
}

template <class Row>
void rowToJson(Json &j, const Row &row) {
    j = Json::object();
    localdb::TableTraits<Row>::each(row, [&](const char *column, const auto &member) {
        putRowJson(j, rowFieldName(column).toStdString(), member);
    });
}

template <class Row>
void rowFromJson(const Json &j, Row &row) {
    if (!j.is_object()) throw ArgumentError(QStringLiteral("expected a JSON object"));
    Row out;
    localdb::TableTraits<Row>::each(out, [&](const char *column, auto &member) {
        const std::string key = rowFieldName(column).toStdString();
        const auto it = j.find(key);
        if (it == j.end()) {
            if constexpr (isOptionalField<std::remove_cvref_t<decltype(member)>>) member.reset();
            else throw ArgumentError(QStringLiteral("missing key ") + QString::fromStdString(key));
        } else {
            takeRowJson(*it, member);
        }
    });
    row = std::move(out);
}

template <class Row>
QString rowDebug(const Row &row) {
    QStringList parts;
    localdb::TableTraits<Row>::each(row, [&](const char *column, const auto &member) {
        parts << rowFieldName(column) + QStringLiteral(": ") + rowDebugValue(member);
    });
    return QString::fromLatin1(localdb::TableTraits<Row>::typeName) + u'(' + parts.join(QStringLiteral(", ")) + u')';
}

}  // namespace

#define TL_LOCAL_ROW_FUNCTIONS(Row)                                              \
    void to_json(Json &j, const Row &row) { rowToJson(j, row); }                 \
    void from_json(const Json &j, Row &row) { rowFromJson(j, row); }             \
    QString toDebugString(const Row &row) { return rowDebug(row); }
TL_LOCAL_ROW_FUNCTIONS(LocalChatSession)
TL_LOCAL_ROW_FUNCTIONS(LocalFriendship)
TL_LOCAL_ROW_FUNCTIONS(LocalFriendMessage)
TL_LOCAL_ROW_FUNCTIONS(LocalTree)
TL_LOCAL_ROW_FUNCTIONS(LocalCareLog)
TL_LOCAL_ROW_FUNCTIONS(LocalPhoto)
TL_LOCAL_ROW_FUNCTIONS(LocalGenericRow)
TL_LOCAL_ROW_FUNCTIONS(LocalDictionaryRow)
TL_LOCAL_ROW_FUNCTIONS(LocalDictionaryVersion)
TL_LOCAL_ROW_FUNCTIONS(SyncCursor)
TL_LOCAL_ROW_FUNCTIONS(SyncKvData)
TL_LOCAL_ROW_FUNCTIONS(PendingOp)
#undef TL_LOCAL_ROW_FUNCTIONS

}  // namespace tl
