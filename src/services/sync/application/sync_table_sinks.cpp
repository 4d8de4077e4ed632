#include "services/sync/application/sync_table_sinks.h"

#include <QDateTime>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <cstring>

#include <qcoro/qcorofuture.h>

#include "services/supabase/backend_client.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "types/timestamp.h"
#include "utils/json_parse.h"

namespace tl {

namespace {

QString sinkJsonTypeName(const Json &v) {
    switch (v.type()) {
    case Json::value_t::null: return QStringLiteral("Null");
    case Json::value_t::boolean: return QStringLiteral("bool");
    case Json::value_t::string: return QStringLiteral("String");
    case Json::value_t::number_float: return QStringLiteral("double");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return QStringLiteral("int");
    case Json::value_t::array: return QStringLiteral("List");
    case Json::value_t::object: return QStringLiteral("Map");
    default: return QStringLiteral("Object");
    }
}

QString sinkJsonText(const Json &v) {
    if (v.is_string()) return fromStd(v.get<std::string>());
    return fromStd(v.dump());
}

/// The row's value under `key`, null when it has none; read in place (a copy for every field
/// of every pulled row cost as much as reading them).
const Json &sinkField(const Json &row, const char *key) {
    static const Json none;
    auto it = row.find(key);
    return it == row.end() ? none : *it;
}

QString sinkRequiredText(const Json &row, const char *key) {
    const Json &v = sinkField(row, key);
    if (!v.is_string())
        throw SyncFormatError(QStringLiteral("expected text \"%1\", got %2").arg(QLatin1String(key), sinkJsonTypeName(v)));
    return fromStd(v.get<std::string>());
}

QDateTime sinkParseDt(const Json &value, const char *key) {
    if (!value.is_string())
        throw SyncFormatError(QStringLiteral("expected an ISO-8601 text \"%1\", got %2").arg(QLatin1String(key), sinkJsonTypeName(value)));
    auto parsed = Timestamp::parseIso8601(fromStd(value.get<std::string>()));
    if (!parsed) throw SyncFormatError(QStringLiteral("bad date-time \"%1\": %2").arg(QLatin1String(key), sinkJsonText(value)));
    return parsed->toDateTime();
}

/// An absent or null value gives the fallback; any other must be ISO-8601 text.
QDateTime sinkParseDtOr(const Json &row, const char *key, const QDateTime &fallback) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return fallback;
    return sinkParseDt(*it, key);
}

std::optional<QDateTime> sinkDeletedAt(const Json &row) {
    const Json &v = sinkField(row, "deleted_at");
    if (v.is_null()) return std::nullopt;
    return sinkParseDt(v, "deleted_at");
}

/// "tree_id" as text; absent or null gives none.
std::optional<QString> sinkTreeId(const Json &row) {
    const Json &v = sinkField(row, "tree_id");
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw SyncFormatError(QStringLiteral("expected text \"tree_id\", got ") + sinkJsonTypeName(v));
    return fromStd(v.get<std::string>());
}

QString sinkEntityText(const Json &row) { return fromStd(row.dump()); }

/// The texts of the elements of a JSON array, in order, each without the white space around
/// it; none for a text that is not one closed array with nothing but white space after it.
/// Brackets and commas inside strings are skipped; the elements themselves are checked when each
/// is parsed.
std::optional<std::vector<std::string_view>> arrayElementTexts(const QByteArray &text) {
    std::vector<std::string_view> out;
    const char *const data = text.constData();
    const qsizetype size = text.size();
    const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    qsizetype i = 0;
    while (i < size && space(data[i])) ++i;
    if (i == size || data[i] != '[') return std::nullopt;
    ++i;
    int depth = 0;
    qsizetype from = -1, to = -1;  // the element being read: its first byte and one past its last
    for (; i < size; ++i) {
        const char c = data[i];
        if (c == '"') {
            if (from < 0) from = i;
            // The string ends at the next quote that an even number of backslashes precedes; most
            // of a row's bytes are in its strings, and memchr passes over them fastest.
            for (;;) {
                const void *quote = std::memchr(data + i + 1, '"', size_t(size - i - 1));
                if (!quote) return std::nullopt;
                i = static_cast<const char *>(quote) - data;
                qsizetype slashes = 0;
                while (data[i - 1 - slashes] == '\\') ++slashes;  // stops at the opening quote at the latest
                if (slashes % 2 == 0) break;
            }
            to = i + 1;
            continue;
        }
        if (space(c)) continue;
        if (depth == 0 && (c == ',' || c == ']')) {
            if (from >= 0) out.emplace_back(data + from, size_t(to - from));
            else if (c == ',' || !out.empty()) return std::nullopt;  // an empty element
            from = -1;
            if (c == ']') break;
            continue;
        }
        if (from < 0) from = i;
        to = i + 1;
        if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') --depth;
    }
    if (i >= size) return std::nullopt;
    for (++i; i < size; ++i)
        if (!space(data[i])) return std::nullopt;
    return out;
}

template <typename Row>
LocalRowState stateOf(const std::optional<Row> &row) {
    if (!row) return {};
    return LocalRowState{row->entityJson, row->deletedAt.has_value()};
}

/// The page's rows, parsed when they came as the answer's text.
std::vector<Json> pageRowsOf(SyncTableSink::PageRows rows) {
    if (auto *parsed = std::get_if<std::vector<Json>>(&rows)) return std::move(*parsed);
    std::optional<Json> page = parseJson(std::get<QByteArray>(rows));
    if (!page || !page->is_array()) throw BackendClient::invalidJsonAnswer();
    return std::move(page->get_ref<Json::array_t &>());
}

/// The threads that convert pulled pages, apart from the shared pool: there a first sync's
/// transcript writes (dozens at once) kept each page waiting, and the pull waited with it.
QThreadPool &pageConverters() {
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;  // kept to the end: a conversion may still run at exit
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

/// A pulled page's rows as local rows, parsed and converted on a worker in one go: hundreds of
/// rows a page on the event loop held back everything else a first sync runs there (the
/// transcripts of the conversation list among them). A page that came as the answer's text is
/// parsed a row at a time, and each row keeps its own text as its entity: writing every row out
/// again took as long as parsing it. The rows are freed there too.
template <typename Companion, typename Convert>
QCoro::Task<QList<Companion>> convertRows(SyncTableSink::PageRows page, Convert convert) {
    auto converting = QtConcurrent::run(&pageConverters(), [page = std::move(page), convert]() mutable {
        std::pair<QList<Companion>, std::exception_ptr> out;
        try {
            const QByteArray *text = std::get_if<QByteArray>(&page);
            if (const auto elements = text ? arrayElementTexts(*text) : std::nullopt) {
                out.first.reserve(qsizetype(elements->size()));
                for (const std::string_view element : *elements) {
                    const std::optional<Json> row = parseJson(element);
                    if (!row) throw BackendClient::invalidJsonAnswer();
                    out.first.append(convert(*row, QString::fromUtf8(element.data(), qsizetype(element.size()))));
                }
            } else {
                // Rows parsed already, or a text that is no plain array (which fails as a whole).
                const std::vector<Json> rows = pageRowsOf(std::move(page));
                out.first.reserve(qsizetype(rows.size()));
                for (const Json &r : rows) out.first.append(convert(r, sinkEntityText(r)));
            }
        } catch (...) {
            out.second = std::current_exception();
        }
        return out;
    });
    auto [list, error] = co_await converting;
    if (error) std::rethrow_exception(error);
    co_return list;
}

/// The write of converted rows of `table`. The rows are copied into the write's own frame (a
/// shared copy), so the returned task does not depend on the function staying alive. A row whose
/// deletion made here still waits in the outbox keeps it against the page.
template <typename Companion>
SyncTableSink::PageWrite writeOf(QList<Companion> rows, const QString &table) {
    return [rows = std::move(rows), deleteKind = GenericSyncService::opDelete(table)](
               LocalDatabase &db, std::optional<SyncCursorsCompanion> cursor, std::shared_ptr<LocalDatabase::PageChain> chain) {
        return db.insertOrReplaceRows(rows, std::move(cursor), deleteKind, std::move(chain));
    };
}

/// A table with its own local table: how a backend row becomes a local row, and the local
/// database's writer and reader of that table.
template <typename Companion, typename Row>
class EntitySink final : public SyncTableSink {
public:
    /// The row and its entity text.
    using ToCompanion = Companion (*)(const Json &row, QString entity);
    using Upsert = QCoro::Task<void> (LocalDatabase::*)(Companion row, std::optional<LocalRowState> onlyIf);
    using Get = QCoro::Task<std::optional<Row>> (LocalDatabase::*)(QString id);
    using SoftDelete = QCoro::Task<qint64> (LocalDatabase::*)(QString id, QDateTime deletedAt, std::optional<PendingOpsCompanion> deletion);

    /// `softDelete` may be null: the table's rows are not deleted on this device.
    EntitySink(QString table, ToCompanion toCompanion, Upsert upsert, Get get, SoftDelete softDelete)
        : _table(std::move(table)), _toCompanion(toCompanion), _upsert(upsert), _get(get), _softDelete(softDelete) {}
    QString table() const override { return _table; }
    // Not a coroutine: the write's own task takes the converted row.
    QCoro::Task<void> upsertRemote(LocalDatabase &db, Json row, std::optional<LocalRowState> onlyIf) const override {
        return (db.*_upsert)(_toCompanion(row, sinkEntityText(row)), std::move(onlyIf));
    }
    QCoro::Task<PageWrite> convertPage(PageRows rows) const override {
        auto converting = convertRows<Companion>(std::move(rows), _toCompanion);
        QList<Companion> list = co_await std::move(converting);
        co_return writeOf(std::move(list), _table);
    }
    QCoro::Task<LocalRowState> readState(LocalDatabase &db, QString id) const override {
        auto row = co_await read(db, std::move(id));
        co_return stateOf(row);
    }
    QCoro::Task<qint64> markDeleted(LocalDatabase &db, QString id, QDateTime deletedAt, PendingOpsCompanion deletion) const override {
        if (!_softDelete) throw StateError(QStringLiteral("Rows of ") + _table + QStringLiteral(" are not deleted on this device"));
        co_return co_await softDelete(db, std::move(id), std::move(deletedAt), std::move(deletion));
    }

private:
    // Called outside the coroutines' frames, where the optimiser follows the member pointers.
    QCoro::Task<std::optional<Row>> read(LocalDatabase &db, QString id) const { return (db.*_get)(std::move(id)); }
    QCoro::Task<qint64> softDelete(LocalDatabase &db, QString id, QDateTime deletedAt, PendingOpsCompanion deletion) const {
        return (db.*_softDelete)(std::move(id), std::move(deletedAt), std::move(deletion));
    }

    QString _table;
    ToCompanion _toCompanion;
    Upsert _upsert;
    Get _get;
    SoftDelete _softDelete;
};

LocalTreesCompanion treeCompanion(const Json &row, QString entity) {
    const QDateTime created = sinkParseDt(sinkField(row, "created_at"), "created_at");
    auto c = LocalTreesCompanion::insert(sinkRequiredText(row, "id"), sinkRequiredText(row, "user_id"), std::move(entity),
                                         sinkParseDtOr(row, "updated_at", created), created);
    c.userSeq = std::optional<qint64>(syncAsInt(sinkField(row, "user_seq")));
    c.deletedAt = sinkDeletedAt(row);
    return c;
}

LocalCareLogsCompanion careLogCompanion(const Json &row, QString entity) {
    const QDateTime created = sinkParseDt(sinkField(row, "created_at"), "created_at");
    auto c = LocalCareLogsCompanion::insert(sinkRequiredText(row, "id"), sinkTreeId(row).value_or(QString()),
                                            sinkRequiredText(row, "user_id"), std::move(entity),
                                            sinkParseDtOr(row, "performed_at", created), created);
    c.userSeq = std::optional<qint64>(syncAsInt(sinkField(row, "user_seq")));
    c.deletedAt = sinkDeletedAt(row);
    return c;
}

LocalPhotosCompanion photoCompanion(const Json &row, QString entity) {
    const QDateTime created = sinkParseDt(sinkField(row, "created_at"), "created_at");
    auto c = LocalPhotosCompanion::insert(sinkRequiredText(row, "id"), sinkRequiredText(row, "user_id"), std::move(entity),
                                          sinkParseDtOr(row, "captured_at", created), created,
                                          sinkParseDtOr(row, "updated_at", created));
    c.treeId = sinkTreeId(row);
    c.userSeq = std::optional<qint64>(syncAsInt(sinkField(row, "user_seq")));
    c.deletedAt = sinkDeletedAt(row);
    return c;
}

class BucketSink final : public SyncTableSink {
public:
    explicit BucketSink(QString table) : _table(std::move(table)) {}
    QString table() const override { return _table; }
    LocalGenericRowsCompanion toCompanion(const Json &row) const { return companionOf(_table, row, sinkEntityText(row)); }
    static LocalGenericRowsCompanion companionOf(const QString &table, const Json &row, QString entity) {
        const QDateTime created = sinkParseDtOr(row, "created_at", QDateTime::currentDateTimeUtc());
        auto c = LocalGenericRowsCompanion::insert(table, sinkRequiredText(row, "id"), sinkRequiredText(row, "user_id"),
                                                   std::move(entity), created);
        c.userSeq = std::optional<qint64>(syncAsInt(sinkField(row, "user_seq")));
        c.deletedAt = sinkDeletedAt(row);
        return c;
    }
    QCoro::Task<void> upsertRemote(LocalDatabase &db, Json row, std::optional<LocalRowState> onlyIf) const override {
        auto task = db.upsertGenericRow(toCompanion(row), std::move(onlyIf));
        co_await std::move(task);
    }
    QCoro::Task<PageWrite> convertPage(PageRows rows) const override {
        auto converting =
            convertRows<LocalGenericRowsCompanion>(std::move(rows), [table = _table](const Json &r, QString entity) { return companionOf(table, r, std::move(entity)); });
        QList<LocalGenericRowsCompanion> list = co_await std::move(converting);
        co_return writeOf(std::move(list), _table);
    }
    QCoro::Task<LocalRowState> readState(LocalDatabase &db, QString id) const override {
        auto task = db.getGenericRow(id, _table);
        auto row = co_await std::move(task);
        co_return stateOf(row);
    }
    QCoro::Task<qint64> markDeleted(LocalDatabase &db, QString id, QDateTime deletedAt, PendingOpsCompanion deletion) const override {
        auto task = db.softDeleteGenericRow(std::move(id), _table, std::move(deletedAt), std::move(deletion));
        co_return co_await std::move(task);
    }

private:
    QString _table;
};

}  // namespace

QCoro::Task<void> SyncTableSink::writePage(LocalDatabase &db, std::vector<Json> rows, std::optional<SyncCursorsCompanion> cursor) const {
    auto converting = convertPage(std::move(rows));
    const PageWrite write = co_await std::move(converting);
    auto writing = write(db, std::move(cursor), nullptr);
    co_await std::move(writing);
}

qint64 syncAsInt(const Json &value) {
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<qint64>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d)) return qint64(std::trunc(d));
    }
    if (value.is_string()) {
        bool ok = false;
        const qint64 v = fromStd(value.get<std::string>()).trimmed().toLongLong(&ok, 10);
        if (ok) return v;
    }
    throw SyncFormatError(QStringLiteral("expected int-ish, got ") + sinkJsonTypeName(value) + QStringLiteral(": ") +
                          sinkJsonText(value));
}

std::shared_ptr<const SyncTableSink> sinkFor(const QString &table) {
    static const auto trees = std::make_shared<const EntitySink<LocalTreesCompanion, LocalTree>>(
        QStringLiteral("orchard_trees"), treeCompanion, &LocalDatabase::upsertTree, &LocalDatabase::getTree,
        &LocalDatabase::softDeleteLocalTree);
    static const auto careLogs = std::make_shared<const EntitySink<LocalCareLogsCompanion, LocalCareLog>>(
        QStringLiteral("orchard_care_logs"), careLogCompanion, &LocalDatabase::upsertCareLog, &LocalDatabase::getCareLog, nullptr);
    static const auto photos = std::make_shared<const EntitySink<LocalPhotosCompanion, LocalPhoto>>(
        QStringLiteral("g_photos"), photoCompanion, &LocalDatabase::upsertPhoto, &LocalDatabase::getPhoto,
        &LocalDatabase::softDeleteLocalPhoto);
    if (table == QLatin1String("orchard_trees")) return trees;
    if (table == QLatin1String("orchard_care_logs")) return careLogs;
    if (table == QLatin1String("g_photos")) return photos;
    return std::make_shared<const BucketSink>(table);
}

}  // namespace tl
