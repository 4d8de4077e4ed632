#include "store/sql_query.h"

#include <QHash>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "store/rest_query.h"
#include "store/table_registry.h"
#include "utils/json_parse.h"

namespace tl::backend {
namespace {

/// The cell as text, as the row evaluator reads it: a JSON string is its content, any other
/// JSON value its serialised form, a boolean "true" or "false".
std::string sqlCellText(const ColumnSpec &col) {
    const std::string c = quoteIdent(col.name);
    if (col.type == ColumnType::Json) return "(CASE WHEN json_type(" + c + ")='text' THEN json_extract(" + c + ",'$') ELSE " + c + " END)";
    if (col.type == ColumnType::Boolean) return "(CASE " + c + " WHEN 1 THEN 'true' WHEN 0 THEN 'false' ELSE " + c + " END)";
    return c;
}

/// The expression compared and ordered by for a column.
std::string sqlComparable(const ColumnSpec &col) {
    if (col.type == ColumnType::Timestamp) return "tl_time(" + quoteIdent(col.name) + ")";
    if (col.type == ColumnType::Boolean) return quoteIdent(col.name);
    return sqlCellText(col);
}

/// An operand bound as the column compares it (already checked by the parser).
SqlArg sqlOperand(const ColumnSpec &col, const QString &operand) {
    switch (col.type) {
    case ColumnType::Integer:
    case ColumnType::Number: {
        bool ok = false;
        const qint64 n = operand.trimmed().toLongLong(&ok);
        if (ok) return n;
        return operand.trimmed().toDouble();
    }
    case ColumnType::Boolean: {
        const QString t = operand.trimmed().toLower();
        return qint64(t == "true" || t == "t" || t == "1" ? 1 : 0);
    }
    case ColumnType::Timestamp: {
        const auto micros = timestampMicros(operand);
        if (!micros) return std::monostate{};
        return *micros;
    }
    default: return operand.toStdString();
    }
}

/// "column->>key": the key's value as text, as jsonKeyText reads it. The key is bound as a
/// JSON path (the parser takes only plain names, quoted here all the same).
SqlClause sqlJsonKeyText(const ColumnSpec &col, const QString &key) {
    const std::string c = quoteIdent(col.name);
    const std::string path = "$.\"" + key.toStdString() + "\"";
    return SqlClause{"(CASE json_type(" + c + ",?) WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' ELSE CAST(json_extract(" + c +
                         ",?) AS TEXT) END)",
                     {path, path}};
}

SqlClause sqlCondition(const FilterNode &node, const TableSpec &table) {
    const ColumnSpec *col = table.column(node.column);
    if (!col) return {"0", {}};  // the parser refuses unknown columns; nothing matches
    const std::string c = quoteIdent(col->name);
    SqlClause out;
    if (node.op == FilterOp::Contains) {
        out.sql = "coalesce(tl_json_contains(" + c + ",?),0)";
        out.args.push_back(node.value.toStdString());
        return out;
    }
    // The value the condition reads: the column, or one key of a JSON column as text.
    SqlClause value{sqlComparable(*col), {}};
    SqlClause text{sqlCellText(*col), {}};
    const ColumnSpec keyText{node.column, ColumnType::Text};
    const ColumnSpec &operandCol = node.jsonKey.isEmpty() ? *col : keyText;
    if (!node.jsonKey.isEmpty()) value = text = sqlJsonKeyText(*col, node.jsonKey);
    auto with = [&out](const SqlClause &expr, const std::string &rest) {
        out.sql = expr.sql + rest;
        out.args.insert(out.args.begin(), expr.args.begin(), expr.args.end());
    };
    switch (node.op) {
    case FilterOp::Is:
        if (node.value == "null" || node.value == "unknown") with(value, " IS NULL");
        else if (node.value == "not_null") with(value, " IS NOT NULL");
        else {
            const bool wanted = node.value == "true";
            if (!node.jsonKey.isEmpty()) out.sql = "0";
            else if (col->type == ColumnType::Boolean) out.sql = c + (wanted ? " IS 1" : " IS 0");
            else if (col->type == ColumnType::Json)
                out.sql = "coalesce(json_type(" + c + ")='" + (wanted ? "true" : "false") + "',0)";
            else out.sql = "0";
        }
        return out;
    case FilterOp::In: {
        if (node.values.isEmpty()) return {"0", {}};
        std::string list = " IN (";
        for (int i = 0; i < node.values.size(); ++i) {
            list += i ? ",?" : "?";
            out.args.push_back(sqlOperand(operandCol, node.values[i]));
        }
        with(value, list + ")");
        return out;
    }
    case FilterOp::Like:
    case FilterOp::Ilike:
        out.args.push_back(node.value.toStdString());
        with(SqlClause{"tl_like(" + text.sql, text.args}, std::string(",?,") + (node.op == FilterOp::Ilike ? "1" : "0") + ")");
        return out;
    default: break;
    }
    static const QHash<int, const char *> ops = {{int(FilterOp::Eq), " = ?"},  {int(FilterOp::Neq), " <> ?"},
                                                {int(FilterOp::Gt), " > ?"},   {int(FilterOp::Gte), " >= ?"},
                                                {int(FilterOp::Lt), " < ?"},   {int(FilterOp::Lte), " <= ?"}};
    out.args.push_back(sqlOperand(operandCol, node.value));
    with(value, ops.value(int(node.op), " = ?"));
    return out;
}

SqlClause sqlFilter(const FilterNode &node, const TableSpec &table, bool negated) {
    const bool neg = negated != node.negate;
    if (node.kind == FilterNode::Kind::Condition) {
        SqlClause c = sqlCondition(node, table);
        // Two-valued: a comparison with null is false, and so its negation is true.
        if (neg) c.sql = "(" + c.sql + ") IS NOT 1";
        return c;
    }
    // Negations move to the leaves (De Morgan), so no NOT ever stands above a null.
    const bool isAnd = (node.kind == FilterNode::Kind::And) != neg;
    if (node.children.empty()) return {isAnd ? "1" : "0", {}};
    SqlClause out;
    out.sql = "(";
    for (size_t i = 0; i < node.children.size(); ++i) {
        if (i) out.sql += isAnd ? " AND " : " OR ";
        SqlClause child = sqlFilter(node.children[i], table, neg);
        out.sql += "(" + child.sql + ")";
        out.args.insert(out.args.end(), child.args.begin(), child.args.end());
    }
    out.sql += ")";
    return out;
}

int sqlDaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/// The common written forms ("2026-01-02T03:04:05[.ffffff](Z|+hh:mm)") in microseconds, without a date parser.
std::optional<qint64> sqlFastTime(const QString &t) {
    auto digits = [&t](int at, int n, int &value) {
        if (at + n > t.size()) return false;
        value = 0;
        for (int i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            value = value * 10 + (t[i].unicode() - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    if (t.size() < 20 || !digits(0, 4, y) || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
        (t[10] != 'T' && t[10] != ' ') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' ||
        !digits(17, 2, s))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    int pos = 19, micros = 0;
    if (pos < t.size() && t[pos] == '.') {
        const int start = ++pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
        if (pos - start == 3) {
            digits(start, 3, micros);
            micros *= 1000;
        } else if (pos - start == 6) {
            digits(start, 6, micros);
        } else {
            return std::nullopt;
        }
    }
    int offset = 0;
    if (pos == t.size() - 1 && t[pos] == 'Z') {
    } else if (pos == t.size() - 6 && (t[pos] == '+' || t[pos] == '-') && t[pos + 3] == ':') {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om)) return std::nullopt;
        offset = (oh * 60 + om) * (t[pos] == '+' ? 1 : -1);
    } else {
        return std::nullopt;
    }
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d > monthDays[mo - 1]) return std::nullopt;
    if (mo == 2 && d == 29 && !(y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return std::nullopt;
    const qint64 days = sqlDaysFromCivil(y, mo, d);
    return ((days * 86400 + h * 3600 + mi * 60 + s - offset * 60) * 1000000) + micros;
}

void sqlTimeFunction(sqlite3_context *ctx, int, sqlite3_value **argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return sqlite3_result_null(ctx);
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const auto micros = timestampMicros(QString::fromUtf8(text, sqlite3_value_bytes(argv[0])));
    if (micros) sqlite3_result_int64(ctx, *micros);
    else sqlite3_result_null(ctx);
}

/// The budget of the statement running on this thread, if it has one.
thread_local const QueryBudget *sqlCurrentBudget = nullptr;
/// What else stops this thread's statements, if anything.
thread_local const QueryStop *sqlCurrentStop = nullptr;
/// Whether a BudgetPause lives on this thread.
thread_local bool sqlBudgetPaused = false;

}  // namespace

std::function<bool()> budgetStop() {
    const QueryBudget *budget = sqlCurrentBudget;
    if (!budget) return {};
    return [budget] { return !sqlBudgetPaused && budget->spent(); };
}

namespace {

void sqlLikeFunction(sqlite3_context *ctx, int, sqlite3_value **argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    auto text = [](sqlite3_value *v) {
        const auto *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
        return QString::fromUtf8(p, sqlite3_value_bytes(v));
    };
    // One long cell may take a while on its own: the match asks the budget as it goes, where
    // the progress handler would only ask between cells.
    switch (likeMatchUntil(text(argv[0]), text(argv[1]), sqlite3_value_int(argv[2]) != 0, budgetStop())) {
    case MatchResult::Match: return sqlite3_result_int(ctx, 1);
    case MatchResult::NoMatch: return sqlite3_result_int(ctx, 0);
    case MatchResult::Stopped: return sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
    }
}

int sqlBudgetProgress(void *budget) { return static_cast<const QueryBudget *>(budget)->stopsNow() ? 1 : 0; }

void sqlJsonContainsFunction(sqlite3_context *ctx, int, sqlite3_value **argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    // As a pattern over a long text, one large cell may take a while on its own: to build its
    // value as well as to walk it.
    const std::function<bool()> stop = budgetStop();
    bool stopped = false;
    auto text = [](sqlite3_value *v) {
        return std::string_view(reinterpret_cast<const char *>(sqlite3_value_text(v)), size_t(sqlite3_value_bytes(v)));
    };
    const auto operand = parseJsonUntil(text(argv[1]), stop, stopped);
    if (stopped) return sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
    if (!operand) return sqlite3_result_int(ctx, 0);
    // The cell is walked as parsed; one the fast parser does not read (an integer past 64 bits)
    // has its Json built.
    std::optional<MatchResult> matched = jsonTextContainsUntil(text(argv[0]), *operand, stop);
    if (!matched) {
        const auto cell = parseJsonUntil(text(argv[0]), stop, stopped);
        if (stopped) return sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
        if (!cell) return sqlite3_result_int(ctx, 0);
        matched = jsonContainsUntil(*cell, *operand, stop);
    }
    switch (*matched) {
    case MatchResult::Match: return sqlite3_result_int(ctx, 1);
    case MatchResult::NoMatch: return sqlite3_result_int(ctx, 0);
    case MatchResult::Stopped: return sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
    }
}

}  // namespace

void SqlClause::append(const SqlClause &other) {
    sql += other.sql;
    args.insert(args.end(), other.args.begin(), other.args.end());
}

std::string quoteIdent(const QString &name) {
    std::string out = "\"";
    for (const char c : name.toStdString()) {
        if (c == '"') out += '"';
        if (c != '\0') out += c;
    }
    return out + '"';
}

SqlClause compileFilter(const FilterNode &node, const TableSpec &table) { return sqlFilter(node, table, false); }

std::vector<QString> nonNullColumns(const FilterNode &where, const TableSpec &table) {
    std::vector<QString> out;
    for (const auto &c : table.columns)
        if (!c.nullable) out.push_back(c.name);
    if (where.kind != FilterNode::Kind::And || where.negate) return out;
    for (const auto &child : where.children) {
        if (child.kind != FilterNode::Kind::Condition || child.negate || !child.jsonKey.isEmpty()) continue;
        if (child.op == FilterOp::Is && child.value != "not_null" && child.value != "true" && child.value != "false")
            continue;
        out.push_back(child.column);
    }
    return out;
}

std::string compileOrder(const std::vector<OrderTerm> &order, const TableSpec &table, const FilterNode &where,
                         bool ownerRestricted) {
    std::vector<QString> nonNull = nonNullColumns(where, table);
    const bool seqUnique = ownerRestricted && table.synced && !table.ownerColumn.isEmpty();
    if (seqUnique) nonNull.push_back(QStringLiteral("user_seq"));
    auto isNonNull = [&nonNull](const QString &c) { return std::find(nonNull.begin(), nonNull.end(), c) != nonNull.end(); };
    QStringList ordered;
    std::string out;
    for (const auto &term : order) {
        const ColumnSpec *col = table.column(term.column);
        if (!col) continue;
        if (!out.empty()) out += ", ";
        out += sqlComparable(*col) + (term.descending ? " DESC" : " ASC");
        // SQL puts nulls first ascending and last descending; the REST layer the other way.
        const bool nullsFirst = term.nullsFirst.value_or(term.descending);
        if (!isNonNull(col->name) && nullsFirst != !term.descending) out += nullsFirst ? " NULLS FIRST" : " NULLS LAST";
        ordered << col->name;
    }
    // Ties keep insertion order, unless the terms already single out every row.
    auto covers = [&](const QStringList &columns) {
        return !columns.isEmpty() && std::all_of(columns.begin(), columns.end(), [&](const QString &c) {
            return ordered.contains(c) && isNonNull(c);
        });
    };
    bool unique = covers(table.key) || (seqUnique && ordered.contains(QStringLiteral("user_seq")));
    for (const auto &u : table.unique) unique = unique || covers(u);
    if (!unique) out += out.empty() ? "rowid" : ", rowid";
    return out;
}

void bindArg(SQLite::Statement &statement, int index, const SqlArg &arg) {
    if (const auto *n = std::get_if<qint64>(&arg)) statement.bind(index, static_cast<int64_t>(*n));
    else if (const auto *d = std::get_if<double>(&arg)) statement.bind(index, *d);
    else if (const auto *s = std::get_if<std::string>(&arg)) statement.bind(index, *s);
    else statement.bind(index);
}

void bindArgs(SQLite::Statement &statement, const std::vector<SqlArg> &args, int first) {
    int i = first;
    for (const auto &a : args) bindArg(statement, i++, a);
}

QueryBudget::QueryBudget(SQLite::Database &db, qint64 budgetMs, Stops stops)
    : _db(db), _deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs)), _outer(sqlCurrentBudget),
      _active(budgetMs > 0), _stops(stops) {
    if (!_active) return;
    sqlCurrentBudget = this;
    sqlite3_progress_handler(_db.getHandle(), steps(), &sqlBudgetProgress, this);
}

QueryBudget::~QueryBudget() {
    if (!_active) return;
    sqlCurrentBudget = _outer;
    if (_outer) sqlite3_progress_handler(_db.getHandle(), _outer->steps(), &sqlBudgetProgress, const_cast<QueryBudget *>(_outer));
    else sqlite3_progress_handler(_db.getHandle(), 0, nullptr, nullptr);
}

int QueryBudget::steps() const {
    // Asked every thousand steps of the statement's program: cheap beside the steps themselves. A
    // budget that stops anywhere has no checks between statements to rely on: asked every sixteen,
    // it is asked within every statement but the smallest (a statement's steps are counted on
    // from its last run, so that any run of sixteen passes a multiple of them).
    return _stops == Stops::Anywhere ? 16 : 1000;
}

bool QueryBudget::spent() const {
    if (_spent) return true;
    // The stops are asked even past the deadline: one whose moment came before the budget's (a
    // read tried for a moment that a single long step kept past both) must know it stopped the
    // statement, since its caller acts on that.
    const bool stopAsks = sqlCurrentStop && sqlCurrentStop->asks();
    _spent = stopAsks || std::chrono::steady_clock::now() >= _deadline;
    return _spent;
}

QueryStop::QueryStop(std::function<bool()> when) : _when(std::move(when)), _outer(sqlCurrentStop) {
    sqlCurrentStop = this;
}

QueryStop::~QueryStop() { sqlCurrentStop = _outer; }

bool QueryStop::asks() const {
    if (!_stopped && _when()) _stopped = true;
    return _stopped || (_outer && _outer->asks());
}

bool QueryBudget::stopsNow() const {
    if (sqlBudgetPaused || !spent()) return false;
    sqlite3 *db = _db.getHandle();
    if (_stops == Stops::BetweenWrites)
        for (sqlite3_stmt *statement = sqlite3_next_stmt(db, nullptr); statement; statement = sqlite3_next_stmt(db, statement))
            if (sqlite3_stmt_busy(statement) && !sqlite3_stmt_readonly(statement)) return false;
    _stoppedAStatement = true;
    return true;
}

BudgetPause::BudgetPause() : _outer(std::exchange(sqlBudgetPaused, true)) {}

BudgetPause::~BudgetPause() { sqlBudgetPaused = _outer; }

void checkBudget() {
    if (!sqlCurrentBudget || !sqlCurrentBudget->spent()) return;
    sqlCurrentBudget->_stoppedAStatement = true;
    throw SQLite::Exception("interrupted", SQLITE_INTERRUPT);
}

bool isBudgetSpent(const std::exception &e) {
    const auto *sqliteError = dynamic_cast<const SQLite::Exception *>(&e);
    return sqliteError && (sqliteError->getErrorCode() & 0xff) == SQLITE_INTERRUPT;
}

void registerSqlFunctions(SQLite::Database &db) {
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    sqlite3_create_function_v2(db.getHandle(), "tl_time", 1, flags, nullptr, sqlTimeFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db.getHandle(), "tl_like", 3, flags, nullptr, sqlLikeFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db.getHandle(), "tl_json_contains", 2, flags, nullptr, sqlJsonContainsFunction, nullptr,
                               nullptr, nullptr);
}

std::optional<qint64> timestampMicros(const QString &text) {
    if (auto fast = sqlFastTime(text)) return fast;
    if (auto ms = parseTimeMSecs(text)) return *ms * 1000;
    return std::nullopt;
}

}  // namespace tl::backend
