/*
 * Turns the query parameters of a request into a checked RestQuery, and applies the same filters,
 * orders and projections to rows held as Json. parseRestQuery drives the parsing: parseFilter
 * reads one condition, parseLogic reads nested groups, and checkColumns then holds the finished
 * tree to the table's columns. matches walks that tree for a row, and evalCondition compares at
 * its leaves by the column's type. JSON containment and LIKE matching can take long on large
 * values, so both also come in a form that asks a `stop` callback now and then. Errors of the
 * request are returned as RestError values, and the first one found ends the parse.
 */
#include "store/rest_query.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>

#include "store/sql_query.h"
#include "store/table_registry.h"
#include "utils/json_dom.h"

namespace tl::backend {
namespace {

// For text that cannot be parsed or that exceeds a limit; errors about columns, operators and
// operand types carry their own codes where they are found.
RestError parseError(const QString &message, const QString &details = {}) {
    return RestError{400, QStringLiteral("PGRST100"), message, details, {}};
}

// Counts the leaves only: and(a.eq.1,or(b.eq.2,c.eq.3)) makes 3. An "in" list is one condition,
// however many values it holds.
int conditionCount(const FilterNode &node) {
    if (node.kind == FilterNode::Kind::Condition) return 1;
    int n = 0;
    for (const auto &c : node.children) n += conditionCount(c);
    return n;
}

// Names are matched exactly as written, so "EQ" is no operator.
std::optional<FilterOp> opFromName(const QString &name) {
    static const QHash<QString, FilterOp> ops = {
        {"eq", FilterOp::Eq},   {"neq", FilterOp::Neq}, {"gt", FilterOp::Gt},     {"gte", FilterOp::Gte},
        {"lt", FilterOp::Lt},   {"lte", FilterOp::Lte}, {"in", FilterOp::In},     {"is", FilterOp::Is},
        {"like", FilterOp::Like}, {"ilike", FilterOp::Ilike}, {"cs", FilterOp::Contains},
    };
    auto it = ops.find(name);
    if (it == ops.end()) return std::nullopt;
    return *it;
}

// Takes the quotes off only when both are there, and resolves backslashes only inside them: "a\"b"
// in quotes becomes a"b, while an unquoted a\b keeps its backslash.
QString unquote(QString s) {
    s = s.trimmed();
    if (s.size() >= 2 && s.startsWith('"') && s.endsWith('"')) {
        QString out;
        for (int i = 1; i < s.size() - 1; ++i) {
            // The bound keeps the closing quote from being read as an escaped character.
            if (s[i] == '\\' && i + 1 < s.size() - 1) ++i;
            out += s[i];
        }
        return out;
    }
    return s;
}

/// Splits at top-level commas (outside parentheses and double quotes).
std::optional<QStringList> splitTopLevel(const QString &text) {
    // The parts keep their quotes and backslashes, for unquote to resolve later. Empty text gives
    // one empty part rather than none, and callers must allow for that.
    QStringList parts;
    QString current;
    int depth = 0;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            current += c;
            // The character after a backslash is taken along unseen, so that an escaped quote does
            // not end the quoted stretch.
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '(') ++depth;
        else if (c == ')') {
            // A closing parenthesis without its opening one is refused at once; a later "(" could
            // otherwise bring the depth back to 0 and hide it.
            if (--depth < 0) return std::nullopt;
        } else if (c == ',' && depth == 0) {
            parts << current;
            current.clear();
            continue;
        }
        current += c;
    }
    if (depth != 0 || quoted) return std::nullopt;
    parts << current;
    return parts;
}

std::optional<QDateTime> parseTime(const QString &text) {
    QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    // A space between date and time is accepted as the "T" the ISO form needs.
    t.replace(' ', 'T');
    QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!dt.isValid()) dt = QDateTime::fromString(t, Qt::ISODate);
    if (!dt.isValid()) {
        // Six fractional digits, as the REST layer writes them: keep milliseconds.
        const int dot = t.indexOf('.', t.indexOf('T'));
        // For "2026-01-02T03:04:05.678901+00:00" the dot is at 19 and the digits end at 26; six
        // digits are more than three, so left(23) keeps ".678" and the offset is put back behind
        // it.
        if (dot > 0) {
            int end = dot + 1;
            while (end < t.size() && t[end].isDigit()) ++end;
            if (end - dot - 1 > 3) dt = QDateTime::fromString(t.left(dot + 4) + t.mid(end), Qt::ISODateWithMs);
        }
    }
    if (!dt.isValid()) return std::nullopt;
    return dt;
}

std::optional<bool> parseBool(const QString &text) {
    const QString t = text.trimmed().toLower();
    if (t == "true" || t == "t" || t == "1") return true;
    if (t == "false" || t == "f" || t == "0") return false;
    return std::nullopt;
}

// Gives a string without the quotes dump() would add, and other values as their JSON text. A null
// would become the word "null", so evalCondition rules nulls out before it asks for a LIKE match.
QString cellText(const Json &cell) {
    if (cell.is_string()) return fromStd(cell.get<std::string>());
    if (cell.is_boolean()) return cell.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    return fromStd(cell.dump());
}

