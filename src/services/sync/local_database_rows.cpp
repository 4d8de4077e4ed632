/*
 * Fills write companions from the required column values, and turns row records into JSON, back
 * from JSON, and into debug text. The three conversions share one pattern: a template walks the
 * columns through TableTraits<Row>::each and picks an overload by each member's C++ type. A macro
 * at the end exposes these templates as ordinary functions for the listed row types. Reading
 * throws ArgumentError on input that does not fit and leaves the target row as it was.
 */
#include "services/sync/local_database_rows.h"

#include "services/sync/local_database_mapping_p.h"
#include "utils/json.h"

namespace tl {

// For example 1500 ms gives 1, -1 ms gives -(1000 / 1000) = -1, and -1001 ms gives -(2000 / 1000)
// = -2; plain division would turn -1 ms into 0.
qint64 toStoredSeconds(const QDateTime &time) {
    const qint64 ms = time.toMSecsSinceEpoch();
    // Floor, not truncation: a time before the epoch keeps the earlier second too.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// ---- insert forms ----------------------------------------------------------------------------

using localdb::companionWithRequired;

// Only values are handed on, not parameter names, so their order matters: swapping two QString
// arguments in this or any insert below still compiles.
LocalChatSessionsCompanion LocalChatSessionsCompanion::insert(QString sessionId, QString userId, QString deviceId,
                                                              QDateTime mtime) {
    return companionWithRequired<LocalChatSessionsCompanion>(sessionId, userId, deviceId, mtime);
}

LocalFriendshipsCompanion LocalFriendshipsCompanion::insert(QString userId, QString friendId, QString status,
                                                            qint64 userSeq, QDateTime mtime) {
    return companionWithRequired<LocalFriendshipsCompanion>(userId, friendId, status, userSeq, mtime);
}

LocalFriendMessagesCompanion LocalFriendMessagesCompanion::insert(QString id, QString senderId, QString receiverId,
                                                                  QString msgType, QString content, qint64 userSeq,
                                                                  QDateTime createdAt) {
    return companionWithRequired<LocalFriendMessagesCompanion>(id, senderId, receiverId, msgType, content, userSeq,
                                                               createdAt);
}

LocalTreesCompanion LocalTreesCompanion::insert(QString id, QString userId, QString entityJson, QDateTime updatedAt,
                                                QDateTime createdAt) {
    return companionWithRequired<LocalTreesCompanion>(id, userId, entityJson, updatedAt, createdAt);
}

LocalCareLogsCompanion LocalCareLogsCompanion::insert(QString id, QString treeId, QString userId, QString entityJson,
                                                      QDateTime performedAt, QDateTime createdAt) {
    return companionWithRequired<LocalCareLogsCompanion>(id, treeId, userId, entityJson, performedAt, createdAt);
}

LocalPhotosCompanion LocalPhotosCompanion::insert(QString id, QString userId, QString entityJson, QDateTime capturedAt,
                                                  QDateTime createdAt, QDateTime updatedAt) {
    return companionWithRequired<LocalPhotosCompanion>(id, userId, entityJson, capturedAt, createdAt, updatedAt);
}

LocalGenericRowsCompanion LocalGenericRowsCompanion::insert(QString tableKey, QString id, QString userId,
                                                            QString entityJson, QDateTime createdAt) {
    return companionWithRequired<LocalGenericRowsCompanion>(tableKey, id, userId, entityJson, createdAt);
}

LocalDictionaryRowsCompanion LocalDictionaryRowsCompanion::insert(QString tableKey, QString id, QString entityJson) {
    return companionWithRequired<LocalDictionaryRowsCompanion>(tableKey, id, entityJson);
}

// The version is not asked for, so an insert that leaves it absent gets the column's SQL default.
LocalDictionaryVersionsCompanion LocalDictionaryVersionsCompanion::insert(QString tableKey) {
    return companionWithRequired<LocalDictionaryVersionsCompanion>(tableKey);
}

SyncCursorsCompanion SyncCursorsCompanion::insert(QString userId, QString tableKey) {
    return companionWithRequired<SyncCursorsCompanion>(userId, tableKey);
}

SyncKvCompanion SyncKvCompanion::insert(QString userId, QString key, QString val) {
    return companionWithRequired<SyncKvCompanion>(userId, key, val);
}

// Neither id nor attempts is a parameter; a caller that needs one sets its slot afterwards.
PendingOpsCompanion PendingOpsCompanion::insert(QString userId, QString kind, QString rowId, QString payloadJson,
                                                QDateTime queuedAt) {
    return companionWithRequired<PendingOpsCompanion>(userId, kind, rowId, payloadJson, queuedAt);
}

// ---- JSON and debug text -----------------------------------------------------------------------

namespace {

// JSON writing, JSON reading and debug text all take their names from here, so the keys cannot
// drift apart.
QString rowFieldName(const localdb::ColumnSpec &column) { return ColumnDef::fieldNameOf(QString::fromLatin1(column.name)); }

void putRowJson(Json &j, const std::string &key, const QString &v) { j[key] = v.toStdString(); }
void putRowJson(Json &j, const std::string &key, qint64 v) { j[key] = v; }
void putRowJson(Json &j, const std::string &key, bool v) { j[key] = v; }
// Rounds to the stored precision first, so a row gives the same JSON before and after a trip
// through the database: 1500 ms is written as 1000.
void putRowJson(Json &j, const std::string &key, const QDateTime &v) { j[key] = toStoredSeconds(v) * 1000; }
// Must stay below the plain overloads: the inner call finds them by ordinary lookup, which sees
// only what is declared above the template.
template <class T>
void putRowJson(Json &j, const std::string &key, const std::optional<T> &v) {
    // A null column keeps its key with a JSON null instead of being left out.
    if (v) putRowJson(j, key, *v);
    else j[key] = nullptr;
}

void takeRowJson(const Json &v, QString &out) {
    if (!v.is_string()) throw ArgumentError(QStringLiteral("expected a text"));
    out = QString::fromStdString(v.get<std::string>());
}
// Accepts integers only; a number written as 3.0 is a float to the JSON library and is refused.
void takeRowJson(const Json &v, qint64 &out) {
    if (!v.is_number_integer()) throw ArgumentError(QStringLiteral("expected an integer"));
    out = v.get<qint64>();
}
void takeRowJson(const Json &v, bool &out) {
    if (!v.is_boolean()) throw ArgumentError(QStringLiteral("expected a boolean"));
    out = v.get<bool>();
}
// Milliseconds are taken as given, without rounding to seconds; the result is in local time.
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
        // Assigned only after the inner read succeeded, so a throw leaves out unchanged.
        out = std::move(value);
    }
}

QString rowDebugValue(const QString &v) { return v; }
QString rowDebugValue(qint64 v) { return QString::number(v); }
QString rowDebugValue(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
QString rowDebugValue(const QDateTime &v) { return v.toString(Qt::ISODate); }
// A null and a text column holding the word null print alike, since texts are not quoted.
template <class T>
QString rowDebugValue(const std::optional<T> &v) {
    return v ? rowDebugValue(*v) : QStringLiteral("null");
}

template <class Row>
void rowToJson(Json &j, const Row &row) {
    // Drops whatever j held before; as Json is an ordered type, the keys then keep the order in
    // which the columns are visited.
    j = Json::object();
    localdb::TableTraits<Row>::each(row, [&](const localdb::ColumnSpec &column, const auto &member) {
        putRowJson(j, rowFieldName(column).toStdString(), member);
    });
}

template <class Row>
void rowFromJson(const Json &j, Row &row) {
    if (!j.is_object()) throw ArgumentError(QStringLiteral("expected a JSON object"));
    // Read into a local row first, so that a failure halfway cannot leave the caller's row partly
    // overwritten.
    Row out;
    localdb::TableTraits<Row>::each(out, [&](const localdb::ColumnSpec &column, auto &member) {
        const std::string key = rowFieldName(column).toStdString();
        const auto it = j.find(key);
        // A missing key means null for a nullable column but fails for others, even where the
        // record has a default such as lineCount = 0. Keys that match no column are ignored.
        if (it == j.end()) {
            // The compile-time branch is needed because reset() does not exist on plain members
            // such as QString.
            if constexpr (localdb::isNullableColumn<std::remove_cvref_t<decltype(member)>>) member.reset();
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
    localdb::TableTraits<Row>::each(row, [&](const localdb::ColumnSpec &column, const auto &member) {
        parts << rowFieldName(column) + QStringLiteral(": ") + rowDebugValue(member);
    });
    return QString::fromLatin1(localdb::TableTraits<Row>::typeName) + u'(' + parts.join(QStringLiteral(", ")) + u')';
}

}  // namespace

// The JSON library finds to_json and from_json by argument-dependent lookup, so they have to live
// in tl beside the row types, not in the unnamed namespace. The header declares them from the same
// list, so a type added there also needs a TableTraits specialization that works with the
// templates above.
#define TL_LOCAL_ROW_FUNCTIONS(Row)                                              \
    void to_json(Json &j, const Row &row) { rowToJson(j, row); }                 \
    void from_json(const Json &j, Row &row) { rowFromJson(j, row); }             \
    QString toDebugString(const Row &row) { return rowDebug(row); }
TL_LOCAL_ROW_RECORDS(TL_LOCAL_ROW_FUNCTIONS)
#undef TL_LOCAL_ROW_FUNCTIONS

}  // namespace tl
