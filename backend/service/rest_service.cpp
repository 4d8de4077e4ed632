#include "service/rest_service.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "scheduler/backend_options.h"
#include "service/auth_service.h"
#include "store/backend_database.h"
#include "store/bytea.h"
#include "store/sql_query.h"
#include "store/storage_retry.h"
#include "store/write_transaction.h"
#include "utils/json_dom.h"
#include "utils/json_parse.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

struct Prefer {
    QString returnKind = QStringLiteral("minimal");
    QString resolution;
    bool count = false;
};

Prefer parsePrefer(const HttpRequest &request) {
    Prefer p;
    for (const QByteArray &raw : request.header("prefer").split(',')) {
        const QString token = QString::fromLatin1(raw.trimmed());
        if (token.startsWith(QLatin1String("return="))) p.returnKind = token.mid(7);
        else if (token.startsWith(QLatin1String("resolution="))) p.resolution = token.mid(11);
        else if (token.startsWith(QLatin1String("count="))) p.count = true;
    }
    return p;
}

/// Whether a request's method sends a body to be written.
bool sendsBody(const QByteArray &method) { return method == "POST" || method == "PATCH"; }

RestError invalidJson() { return RestError{400, QStringLiteral("PGRST102"), QStringLiteral("Empty or invalid json"), {}, {}}; }

bool wantsObject(const HttpRequest &request) {
    return request.header("accept").contains("application/vnd.pgrst.object+json");
}

RestError rlsError(const TableSpec &table, const Caller &caller) {
    return RestError{caller.isSignedIn() ? 403 : 401, QStringLiteral("42501"),
                     QStringLiteral("new row violates row-level security policy for table \"%1\"").arg(table.name), {}, {}};
}

/// The row's values of `columns`, as a unique violation names them.
QString keyText(const Json &row, const QStringList &columns) {
    QStringList values;
    for (const auto &c : columns) {
        const Json v = row.value(c.toStdString(), Json());
        values << (v.is_string() ? fromStd(v.get<std::string>()) : fromStd(v.dump()));
    }
    return values.join(QStringLiteral(", "));
}

/// A select of every column ("*" or nothing named).
bool wholeRows(const std::vector<SelectItem> &select) {
    return select.empty() || (select.size() == 1 && select.front().column == QLatin1String("*"));
}

/// "first-last/total" of a page of `rows` rows from `offset`; "*" for an empty page or an
/// uncounted total.
QByteArray contentRange(qint64 offset, qint64 rows, bool counting, qint64 total) {
    const QByteArray range = rows == 0 ? QByteArray("*") : QByteArray::number(offset) + '-' + QByteArray::number(offset + rows - 1);
    return range + '/' + (counting ? QByteArray::number(total) : QByteArray("*"));
}

/// The rows a `Range` header asks for ("first-last" or "first-", counted from 0), within the
/// query's own limit and offset as the hosted service takes them; an error for a range that ends
/// before it begins. A header of another form is not a range and asks for nothing.
std::optional<RestError> narrowToRange(const HttpRequest &request, RestQuery &q) {
    const QByteArray range = request.header("range").trimmed();
    const qsizetype dash = range.indexOf('-');
    if (range.isEmpty() || dash <= 0) return std::nullopt;
    bool firstOk = false, lastOk = true;
    const qint64 first = range.left(dash).toLongLong(&firstOk);
    const QByteArray lastText = range.mid(dash + 1);
    const bool open = lastText.isEmpty();  // "first-": every row from there
    const qint64 last = open ? 0 : lastText.toLongLong(&lastOk);
    if (!firstOk || !lastOk || first < 0) return std::nullopt;
    if (!open && last < first)
        return RestError{416, QStringLiteral("PGRST103"), QStringLiteral("Requested range not satisfiable"),
                         QStringLiteral("The range %1 ends before it begins").arg(QString::fromLatin1(range)), {}};
    const qint64 offset = std::max(q.offset.value_or(0), first);
    // Past the last row asked for, by the query and by the header; -1: no end.
    qint64 end = q.limit ? q.offset.value_or(0) + *q.limit : -1;
    if (!open) end = end < 0 ? last + 1 : std::min(end, last + 1);
    q.offset = offset;
    if (end >= 0) q.limit = std::max<qint64>(0, end - offset);
    return std::nullopt;
}

/// Says which rows a read answers, as the hosted service does: a counted read that holds fewer
/// rows than there are is answered 206, one that begins past the last row 416.
void markRange(HttpResponse &r, qint64 offset, qint64 rows, bool counting, qint64 total) {
    r.setHeader("Content-Range", contentRange(offset, rows, counting, total));
    if (!counting) return;
    if (offset > total) {
        r = restError(RestError{416, QStringLiteral("PGRST103"), QStringLiteral("Requested range not satisfiable"),
                                QStringLiteral("An offset of %1 was requested, but there are only %2 rows.").arg(offset).arg(total), {}});
        r.setHeader("Content-Range", "*/" + QByteArray::number(total));
    } else if (rows < total && r.status == 200) {
        r.status = 206;
    }
}

HttpResponse representation(const HttpRequest &request, int status, std::vector<Json> rows,
                            const std::vector<SelectItem> &select, const TableSpec &table, bool readFromStore = false) {
    Json out = Json::array();
    // Rows read from the store already hold every column in the table's order: "*" takes them
    // as they are.
    const bool whole = readFromStore && wholeRows(select);
    for (auto &r : rows) {
        if (whole) out.push_back(std::move(r));
        else out.push_back(project(r, select, table));
    }
    if (wantsObject(request)) {
        if (out.size() != 1)
            return restError(RestError{406, QStringLiteral("PGRST116"),
                                       QStringLiteral("Cannot coerce the result to a single JSON object"),
                                       QStringLiteral("The result contains %1 rows").arg(out.size()), {}});
        return HttpResponse::json(status, out[0]);
    }
    return HttpResponse::json(status, out);
}

}  // namespace

HttpResponse restError(const RestError &error) { return HttpResponse::json(error.status, error.toJson()); }

namespace {

/// The answer of a write that returns its rows: as many of them, and as many bytes, as a read's
/// answer holds (the first row however large); cut short, its Content-Range says which came of
/// how many written. `total`: the rows written, of which `rows` are the first.
HttpResponse writtenRepresentation(const HttpRequest &request, int status, std::vector<Json> rows, qint64 total,
                                   const std::vector<SelectItem> &select, const TableSpec &table, const BackendOptions &options) {
    if (wantsObject(request)) return representation(request, status, std::move(rows), select, table);
    QByteArray text = "[";
    qint64 answered = 0;
    for (const Json &row : rows) {
        if (options.maxRowsPerAnswer > 0 && answered >= options.maxRowsPerAnswer) break;
        const std::string one = project(row, select, table).dump();
        if (answered > 0 && options.maxAnswerBytes > 0 && text.size() + qint64(one.size()) + 2 > options.maxAnswerBytes) break;
        if (answered++ > 0) text += ',';
        text.append(one.data(), qsizetype(one.size()));
    }
    text += ']';
    HttpResponse r = HttpResponse::json(status, Json::array());
    r.body = std::move(text);
    if (answered < total) r.setHeader("Content-Range", contentRange(0, answered, true, total));
    return r;
}

}  // namespace