// Tells the client about an operand its column's type cannot read. Left to compareCell, such an
// operand would merely compare with nothing and the request would answer no rows. Types not listed
// here take any text.
std::optional<RestError> checkOperand(const ColumnSpec &col, const QString &table, const QString &operand) {
    switch (col.type) {
    case ColumnType::Integer:
    case ColumnType::Number: {
        bool ok = false;
        operand.trimmed().toDouble(&ok);
        if (!ok)
            return RestError{400, QStringLiteral("22P02"),
                             QStringLiteral("invalid input syntax for type %1: \"%2\"")
                                 .arg(col.type == ColumnType::Integer ? "integer" : "numeric", operand),
                             {}, {}};
        break;
    }
    case ColumnType::Boolean:
        if (!parseBool(operand))
            return RestError{400, QStringLiteral("22P02"),
                             QStringLiteral("invalid input syntax for type boolean: \"%1\"").arg(operand), {}, {}};
        break;
    case ColumnType::Timestamp:
        if (!parseTime(operand))
            return RestError{400, QStringLiteral("22007"),
                             QStringLiteral("invalid input syntax for type timestamp with time zone: \"%1\"").arg(operand),
                             {}, {}};
        break;
    default: break;
    }
    Q_UNUSED(table);
    return std::nullopt;
}

/// Compares a stored cell with an operand by the column's type; nullopt when they cannot be
/// compared (a null cell, a value of another kind).
std::optional<int> compareCell(const Json &cell, const QString &operand, ColumnType type) {
    if (cell.is_null()) return std::nullopt;
    switch (type) {
    case ColumnType::Integer:
    case ColumnType::Number: {
        if (!cell.is_number()) return std::nullopt;
        bool ok = false;
        const double b = operand.trimmed().toDouble(&ok);
        if (!ok) return std::nullopt;
        const double a = cell.get<double>();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    case ColumnType::Boolean: {
        if (!cell.is_boolean()) return std::nullopt;
        const auto b = parseBool(operand);
        if (!b) return std::nullopt;
        // False sorts before true: the difference is -1, 0 or 1, like the results of the other
        // types.
        return int(cell.get<bool>()) - int(*b);
    }
    case ColumnType::Timestamp: {
        if (!cell.is_string()) return std::nullopt;
        // Both sides pass through the same conversion and are compared as numbers, so their
        // spelling plays no part in the order.
        const auto x = timestampMicros(fromStd(cell.get<std::string>()));
        const auto y = timestampMicros(operand);
        if (!x || !y) return std::nullopt;
        return *x < *y ? -1 : (*x > *y ? 1 : 0);
    }
    default: {
        int c = 0;
        if (cell.is_string()) {
            // Only the start of a text that the comparison can reach is read: each UTF-16 unit
            // takes at most three bytes, and the order is decided within the operand's length
            // and one unit more (a character cut at the end of the piece lies beyond that).
            const std::string &text = cell.get_ref<const std::string &>();
            // An operand of 10 characters reads at most 3 * 12 = 36 bytes of the cell, however
            // long the cell is.
            const size_t reach = 3 * (size_t(operand.size()) + 2);
            c = QString::compare(QString::fromUtf8(text.data(), qsizetype(std::min(text.size(), reach))), operand);
        } else {
            c = QString::compare(cellText(cell), operand);
        }
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    }
}

// Orders two stored cells for sortRows. Numbers are compared directly; for other types the second
// cell becomes an operand text, so that filters and sorting share one order.
std::optional<int> compareCells(const Json &a, const Json &b, ColumnType type) {
    if (type == ColumnType::Integer || type == ColumnType::Number) {
        if (!a.is_number() || !b.is_number()) return std::nullopt;
        const double x = a.get<double>(), y = b.get<double>();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return compareCell(a, cellText(b), type);
}

bool evalCondition(const FilterNode &node, const Json &row, const TableSpec &table) {
    const ColumnSpec *col = table.column(node.column);
    // A column the table does not list is compared as text.
    ColumnType type = col ? col->type : ColumnType::Text;
    // The cell is read where it is: a change is matched against many bindings, and a copy of a
    // long text would cost each of them its length.
    static const Json null;
    // A key the row lacks reads as null, just as a stored null does. Whether the row is an object
    // is asked first, here and below, because only an object has keys to find.
    const auto found = row.is_object() ? row.find(node.column.toStdString()) : row.end();
    const Json *stored = row.is_object() && found != row.end() ? &*found : &null;
    // Declared out here because `stored` may point at it until the end of the function.
    Json keyText;
    if (!node.jsonKey.isEmpty()) {
        keyText = jsonKeyText(*stored, node.jsonKey);
        stored = &keyText;
        // What "->>" yields is text, and so is the comparison: with {"n":9}, the filter n gt 10
        // holds, because "9" sorts after "1".
        type = ColumnType::Text;
    }
    const Json &cell = *stored;
    switch (node.op) {
    case FilterOp::Contains: {
        // checkColumns refuses a malformed operand when a request is parsed; in a filter that did
        // not pass through it, such an operand matches nothing.
        const auto operand = parseJson(node.value.toUtf8());
        return operand && !cell.is_null() && jsonContains(cell, *operand);
    }
    case FilterOp::Is: {
        const QString v = node.value.toLower();
        if (v == "null") return cell.is_null();
        if (v == "not_null") return !cell.is_null();
        if (v == "unknown") return cell.is_null();
        if (v == "true") return cell.is_boolean() && cell.get<bool>();
        if (v == "false") return cell.is_boolean() && !cell.get<bool>();
        return false;
    }
    case FilterOp::In:
        // An optional equals 0 only when it holds a value, so a null or incomparable cell matches
        // no entry, and an empty list matches no row.
        for (const auto &v : node.values)
            if (compareCell(cell, v, type) == 0) return true;
        return false;
    case FilterOp::Like:
    case FilterOp::Ilike:
        if (cell.is_null()) return false;
        return likeMatch(cellText(cell), node.value, node.op == FilterOp::Ilike);
    default: break;
    }
    // Only the six comparisons are left here. A null cell cannot be compared, so it fails all of
    // them, "neq" included.
    const auto c = compareCell(cell, node.value, type);
    if (!c) return false;
    switch (node.op) {
    case FilterOp::Eq: return *c == 0;
    case FilterOp::Neq: return *c != 0;
    case FilterOp::Gt: return *c > 0;
    case FilterOp::Gte: return *c >= 0;
    case FilterOp::Lt: return *c < 0;
    case FilterOp::Lte: return *c <= 0;
    default: return false;
    }
}

}  // namespace

Json RestError::toJson() const {
    Json j = Json::object();
    j["code"] = code;
    // Tests for a null string, not an empty one: an empty text that was set is answered as "", an
    // unset one as null.
    j["details"] = details.isNull() ? Json() : Json(details);
    j["hint"] = hint.isNull() ? Json() : Json(hint);
    j["message"] = message;
    return j;
}

// Reads one condition: operand "not.gte.1.5" gives a negated Gte with the value "1.5". Only the
// first dot after the operator separates, so values may contain dots. The column's existence and
// the operand's type are left to checkColumns, which knows the table.
std::variant<FilterNode, RestError> parseFilter(const QString &column, const QString &operand, FilterValue written) {
    FilterNode node;
    node.kind = FilterNode::Kind::Condition;
    node.column = column.trimmed();
    if (node.column.isEmpty()) return parseError(QStringLiteral("\"failed to parse filter\""), operand);
    if (const int arrow = node.column.indexOf(QLatin1String("->>")); arrow >= 0) {
        // One plain top-level key: it is bound as a JSON path, so only a name is taken.
        node.jsonKey = node.column.mid(arrow + 3);
        // Cut only after the key was taken, since both come out of the same string: "data->>name"
        // gives the key "name" and then the column "data".
        node.column = node.column.left(arrow);
        static const QRegularExpression plainKey(QStringLiteral("^[A-Za-z0-9_]+$"));
        if (node.column.isEmpty() || !plainKey.match(node.jsonKey).hasMatch())
            return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(column), QStringLiteral("unexpected \"->\""));
    }
    QString rest = operand;
    // One "not." is taken off; a second one would be looked up as an operator and refused.
    if (rest.startsWith(QLatin1String("not."))) {
        node.negate = true;
        rest = rest.mid(4);
    }
    const int dot = rest.indexOf('.');
    const QString opName = dot < 0 ? rest : rest.left(dot);
    const auto op = opFromName(opName);
    // An operator needs its dot even when the value is empty: "eq." compares with empty text,
    // while "eq" alone is an error.
    if (!op || dot < 0)
        return parseError(QStringLiteral("\"failed to parse filter (%1)\" (line 1, column 1)").arg(operand),
                          QStringLiteral("unexpected \"%1\" expecting an operator").arg(opName));
    node.op = *op;
    const QString value = rest.mid(dot + 1);
    if (node.op == FilterOp::In) {
        if (!value.startsWith('(') || !value.endsWith(')'))
            return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(operand),
                              QStringLiteral("expecting \"(\""));
        const auto parts = splitTopLevel(value.mid(1, value.size() - 2));
        if (!parts) return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(operand));
        // "()" splits into one blank part and leaves the list empty, which matches no row. A
        // quoted empty string is not blank here, so it stays as one empty value.
        if (!(parts->size() == 1 && parts->first().trimmed().isEmpty()))
            for (const auto &p : *parts) node.values << unquote(p);
    } else if (node.op == FilterOp::Is) {
        const QString v = value.toLower();
        if (v != "null" && v != "not_null" && v != "true" && v != "false" && v != "unknown")
            return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(operand),
                              QStringLiteral("unexpected \"%1\" expecting null or trilean value").arg(value));
        node.value = v;
    } else {
        // In a logic tree commas and parentheses are syntax, so a value holding them is quoted and
        // the quotes come off here. A value taken as sent keeps its quotes as part of the text.
        node.value = written == FilterValue::AsSent ? value : unquote(value);
        if (node.op == FilterOp::Like || node.op == FilterOp::Ilike) {
            // "*" may stand for "%", which a URL would have to escape. It is replaced before the
            // check, so that stars count towards the wildcard limit.
            node.value.replace('*', '%');
            if (auto e = checkLikePattern(node.value)) return *e;
        }
    }
    return node;
}

