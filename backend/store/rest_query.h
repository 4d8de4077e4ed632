#pragma once
// The query language of the REST layer: column lists, filters ("age=gte.18",
// "or=(a.eq.1,b.is.null)"), ordering and paging, parsed from the query string. Requests run
// them as SQL (sql_query.h); the evaluator over JSON rows here serves realtime subscriptions
// and says what the SQL must agree with. Parsing checks every column against the table, so an
// unknown name is an error rather than a silent no-op.
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json.h"

namespace tl::backend {

struct TableSpec;

/// Query parameters in their order of appearance; a key may repeat.
using QueryItems = QList<QPair<QString, QString>>;

/// An error of the REST layer in its JSON form.
struct RestError {
    int status = 400;
    QString code;
    QString message;
    QString details;
    QString hint;
    Json toJson() const;
};

/// `Contains` ("cs") is JSON containment on a JSON column: the cell holds the operand's
/// structure (an array element matches an element of the operand's array).
enum class FilterOp { Eq, Neq, Gt, Gte, Lt, Lte, In, Is, Like, Ilike, Contains };

struct FilterNode {
    enum class Kind { Condition, And, Or };
    Kind kind = Kind::And;
    bool negate = false;
    // Condition
    QString column;
    /// Set for "column->>key": the condition reads that top-level key of a JSON column as text.
    QString jsonKey;
    FilterOp op = FilterOp::Eq;
    QString value;          // operand text (for Is: "null", "true", "false", "unknown")
    QStringList values;     // for In
    // And / Or
    std::vector<FilterNode> children;
};

struct OrderTerm {
    QString column;
    bool descending = false;
    std::optional<bool> nullsFirst;
    bool operator==(const OrderTerm &) const = default;
};

struct SelectItem {
    QString column;   // "*" for all
    QString alias;    // output name; equals column unless "alias:column"
    bool operator==(const SelectItem &) const = default;
};

struct RestQuery {
    std::vector<SelectItem> select;   // empty: every column
    FilterNode where;                 // an And of every filter
    std::vector<OrderTerm> order;
    std::optional<qint64> limit;
    std::optional<qint64> offset;
    QStringList onConflict;
    QStringList columns;              // "columns" of an insert
};

/// Limits on what one request may ask, so that no query string can exhaust the stack or the
/// SQL engine: the characters of one query parameter, the nesting of logic trees, and the
/// conditions of all filters together. Past them the request is answered 400.
inline constexpr qsizetype kMaxQueryValueChars = 16 * 1024;
inline constexpr int kMaxFilterDepth = 32;
inline constexpr int kMaxFilterConditions = 500;

/// How a filter's value is written. A filter of its own compares the value as sent, blanks and
/// quotes included: clients send ids and paths there unquoted. Inside a list or an either-or
/// filter a value may be quoted, and blanks around an item are not part of it.
enum class FilterValue { AsSent, Listed };
/// Parses one filter operand such as "gte.18", "not.in.(1,2)" or "is.null" for `column`.
std::variant<FilterNode, RestError> parseFilter(const QString &column, const QString &operand,
                                                FilterValue written = FilterValue::AsSent);
/// Parses a logic tree such as "(a.eq.1,and(b.gt.2,c.is.null))" into an And or Or node;
/// `depth` is the tree's own level (1 for a top-level "or=").
std::variant<FilterNode, RestError> parseLogic(FilterNode::Kind kind, bool negate, const QString &text, int depth = 1);
/// Parses the whole query string against the table (columns checked).
std::variant<RestQuery, RestError> parseRestQuery(const QueryItems &items, const TableSpec &table);

/// Checks that every column the node names exists in the table.
std::optional<RestError> checkColumns(const FilterNode &node, const TableSpec &table);

/// Whether the row passes the filter (SQL-like: a comparison with null is false).
bool matches(const FilterNode &node, const Json &row, const TableSpec &table);
/// Sorts rows by the terms (stable); nulls sort last ascending and first descending by default.
void sortRows(std::vector<Json> &rows, const std::vector<OrderTerm> &order, const TableSpec &table);
/// The selected columns of a row, in the order of the list ("*" expands to the table's order).
Json project(const Json &row, const std::vector<SelectItem> &select, const TableSpec &table);

/// Milliseconds since the epoch of a time text as filters read it, or none.
std::optional<qint64> parseTimeMSecs(const QString &text);

/// A top-level key of a JSON cell as "->>" reads it: a string is its content, true/false their
/// names, any other value its serialised form; null when the key is missing or null.
Json jsonKeyText(const Json &cell, const QString &key);
/// JSON containment: every key of an operand object is in the cell and contains its value;
/// every element of an operand array is contained in some element of the cell's array;
/// scalars are equal.
bool jsonContains(const Json &cell, const Json &operand);
/// What a match that may be stopped part-way answers.
enum class MatchResult { NoMatch, Match, Stopped };
/// The same, asking `stop` now and then (the walk may take the cell's size times the operand's)
/// and giving up when it says so.
MatchResult jsonContainsUntil(const Json &cell, const Json &operand, const std::function<bool()> &stop);
/// The same of a cell's JSON text, walked as parsed, without a Json built of it (a large value's
/// takes many times the text's size); none when the text is not one the fast parser reads (the
/// caller builds its Json then).
std::optional<MatchResult> jsonTextContainsUntil(std::string_view cell, const Json &operand, const std::function<bool()> &stop);

/// Limits on a LIKE pattern: its characters and its wildcards ("%" and "_"). Matching takes
/// time in proportion to the text and to the pattern's length, never more.
inline constexpr qsizetype kMaxLikePatternChars = 4096;
inline constexpr int kMaxLikeWildcards = 32;
/// The 400 for a pattern past those limits, or none.
std::optional<RestError> checkLikePattern(const QString &pattern);

/// SQL LIKE: "%" any run, "_" any one character, "\" takes the next character as it is; "*"
/// also stands for "%" in URLs. Linear in the text: each "%"-separated piece is looked for once.
bool likeMatch(const QString &text, const QString &pattern, bool caseInsensitive);
/// The same, asking `stop` now and then over a long text and giving up when it says so.
MatchResult likeMatchUntil(const QString &text, const QString &pattern, bool caseInsensitive, const std::function<bool()> &stop);

}  // namespace tl::backend