RestError wrongJsonKind(const Json::exception &e) {
    return RestError{400, QStringLiteral("PGRST102"), QStringLiteral("A value of the request has the wrong JSON type"),
                     QString::fromUtf8(e.what()), {}};
}

namespace {

/// Whether a user's `created_at` is kept: one that is no time still to come.
bool keepsClientCreatedAt(const Json &created) {
    if (!created.is_string()) return true;
    const std::optional<qint64> at = timestampMicros(fromStd(created.get<std::string>()));
    const std::optional<qint64> now = timestampMicros(timestampNow());
    return at && now && *at <= *now;
}

/// A user's write never chooses when a row was changed: the store stamps updated_at, so a row
/// cannot claim a time in the future and win every last-writer-wins comparison. A record made
/// offline keeps when it was made, but never a time still to come. The service role's writes
/// are taken as given.
void dropClientStamps(const Caller &caller, Json &row) {
    if (caller.isService()) return;
    row.erase("updated_at");
    const auto created = row.find("created_at");
    if (created != row.end() && !keepsClientCreatedAt(*created)) row.erase(created);
}

/// Whether a JSON number lies outside what a 64-bit integer holds. An integer literal past it
/// reads as unsigned or as a real; a real at the ends of the range may be one rounded there.
bool beyondInt64(const Json &v) {
    if (v.is_number_unsigned()) return v.get<quint64>() > quint64(std::numeric_limits<qint64>::max());
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return !(d > -9223372036854775808.0 && d < 9223372036854775808.0);
}

/// Checks and coerces one written value in place: it must suit the column's type.
std::optional<RestError> validateWrittenCell(const QString &name, const ColumnSpec &col, Json &v, const TableSpec &table) {
    auto typeError = [&](const char *typeName) {
        return RestError{400, QStringLiteral("22P02"),
                         QStringLiteral("invalid input syntax for type %1: \"%2\"")
                             .arg(QLatin1String(typeName), v.is_string() ? fromStd(v.get<std::string>()) : fromStd(v.dump())),
                         {}, {}};
    };
    if (v.is_null()) return std::nullopt;
    switch (col.type) {
    case ColumnType::Integer:
        if (v.is_string()) {
            bool ok = false;
            const qint64 n = fromStd(v.get<std::string>()).trimmed().toLongLong(&ok);
            if (!ok) return typeError("integer");
            v = n;
        } else if (beyondInt64(v)) {
            return RestError{400, QStringLiteral("22003"),
                             QStringLiteral("value \"%1\" is out of range for type bigint").arg(fromStd(v.dump())), {}, {}};
        } else if (v.is_number_float()) {
            const double d = v.get<double>();
            if (d != double(qint64(d))) return typeError("integer");
            v = qint64(d);
        } else if (!v.is_number_integer()) {
            return typeError("integer");
        }
        break;
    case ColumnType::Number:
        // The store keeps 64-bit integers: a larger one is kept as the real number it is.
        if (v.is_number_unsigned() && beyondInt64(v)) v = v.get<double>();
        if (v.is_string()) {
            bool ok = false;
            const double d = fromStd(v.get<std::string>()).trimmed().toDouble(&ok);
            // "NaN" and "inf" read as numbers, but no JSON answer can give them back: the
            // row would read as null while filters saw a value.
            if (!ok || !std::isfinite(d)) return typeError("numeric");
            v = d;
        } else if (!v.is_number()) {
            return typeError("numeric");
        }
        break;
    case ColumnType::Boolean:
        if (!v.is_boolean()) return typeError("boolean");
        break;
    case ColumnType::Timestamp: {
        if (!v.is_string()) return typeError("timestamp with time zone");
        auto parsed = parseFilter(name, QStringLiteral("eq.") + fromStd(v.get<std::string>()), FilterValue::Listed);
        if (auto e = checkColumns(std::get<FilterNode>(parsed), table)) return RestError{400, QStringLiteral("22007"), e->message, {}, {}};
        break;
    }
    case ColumnType::Text:
    case ColumnType::Uuid:
        if (v.is_number() || v.is_boolean()) v = v.dump();
        else if (!v.is_string()) return typeError(col.type == ColumnType::Uuid ? "uuid" : "text");
        break;
    case ColumnType::Json: break;
    case ColumnType::Bytea: {
        if (!v.is_string()) return typeError("bytea");
        auto bytes = byteaFromInput(fromStd(v.get<std::string>()));
        if (!bytes) return typeError("bytea");
        v = toStd(byteaText(*bytes));
        break;
    }
    }
    return std::nullopt;
}

/// Whether a value is stored as it is given: validating it would neither change nor refuse it.
bool storedAsGiven(const ColumnSpec &col, const Json &v) {
    if (v.is_null()) return true;
    switch (col.type) {
    case ColumnType::Integer: return v.is_number_integer() && !beyondInt64(v);
    case ColumnType::Number: return v.is_number() && !(v.is_number_unsigned() && beyondInt64(v));
    case ColumnType::Boolean: return v.is_boolean();
    case ColumnType::Text:
    case ColumnType::Uuid: return v.is_string();
    case ColumnType::Json: return true;
    case ColumnType::Timestamp:
    case ColumnType::Bytea: return false;
    }
    return false;
}

}  // namespace

std::variant<Json, RestError> validateWrittenRow(Json row, const TableSpec &table) {
    if (!row.is_object())
        return RestError{400, QStringLiteral("PGRST102"), QStringLiteral("All object keys must match"), {}, {}};
    // Each value is checked, and converted where its column takes another form, in place.
    for (auto it = row.begin(); it != row.end(); ++it) {
        const QString name = fromStd(it.key());
        const ColumnSpec *col = table.column(name);
        if (!col)
            return RestError{400, QStringLiteral("PGRST204"),
                             QStringLiteral("Could not find the '%1' column of '%2' in the schema cache").arg(name, table.name),
                             {}, {}};
        if (auto e = validateWrittenCell(name, *col, it.value(), table)) return *e;
    }
    return row;
}

RestService::RestService(RowStore &rows, const TableRegistry &tables, const ProcedureRegistry &procedures, AuthService &auth,
                         const BackendOptions &options, qint64 readBudgetMs)
    : _rows(rows), _tables(tables), _procedures(procedures), _auth(auth), _options(options), _readBudgetMs(readBudgetMs),
      _spill(WriteBudget::spillOf(rows.db(), options)) {}