// Reads a parenthesised group, calling itself for nested ones: (a.eq.1,not.or(b.gt.2,c.is.null))
// as an And gives two children, a condition and a negated Or that holds two conditions.
std::variant<FilterNode, RestError> parseLogic(FilterNode::Kind kind, bool negate, const QString &text, int depth) {
    // Checked before any work on the level. The bound also limits how deep the later walks over
    // the tree recurse: conditionCount, checkColumns and matches.
    if (depth > kMaxFilterDepth)
        return parseError(QStringLiteral("\"failed to parse logic tree\""),
                          QStringLiteral("logic trees may nest at most %1 levels").arg(kMaxFilterDepth));
    FilterNode node;
    node.kind = kind;
    node.negate = negate;
    const QString t = text.trimmed();
    if (!t.startsWith('(') || !t.endsWith(')'))
        return parseError(QStringLiteral("\"failed to parse logic tree (%1)\"").arg(text), QStringLiteral("expecting \"(\""));
    const auto parts = splitTopLevel(t.mid(1, t.size() - 2));
    if (!parts) return parseError(QStringLiteral("\"failed to parse logic tree (%1)\"").arg(text));
    for (QString part : *parts) {
        part = part.trimmed();
        bool neg = false;
        // Only a negated group has its "not." in front; a condition has it after the column, as in
        // a.not.eq.1, where parseFilter takes it.
        if (part.startsWith(QLatin1String("not.and(")) || part.startsWith(QLatin1String("not.or("))) {
            neg = true;
            part = part.mid(4);
        }
        if (part.startsWith(QLatin1String("and(")) || part.startsWith(QLatin1String("or("))) {
            const bool isAnd = part.startsWith(QLatin1String("and("));
            // Only the word is cut off, three characters or two, because the child expects its own
            // opening parenthesis.
            auto child = parseLogic(isAnd ? FilterNode::Kind::And : FilterNode::Kind::Or, neg,
                                    part.mid(isAnd ? 3 : 2), depth + 1);
            if (auto *e = std::get_if<RestError>(&child)) return *e;
            node.children.push_back(std::get<FilterNode>(std::move(child)));
            continue;
        }
        const int dot = part.indexOf('.');
        // Refuses a part without a column name. An empty group "()" ends here too, as its single
        // blank part has no dot, so a parsed group has at least one child.
        if (dot <= 0)
            return parseError(QStringLiteral("\"failed to parse logic tree (%1)\"").arg(text),
                              QStringLiteral("unexpected \"%1\"").arg(part));
        auto cond = parseFilter(part.left(dot), part.mid(dot + 1), FilterValue::Listed);
        if (auto *e = std::get_if<RestError>(&cond)) return *e;
        node.children.push_back(std::get<FilterNode>(std::move(cond)));
    }
    return node;
}

