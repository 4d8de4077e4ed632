#pragma once
// The REST layer over the registered tables ("/rest/v1/<table>") and the remote procedures
// ("/rest/v1/rpc/<name>"). Every request runs as its caller: rows the table's rules hide
// are neither returned nor changed.
#include <string>
#include <string_view>
#include <unordered_map>

#include "scheduler/http_types.h"
#include "store/rest_query.h"
#include "store/row_store.h"
#include "store/sql_query.h"
#include "store/table_registry.h"
#include "tables/procedure_registry.h"

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace tl::backend {

class AuthService;
struct BackendOptions;

/// What bounds a job on the tables' writer (and a read): its time, and for a job that writes the
/// log its changes may spill into before their commit (`spillPages`, a quarter of the log's bound;
/// 0: none): past either its statements stop, as at the end of their time. Every job there holds
/// every other user's writes while it runs. Lives on the stack of the thread that runs the job.
class WriteBudget {
public:
    /// How much a job may spill into the log, in its pages (0: no bound) and as told (its bound in bytes).
    struct Spill {
        qint64 pages = 0;
        qint64 maxLogBytes = 0;
    };
    WriteBudget(SQLite::Database &db, qint64 budgetMs, Spill spill, QueryBudget::Stops stops = QueryBudget::Stops::BetweenWrites);
    /// What a job may spill into the log of `db` before its commit: a quarter of the log's bound.
    static Spill spillOf(SQLite::Database &db, const BackendOptions &options);
    /// Whether it stopped one of the job's statements.
    bool stoppedAStatement() const { return _budget.stoppedAStatement(); }
    /// The answer to a job it stopped, as a statement timeout; `what` names the job ("request").
    RestError stopped(const QString &what, const QString &hint = {}) const;

private:
    std::optional<QueryStop> _spill;
    qint64 _budgetMs;
    qint64 _maxLogBytes;
    QueryBudget _budget;  // after the spill's stop, which it asks
};

class RestService {
public:
    /// `readBudgetMs` bounds a read: a reader's own budget, or on the thread that writes a
    /// write's, since everything there holds every other user's writes while it runs.
    RestService(RowStore &rows, const TableRegistry &tables, const ProcedureRegistry &procedures, AuthService &auth,
                const BackendOptions &options, qint64 readBudgetMs);

    /// `subPath` is the part after "/rest/v1", such as "/profiles" or "/rpc/name".
    HttpResponse handle(const HttpRequest &request, const QString &subPath, const Caller &caller);
    /// Parses the JSON body of a write or a procedure call into `request.parsedBody`, within the
    /// bounds of a write (depth, and at most `maxWriteRows` rows); the refusal otherwise. Reads
    /// nothing but the request and the options, so that any thread may run it: the thread that
    /// received the request does, before the request waits for the one thread that writes.
    static std::optional<RestError> readBody(HttpRequest &request, const QString &subPath, const BackendOptions &options);

private:
    HttpResponse select(const HttpRequest &request, const TableSpec &table, const Caller &caller);
    HttpResponse insert(const HttpRequest &request, const TableSpec &table, const Caller &caller);
    HttpResponse update(const HttpRequest &request, const TableSpec &table, const Caller &caller);
    HttpResponse remove(const HttpRequest &request, const TableSpec &table, const Caller &caller);
    HttpResponse callProcedure(const HttpRequest &request, const QString &name, const Caller &caller);

    /// The rows the caller reaches as SQL (owner rules included), or none at all. Writes add
    /// the table's write rule.
    std::optional<SqlClause> scope(const TableSpec &table, const Caller &caller, bool forWrite) const;
    /// The rows an update or delete with `filter` changes. With `places`, their rowids go there
    /// when the search gives them (left empty otherwise).
    std::vector<Json> targetRows(const TableSpec &table, const Caller &caller, const FilterNode &filter,
                                 std::vector<qint64> *places = nullptr);
    /// The cells of the rows of a bulk insert written from the body, kept from row to row.
    struct PlainInsert {
        RowStore::Cells cells;
        std::vector<Json> made;   // per column: a default or a checked copy of the value given
        std::vector<Json> values; // per column: the value given, for a row read from the parser's document
        Json now;                 // the time of the row's stamps
        bool nowDrawn = false;    // whether `now` is the row's yet
        std::vector<char> given;  // per column: whether the row gives it
        int drawnKey = -1;        // the key column the store draws when a row leaves it out
        int owner = -1;           // the owner column
        std::optional<RowStore::NewRows> rows;  // the store's side of the request
    };
    /// Writes a row of such an insert straight from its values in the body, as the checks and the
    /// write of the general path would. False, with nothing written, when the row is for that
    /// path: a value to convert or refuse, a row the rules refuse, a stored row of the same key.
    bool insertPlainRow(const TableSpec &table, const Caller &caller, const Json &item, PlainInsert &plain);
    /// The same for a row of the parser's document.
    bool insertPlainRow(const TableSpec &table, const Caller &caller, simdjson::dom::element item, PlainInsert &plain);
    static void startPlainRow(PlainInsert &plain, size_t columns);
    /// Takes the value given for column `i` into the row's cells; false when the row is for the
    /// general path.
    static bool givePlainCell(const TableSpec &table, const Caller &caller, size_t i, std::string_view name, const Json &value,
                              PlainInsert &plain);
    /// Fills the defaults of the row's cells and writes it, as insertPlainRow.
    bool insertPlainCells(const TableSpec &table, const Caller &caller, PlainInsert &plain);
    struct ConflictingRow {
        Json row;
        bool readable = false;
    };
    /// The stored row an insert collides with on `columns` (the key or a unique set), and
    /// whether the caller may read it.
    std::optional<ConflictingRow> conflictingRow(const TableSpec &table, const AccessContext &ctx, const Json &row,
                                                 const QStringList &columns);
    /// A unique violation on `columns`; `showValues` names the row's values in its details.
    static RestError uniqueViolation(const TableSpec &table, const QStringList &columns, const Json &row, bool showValues);
    /// The not-null, check or unique violation a written row causes (the row with `self`'s key
    /// is the row itself), or none. A collision with a row the caller cannot read names no values.
    std::optional<RestError> constraintViolation(const TableSpec &table, const AccessContext &ctx, const Json &row,
                                                 const Json *self, const std::vector<QStringList> &uniques);
    /// The refusal of a user's write that would take the row's owner past the table's quota
    /// (`previous` is the row as stored, when there is one), or none.
    std::optional<RestError> quotaViolation(const TableSpec &table, const Caller &caller, const Json &row, const Json *previous);
    /// The table's refusal of a user's change of a stored row (which it may stamp), or none.
    static std::optional<RestError> refusedChange(const TableSpec &table, const Caller &caller, const Json &previous, Json &row);

    RowStore &_rows;
    const TableRegistry &_tables;
    const ProcedureRegistry &_procedures;
    AuthService &_auth;
    const BackendOptions &_options;
    const qint64 _readBudgetMs;
    const WriteBudget::Spill _spill;  // what one write may spill into the log
    /// How many times the caller's id binds in the scope of each shape of write whose statement
    /// the store keeps (see targetRows).
    std::unordered_map<std::string, size_t> _keptScopes;
};

/// An error response in the REST layer's JSON form.
HttpResponse restError(const RestError &error);
/// The answer to a client value of the wrong JSON kind that reached a handler: a 400, never a crash.
RestError wrongJsonKind(const Json::exception &e);

/// Checks and coerces one written row: every key must be a column, values must suit the
/// column's type. Returns the coerced row.
std::variant<Json, RestError> validateWrittenRow(Json row, const TableSpec &table);

}  // namespace tl::backend