/// The body of an insert as simdjson's document, kept with the request until the writer has
/// bound its rows.
struct ParsedRows {
    simdjson::dom::document document;
    simdjson::dom::element root;
};

namespace {

/// Parses an insert's body into a document of its own, with the depth limit of parseJson. False
/// when the text is refused for any reason (parseJson then reads it, or gives the reason).
bool parseRows(std::string_view text, ParsedRows &rows) { return JsonDomParser().parseInto(text, rows.document, rows.root); }

}  // namespace

std::optional<RestError> RestService::readBody(HttpRequest &request, const QString &subPath, const BackendOptions &options) {
    if (request.parsedBody || request.parsedRows || !sendsBody(request.method)) return std::nullopt;
    const bool procedure = subPath.startsWith(QLatin1String("/rpc/"));
    if (request.body.isEmpty()) {
        if (!procedure) return invalidJson();
        request.parsedBody = std::make_shared<const Json>(Json::object());
        return std::nullopt;
    }
    auto tooManyRows = [&] {
        return RestError{413, QStringLiteral("PGRST413"), QStringLiteral("Payload Too Large"),
                         QStringLiteral("A write takes at most %1 rows").arg(options.maxWriteRows), QStringLiteral("Send fewer rows at a time.")};
    };
    // The rows are counted before any value is built: a body of empty rows holds millions.
    if (request.method == "POST" && !procedure) {
        // An insert's rows are bound from the document itself (see insert).
        auto rows = std::make_shared<ParsedRows>();
        if (parseRows(std::string_view(request.body.constData(), size_t(request.body.size())), *rows)) {
            if (rows->root.is_array()) {
                const simdjson::dom::array elements = rows->root.get_array().value_unsafe();
                if (elements.size() > size_t(options.maxWriteRows)) return tooManyRows();
            }
            request.parsedRows = std::move(rows);
            return std::nullopt;
        }
    }
    Json body;
    JsonDomParser parser;
    simdjson::dom::element root;
    if (parser.parse(std::string_view(request.body.constData(), size_t(request.body.size())), root)) {
        if (root.is_array() && root.get_array().value_unsafe().size() > size_t(options.maxWriteRows)) return tooManyRows();
        toJson(root, body);
    } else if (std::optional<Json> parsed = parseJson(request.body)) {  // what the fast parser does not read
        if (parsed->is_array() && parsed->size() > size_t(options.maxWriteRows)) return tooManyRows();
        body = std::move(*parsed);
    } else {
        return invalidJson();
    }
    request.parsedBody = std::make_shared<const Json>(std::move(body));
    return std::nullopt;
}

namespace {

/// What a write changes past the page cache spills into the database's log before its commit, and
/// stays in the log's file when the write is undone: a write is stopped, as at the end of its time,
/// once it has written more than `maxPages` into the log since it began. The log's file says
/// nothing of that: earlier undone writes may have left it larger than the log's content, which
/// is where this write's spill begins.
std::function<bool()> spillStop(SQLite::Database &db, qint64 maxPages) {
    const std::uint32_t before = logPagesWritten(db);
    return [&db, before, maxPages] { return qint64(std::uint32_t(logPagesWritten(db) - before)) > maxPages; };
}

}  // namespace

WriteBudget::WriteBudget(SQLite::Database &db, qint64 budgetMs, Spill spill, QueryBudget::Stops stops)
    : _spill(spill.pages > 0 ? std::optional<QueryStop>(std::in_place, spillStop(db, spill.pages)) : std::nullopt), _budgetMs(budgetMs),
      _maxLogBytes(spill.maxLogBytes), _budget(db, budgetMs, stops) {}

WriteBudget::Spill WriteBudget::spillOf(SQLite::Database &db, const BackendOptions &options) {
    return Spill{logPagesIn(db, options.maxLogBytes / 4), options.maxLogBytes};
}

RestError WriteBudget::stopped(const QString &what, const QString &hint) const {
    const QString details =
        _spill && _spill->stopped()
            ? QStringLiteral("the %1's changes filled a quarter of the database's log (at most %2 bytes)").arg(what).arg(_maxLogBytes)
            : QStringLiteral("the %1 ran past %2 ms").arg(what).arg(_budgetMs);
    return RestError{500, QStringLiteral("57014"), QStringLiteral("canceling statement due to statement timeout"), details, hint};
}

HttpResponse RestService::handle(const HttpRequest &request, const QString &subPath, const Caller &caller) {
    if (sendsBody(request.method) && !request.parsedBody && !request.parsedRows) {
        // Not read yet (a request handed to the service directly rather than through its queue).
        HttpRequest read = request;
        if (auto refusal = readBody(read, subPath, _options)) return restError(*refusal);
        return handle(read, subPath, caller);
    }
    if (subPath.isEmpty() || subPath == QLatin1String("/")) {
        if (request.method == "HEAD") return HttpResponse::empty(200);
        if (request.method == "GET") return HttpResponse::json(200, Json{{"tables", _tables.names()}});
        return restError(RestError{405, QStringLiteral("PGRST117"), QStringLiteral("Unsupported HTTP method"), {}, {}});
    }
    if (subPath.startsWith(QLatin1String("/rpc/"))) return callProcedure(request, subPath.mid(5), caller);
    const QString name = subPath.mid(1);
    const TableSpec *table = name.contains('/') ? nullptr : _tables.find(name);
    if (!table)
        return restError(RestError{404, QStringLiteral("PGRST205"),
                                   QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(name), {}, {}});
    const bool reading = request.method == "GET" || request.method == "HEAD";
    std::optional<WriteBudget> budget;
    return retryStorageOnce(
        QStringLiteral("table ") + table->name,
        [&] {
            _rows.prepare(*table);
            for (const QString &other : table->readScopeTables)
                if (const TableSpec *read = _tables.find(other)) _rows.prepare(*read);
            // Filters and row counts are the client's: what they cost is bounded by the time
            // they may take. A write holds every other user's writes while it runs: it gets less.
            budget.emplace(_rows.db(), reading ? _readBudgetMs : _options.writeBudgetMs, reading ? WriteBudget::Spill{} : _spill);
            if (reading) return select(request, *table, caller);
            if (request.method == "POST") return insert(request, *table, caller);
            if (request.method == "PATCH") return update(request, *table, caller);
            if (request.method == "DELETE") return remove(request, *table, caller);
            return restError(RestError{405, QStringLiteral("PGRST117"), QStringLiteral("Unsupported HTTP method"), {}, {}});
        },
        [&](const std::exception &e) {
            if (const auto *kind = dynamic_cast<const Json::exception *>(&e)) return restError(wrongJsonKind(*kind));
            if (isBudgetSpent(e) && budget)
                return restError(budget->stopped(QStringLiteral("request"), request.method == "POST"
                                                                              ? QStringLiteral("Send fewer rows at a time.")
                                                                              : QStringLiteral("Narrow the filter, or ask for fewer rows at a time.")));
            logLine(QStringLiteral("[backend] storage failure on table ") + table->name + QStringLiteral(": ") +
                    QString::fromUtf8(e.what()));
            return restError(RestError{500, QStringLiteral("XX000"), QStringLiteral("internal storage failure"), {}, {}});
        });
}