// Holds a parsed tree to the table, depth first, and returns the first error. For a "cs" operand
// or a "->>" key only the column's kind and the operand's syntax matter, so these return before
// the check by column type.
std::optional<RestError> checkColumns(const FilterNode &node, const TableSpec &table) {
    if (node.kind == FilterNode::Kind::Condition) {
        const ColumnSpec *col = table.column(node.column);
        if (!col)
            return RestError{400, QStringLiteral("42703"),
                             QStringLiteral("column %1.%2 does not exist").arg(table.name, node.column), {}, {}};
        const bool json = col->type == ColumnType::Json;
        // Both "->>" and "cs" look inside a JSON value, so they are refused on a column of another
        // type.
        if ((!node.jsonKey.isEmpty() || node.op == FilterOp::Contains) && !json)
            return RestError{400, QStringLiteral("42883"),
                             QStringLiteral("operator does not exist: %1 on column %2.%3")
                                 .arg(node.jsonKey.isEmpty() ? QStringLiteral("@>") : QStringLiteral("->>"), table.name, node.column),
                             {}, {}};
        if (node.op == FilterOp::Contains) {
            // "->>" yields text, which has nothing to contain, so the two cannot be combined.
            if (!node.jsonKey.isEmpty() || !parseJson(node.value.toUtf8()))
                return RestError{400, QStringLiteral("22P02"), QStringLiteral("invalid input syntax for type json"), node.value, {}};
            return std::nullopt;
        }
        if (!node.jsonKey.isEmpty()) return std::nullopt;  // "->>" gives text: any operand compares
        // Each listed value is checked by itself. The operands of "is" and of the LIKE operators
        // were already checked by parseFilter and need not fit the column's type.
        if (node.op == FilterOp::In) {
            for (const auto &v : node.values)
                if (auto e = checkOperand(*col, table.name, v)) return e;
        } else if (node.op != FilterOp::Is && node.op != FilterOp::Like && node.op != FilterOp::Ilike) {
            if (auto e = checkOperand(*col, table.name, node.value)) return e;
        }
        return std::nullopt;
    }
    for (const auto &c : node.children)
        if (auto e = checkColumns(c, table)) return e;
    return std::nullopt;
}

