/*
 * Collects a table request through chained calls and turns it into one HTTP request. Filters,
 * order and paging pile up in a single parameter list in call order, while the last write call
 * decides the method. Nothing is sent before a terminal call: execute(), single() and
 * maybeSingle() go through run(), which checks the row count where one object is wanted, and
 * executeText() bypasses it. request() assembles URL, headers and body from the collected state
 * without changing it.
 */
#include "services/supabase/query_builder.h"

#include <QUrl>

#include "services/supabase/backend_client.h"

namespace tl {
namespace {
// A value inside a list or an either-or filter is quoted when it holds a character the
// query language reserves there.
QString listItem(const Json &v) {
    QString text = v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
    static const QString reserved = QStringLiteral(",.:()\" \\");
    // An empty text is quoted too, so it stays visible as an item: ["a", ""] gives in.(a,"").
    bool needsQuotes = text.isEmpty();
    for (QChar c : text) needsQuotes = needsQuotes || reserved.contains(c);
    if (!needsQuotes) return text;
    // Backslashes are doubled before quotes are escaped; the other order would double the
    // backslashes just added for the quotes. The text a"b becomes "a\"b".
    text.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
    return u'"' + text + u'"';
}

// A value standing alone runs to the end of its parameter, so a comma in it separates nothing and
// no quotes are added: "a,b" under eq gives eq.a,b.
QString scalar(const Json &v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_null()) return QStringLiteral("null");
    return QString::fromStdString(v.dump());
}
}  // namespace

QueryBuilder::QueryBuilder(BackendClient *client, QString table) : _client(client), _table(std::move(table)) {}

QString QueryBuilder::encodeFilter(const QString &op, const Json &value) {
    if (op == u"in") {
        QStringList items;
        // A value that is not an array gives the same "in.()" as an empty array.
        if (value.is_array())
            for (const auto &v : value) items << listItem(v);
        return QStringLiteral("in.(") + items.join(u',') + u')';
    }
    return op + u'.' + scalar(value);
}

QueryBuilder &QueryBuilder::select(const QString &columns) {
    _columns = columns;
    return *this;
}

QueryBuilder &QueryBuilder::filter(const QString &column, const QString &op, const Json &value) {
    _params.append({column, encodeFilter(op, value)});
    return *this;
}

QueryBuilder &QueryBuilder::orWhere(const QList<FilterCondition> &conditions) {
    QStringList parts;
    for (const auto &c : conditions) {
        // encodeFilter() writes the operator itself, so this branch leaves it out. Other values go
        // through listItem(), because commas and parentheses delimit the conditions here: status
        // eq "a,b" and age gt 5 give (status.eq."a,b",age.gt.5).
        if (c.op == u"in") parts << c.column + u'.' + encodeFilter(c.op, c.value);
        else parts << c.column + u'.' + c.op + u'.' + listItem(c.value);
    }
    _params.append({QStringLiteral("or"), u'(' + parts.join(u',') + u')'});
    return *this;
}

QueryBuilder &QueryBuilder::order(const QString &column, bool ascending, std::optional<bool> nullsFirst) {
    QString value = column + (ascending ? QStringLiteral(".asc") : QStringLiteral(".desc"));
    if (nullsFirst) value += *nullsFirst ? QStringLiteral(".nullsfirst") : QStringLiteral(".nullslast");
    // Repeated calls extend one parameter, with the first call as the leading sort key: order("a")
    // and then order("b", false) give order=a.asc,b.desc.
    for (auto &p : _params)
        if (p.first == u"order") {
            p.second += u',' + value;
            return *this;
        }
    _params.append({QStringLiteral("order"), value});
    return *this;
}

QueryBuilder &QueryBuilder::limit(int count) {
    _params.append({QStringLiteral("limit"), QString::number(count)});
    return *this;
}

QueryBuilder &QueryBuilder::offset(int count) {
    _params.append({QStringLiteral("offset"), QString::number(count)});
    return *this;
}

QueryBuilder &QueryBuilder::timeout(std::chrono::milliseconds limit) {
    _timeout = limit;
    return *this;
}