namespace {

/// The shape of an update's or delete's search for its rows when its statement can be kept: one
/// comparison of a column with a value (id=eq.X, what nearly every write of the clients sends), for
/// a table whose rules add no SQL of their own. The shape holds everything the statement's text
/// depends on but the values: the column and its type, the table's rules and owner column, and the
/// caller's kind; none for any other filter.
std::optional<std::string> keptTargetShape(const TableSpec &table, const Caller &caller, const FilterNode &filter) {
    if (table.read == ReadRule::Custom && table.readScope) return std::nullopt;
    if (filter.kind != FilterNode::Kind::And || filter.negate || filter.children.size() != 1) return std::nullopt;
    const FilterNode &only = filter.children.front();
    if (only.kind != FilterNode::Kind::Condition || only.negate || only.op != FilterOp::Eq || !only.jsonKey.isEmpty())
        return std::nullopt;
    const ColumnSpec *column = table.column(only.column);
    if (!column) return std::nullopt;
    const char kind = caller.isService() ? 's' : caller.isSignedIn() ? 'u' : 'a';
    return (only.column + QChar(0x1f) + table.ownerColumn).toStdString() + '\x1f' + kind + char('0' + int(column->type)) +
           char('0' + int(table.read)) + char('0' + int(table.write));
}

}  // namespace

std::optional<SqlClause> RestService::scope(const TableSpec &table, const Caller &caller, bool forWrite) const {
    SqlClause out{"1", {}};
    if (caller.isService()) return out;
    auto ownRows = [&]() -> bool {
        if (!caller.isSignedIn() || table.ownerColumn.isEmpty()) return false;
        out.sql += " AND " + quoteIdent(table.ownerColumn) + " = ?";
        out.args.push_back(caller.userId.toStdString());
        return true;
    };
    switch (table.read) {
    case ReadRule::Nobody: return std::nullopt;
    case ReadRule::Public: break;
    case ReadRule::SignedIn:
        if (!caller.isSignedIn()) return std::nullopt;
        break;
    case ReadRule::Owner:
        if (!ownRows()) return std::nullopt;
        break;
    case ReadRule::Custom:
        // The rule as SQL where the table gives it; otherwise its predicate runs over the rows
        // SQL returns.
        if (table.readScope) {
            const std::optional<SqlClause> rule = table.readScope(caller);
            if (!rule) return std::nullopt;
            out.sql += " AND (" + rule->sql + ")";
            out.args.insert(out.args.end(), rule->args.begin(), rule->args.end());
        }
        break;
    }
    if (!forWrite) return out;
    switch (table.write) {
    case WriteRule::Nobody: return std::nullopt;
    case WriteRule::Owner:
        if (!ownRows()) return std::nullopt;
        break;
    case WriteRule::Custom: break;
    }
    return out;
}

std::vector<Json> RestService::targetRows(const TableSpec &table, const Caller &caller, const FilterNode &filter,
                                         std::vector<qint64> *places) {
    std::vector<Json> rows;
    if (places) places->clear();
    bool found = false;
    if (std::optional<std::string> shape = keptTargetShape(table, caller, filter)) {
        // The caller's scope binds nothing but the caller's id (a table's rule of its own SQL is
        // never kept), as many times as the kept statement was made with.
        auto kept = _keptScopes.find(*shape);
        if (kept == _keptScopes.end()) {
            const auto reach = scope(table, caller, true);
            if (!reach) return {};
            const std::string id = caller.userId.toStdString();
            const bool onlyId = std::all_of(reach->args.begin(), reach->args.end(), [&id](const SqlArg &a) {
                return std::holds_alternative<std::string>(a) && std::get<std::string>(a) == id;
            });
            if (onlyId) kept = _keptScopes.emplace(*shape, reach->args.size()).first;
        }
        if (kept != _keptScopes.end()) {
            SqlClause condition = compileFilter(filter, table);
            std::vector<SqlArg> args(kept->second, SqlArg(caller.userId.toStdString()));
            args.insert(args.end(), condition.args.begin(), condition.args.end());
            rows = _rows.selectKept(
                table, *shape,
                [&] {
                    SqlClause where = *scope(table, caller, true);
                    where.sql = "(" + where.sql + ") AND ";
                    where.append(condition);
                    return where;
                },
                args, places);
            found = true;
        }
    }
    if (!found) {
        const auto reach = scope(table, caller, true);
        if (!reach) return {};
        SqlClause where = *reach;
        where.sql = "(" + where.sql + ") AND ";
        where.append(compileFilter(filter, table));
        rows = _rows.select(table, where);
    }
    // The SQL scope already holds the owner rules; custom predicates and the service role are
    // checked here, row by row.
    const AccessContext ctx{caller, _rows};
    size_t keptRows = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!canReadRow(table, ctx, rows[i]) || !canWriteRow(table, ctx, rows[i])) continue;
        if (keptRows != i) {
            rows[keptRows] = std::move(rows[i]);
            if (places && !places->empty()) (*places)[keptRows] = (*places)[i];
        }
        ++keptRows;
    }
    rows.resize(keptRows);
    if (places && !places->empty()) places->resize(keptRows);
    return rows;
}