std::variant<RestQuery, RestError> parseRestQuery(const QueryItems &items, const TableSpec &table) {
    RestQuery q;
    // Each filter parameter becomes a child of this And, so a row must satisfy them all. Without
    // filters it has no children and holds for every row.
    q.where.kind = FilterNode::Kind::And;
    auto unknownColumn = [&](const QString &c) {
        return RestError{400, QStringLiteral("42703"), QStringLiteral("column %1.%2 does not exist").arg(table.name, c), {}, {}};
    };
    // Zero is a valid count; a negative number, other text or an overflowing value gives none.
    auto parseCount = [](const QString &v) -> std::optional<qint64> {
        bool ok = false;
        const qint64 n = v.trimmed().toLongLong(&ok);
        if (!ok || n < 0) return std::nullopt;
        return n;
    };
    for (const auto &[key, value] : items) {
        // Applies to every parameter and comes before its parsing, so the work on one value is
        // bounded.
        if (value.size() > kMaxQueryValueChars)
            return parseError(QStringLiteral("\"query parameter too long (%1)\"").arg(key),
                              QStringLiteral("a query parameter may hold at most %1 characters").arg(kMaxQueryValueChars));
        if (key == QLatin1String("select")) {
            const auto parts = splitTopLevel(value);
            if (!parts) return parseError(QStringLiteral("\"failed to parse select parameter (%1)\"").arg(value));
            for (QString p : *parts) {
                p = p.trimmed();
                // Empty parts are skipped. If nothing remains, the selection stays empty, and
                // project then answers with all the table's columns.
                if (p.isEmpty()) continue;
                if (p.contains('(') || p.contains(QLatin1String("->")))
                    return RestError{400, QStringLiteral("PGRST200"),
                                     QStringLiteral("Could not find a relationship for '%1' in the schema cache").arg(p),
                                     {}, {}};
                SelectItem item;
                const int colon = p.indexOf(':');
                const int cast = p.indexOf(QLatin1String("::"));
                QString col = p;
                if (cast >= 0) col = col.left(cast);
                // "::" starts with a colon too, so a first colon at the cast marks no alias. In
                // "t:name::text" the colon is at 1 and the cast at 6: the alias is "t" and the
                // column "name". In "name::text" both are at 4, so the column keeps its own name.
                // The cast itself is dropped, not applied.
                if (colon >= 0 && colon != cast) {
                    item.alias = col.left(colon).trimmed();
                    col = col.mid(colon + 1);
                }
                item.column = col.trimmed();
                if (item.alias.isEmpty()) item.alias = item.column;
                if (item.column != "*" && !table.hasColumn(item.column)) return unknownColumn(item.column);
                q.select.push_back(item);
            }
            // Each column is answered at most once: a list naming one long text a thousand times
            // (under as many aliases) would make of one stored row an answer a thousand times its size.
            QSet<QString> answered;
            for (const auto &item : q.select) {
                QStringList columns{item.column};
                // The star is spelled out before the check, so "*,name" is refused as naming a
                // column twice.
                if (item.column == QLatin1String("*")) {
                    columns.clear();
                    for (const auto &c : table.columns) columns << c.name;
                }
                for (const QString &c : columns) {
                    if (answered.contains(c))
                        return parseError(QStringLiteral("\"failed to parse select parameter (%1)\"").arg(value),
                                          QStringLiteral("column %1 is selected more than once").arg(c));
                    answered.insert(c);
                }
            }
        } else if (key == QLatin1String("order")) {
            for (const QString &termText : value.split(',', Qt::SkipEmptyParts)) {
                const QStringList bits = termText.trimmed().split('.');
                OrderTerm term;
                term.column = bits.value(0);
                if (!table.hasColumn(term.column)) return unknownColumn(term.column);
                // The words after the column may come in any order, and of two that contradict
                // each other the last holds. Without a word on nulls `nullsFirst` stays unset, and
                // sortRows chooses by direction.
                for (int i = 1; i < bits.size(); ++i) {
                    const QString b = bits[i];
                    if (b == "asc") term.descending = false;
                    else if (b == "desc") term.descending = true;
                    else if (b == "nullsfirst") term.nullsFirst = true;
                    else if (b == "nullslast") term.nullsFirst = false;
                    else return parseError(QStringLiteral("\"failed to parse order (%1)\"").arg(value),
                                           QStringLiteral("unexpected \"%1\"").arg(b));
                }
                // A column ordered by again changes nothing: it is left out, so that no list of
                // repeats passes the terms the SQL engine takes.
                if (std::none_of(q.order.begin(), q.order.end(), [&](const OrderTerm &t) { return t.column == term.column; }))
                    q.order.push_back(term);
            }
        } else if (key == QLatin1String("limit")) {
            // A repeated parameter replaces the value before it, here as for the offset.
            q.limit = parseCount(value);
            if (!q.limit) return parseError(QStringLiteral("\"failed to parse limit (%1)\"").arg(value));
        } else if (key == QLatin1String("offset")) {
            q.offset = parseCount(value);
            if (!q.offset) return parseError(QStringLiteral("\"failed to parse offset (%1)\"").arg(value));
        } else if (key == QLatin1String("on_conflict")) {
            for (const QString &c : value.split(',', Qt::SkipEmptyParts)) {
                if (!table.hasColumn(c.trimmed())) return unknownColumn(c.trimmed());
                q.onConflict << c.trimmed();
            }
        } else if (key == QLatin1String("columns")) {
            for (const QString &c : value.split(',', Qt::SkipEmptyParts)) {
                const QString name = unquote(c);
                if (!table.hasColumn(name)) return unknownColumn(name);
                q.columns << name;
            }
        } else if (key == QLatin1String("or") || key == QLatin1String("and") || key == QLatin1String("not.or") ||
                   key == QLatin1String("not.and")) {
            const bool negate = key.startsWith(QLatin1String("not."));
            // The four names differ only in a leading "not." and the closing word: "not.or" gives
            // a negated Or.
            const bool isAnd = key.endsWith(QLatin1String("and"));
            auto node = parseLogic(isAnd ? FilterNode::Kind::And : FilterNode::Kind::Or, negate, value);
            if (auto *e = std::get_if<RestError>(&node)) return *e;
            q.where.children.push_back(std::get<FilterNode>(std::move(node)));
        } else {
            // Any other name is taken for a column, so a misspelt parameter ends in an error
            // instead of being ignored.
            auto node = parseFilter(key, value);
            if (auto *e = std::get_if<RestError>(&node)) return *e;
            q.where.children.push_back(std::get<FilterNode>(std::move(node)));
        }
    }
    // Counted over the finished tree, since conditions may be spread over many parameters and
    // groups.
    if (conditionCount(q.where) > kMaxFilterConditions)
        return parseError(QStringLiteral("\"too many filter conditions\""),
                          QStringLiteral("a request may filter on at most %1 conditions").arg(kMaxFilterConditions));
    if (auto e = checkColumns(q.where, table)) return *e;
    return q;
}