QueryBuilder &QueryBuilder::insert(const Json &rows) {
    _kind = Kind::Insert;
    _body = rows;
    return *this;
}

QueryBuilder &QueryBuilder::upsert(const Json &rows, const QString &onConflict) {
    _kind = Kind::Upsert;
    _body = rows;
    _onConflict = onConflict;
    return *this;
}

QueryBuilder &QueryBuilder::update(const Json &values) {
    _kind = Kind::Update;
    _body = values;
    return *this;
}

QueryBuilder &QueryBuilder::remove() {
    _kind = Kind::Delete;
    return *this;
}

QString QueryBuilder::queryString() const {
    QList<QPair<QString, QString>> items;
    // A write without chosen columns asks for all of them; a read without columns sends no select
    // parameter.
    if (!_columns.isEmpty()) items.append({QStringLiteral("select"), _columns});
    else if (_kind != Kind::Select) items.append({QStringLiteral("select"), QStringLiteral("*")});
    if (_kind == Kind::Upsert && !_onConflict.isEmpty()) items.append({QStringLiteral("on_conflict"), _onConflict});
    items.append(_params);
    // Everything but the query language's own punctuation is percent-encoded, so a value can
    // never add a parameter ("&"), become a space ("+") or end the query ("#").
    QStringList parts;
    // Columns "id,name" with eq("id", 5) give select=id,name&id=eq.5, and a value of a&b becomes
    // eq.a%26b.
    for (const auto &[k, v] : items)
        parts << QString::fromLatin1(QUrl::toPercentEncoding(k)) + u'=' +
                     QString::fromLatin1(QUrl::toPercentEncoding(v, ",().*:"));
    return parts.join(u'&');
}

QCoro::Task<Json> QueryBuilder::execute() { co_return co_await run(false, true); }
QCoro::Task<Json> QueryBuilder::single() { co_return co_await run(true, false); }
QCoro::Task<Json> QueryBuilder::maybeSingle() { co_return co_await run(true, true); }

QCoro::Task<QByteArray> QueryBuilder::executeText() { co_return co_await _client->sendText(request()); }

HttpRequestSpec QueryBuilder::request() const {
    HttpRequestSpec spec;
    QUrl url(_client->config().url + QStringLiteral("/rest/v1/") + _table);
    // The text is already percent-encoded; StrictMode has QUrl expect that instead of repairing
    // it.
    url.setQuery(queryString(), QUrl::StrictMode);
    spec.url = url;
    spec.timeout = _timeout;
    spec.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    // Writes ask for the affected rows back, which gives run() something to count. An upsert joins
    // both of its preferences into one header with a comma.
    QByteArrayList prefer;
    switch (_kind) {
    case Kind::Select: spec.method = "GET"; break;
    case Kind::Insert: spec.method = "POST"; prefer << "return=representation"; break;
    case Kind::Upsert: spec.method = "POST"; prefer << "return=representation" << "resolution=merge-duplicates"; break;
    case Kind::Update: spec.method = "PATCH"; prefer << "return=representation"; break;
    case Kind::Delete: spec.method = "DELETE"; prefer << "return=representation"; break;
    }
    if (!prefer.isEmpty()) spec.headers.append(qMakePair(QByteArray("Prefer"), prefer.join(',')));
    if (_kind != Kind::Select && _kind != Kind::Delete) spec.body = jsonBytes(_body);
    return spec;
}

// Two or more rows throw under maybeSingle() as well; only the empty case is forgiven there. The
// count is taken after the answer has arrived, so an exception from here does not mean that a
// write was not carried out.
QCoro::Task<Json> QueryBuilder::run(bool singleObject, bool allowEmpty) {
    const Json rows = co_await _client->sendJson(request());
    if (!singleObject) co_return rows;
    // A bare object is wrapped so that it counts as one row.
    const Json list = rows.is_array() ? rows : Json::array({rows});
    if (list.size() == 1) co_return list[0];
    if (list.empty() && allowEmpty) co_return Json();
    BackendError error;
    error.status = 406;
    error.code = QStringLiteral("PGRST116");
    error.message = QStringLiteral("JSON object requested, multiple (or no) rows returned");
    throw BackendException(error);
}

}  // namespace tl