HttpResponse RestService::select(const HttpRequest &request, const TableSpec &table, const Caller &caller) {
    auto parsed = parseRestQuery(request.query, table);
    if (auto *e = std::get_if<RestError>(&parsed)) return restError(*e);
    RestQuery &q = std::get<RestQuery>(parsed);
    if (auto refused = narrowToRange(request, q)) return restError(*refused);
    const bool counting = parsePrefer(request).count;
    // An answer holds at most so many rows and bytes, whatever the client asked for: its
    // Content-Range says which rows came, and the client asks again after them for the rest.
    const std::optional<qint64> limit =
        _options.maxRowsPerAnswer > 0 ? std::min<qint64>(q.limit.value_or(_options.maxRowsPerAnswer), _options.maxRowsPerAnswer) : q.limit;
    const qint64 maxBytes = _options.maxAnswerBytes;
    std::vector<Json> page;
    qint64 offset = 0, total = 0;
    if (const auto reach = scope(table, caller, false)) {
        SqlClause where = *reach;
        where.sql = "(" + where.sql + ") AND ";
        where.append(compileFilter(q.where, table));
        bool ownerRestricted = !caller.isService() && table.read == ReadRule::Owner;
        for (const auto &c : q.where.children)
            ownerRestricted = ownerRestricted || (c.kind == FilterNode::Kind::Condition && !c.negate && c.op == FilterOp::Eq &&
                                                  !table.ownerColumn.isEmpty() && c.column == table.ownerColumn);
        const std::string order = compileOrder(q.order, table, q.where, ownerRestricted);
        if (table.read == ReadRule::Custom && !table.readScope && !caller.isService()) {
            // The predicate is C++: page after it has run, so every page is right.
            std::vector<Json> rows = _rows.select(table, where, order);
            const AccessContext ctx{caller, _rows};
            std::erase_if(rows, [&](const Json &r) { return !canReadRow(table, ctx, r); });
            total = qint64(rows.size());
            offset = std::min<qint64>(q.offset.value_or(0), total);
            const qint64 end = limit ? std::min<qint64>(total, offset + *limit) : total;
            page.assign(rows.begin() + offset, rows.begin() + end);
        } else if (request.method == "HEAD" && !wantsObject(request)) {
            // No body: the count gives the range without reading a row.
            total = _rows.count(table, where);
            offset = q.offset.value_or(0);
            const qint64 size = std::max<qint64>(0, std::min(total - offset, limit.value_or(total)));
            HttpResponse r = HttpResponse::json(200, Json::array());
            markRange(r, offset, size, counting, total);
            r.body.clear();
            return r;
        } else if (wholeRows(q.select) && !wantsObject(request)) {
            // Whole rows go from their columns straight into the answer's text.
            qint64 rows = 0;
            HttpResponse r;
            r.body = _rows.selectJsonArray(table, where, order, limit, q.offset, rows, maxBytes);
            offset = q.offset.value_or(0);
            if (counting) total = _rows.count(table, where);
            markRange(r, offset, rows, counting, total);
            return r;
        } else {
            // Only the columns the answer holds count against its bytes.
            QStringList answered;
            for (const SelectItem &item : q.select) answered << item.column;
            if (answered.contains(QStringLiteral("*"))) answered.clear();
            page = _rows.select(table, where, order, limit, q.offset, maxBytes, answered);
            offset = q.offset.value_or(0);
            if (counting) total = _rows.count(table, where);
        }
    }
    const qint64 rows = qint64(page.size());
    HttpResponse r = representation(request, 200, std::move(page), q.select, table, true);
    if (r.status == 200) markRange(r, offset, rows, counting, total);
    if (request.method == "HEAD") r.body.clear();
    return r;
}

HttpResponse RestService::insert(const HttpRequest &request, const TableSpec &table, const Caller &caller) {
    auto parsed = parseRestQuery(request.query, table);
    if (auto *e = std::get_if<RestError>(&parsed)) return restError(*e);
    const RestQuery &q = std::get<RestQuery>(parsed);
    const Prefer prefer = parsePrefer(request);
    // The rows come as the parser's document, or (a body that only the slower parser reads) as a
    // Json. Either way they are read where they lie; a row the checks change is copied.
    const ParsedRows *document = request.parsedRows.get();
    const Json *body = document ? nullptr : request.parsedBody.get();
    if (document ? !(document->root.is_object() || document->root.is_array()) : !(body->is_object() || body->is_array()))
        return restError(invalidJson());
    const QStringList conflictColumns = q.onConflict.isEmpty() ? table.key : q.onConflict;
    // Rows collide only on the key or a unique set; any other column would let a caller ask
    // whether some value is stored anywhere.
    if (!table.isUniqueSet(conflictColumns))
        return restError(RestError{400, QStringLiteral("42P10"),
                                   QStringLiteral("there is no unique or exclusion constraint matching the ON CONFLICT specification"),
                                   {}, {}});
    const AccessContext ctx{caller, _rows};

    const bool representing = prefer.returnKind == QLatin1String("representation");
    // A column of the key that the store fills with a random id when a row comes without it (a
    // synced table's id beside its owner's): a key with a freshly drawn part is no stored row's.
    const ColumnSpec *drawnKeyColumn = nullptr;
    if (table.isKey(conflictColumns))
        for (const QString &name : table.key)
            if (const ColumnSpec *column = table.column(name); column && column->defaultValue == ColumnDefault::NewUuid)
                drawnKeyColumn = column;
    const std::string drawnKeyName = drawnKeyColumn ? drawnKeyColumn->name.toStdString() : std::string();
    // A table's own follow-up writes take the changes; else they are kept only when someone hears
    // them, so that each row is freed as soon as it is stored.
    const bool keepChanges = table.afterWrite || _rows.changesHeard();
    // A bulk insert into a table whose rules and checks read no more of a row than its cells (the
    // owner, the key, the columns that may not be null) binds each row's values from the body,
    // without a row object; a row for the checks of any other goes the way below.
    std::optional<PlainInsert> plain;
    if (!representing && !keepChanges && !table.afterWrite && !table.check && table.unique.empty() && !table.quota &&
        table.sequenceUsers.isEmpty() && table.isKey(conflictColumns) &&
        (caller.isService() || (table.write == WriteRule::Owner && !table.updateOnly && !table.stampWrite))) {
        plain.emplace();
        const size_t rowsSent = document ? (document->root.is_array() ? document->root.get_array().value_unsafe().size() : 1)
                                         : (body->is_array() ? body->size() : 1);
        plain->rows.emplace(_rows, table, caller, rowsSent);
        plain->values.resize(table.columns.size());
        for (size_t i = 0; i < table.columns.size(); ++i) {
            if (&table.columns[i] == drawnKeyColumn) plain->drawnKey = int(i);
            if (table.columns[i].name == table.ownerColumn) plain->owner = int(i);
        }
    }
    std::vector<Json> written;
    std::vector<RowChange> changes;
    WriteTransaction tx(_rows.transactions());
    RowStore::SequenceBatch sequences(_rows);
    // A row of the general way: its answer when it ends the request (a refusal), none otherwise.
    auto insertRow = [&](const Json &item) -> std::optional<HttpResponse> {
        if (plain) plain->rows->flush();  // the rows before are looked at as stored
        auto valid = validateWrittenRow(item, table);
        if (auto *e = std::get_if<RestError>(&valid)) return restError(*e);
        Json given = std::get<Json>(std::move(valid));
        given.erase("user_seq");  // the store assigns it
        dropClientStamps(caller, given);
        if (table.stampWrite && !caller.isService()) table.stampWrite(caller, given);
        // The defaults go in after the columns given: the row's first `givenCount` entries
        // are what the caller sent.
        const size_t givenCount = given.size();
        // A key the store draws at random for this row is no stored row's: there is none to look
        // for (and the write inserts only, so that it could never replace one).
        const bool drawnKey = drawnKeyColumn && !given.contains(drawnKeyName);
        const bool givenUpdatedAt = given.contains("updated_at");
        Json row = _rows.withDefaults(table, std::move(given), caller);
        // The row as proposed must pass the write rule before any stored row is looked at, so
        // that a refusal never depends on what other users have stored.
        if (!canWriteRow(table, ctx, row)) return restError(rlsError(table, caller));

        const std::optional<ConflictingRow> conflict =
            drawnKey ? std::nullopt : conflictingRow(table, ctx, row, conflictColumns);
        std::optional<Json> existing;
        if (conflict) {
            // A row the caller cannot read answers as any other refusal: a conflict would tell
            // that the id is taken somewhere the caller has no access to.
            if (!conflict->readable) return restError(rlsError(table, caller));
            if (prefer.resolution == QLatin1String("ignore-duplicates")) return std::nullopt;
            if (prefer.resolution != QLatin1String("merge-duplicates"))
                return restError(uniqueViolation(table, conflictColumns, row, conflict->readable));
            if (!conflict->readable || !canWriteRow(table, ctx, conflict->row)) return restError(rlsError(table, caller));
            existing = conflict->row;
            Json merged = *existing;
            auto sent = row.items().begin();
            for (size_t i = 0; i < givenCount; ++i, ++sent) merged[sent.key()] = std::move(sent.value());
            row = std::move(merged);
            if (!canWriteRow(table, ctx, row)) return restError(rlsError(table, caller));
            if (auto refusal = refusedChange(table, caller, *existing, row)) return restError(*refusal);
        }
        if (!existing && table.updateOnly && !caller.isService()) return restError(rlsError(table, caller));
        // A conflict on the key was looked for just above (a stored row of the same key is the
        // one merged into, or there is none): only a unique set other than the conflict target
        // is left to check.
        std::vector<QStringList> uniques = table.unique;
        if (!table.isKey(conflictColumns)) uniques.push_back(table.key);
        if (auto violation = constraintViolation(table, ctx, row, existing ? &*existing : nullptr, uniques))
            return restError(*violation);
        if (auto over = quotaViolation(table, caller, row, existing ? &*existing : nullptr)) return restError(*over);
        Json stored = _rows.write(table, std::move(row), existing, !existing || givenUpdatedAt, drawnKey);
        if (representing) written.push_back(stored);
        const RowChange::Type type = existing ? RowChange::Type::Update : RowChange::Type::Insert;
        if (table.afterWrite) {
            changes.push_back(RowChange{table.name, type, stored, existing ? *existing : Json()});
            table.afterWrite(_rows, stored, existing, changes);
        } else if (keepChanges) {
            changes.push_back(RowChange{table.name, type, std::move(stored), existing ? std::move(*existing) : Json()});
        }
        return std::nullopt;
    };
    if (document) {
        auto each = [&](simdjson::dom::element element) -> std::optional<HttpResponse> {
            checkBudget();
            if (plain && insertPlainRow(table, caller, element, *plain)) return std::nullopt;
            // Only a row for the general way is made into a row object.
            Json item;
            toJson(element, item);
            return insertRow(item);
        };
        if (document->root.is_array()) {
            const simdjson::dom::array elements = document->root.get_array().value_unsafe();
            for (const simdjson::dom::element element : elements)
                if (std::optional<HttpResponse> refused = each(element)) return std::move(*refused);
        } else if (std::optional<HttpResponse> refused = each(document->root)) {
            return std::move(*refused);
        }
    } else {
        const std::span<const Json> items =
            body->is_array() ? std::span<const Json>(body->get_ref<const Json::array_t &>()) : std::span<const Json>(body, 1);
        for (const Json &item : items) {
            checkBudget();
            if (plain && insertPlainRow(table, caller, item, *plain)) continue;
            if (std::optional<HttpResponse> refused = insertRow(item)) return std::move(*refused);
        }
    }
    if (plain) plain->rows->flush();
    sequences.store();
    tx.commit();
    _rows.publish(std::move(changes));
    if (representing) {
        const qint64 total = qint64(written.size());
        return writtenRepresentation(request, 201, std::move(written), total, q.select, table, _options);
    }
    return HttpResponse::empty(201);
}