// Evaluates a tree for one row. The negation is applied last, to the result of a whole group as to
// that of a single condition. A group without children holds as an And and fails as an Or.
bool matches(const FilterNode &node, const Json &row, const TableSpec &table) {
    bool result = true;
    switch (node.kind) {
    case FilterNode::Kind::Condition: result = evalCondition(node, row, table); break;
    case FilterNode::Kind::And:
        result = std::all_of(node.children.begin(), node.children.end(),
                             [&](const FilterNode &c) { return matches(c, row, table); });
        break;
    case FilterNode::Kind::Or:
        result = std::any_of(node.children.begin(), node.children.end(),
                             [&](const FilterNode &c) { return matches(c, row, table); });
        break;
    }
    return node.negate ? !result : result;
}

void sortRows(std::vector<Json> &rows, const std::vector<OrderTerm> &order, const TableSpec &table) {
    if (order.empty()) return;
    // Stable, so rows equal in every term keep the order they came in.
    std::stable_sort(rows.begin(), rows.end(), [&](const Json &a, const Json &b) {
        for (const auto &term : order) {
            const std::string key = term.column.toStdString();
            const Json va = a.contains(key) ? a.at(key) : Json();
            const Json vb = b.contains(key) ? b.at(key) : Json();
            // Unless the request says otherwise, nulls come last in ascending order and first in
            // descending order, as in PostgreSQL.
            const bool nullsFirst = term.nullsFirst.value_or(term.descending);
            if (va.is_null() || vb.is_null()) {
                // Two nulls tie, and the next term decides.
                if (va.is_null() && vb.is_null()) continue;
                // `nullsFirst` already states the final position, so the direction is not applied
                // a second time.
                return va.is_null() ? nullsFirst : !nullsFirst;
            }
            const ColumnSpec *col = table.column(term.column);
            const auto c = compareCells(va, vb, col ? col->type : ColumnType::Text);
            if (!c || *c == 0) continue;
            return term.descending ? *c > 0 : *c < 0;
        }
        return false;
    });
}

// Builds the answered object under the aliases. A selected column the row lacks is answered as
// null, so each answer has the same keys, and a key that is not one of the table's columns is left
// out.
Json project(const Json &row, const std::vector<SelectItem> &select, const TableSpec &table) {
    Json out = Json::object();
    auto put = [&](const QString &column, const QString &alias) {
        const std::string key = column.toStdString();
        out[alias.toStdString()] = row.contains(key) ? row.at(key) : Json();
    };
    if (select.empty()) {
        for (const auto &c : table.columns) put(c.name, c.name);
        return out;
    }
    for (const auto &item : select) {
        if (item.column == "*") {
            for (const auto &c : table.columns) put(c.name, c.name);
        } else {
            put(item.column, item.alias);
        }
    }
    return out;
}

std::optional<qint64> parseTimeMSecs(const QString &text) {
    const auto t = parseTime(text);
    if (!t) return std::nullopt;
    return t->toMSecsSinceEpoch();
}

// The value "->>" gives: a string as it is, other values as their JSON text, so 5 becomes "5" and
// [1,2] becomes "[1,2]". A missing key, a JSON null and a cell that is no object all give null, so
// "is.null" holds for each of them.
Json jsonKeyText(const Json &cell, const QString &key) {
    if (!cell.is_object()) return Json();
    const auto it = cell.find(key.toStdString());
    if (it == cell.end() || it->is_null()) return Json();
    if (it->is_string()) return *it;
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return it->dump();
}

namespace {

// What the containment walk reads of a cell, for the project's Json and for simdjson's element of
// a cell's text: a large stored value is walked as parsed, without building a Json of it, which
// takes several times the text's size in many small blocks.
bool cellIsObject(const Json &cell) { return cell.is_object(); }
bool cellIsObject(simdjson::dom::element cell) { return cell.is_object(); }
bool cellIsArray(const Json &cell) { return cell.is_array(); }
bool cellIsArray(simdjson::dom::element cell) { return cell.is_array(); }
bool isNumber(const Json &cell) { return cell.is_number(); }
bool isNumber(simdjson::dom::element cell) { return cell.is_number(); }
double numberOf(const Json &cell) { return cell.get<double>(); }
// The unchecked reads here and below rely on the caller having tested the kind first. get_double
// also converts an element held as an integer.
double numberOf(simdjson::dom::element cell) { return cell.get_double().value_unsafe(); }
/// The value of a key of an object; of a repeated key, its last, as a Json built from the text holds.
const Json *fieldOf(const Json &cell, const std::string &key) {
    const auto found = cell.find(key);
    return found == cell.end() ? nullptr : &*found;
}
// All fields are visited instead of stopping at the first hit: for {"a":1,"a":2} the value is 2.
std::optional<simdjson::dom::element> fieldOf(simdjson::dom::element cell, const std::string &key) {
    std::optional<simdjson::dom::element> last;
    const simdjson::dom::object fields = cell.get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair field : fields)
        if (field.key == key) last = field.value;
    return last;
}
template <class F>
bool anyElement(const Json &cell, F matches) {
    return std::any_of(cell.begin(), cell.end(), matches);
}
template <class F>
bool anyElement(simdjson::dom::element cell, F matches) {
    const simdjson::dom::array elements = cell.get_array().value_unsafe();
    for (const simdjson::dom::element held : elements)
        if (matches(held)) return true;
    return false;
}
/// Whether a cell equals an operand that is neither an array nor an object.
bool sameScalar(const Json &cell, const Json &operand) { return cell == operand; }
// Numbers on both sides were compared before this call, so a number operand gets here only with a
// cell of another kind, and the result is false.
bool sameScalar(simdjson::dom::element cell, const Json &operand) {
    if (operand.is_string()) return cell.is_string() && cell.get_string().value_unsafe() == operand.get_ref<const std::string &>();
    if (operand.is_boolean()) return cell.is_bool() && cell.get_bool().value_unsafe() == operand.get<bool>();
    return operand.is_null() && cell.is_null();
}

