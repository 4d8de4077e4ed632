#pragma once
// Turns the REST query language into SQL over a table's own columns. Identifiers come only
// from the table registry and are quoted; every value from a request is bound, never spliced
// into the statement text.
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tl::backend {

struct TableSpec;
struct ColumnSpec;
struct FilterNode;
struct OrderTerm;

/// One bound value: NULL, an integer, a real or a text.
using SqlArg = std::variant<std::monostate, qint64, double, std::string>;

/// A piece of SQL and the values its "?" placeholders take, in order.
struct SqlClause {
    std::string sql;
    std::vector<SqlArg> args;
    void append(const SqlClause &other);
};

/// `name` as a quoted SQL identifier.
std::string quoteIdent(const QString &name);

/// The WHERE condition of a filter tree. A negated condition is true wherever the plain one is
/// not (a comparison with null counts as false), as the row evaluator has it.
SqlClause compileFilter(const FilterNode &node, const TableSpec &table);

/// The columns a row passing `where` can never hold null in.
std::vector<QString> nonNullColumns(const FilterNode &where, const TableSpec &table);

/// The ORDER BY terms (without the keywords) for `order`, nulls placed as the REST layer
/// places them. Rows that tie keep their insertion order. `ownerRestricted` says every row
/// has one owner, which makes `user_seq` unique and never null.
std::string compileOrder(const std::vector<OrderTerm> &order, const TableSpec &table, const FilterNode &where,
                         bool ownerRestricted);

/// Binds `args` to the statement's placeholders starting at `first`.
void bindArgs(SQLite::Statement &statement, const std::vector<SqlArg> &args, int first = 1);
void bindArg(SQLite::Statement &statement, int index, const SqlArg &arg);

/// A limit on the time the statements of one request may take on a connection: past it they
/// stop with SQLITE_INTERRUPT (`isBudgetSpent`), so that no filter holds a thread for long.
/// Lives on the stack of the thread that runs them; 0 ms or less sets no limit.
class QueryBudget {
public:
    /// Where a spent budget stops: between a write's statements (a request of a batch, whose
    /// transaction the others share), or anywhere (a job with a transaction of its own: SQLite
    /// undoes the whole transaction under a write statement it stops, which is what is wanted).
    enum class Stops { BetweenWrites, Anywhere };
    QueryBudget(SQLite::Database &db, qint64 budgetMs, Stops stops = Stops::BetweenWrites);
    ~QueryBudget();
    QueryBudget(const QueryBudget &) = delete;
    QueryBudget &operator=(const QueryBudget &) = delete;
    bool spent() const;
    /// Whether the statement running now is to stop: the budget is spent and no write statement
    /// is under way. SQLite ends the whole transaction under a write statement it stops, and with
    /// it the other requests' writes that share it; a write is stopped between its statements
    /// instead (checkBudget), where its own savepoint undoes it alone.
    bool stopsNow() const;
    /// Whether it stopped a statement (or a write between its statements, see checkBudget).
    bool stoppedAStatement() const { return _stoppedAStatement; }

private:
    friend void checkBudget();
    /// How many steps of a statement's program run between two asks of the budget.
    int steps() const;
    SQLite::Database &_db;
    std::chrono::steady_clock::time_point _deadline;
    const QueryBudget *_outer;
    bool _active;
    Stops _stops;
    mutable bool _spent = false;
    mutable bool _stoppedAStatement = false;
};

/// While one lives on a thread, the statements that thread runs under a QueryBudget also stop,
/// as at a spent budget, once `when` says so (asked on that thread, wherever the budget is): what
/// else bounds a request than its time, such as the log its writes may fill, or the log's need to
/// start again, which ends the reads that keep it.
class QueryStop {
public:
    explicit QueryStop(std::function<bool()> when);
    ~QueryStop();
    QueryStop(const QueryStop &) = delete;
    QueryStop &operator=(const QueryStop &) = delete;
    /// Whether `when` has said so (and stopped, or is stopping, a statement).
    bool stopped() const { return _stopped; }

private:
    friend class QueryBudget;
    bool asks() const;
    std::function<bool()> _when;
    const QueryStop *_outer;
    mutable bool _stopped = false;
};

/// While one lives on a thread, no budget stops that thread's statements: what opens, ends or undoes
/// a transaction must run whole. A ROLLBACK stopped by a spent budget before its work returns
/// "interrupted" and leaves the transaction open; a BEGIN stopped after its work leaves one open
/// that its caller takes for never begun.
class BudgetPause {
public:
    BudgetPause();
    ~BudgetPause();
    BudgetPause(const BudgetPause &) = delete;
    BudgetPause &operator=(const BudgetPause &) = delete;

private:
    bool _outer;
};

/// Between the statements of a write: throws the failure of a statement stopped by its budget
/// (`isBudgetSpent`) once the budget of this thread's statements is spent.
void checkBudget();

/// Asks whether the budget of this thread's statements is spent (nothing without a budget): for
/// work on one cell, such as building a large JSON value, that no statement step can stop.
std::function<bool()> budgetStop();

/// Whether a failure is a statement stopped by its budget.
bool isBudgetSpent(const std::exception &e);

/// Registers the SQL functions the compiled statements call (time comparison and the REST
/// layer's LIKE) on a connection.
void registerSqlFunctions(SQLite::Database &db);

/// Microseconds since the epoch of a timestamp operand or cell, or none when it is no time:
/// rows written within one millisecond still compare and sort apart.
std::optional<qint64> timestampMicros(const QString &text);

}  // namespace tl::backend