void RestService::startPlainRow(PlainInsert &plain, size_t columns) {
    plain.nowDrawn = false;  // each row its own time: rows sort by it in the order they were written
    plain.cells.assign(columns, nullptr);
    plain.made.resize(columns);
    plain.given.assign(columns, false);
}

bool RestService::givePlainCell(const TableSpec &table, const Caller &caller, size_t i, std::string_view name, const Json &value,
                                PlainInsert &plain) {
    const ColumnSpec &col = table.columns[i];
    if (!storedAsGiven(col, value)) {
        if (col.type != ColumnType::Timestamp) return false;  // converted or refused below
        plain.made[i] = value;
        if (validateWrittenCell(col.name, col, plain.made[i], table)) return false;
    }
    // As the general path: the store numbers the row, and a user's write keeps no stamp of its own
    // but a creation time already past. (A key given twice counts as its last value.)
    const bool dropped = name == "user_seq" ||
                         (!caller.isService() && (name == "updated_at" || (name == "created_at" && !keepsClientCreatedAt(value))));
    plain.cells[i] = dropped ? nullptr : &value;
    plain.given[i] = !dropped;
    return true;
}

bool RestService::insertPlainRow(const TableSpec &table, const Caller &caller, const Json &item, PlainInsert &plain) {
    if (!item.is_object()) return false;
    const std::vector<std::string> &keys = plain.rows->keys();
    const size_t columns = keys.size();
    startPlainRow(plain, columns);
    for (const auto &[name, value] : item.get_ref<const Json::object_t &>()) {
        size_t i = 0;
        while (i < columns && keys[i] != name) ++i;
        if (i == columns) return false;  // no such column: refused below
        if (!givePlainCell(table, caller, i, name, value, plain)) return false;
    }
    return insertPlainCells(table, caller, plain);
}

bool RestService::insertPlainRow(const TableSpec &table, const Caller &caller, simdjson::dom::element item, PlainInsert &plain) {
    if (!item.is_object()) return false;
    const std::vector<std::string> &keys = plain.rows->keys();
    const size_t columns = keys.size();
    startPlainRow(plain, columns);
    const simdjson::dom::object fields = item.get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair field : fields) {
        size_t i = 0;
        while (i < columns && keys[i] != field.key) ++i;
        if (i == columns) return false;  // no such column: refused below
        // The value as the row object would hold it, in the cell kept for its column: a text
        // takes the room the column's text of the row before left.
        Json &value = plain.values[i];
        if (field.value.is_string()) {
            const std::string_view text = field.value.get_string().value_unsafe();
            if (value.is_string()) value.get_ref<std::string &>().assign(text);
            else value = std::string(text);
        } else {
            toJson(field.value, value);
        }
        if (!givePlainCell(table, caller, i, field.key, value, plain)) return false;
    }
    return insertPlainCells(table, caller, plain);
}