/// Containment as jsonContains says, asking `stop` every so many steps: the walk may take the
/// cell's size times the operand's.
template <class Cell>
struct ContainmentWalk {
    // Held by reference, so the callback must outlive the walk; containsUntil keeps it for the
    // whole call.
    const std::function<bool()> &stop;
    qint64 steps = 0;
    bool stopped = false;

    bool contains(const Cell &cell, const Json &operand) {
        if (stopped) return false;
        // Steps are counted only when there is a callback, and it is asked at every 4096th, to
        // keep its cost small beside the walk's.
        if (stop && ++steps % 4096 == 0 && stop()) {
            // Once set, every further call returns at once, and the false that comes back is no
            // verdict.
            stopped = true;
            return false;
        }
        if (operand.is_object()) {
            if (!cellIsObject(cell)) return false;
            // Each key of the operand must be there with a value that contains the operand's;
            // further keys of the cell do not matter. {"a":1,"b":2} contains {"a":1}, and an empty
            // object is contained in any object.
            for (auto it = operand.begin(); it != operand.end(); ++it) {
                const auto found = fieldOf(cell, it.key());
                if (!found || !contains(*found, it.value())) return false;
            }
            return true;
        }
        if (operand.is_array()) {
            if (!cellIsArray(cell)) return false;
            // Each wanted element needs some element that contains it, wherever it lies. One
            // element may serve several, so [1,2] contains [2,2,1], and an empty array is
            // contained in every array.
            return std::all_of(operand.begin(), operand.end(), [&](const Json &wanted) {
                return anyElement(cell, [&](const Cell &held) { return contains(held, wanted); });
            });
        }
        // Compared by value as doubles, so that 1 equals 1.0 however each was written.
        if (operand.is_number() && isNumber(cell)) return operand.get<double>() == numberOf(cell);
        return sameScalar(cell, operand);
    }
};

template <class Cell>
MatchResult containsUntil(const Cell &cell, const Json &operand, const std::function<bool()> &stop) {
    ContainmentWalk<Cell> walk{stop};
    const bool contained = walk.contains(cell, operand);
    // Asked before the result, because a stopped walk reports false whatever the cell holds.
    if (walk.stopped) return MatchResult::Stopped;
    return contained ? MatchResult::Match : MatchResult::NoMatch;
}

}  // namespace

// With an empty callback the walk cannot be stopped, so anything but a match means no match.
bool jsonContains(const Json &cell, const Json &operand) { return jsonContainsUntil(cell, operand, {}) == MatchResult::Match; }

MatchResult jsonContainsUntil(const Json &cell, const Json &operand, const std::function<bool()> &stop) {
    return containsUntil(cell, operand, stop);
}

// No result means the text could not be parsed, which callers can thus tell from a cell that does
// not contain the operand.
std::optional<MatchResult> jsonTextContainsUntil(std::string_view cell, const Json &operand, const std::function<bool()> &stop) {
    // The parsed element refers to memory the parser owns, so the parser must live until the walk
    // has ended.
    JsonDomParser parser;
    simdjson::dom::element parsed;
    if (!parser.parse(cell, parsed)) return std::nullopt;
    return containsUntil(parsed, operand, stop);
}

