#pragma once
// Table requests in the backend's REST query language. Values are always encoded by the
// builder: callers never splice filter syntax by hand.
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class BackendClient;
struct HttpRequestSpec;

/// One condition of an either-or filter: column, operator ("eq", "gt", "in", …) and value.
struct FilterCondition {
    QString column;
    QString op;
    Json value;
};

class QueryBuilder {
public:
    QueryBuilder(BackendClient *client, QString table);

    QueryBuilder &select(const QString &columns = QStringLiteral("*"));
    QueryBuilder &eq(const QString &column, const Json &value) { return filter(column, QStringLiteral("eq"), value); }
    QueryBuilder &neq(const QString &column, const Json &value) { return filter(column, QStringLiteral("neq"), value); }
    QueryBuilder &gt(const QString &column, const Json &value) { return filter(column, QStringLiteral("gt"), value); }
    QueryBuilder &gte(const QString &column, const Json &value) { return filter(column, QStringLiteral("gte"), value); }
    QueryBuilder &lt(const QString &column, const Json &value) { return filter(column, QStringLiteral("lt"), value); }
    QueryBuilder &lte(const QString &column, const Json &value) { return filter(column, QStringLiteral("lte"), value); }
    QueryBuilder &like(const QString &column, const QString &pattern) { return filter(column, QStringLiteral("like"), pattern); }
    QueryBuilder &ilike(const QString &column, const QString &pattern) { return filter(column, QStringLiteral("ilike"), pattern); }
    /// "is": null, true or false.
    QueryBuilder &is(const QString &column, const Json &value) { return filter(column, QStringLiteral("is"), value); }
    QueryBuilder &in(const QString &column, const Json &values) { return filter(column, QStringLiteral("in"), values); }
    QueryBuilder &filter(const QString &column, const QString &op, const Json &value);
    /// Rows matching any of the conditions.
    QueryBuilder &orWhere(const QList<FilterCondition> &conditions);
    QueryBuilder &order(const QString &column, bool ascending = true, std::optional<bool> nullsFirst = std::nullopt);
    QueryBuilder &limit(int count);
    QueryBuilder &offset(int count);
    QueryBuilder &timeout(std::chrono::milliseconds limit);

    QueryBuilder &insert(const Json &rows);
    QueryBuilder &upsert(const Json &rows, const QString &onConflict = {});
    QueryBuilder &update(const Json &values);
    QueryBuilder &remove();

    /// Runs the request; returns the rows (a JSON array; the written rows for writes).
    QCoro::Task<Json> execute();
    /// The same, with the answer's text unparsed (a caller that reads part of it first).
    QCoro::Task<QByteArray> executeText();
    /// Exactly one row; fails when there is none or more than one.
    QCoro::Task<Json> single();
    /// One row or null.
    QCoro::Task<Json> maybeSingle();

    /// The query string the builder produced (tests).
    QString queryString() const;
    /// Encodes one filter value in the query language ("eq.x", "in.(a,\"b,c\")").
    static QString encodeFilter(const QString &op, const Json &value);

private:
    enum class Kind { Select, Insert, Upsert, Update, Delete };
    HttpRequestSpec request() const;
    QCoro::Task<Json> run(bool singleObject, bool allowEmpty);
    BackendClient *_client;
    QString _table;
    Kind _kind = Kind::Select;
    QString _columns;
    QList<QPair<QString, QString>> _params;
    Json _body;
    QString _onConflict;
    std::optional<std::chrono::milliseconds> _timeout;
};

}  // namespace tl