bool RestService::insertPlainCells(const TableSpec &table, const Caller &caller, PlainInsert &plain) {
    const size_t columns = table.columns.size();
    const std::vector<char> &given = plain.given;
    for (size_t i = 0; i < columns; ++i) {
        const ColumnDefault kind = table.columns[i].defaultValue;
        if (given[i] || kind == ColumnDefault::None) continue;
        plain.cells[i] = plain.rows->defaultCell(i, plain.made[i], plain.now, plain.nowDrawn);
    }
    auto isNull = [&](size_t i) { return !plain.cells[i] || plain.cells[i]->is_null(); };
    if (!caller.isService()) {
        const Json *owner = plain.owner >= 0 ? plain.cells[size_t(plain.owner)] : nullptr;
        if (!caller.isSignedIn() || !owner || !owner->is_string() || owner->get_ref<const std::string &>() != plain.rows->callerId())
            return false;  // refused below
    }
    for (size_t i = 0; i < columns; ++i)
        if (!table.columns[i].nullable && isNull(i)) return false;  // refused below
    const bool drawnKey = plain.drawnKey >= 0 && !given[size_t(plain.drawnKey)];
    if (!drawnKey && plain.rows->holdsKey(plain.cells)) return false;  // a conflict, resolved below
    plain.rows->insert(plain.cells, drawnKey);
    return true;
}

std::optional<RestService::ConflictingRow> RestService::conflictingRow(const TableSpec &table, const AccessContext &ctx,
                                                                       const Json &row, const QStringList &columns) {
    std::optional<Json> found = table.isKey(columns) ? _rows.find(table, row) : _rows.findEqual(table, row, columns);
    if (!found) return std::nullopt;
    const bool readable = canReadRow(table, ctx, *found);
    return ConflictingRow{std::move(*found), readable};
}

RestError RestService::uniqueViolation(const TableSpec &table, const QStringList &columns, const Json &row, bool showValues) {
    const QString constraint = table.isKey(columns) ? table.name + QStringLiteral("_pkey")
                                                    : table.name + u'_' + columns.join(u'_') + QStringLiteral("_key");
    RestError error{409, QStringLiteral("23505"),
                    QStringLiteral("duplicate key value violates unique constraint \"%1\"").arg(constraint), {}, {}};
    // The values are named only when the caller may read the row they collide with.
    if (showValues)
        error.details = QStringLiteral("Key (%1)=(%2) already exists.").arg(columns.join(QStringLiteral(", ")), keyText(row, columns));
    return error;
}

std::optional<RestError> RestService::refusedChange(const TableSpec &table, const Caller &caller, const Json &previous, Json &row) {
    if (!table.checkChange || caller.isService()) return std::nullopt;
    const std::optional<ChangeRefusal> refusal = table.checkChange(previous, row);
    if (!refusal) return std::nullopt;
    return RestError{400, refusal->code, refusal->message, {}, {}};
}

std::optional<RestError> RestService::constraintViolation(const TableSpec &table, const AccessContext &ctx, const Json &row,
                                                         const Json *self, const std::vector<QStringList> &uniques) {
    const std::vector<std::string> &keys = _rows.columnKeys(table);
    for (size_t i = 0; i < table.columns.size(); ++i) {
        const ColumnSpec &c = table.columns[i];
        if (c.nullable) continue;
        const auto cell = row.find(keys[i]);
        if (cell == row.end() || cell->is_null())
            return RestError{400, QStringLiteral("23502"),
                             QStringLiteral("null value in column \"%1\" of relation \"%2\" violates not-null constraint").arg(c.name, table.name),
                             {}, {}};
    }
    if (table.check) {
        if (auto msg = table.check(row))
            return RestError{400, QStringLiteral("23514"),
                             QStringLiteral("new row for relation \"%1\" violates check constraint \"%1_check\"").arg(table.name),
                             *msg, {}};
    }
    for (const auto &uniq : uniques) {
        if (const auto other = _rows.findEqual(table, row, uniq, self))
            return uniqueViolation(table, uniq, row, canReadRow(table, ctx, *other));
    }
    return std::nullopt;
}

std::optional<RestError> RestService::quotaViolation(const TableSpec &table, const Caller &caller, const Json &row,
                                                    const Json *previous) {
    if (!table.quota || caller.isService()) return std::nullopt;
    const QString owner = rowOwner(table, row);
    if (owner.isEmpty()) return std::nullopt;
    const RowStore::Usage before = _rows.usage(table, owner);
    const bool replaces = previous && rowOwner(table, *previous) == owner;
    const qint64 rows = before.rows + (replaces ? 0 : 1);
    const qint64 bytes = before.bytes - (replaces ? RowStore::rowBytes(table, *previous) : 0) + RowStore::rowBytes(table, row);
    // A write that adds nothing (a smaller file, a tombstone) passes even when the user is over.
    auto refused = [&](const QString &what) {
        return RestError{413, QStringLiteral("53400"),
                         QStringLiteral("quota exceeded for table %1: %2").arg(table.name, what),
                         QStringLiteral("the owner holds %1 rows of %2 bytes").arg(before.rows).arg(before.bytes),
                         QStringLiteral("Remove rows of this table to make room.")};
    };
    if (rows > before.rows && rows > _options.maxQuotaRowsPerUser)
        return refused(QStringLiteral("at most %1 rows per user").arg(_options.maxQuotaRowsPerUser));
    if (bytes > before.bytes && bytes > _options.maxQuotaBytesPerUser)
        return refused(QStringLiteral("at most %1 bytes per user").arg(_options.maxQuotaBytesPerUser));
    return std::nullopt;
}