namespace {

/// One piece of a LIKE pattern between its "%" runs: literal characters and "_" (any one).
struct LikeSegment {
    QString chars;
    // Kept apart from the characters because an escaped "\_" stores the same character as the
    // wildcard but stands for itself.
    std::vector<bool> any;  // per position: "_"
    qsizetype size() const { return chars.size(); }
    // Checks no bounds: the caller makes sure that `at` plus the segment's size lies within the
    // text.
    bool matchesAt(QStringView text, qsizetype at) const {
        for (qsizetype i = 0; i < chars.size(); ++i)
            if (!any[size_t(i)] && text[at + i] != chars[i]) return false;
        return true;
    }
};

/// A pattern split at its "%" runs: without any it is one piece held to the whole text;
/// otherwise the first piece is held to the start, the last to the end (either may be empty),
/// and the ones between lie in order anywhere between.
struct LikePattern {
    std::vector<LikeSegment> segments;
    bool anyPercent = false;
};

// "a%b_%" gives the pieces "a", "b_" and an empty last one. A backslash makes the next character
// literal; one at the very end stands for itself.
LikePattern parseLikePattern(QStringView p) {
    LikePattern out;
    // There is at least one piece from the start, so the first and the last can be taken without
    // asking.
    out.segments.emplace_back();
    for (qsizetype i = 0; i < p.size(); ++i) {
        const QChar c = p[i];
        // Fetched anew for each character, since adding a piece may move the vector's elements.
        LikeSegment &current = out.segments.back();
        if (c == '%') {
            out.anyPercent = true;
            out.segments.emplace_back();
        } else if (c == '\\' && i + 1 < p.size()) {
            current.chars += p[++i];
            current.any.push_back(false);
        } else {
            current.chars += c;
            current.any.push_back(c == '_');
        }
    }
    return out;
}

/// The first place at or after `from` where the segment matches within `text[..end)`, by the
/// bit-parallel shift-and scan: each text character costs one step per 64 pattern characters,
/// whatever the text and the pattern hold. -1 when there is none; -2 when `stop` said so.
qsizetype findLikeSegment(QStringView text, qsizetype from, qsizetype end, const LikeSegment &segment,
                          const std::function<bool()> &stop) {
    // Must be at least 1, as the last bit is computed from m - 1; likeMatchUntil skips empty
    // pieces before calling.
    const qsizetype m = segment.size();
    if (end - from < m) return -1;
    const size_t words = size_t((m + 63) / 64);
    // The positions that accept every character. Each character's mask starts as a copy of this
    // one, and a text character the piece does not name uses it as it is.
    std::vector<quint64> anyMask(words, 0);
    for (qsizetype i = 0; i < m; ++i)
        if (segment.any[size_t(i)]) anyMask[size_t(i / 64)] |= quint64(1) << (i % 64);
    QHash<char16_t, std::vector<quint64>> masks;
    for (qsizetype i = 0; i < m; ++i) {
        if (segment.any[size_t(i)]) continue;
        auto it = masks.find(segment.chars[i].unicode());
        if (it == masks.end()) it = masks.insert(segment.chars[i].unicode(), anyMask);
        (*it)[size_t(i / 64)] |= quint64(1) << (i % 64);
    }
    // For a piece of 70 characters there are two words, and the last position is bit 69 % 64 = 5
    // of the second.
    const quint64 last = quint64(1) << ((m - 1) % 64);
    // Bit i says that the piece's first i + 1 characters match the text ending at the current
    // character. For "ab" in "xab" the state goes 00, 01, 10; the last bit is set at t = 2, so the
    // match starts at 2 - 2 + 1 = 1.
    std::vector<quint64> state(words, 0);
    char16_t maskChar = 0;
    const std::vector<quint64> *mask = nullptr;
    for (qsizetype t = from; t < end; ++t) {
        if (stop && (t - from) % 65536 == 65535 && stop()) return -2;
        const char16_t c = text[t].unicode();
        // A run of one character looks its mask up once. The pointer stays valid because no mask
        // is added during the scan.
        if (!mask || c != maskChar) {
            const auto it = masks.constFind(c);
            mask = it == masks.constEnd() ? &anyMask : &*it;
            maskChar = c;
        }
        quint64 carry = 1;  // a match may start at every character
        for (size_t w = 0; w < words; ++w) {
            // The top bit moves into the next word, so that a match can run across the border
            // between two words.
            const quint64 next = state[w] >> 63;
            state[w] = ((state[w] << 1) | carry) & (*mask)[w];
            carry = next;
        }
        if (state[words - 1] & last) return t - m + 1;
    }
    return -1;
}

}  // namespace

// Bounds what one pattern can cost before a row is looked at. Escaped characters are skipped and
// do not count: "%a\_" has one wildcard.
std::optional<RestError> checkLikePattern(const QString &pattern) {
    if (pattern.size() > kMaxLikePatternChars)
        return parseError(QStringLiteral("\"like pattern too long\""),
                          QStringLiteral("a like pattern may hold at most %1 characters").arg(kMaxLikePatternChars));
    int wildcards = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') ++i;
        else if (pattern[i] == '%' || pattern[i] == '_') ++wildcards;
    }
    if (wildcards > kMaxLikeWildcards)
        return parseError(QStringLiteral("\"too many wildcards in like pattern\""),
                          QStringLiteral("a like pattern may hold at most %1 wildcards").arg(kMaxLikeWildcards));
    return std::nullopt;
}

MatchResult likeMatchUntil(const QString &text, const QString &pattern, bool caseInsensitive, const std::function<bool()> &stop) {
    // The lowered strings are kept in locals because `t` is only a view of one of them.
    const QString loweredText = caseInsensitive ? text.toLower() : QString();
    const QString loweredPattern = caseInsensitive ? pattern.toLower() : QString();
    const QStringView t = caseInsensitive ? QStringView(loweredText) : QStringView(text);
    const LikePattern p = parseLikePattern(caseInsensitive ? QStringView(loweredPattern) : QStringView(pattern));
    const std::vector<LikeSegment> &segs = p.segments;
    // The sizes are compared first, since matchesAt would read past the end of a shorter text.
    if (!p.anyPercent) return segs[0].size() == t.size() && segs[0].matchesAt(t, 0) ? MatchResult::Match : MatchResult::NoMatch;
    const LikeSegment &head = segs.front();
    const LikeSegment &tail = segs.back();
    // The first and the last piece may not share characters: "ab%ba" does not match "aba", because
    // 2 + 2 is more than 3.
    if (head.size() + tail.size() > t.size() || !head.matchesAt(t, 0) || !tail.matchesAt(t, t.size() - tail.size()))
        return MatchResult::NoMatch;
    // Each piece between is taken at its first place after the one before: with pieces of
    // fixed length that place is always a right choice, so nothing is ever tried twice.
    qsizetype from = head.size();
    // The pieces between must end before the tail begins. For "a%b%c" on "aXbYc" the search runs
    // from 1 to 4, finds "b" at 2 and goes on from 3.
    const qsizetype end = t.size() - tail.size();
    for (size_t i = 1; i + 1 < segs.size(); ++i) {
        // Adjacent "%" signs leave an empty piece between them, which asks nothing of the text.
        if (segs[i].size() == 0) continue;
        const qsizetype at = findLikeSegment(t, from, end, segs[i], stop);
        if (at == -2) return MatchResult::Stopped;
        if (at < 0) return MatchResult::NoMatch;
        from = at + segs[i].size();
    }
    return MatchResult::Match;
}

// The empty callback rules out a stopped result, so the two outcomes left fit a bool.
bool likeMatch(const QString &text, const QString &pattern, bool caseInsensitive) {
    return likeMatchUntil(text, pattern, caseInsensitive, {}) == MatchResult::Match;
}

}  // namespace tl::backend