HttpResponse RestService::update(const HttpRequest &request, const TableSpec &table, const Caller &caller) {
    auto parsed = parseRestQuery(request.query, table);
    if (auto *e = std::get_if<RestError>(&parsed)) return restError(*e);
    const RestQuery &q = std::get<RestQuery>(parsed);
    const Prefer prefer = parsePrefer(request);
    const Json &body = *request.parsedBody;
    if (!body.is_object()) return restError(invalidJson());
    auto valid = validateWrittenRow(body, table);
    if (auto *e = std::get_if<RestError>(&valid)) return restError(*e);
    Json patch = std::get<Json>(std::move(valid));
    patch.erase("user_seq");
    dropClientStamps(caller, patch);
    if (table.stampWrite && !caller.isService()) table.stampWrite(caller, patch);
    const AccessContext ctx{caller, _rows};

    // The rows are found within the write's own transaction: one snapshot for the read and the
    // write, rather than a read of its own before it (each costs a round of the log's locks, which
    // every reader thread takes too). The caller's ownership is part of the statement that finds
    // the rows: a broad filter never reaches another user's rows.
    WriteTransaction tx(_rows.transactions());
    // Where each row lies, so that it is rewritten there rather than looked up by its key again.
    std::vector<qint64> places;
    std::vector<Json> targets = targetRows(table, caller, q.where, &places);

    // Each row is copied once, into its changed form; the row before moves into the change.
    const bool representing = prefer.returnKind == QLatin1String("representation");
    const bool keepChanges = table.afterWrite || _rows.changesHeard();
    std::vector<Json> written;
    std::vector<RowChange> changes;
    for (size_t t = 0; t < targets.size(); ++t) {
        checkBudget();
        std::optional<Json> old(std::move(targets[t]));
        Json row = *old;
        for (auto it = patch.begin(); it != patch.end(); ++it) row[it.key()] = it.value();
        // A row stays its owner's: one whom the rules let write another's row (a project's
        // member) would otherwise take it, and the owner's devices would never hear it went.
        if (!caller.isService() && rowOwner(table, row) != rowOwner(table, *old)) return restError(rlsError(table, caller));
        if (!canWriteRow(table, ctx, row)) return restError(rlsError(table, caller));
        if (auto refusal = refusedChange(table, caller, *old, row)) return restError(*refusal);
        std::vector<QStringList> uniques = table.unique;
        if (!RowStore::sameKey(table, row, *old)) uniques.push_back(table.key);
        if (auto violation = constraintViolation(table, ctx, row, &*old, uniques)) return restError(*violation);
        if (auto over = quotaViolation(table, caller, row, &*old)) return restError(*over);
        const std::optional<qint64> place = places.empty() ? std::nullopt : std::optional<qint64>(places[t]);
        Json stored = _rows.write(table, std::move(row), old, patch.contains("updated_at"), false, place);
        // An answer holds no more rows than a read's: the rest are not kept for it.
        if (representing && (_options.maxRowsPerAnswer <= 0 || qint64(written.size()) < _options.maxRowsPerAnswer))
            written.push_back(stored);
        if (table.afterWrite) {
            changes.push_back(RowChange{table.name, RowChange::Type::Update, stored, *old});
            table.afterWrite(_rows, stored, old, changes);
        } else if (keepChanges) {
            changes.push_back(RowChange{table.name, RowChange::Type::Update, std::move(stored), std::move(*old)});
        }
    }
    tx.commit();
    _rows.publish(std::move(changes));
    if (representing) return writtenRepresentation(request, 200, std::move(written), qint64(targets.size()), q.select, table, _options);
    return HttpResponse::empty(204);
}

HttpResponse RestService::remove(const HttpRequest &request, const TableSpec &table, const Caller &caller) {
    auto parsed = parseRestQuery(request.query, table);
    if (auto *e = std::get_if<RestError>(&parsed)) return restError(*e);
    const RestQuery &q = std::get<RestQuery>(parsed);
    if (table.updateOnly && !caller.isService())
        return restError(RestError{caller.isSignedIn() ? 403 : 401, QStringLiteral("42501"),
                                   QStringLiteral("permission denied for table %1").arg(table.name), {}, {}});
    std::vector<Json> targets;
    std::vector<RowChange> changes;
    {
        WriteTransaction tx(_rows.transactions());
        targets = targetRows(table, caller, q.where);
        for (const Json &row : targets) {
            checkBudget();
            _rows.remove(table, row);
            changes.push_back(RowChange{table.name, RowChange::Type::Delete, Json(), row});
            if (table.afterRemove) table.afterRemove(_rows, row, changes);
        }
        tx.commit();
    }
    _rows.publish(std::move(changes));
    if (parsePrefer(request).returnKind == QLatin1String("representation")) {
        const qint64 total = qint64(targets.size());
        return writtenRepresentation(request, 200, std::move(targets), total, q.select, table, _options);
    }
    return HttpResponse::empty(204);
}

HttpResponse RestService::callProcedure(const HttpRequest &request, const QString &name, const Caller &caller) {
    const ProcedureHandler *handler = _procedures.find(name);
    if (!handler)
        return restError(RestError{404, QStringLiteral("PGRST202"),
                                   QStringLiteral("Could not find the function public.%1 without parameters in the schema cache").arg(name),
                                   {}, {}});
    Json args = Json::object();
    if (request.method == "POST") {
        const Json &body = *request.parsedBody;
        if (!body.is_object()) return restError(invalidJson());
        args = body;
    } else if (request.method == "GET" || request.method == "HEAD") {
        for (const auto &[k, v] : request.query) args[k.toStdString()] = v;
    } else {
        return restError(RestError{405, QStringLiteral("PGRST101"), QStringLiteral("Only GET and POST are allowed for functions"), {}, {}});
    }
    // A procedure runs on the one thread that writes, as a write to the tables does: within the
    // same budget, and undone whole when it is stopped.
    std::optional<WriteBudget> budget;
    // What it announces waits for its commit: undone, it announces nothing.
    struct HeldPublishes {
        RowStore &rows;
        std::vector<std::vector<RowChange>> *outer = rows.heldPublishes();
        std::vector<std::vector<RowChange>> held;
        explicit HeldPublishes(RowStore &store) : rows(store) { rows.holdPublishes(&held); }
        ~HeldPublishes() { rows.holdPublishes(outer); }
    };
    try {
        std::variant<Json, RestError> result;
        std::vector<std::vector<RowChange>> published;
        {
            HeldPublishes publishes(_rows);
            WriteTransaction tx(_rows.transactions());
            budget.emplace(_rows.db(), _options.writeBudgetMs, _spill);
            result = (*handler)(ProcedureContext{caller, _rows, _auth}, args);
            // Unless a failure within the procedure ended the transaction (SQLite undid it then):
            // whatever the procedure answers, nothing it wrote is kept.
            if (_rows.transactions().inTransaction()) {
                tx.commit();
                published = std::move(publishes.held);
            } else if (std::holds_alternative<Json>(result)) {
                logLine(QStringLiteral("[backend] procedure ") + name + QStringLiteral(" lost its transaction to a failure"));
                result = RestError{500, QStringLiteral("XX000"), QStringLiteral("procedure failed"), {}, {}};
            }
        }
        budget.reset();  // what hears of the changes has bounds of its own
        for (std::vector<RowChange> &changes : published) _rows.publish(std::move(changes));
        if (auto *e = std::get_if<RestError>(&result)) return restError(*e);
        return HttpResponse::json(200, std::get<Json>(result));
    } catch (const Json::exception &e) {
        return restError(wrongJsonKind(e));
    } catch (const std::exception &e) {
        if (isBudgetSpent(e) && budget) return restError(budget->stopped(QStringLiteral("procedure")));
        logLine(QStringLiteral("[backend] procedure ") + name + QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
        return restError(RestError{500, QStringLiteral("XX000"), QStringLiteral("procedure failed"), {}, {}});
    }
}

}  // namespace tl::backend
