/*
 * Exercises the row store on real SQLite files in temporary folders. A parsed query is compiled to
 * a where clause and an order, run by the store, and compared with the same query evaluated over
 * scanned Json rows. RowStoreTest gives each test a fresh database with five items; tests that
 * need another table, a log of their own or a whole service open their own folder. Beyond queries,
 * they cover rewriting rows by key and by rowid, change listeners, rows written straight to JSON
 * text, the forms of times and ids, the write-ahead log, and the move of older data folders on
 * start.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/backend_service.h"
#include "store/backend_database.h"
#include "store/rest_query.h"
#include "store/row_store.h"
#include "store/sql_query.h"
#include "store/table_registry.h"
#include "support/backend_service_fixture.h"
#include "support/unity_id.h"
#include "utils/errors.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

TableSpec itemsTable() {
    TableSpec t;
    t.name = QStringLiteral("items");
    t.columns = {{QStringLiteral("id"), ColumnType::Text, ColumnDefault::None, false},
                 {QStringLiteral("n"), ColumnType::Integer},
                 {QStringLiteral("score"), ColumnType::Number},
                 {QStringLiteral("done"), ColumnType::Boolean},
                 {QStringLiteral("name"), ColumnType::Text},
                 {QStringLiteral("at"), ColumnType::Timestamp},
                 {QStringLiteral("meta"), ColumnType::Json}};
    t.key = {QStringLiteral("id")};
    return t;
}

// The "meta" cells cover a string, objects, a boolean and a number, since a JSON column must tell
// them apart. Rows b and e tie on n, and a and e lie 999 microseconds apart, so ties and
// sub-millisecond times are both tested.
std::vector<Json> itemRows() {
    return {
        Json{{"id", "a"}, {"n", 1}, {"score", 1.5}, {"done", true}, {"name", "Apple pie"},
             {"at", "2026-01-01T00:00:00.000000+00:00"}, {"meta", "x"}},
        Json{{"id", "b"}, {"n", 5}, {"score", nullptr}, {"done", false}, {"name", "banana, split"},
             {"at", "2026-02-01T00:00:00Z"}, {"meta", Json{{"k", 1}}}},
        Json{{"id", "c"}, {"n", 10}, {"score", -2}, {"done", nullptr}, {"name", nullptr}, {"at", nullptr}, {"meta", true}},
        Json{{"id", "d"}, {"n", nullptr}, {"score", 3}, {"done", true}, {"name", "50% off"},
             {"at", "2026-03-01T12:00:00+02:00"},
             {"meta", Json{{"category", "pesticide"}, {"targets", {"红蜘蛛", "a,b"}}, {"quantity", 3}, {"sealed", true}}}},
        Json{{"id", "e"}, {"n", 5}, {"score", 5}, {"done", false}, {"name", "apple"},
             {"at", "2026-01-01T00:00:00.000999+00:00"}, {"meta", 7}},
    };
}

QStringList idsOf(const std::vector<Json> &rows) {
    QStringList out;
    for (const auto &r : rows) out << QString::fromStdString(r["id"].get<std::string>());
    return out;
}

// Holds one store over one registered table. The SQL path and the Json path read the same stored
// rows, so a difference between them comes from the query handling and not from the data.
class RowStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test meets a store that
        // was not created.
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<BackendDatabase>(dir.filePath(QStringLiteral("backend.db")));
        registry.add(itemsTable());
        store = std::make_unique<RowStore>(database->db(), registry);
        // Taken after the table is registered; the helpers and tests dereference this pointer
        // without checking it.
        table = registry.find(QStringLiteral("items"));
        // std::nullopt says that there is no earlier row to replace. The rows go in one by one
        // from a to e, and the expected order of ties relies on that.
        for (const Json &r : itemRows()) store->write(*table, r, std::nullopt, true);
    }

    // A helper that returns a value cannot use a fatal assertion, so a query that does not parse
    // is recorded as a failure and an empty query is returned in its place.
    RestQuery parse(const QByteArray &query) {
        auto parsed = parseRestQuery(parseQueryString(query), *table);
        EXPECT_TRUE(std::holds_alternative<RestQuery>(parsed)) << query.toStdString();
        return std::holds_alternative<RestQuery>(parsed) ? std::get<RestQuery>(parsed) : RestQuery{};
    }

    /// The rows the compiled statement returns.
    QStringList viaSql(const RestQuery &q) {
        return idsOf(store->select(*table, compileFilter(q.where, *table), compileOrder(q.order, *table, q.where, false),
                                   q.limit, q.offset));
    }

    /// The rows the JSON evaluator keeps, sorted and paged the same way.
    QStringList viaEvaluator(const RestQuery &q) {
        // The scan fetches the whole table; filtering, sorting and paging then happen here in that
        // order. Paging before the sort would cut out the wrong rows.
        std::vector<Json> rows = store->scan(*table);
        std::erase_if(rows, [&](const Json &r) { return !matches(q.where, r, *table); });
        sortRows(rows, q.order, *table);
        // An offset past the end is held at the number of rows: with five rows, offset 9 gives 5
        // and so an empty range instead of an iterator beyond the end.
        const qint64 from = std::min<qint64>(q.offset.value_or(0), qint64(rows.size()));
        // The end is the start plus the limit, held at the row count: limit 2 with offset 1 covers
        // positions 1 and 2 of the five rows. Without a limit it runs to the last row.
        const qint64 to = q.limit ? std::min<qint64>(qint64(rows.size()), from + *q.limit) : qint64(rows.size());
        return idsOf(std::vector<Json>(rows.begin() + from, rows.begin() + to));
    }

    // Members are destroyed in reverse order, which matters here: the store goes before the
    // registry and the database it was given, and the folder is deleted last, after the database
    // in it is closed.
    QTemporaryDir dir;
    std::unique_ptr<BackendDatabase> database;
    TableRegistry registry;
    std::unique_ptr<RowStore> store;
    const TableSpec *table = nullptr;
};

// The SQL statement and the row evaluator (still used by realtime) agree on every query.
TEST_F(RowStoreTest, SqlAgreesWithTheRowEvaluator) {
    // Quoted values hide the syntax inside them. In the last case the quotes hold "%),id.eq.(a%"
    // as one pattern, which no name contains, so only "id.eq.e" finds a row. Containment compares
    // whole elements: ["a"] is not found in d's targets although one of them is "a,b".
    const struct {
        QByteArray query;
        QStringList expected;
    } cases[] = {
        {"n=eq.5", {"b", "e"}},
        {"n=neq.5", {"a", "c"}},
        {"n=not.eq.5", {"a", "c", "d"}},  // a negated comparison with null is true
        {"n=gt.1&n=lte.5", {"b", "e"}},
        {"score=gt.1.4", {"a", "d", "e"}},
        {"score=eq.5", {"e"}},
        {"n=in.(1,10,99)", {"a", "c"}},
        {"n=not.in.(1,10)", {"b", "d", "e"}},
        {"name=in.(\"banana, split\",x)", {"b"}},
        {"n=is.null", {"d"}},
        {"n=not.is.null", {"a", "b", "c", "e"}},
        {"done=is.true", {"a", "d"}},
        {"done=not.is.true", {"b", "c", "e"}},
        {"done=eq.false", {"b", "e"}},
        {"name=like.*pie", {"a"}},
        {"name=like.apple*", {"e"}},
        {"name=ilike.apple*", {"a", "e"}},
        {"name=not.ilike.apple*", {"b", "c", "d"}},
        {"name=ilike.*50\\%25*", {"d"}},
        {"name=like.b_nana*", {"b"}},
        {"done=like.tr*", {"a", "d"}},
        {"or=(n.eq.1,score.gte.3)", {"a", "d", "e"}},
        {"or=(n.eq.1,and(done.is.false,n.gt.2))", {"a", "b", "e"}},
        {"not.or=(n.eq.1,n.eq.5)", {"c", "d"}},
        {"not.and=(n.gte.5,done.is.false)", {"a", "c", "d"}},
        {"or=(not.and(n.gte.1,n.lte.5),id.eq.a)", {"a", "c", "d"}},
        {"at=gt.2026-01-15T00:00:00Z", {"b", "d"}},
        {"at=lt.2026-03-01T11:00:00Z", {"a", "b", "d", "e"}},
        {"at=eq.2026-01-01T00:00:00Z", {"a"}},  // microseconds count
        {"at=eq.2026-01-01T00:00:00.001Z", {}},
        {"at=eq.2026-01-01T00:00:00.000999Z", {"e"}},
        {"meta=eq.x", {"a"}},
        {"meta=eq.7", {"e"}},
        {"meta=is.true", {"c"}},
        {"meta=like.*\"k\"*", {"b"}},
        {"id=in.()", {}},
        // One key of a JSON column as text, and JSON containment; values in the quoted form keep
        // their commas, quotes and parentheses to themselves.
        {"meta->>k=eq.1", {"b"}},
        {"meta->>category=eq.pesticide", {"d"}},
        {"meta->>quantity=eq.3&meta->>sealed=eq.true", {"d"}},
        {"meta->>category=is.null", {"a", "b", "c", "e"}},
        {"meta->>category=not.is.null", {"d"}},
        {"meta->>category=in.(pesticide,x)", {"d"}},
        {"meta=cs.{\"k\":1}", {"b"}},
        {"meta=cs.{\"targets\":[\"%E7%BA%A2%E8%9C%98%E8%9B%9B\"]}", {"d"}},
        {"meta=cs.{\"targets\":[\"a\"]}", {}},
        {"meta=cs.[1]", {}},
        {"or=(meta.cs.\"{\\\"targets\\\":[\\\"x\\\"]}\",meta.cs.\"{\\\"targets\\\":[\\\"a,b\\\"]}\")", {"d"}},
        {"or=(name.ilike.\"%25,%25\",meta->>category.ilike.\"%25EST%25\")", {"b", "d"}},
        {"or=(name.ilike.\"%25),id.eq.(a%25\",id.eq.e)", {"e"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        const RestQuery q = parse(c.query);
        // Both paths are held against the written list and not just against each other, so a
        // mistake they had in common would show as well.
        EXPECT_EQ(viaEvaluator(q), c.expected);
        EXPECT_EQ(viaSql(q), c.expected);
    }
}

TEST_F(RowStoreTest, OrderAndPagingAgreeWithTheRowEvaluator) {
    // With "order=score.desc&limit=2" the null of b counts as the first row and the 5 of e as the
    // second. For "order=meta" the texts start with 7, true, x and then two braces, where
    // "category" sorts before "k"; the string cell sorts as x, without its quotes.
    const struct {
        QByteArray query;
        QStringList expected;
    } cases[] = {
        {"order=n", {"a", "b", "e", "c", "d"}},  // nulls last ascending, ties in insertion order
        {"order=n.desc", {"d", "c", "b", "e", "a"}},
        {"order=n.asc.nullsfirst", {"d", "a", "b", "e", "c"}},
        {"order=n.desc.nullslast", {"c", "b", "e", "a", "d"}},
        {"order=done.desc,id.desc", {"c", "d", "a", "e", "b"}},
        {"order=at", {"a", "e", "b", "d", "c"}},
        {"order=score.desc&limit=2", {"b", "e"}},
        {"order=id&limit=2&offset=1", {"b", "c"}},
        {"order=id&offset=4", {"e"}},
        {"order=id&offset=9", {}},
        {"n=not.is.null&order=n.desc&limit=3", {"c", "b", "e"}},
        {"order=meta", {"e", "c", "a", "d", "b"}},  // JSON cells by their text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        const RestQuery q = parse(c.query);
        EXPECT_EQ(viaEvaluator(q), c.expected);
        EXPECT_EQ(viaSql(q), c.expected);
    }
}

// Values from a request are bound: the statement is the same whatever they hold, and they match
// only themselves.
TEST_F(RowStoreTest, HostileFilterValuesAreMatchedLiterally) {
    // The values aim at different layers: quotes and statement ends at the SQL text, commas and
    // parentheses at the list syntax, the percent sign, underscore and backslash at like patterns,
    // and the embedded nul at code that treats text as ending there.
    const QString hostile[] = {
        QStringLiteral("x' OR '1'='1"), QStringLiteral("\"); DROP TABLE \"rest_items\"; --"),
        QStringLiteral("a,b)"),         QStringLiteral("(c"),
        QStringLiteral("100%"),         QStringLiteral("_"),
        QStringLiteral("back\\slash"),  QString(QStringLiteral("nul")) + QChar(0) + QStringLiteral("end"),
    };
    // The counter gives the ids h0 to h7 in array order. The second loop starts again at zero and
    // must walk the array the same way to find each value under its id.
    int i = 0;
    for (const QString &v : hostile)
        store->write(*table, Json{{"id", "h" + std::to_string(i++)}, {"name", v.toStdString()}}, std::nullopt, true);
    // The clause "1" is true for any row. The count is taken again after the loop, so rows lost or
    // added by a filter value would be noticed.
    const qint64 total = store->count(*table, {"1", {}});

    FilterNode plain;
    plain.kind = FilterNode::Kind::Condition;
    plain.column = QStringLiteral("name");
    plain.value = QStringLiteral("plain");
    // The reference statement comes from a harmless value. The operator is not set, and the
    // default has to act as equality for the comparisons below to hold.
    const std::string statement = compileFilter(plain, *table).sql;
    FilterNode plainLike = plain;
    plainLike.op = FilterOp::Like;
    const std::string likeStatement = compileFilter(plainLike, *table).sql;

    i = 0;
    for (const QString &v : hostile) {
        SCOPED_TRACE(v.toStdString());
        const QString id = QStringLiteral("h%1").arg(i++);
        FilterNode eq = plain;
        eq.value = v;
        const SqlClause where = compileFilter(eq, *table);
        EXPECT_EQ(where.sql, statement);
        EXPECT_EQ(idsOf(store->select(*table, where)), QStringList{id});

        // Through the query string too: quoted inside in.(...), percent-encoded as a client sends it.
        QString quoted = v;
        // Backslashes are doubled before the quotes are escaped. The other way round, the
        // backslash put before a quote would itself be doubled, and the quote would end the value
        // early.
        quoted.replace('\\', QStringLiteral("\\\\")).replace('"', QStringLiteral("\\\""));
        // The quoted value is percent-encoded as a whole, while the parentheses and the comma of
        // the list stay plain because they are syntax. The second entry, zzz, is there to make it
        // a real list and matches no name.
        const QByteArray query = "name=in.(" + QUrl::toPercentEncoding(QLatin1Char('"') + quoted + QLatin1Char('"')) + ",zzz)";
        const RestQuery q = parse(query);
        EXPECT_EQ(viaSql(q), QStringList{id});

        // For like, only the statement is compared and not the rows found: "_" or "100%" is a
        // pattern here and may rightly match more than its own row.
        FilterNode like = plainLike;
        like.value = v;
        EXPECT_EQ(compileFilter(like, *table).sql, likeStatement);
    }
    EXPECT_EQ(store->count(*table, {"1", {}}), total);
    FilterNode percent = plain;
    percent.op = FilterOp::Like;
    // With the backslash the percent sign loses its meaning as a wildcard, so the pattern finds
    // just the fifth value, stored as h4.
    percent.value = QStringLiteral("100\\%");
    EXPECT_EQ(idsOf(store->select(*table, compileFilter(percent, *table))), QStringList{QStringLiteral("h4")});
}

TEST_F(RowStoreTest, RowsRoundTripWithTheirTypesAndKeysMove) {
    const Json stored = store->find(*table, Json{{"id", "b"}}).value();
    EXPECT_EQ(stored["meta"], (Json{{"k", 1}}));
    EXPECT_EQ(stored["done"], false);
    EXPECT_TRUE(stored["score"].is_null());
    EXPECT_EQ(store->find(*table, Json{{"id", "a"}}).value()["score"], 1.5);
    EXPECT_EQ(store->find(*table, Json{{"id", "a"}}).value()["meta"], "x");
    // A whole number in the Number column comes back as an integer, 5 and not 5.0, which also
    // decides how it is written out as JSON.
    EXPECT_TRUE(store->find(*table, Json{{"id", "e"}}).value()["score"].is_number_integer());

    Json moved = stored;
    moved["id"] = "b2";
    // The earlier row is passed along with the new one because the key differs between them: the
    // store needs it to give up "b" when it writes "b2", otherwise both would exist.
    store->write(*table, moved, std::optional<Json>(stored), true);
    EXPECT_FALSE(store->find(*table, Json{{"id", "b"}}));
    EXPECT_EQ(store->find(*table, Json{{"id", "b2"}}).value()["name"], "banana, split");
    EXPECT_EQ(store->findEqual(*table, Json{{"name", "banana, split"}}, {QStringLiteral("name")}).value()["id"], "b2");
    // The last argument names a row to leave out of the search. The moved row is the only one with
    // this name, so nothing is found; a check for duplicates can thus ignore the row being
    // written.
    EXPECT_FALSE(store->findEqual(*table, moved, {QStringLiteral("name")}, &moved));
    EXPECT_FALSE(store->findEqual(*table, Json{{"name", nullptr}}, {QStringLiteral("name")}));  // null equals nothing
}

// A row written again under its key is changed where it lies, every column as the new row has it
// (one left out is null); should the stored row have gone meanwhile, the write stores it anew
// instead of changing nothing.
TEST_F(RowStoreTest, ARowWrittenAgainUnderItsKeyHoldsTheNewRowWhetherOrNotItIsStillStored) {
    const Json before = store->find(*table, Json{{"id", "d"}}).value();
    const Json changed{{"id", "d"}, {"n", 7}, {"score", nullptr}, {"done", false}, {"meta", Json{{"k", 2}}}};
    store->write(*table, changed, std::optional<Json>(before), true);
    const Json expected{{"id", "d"}, {"n", 7}, {"score", nullptr}, {"done", false}, {"name", nullptr}, {"at", nullptr}, {"meta", Json{{"k", 2}}}};
    EXPECT_EQ(store->find(*table, Json{{"id", "d"}}).value(), expected);
    // The number of rows is unchanged, so the write replaced d and did not add a second row beside
    // it.
    EXPECT_EQ(store->scan(*table).size(), itemRows().size());

    const Json gone = store->find(*table, Json{{"id", "e"}}).value();
    // The row is removed behind the writer's back, yet the write below still names it as the
    // earlier row. An update by key would match nothing at that point.
    store->remove(*table, gone);
    Json again = gone;
    again["name"] = "stored again";
    store->write(*table, again, std::optional<Json>(gone), true);
    const std::optional<Json> found = store->find(*table, Json{{"id", "e"}});
    ASSERT_TRUE(found) << "a write over a row that has gone stored nothing";
    EXPECT_EQ((*found)["name"], "stored again");
    EXPECT_EQ(store->findEqual(*table, Json{{"name", "stored again"}}, {QStringLiteral("name")}).value()["id"], "e");
}

// A row found with its rowid is rewritten there: a column of an index whose value stays is left
// out of the write, one that changes is written with its index; and a place that another row has
// taken since (its rowid used again for another key) is left alone, the row then written by its key.
TEST(RowStorePlaces, ARowRewrittenAtItsPlaceKeepsItsIndexesAndNeverTouchesAnotherRow) {
    QTemporaryDir dir;
    BackendDatabase database(dir.filePath(QStringLiteral("backend.db")));
    TableRegistry registry;
    TableSpec spec;
    spec.name = QStringLiteral("placed");
    spec.columns = {{QStringLiteral("id"), ColumnType::Text, ColumnDefault::None, false},
                    {QStringLiteral("user_id"), ColumnType::Text},
                    {QStringLiteral("tag"), ColumnType::Text},
                    {QStringLiteral("note"), ColumnType::Text}};
    spec.key = {QStringLiteral("id")};
    // The owner and the unique tag are the columns whose lookups the test follows; "note" takes no
    // part in either and serves as the plain column.
    spec.ownerColumn = QStringLiteral("user_id");
    spec.unique = {{QStringLiteral("tag")}};
    registry.add(spec);
    RowStore store(database.db(), registry);
    const TableSpec &table = *registry.find(QStringLiteral("placed"));
    store.write(table, Json{{"id", "a"}, {"user_id", "u1"}, {"tag", "t1"}, {"note", "first"}}, std::nullopt, true);
    store.write(table, Json{{"id", "b"}, {"user_id", "u1"}, {"tag", "t2"}, {"note", "second"}}, std::nullopt, true);
    // Returns a row together with its rowid, which selectKept puts into the vector in step with
    // the rows. The clause holds a placeholder and no values, as the id is passed beside it. at(0)
    // throws when nothing was found.
    auto placed = [&](const std::string &id) {
        std::vector<qint64> places;
        std::vector<Json> rows = store.selectKept(
            table, "by id", [] { return SqlClause{"\"id\" = ?", {}}; }, {id}, &places);
        EXPECT_EQ(rows.size(), 1u);
        EXPECT_EQ(places.size(), rows.size());
        return std::make_pair(rows.at(0), places.at(0));
    };
    auto idsWhere = [&](const char *sql, const std::string &value) {
        return idsOf(store.select(table, SqlClause{sql, {value}}));
    };

    // The cases build on each other, as each starts from the row the one before it left. The tag
    // goes to t3 and not t2, because b holds t2 and the tag is unique.
    const struct {
        const char *what;
        Json change;
    } cases[] = {
        {"a column of no index", Json{{"note", "changed"}}},
        {"the owner and a unique column", Json{{"user_id", "u2"}, {"tag", "t3"}}},
        {"back, with the note", Json{{"user_id", "u1"}, {"tag", "t1"}, {"note", "again"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto [before, place] = placed("a");
        Json row = before;
        for (const auto &[k, v] : c.change.items()) row[k] = v;
        // The write gets the row as it was read and the rowid it was read from. Both must come
        // from the same read, which is why the row is fetched again for each case.
        store.write(table, row, std::optional<Json>(before), true, false, place);
        EXPECT_EQ(store.find(table, Json{{"id", "a"}}).value(), row);
        const std::string owner = row["user_id"].get<std::string>(), other = owner == "u1" ? "u2" : "u1";
        EXPECT_TRUE(idsWhere("\"user_id\" = ?", owner).contains(QStringLiteral("a")));
        // An entry left behind under the former owner would still list the row here, even though
        // the row itself already shows the new one.
        EXPECT_FALSE(idsWhere("\"user_id\" = ?", other).contains(QStringLiteral("a")));
        EXPECT_EQ(idsWhere("\"tag\" = ?", row["tag"].get<std::string>()), QStringList{QStringLiteral("a")});
    }

    // "b" holds the last rowid: once it is removed, the next row inserted takes that rowid.
    const auto [b, bPlace] = placed("b");
    store.remove(table, b);
    store.write(table, Json{{"id", "c"}, {"user_id", "u2"}, {"tag", "t9"}, {"note", "third"}}, std::nullopt, true);
    // Confirms that c really sits where b was. Without that, the write below would have no foreign
    // row to spare and the test would pass without testing anything.
    ASSERT_EQ(placed("c").second, bPlace) << "the fixture needs the rowid taken again";
    Json rewritten = b;
    rewritten["note"] = "rewritten";
    // Row and place are both out of date now: b is gone and its rowid belongs to c. The store has
    // to notice this by the key, leave c as it is and insert b elsewhere.
    store.write(table, rewritten, std::optional<Json>(b), true, false, bPlace);
    EXPECT_EQ(store.find(table, Json{{"id", "c"}}).value()["note"], "third");
    EXPECT_EQ(store.find(table, Json{{"id", "b"}}).value(), rewritten);
    // SQLite's own check compares the indexes with the table, so an entry missing or left over
    // after the rewrites is found even if no lookup above came across it.
    EXPECT_EQ(database.db().execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// Whether anyone hears a change follows the connections to rowsChanged however they end: one by
// one, all of a receiver's at once, every one of the signal's at once, or with their receiver.
TEST_F(RowStoreTest, ChangesAreHeardWhileSomeoneIsConnected) {
    // The listener does nothing, since no signal is emitted in this test: what counts is whether a
    // connection exists.
    auto heard = [] {};
    EXPECT_FALSE(store->changesHeard());
    const QMetaObject::Connection one = QObject::connect(store.get(), &RowStore::rowsChanged, heard);
    EXPECT_TRUE(store->changesHeard());
    QObject::disconnect(one);
    EXPECT_FALSE(store->changesHeard()) << "one connection ended";

    auto receiver = std::make_unique<QObject>();
    QObject::connect(store.get(), &RowStore::rowsChanged, receiver.get(), heard);
    QObject::connect(store.get(), &RowStore::rowsChanged, receiver.get(), heard);
    // A null slot ends both connections of this receiver in one call. A count lowered by one for
    // each disconnect call would still stand at one and report a listener.
    QObject::disconnect(store.get(), &RowStore::rowsChanged, receiver.get(), nullptr);
    EXPECT_FALSE(store->changesHeard()) << "a receiver's connections ended at once";

    QObject::connect(store.get(), &RowStore::rowsChanged, receiver.get(), heard);
    QObject::connect(store.get(), &RowStore::rowsChanged, heard);
    QObject::disconnect(store.get(), &RowStore::rowsChanged, nullptr, nullptr);
    EXPECT_FALSE(store->changesHeard()) << "the signal's connections ended at once";

    QObject::connect(store.get(), &RowStore::rowsChanged, receiver.get(), heard);
    QObject::connect(store.get(), &RowStore::rowsChanged, receiver.get(), heard);
    EXPECT_TRUE(store->changesHeard());
    // Qt drops a receiver's connections when the object is destroyed, without any disconnect call
    // from the outside.
    receiver.reset();
    EXPECT_FALSE(store->changesHeard()) << "the receiver went";

    QObject::connect(store.get(), &RowStore::rowsChanged, heard);
    // A connection to another signal is added so that disconnect() without arguments has to clear
    // a mixture of signals.
    QObject::connect(store.get(), &RowStore::closing, heard);
    store->disconnect();
    EXPECT_FALSE(store->changesHeard()) << "every connection of the store ended";
}

TEST_F(RowStoreTest, WholeRowsAsTextAreTheRowsWrittenOut) {
    // Text that needs escaping, a string in a JSON column, an integer in a text column.
    store->write(*table,
                 Json{{"id", "f"}, {"n", -7}, {"score", 0.1}, {"done", true},
                      {"name", "quote \" back \\ tab\t nl\n bell\x07 del\x7f 汉字 / é"}, {"at", nullptr},
                      {"meta", Json{{"a", Json::array({1, 2.5, "x\"y", nullptr, false})}, {"b", Json::object()}}}},
                 std::nullopt, true);
    // The string in the JSON column looks like the start of an object but must come out as a
    // quoted string, and the columns left out must appear as nulls.
    store->write(*table, Json{{"id", "g"}, {"n", 1}, {"name", 12}, {"meta", "{not json"}}, std::nullopt, true);
    const SqlClause all{"1", {}};
    for (const auto &[limit, offset] : std::vector<std::pair<std::optional<qint64>, std::optional<qint64>>>{
             {std::nullopt, std::nullopt}, {2, 1}, {0, std::nullopt}}) {
        // Starts at a value no count can have, so a call that fails to set it cannot pass. With
        // limit 0 it must become 0, beside the text of an empty array.
        qint64 rows = -1;
        const QByteArray text = store->selectJsonArray(*table, all, "\"id\" DESC", limit, offset, rows);
        Json documents = Json::array();
        for (Json &r : store->select(*table, all, "\"id\" DESC", limit, offset)) documents.push_back(std::move(r));
        // The comparison is byte for byte, so the text built directly must use the same key order,
        // escapes and number forms as dumping the documents would.
        EXPECT_EQ(text.toStdString(), documents.dump());
        EXPECT_EQ(rows, qint64(documents.size()));
    }
}

TEST(SqlTime, TheQuickParserAgreesWithTheFullOne) {
    // Besides ordinary times the list holds a blank in place of the T, offsets with half an hour,
    // a 29 February in a leap year and in a common one, texts without a zone, and plain nonsense.
    const char *texts[] = {"2026-01-02T03:04:05.678000+00:00", "2026-01-02T03:04:05.678999+00:00", "2026-01-02T03:04:05.999700Z",
                           "2026-01-02T03:04:05.000499Z",      "2026-01-02 03:04:05Z",
                           "2026-01-02T03:04:05.123Z",         "2026-12-31T23:59:59-05:30",        "1999-02-28T00:00:00+14:00",
                           "2024-02-29T12:00:00Z",             "2025-02-29T12:00:00Z",             "2026-01-02T03:04:05",
                           "2026-01-02",                       "yesterday",                        "2026-13-01T00:00:00Z"};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        const auto micros = timestampMicros(QString::fromLatin1(t));
        const auto ms = parseTimeMSecs(QString::fromLatin1(t));
        // The parsers must accept and refuse the same texts. Which texts those are is left open
        // here.
        ASSERT_EQ(micros.has_value(), ms.has_value());
        // The full parser rounds to the nearest millisecond, so half a millisecond is added before
        // dividing: a fraction of 678999 microseconds becomes 679499 / 1000 = 679. All texts lie
        // after 1970, so the division never has to round a negative number.
        if (micros) { EXPECT_EQ((*micros + 500) / 1000, *ms); }
    }
    // Microseconds are kept: rows written within one millisecond still sort apart.
    EXPECT_EQ(*timestampMicros(QStringLiteral("2026-01-02T03:04:05.678999+00:00")) -
                  *timestampMicros(QStringLiteral("2026-01-02T03:04:05.678998Z")),
              1);
    const QString first = timestampNow();
    // Two calls in a row must differ, even when they fall into the same tick of the clock, so rows
    // stamped one after the other keep their order.
    EXPECT_LT(*timestampMicros(first), *timestampMicros(timestampNow()));
}

TEST(StoreValues, TimesAndIdsAreWrittenInTheirStandardForms) {
    // Times as a date-time formatter writes them, microseconds included, on both sides of the
    // epoch, on a leap day and at the turn of a year.
    for (const qint64 ms : {qint64(0), qint64(-1), qint64(951782400123), qint64(1767225599999), qint64(1798761600000),
                            qint64(253402300799999)}) {
        SCOPED_TRACE(ms);
        // The input has no finer part than milliseconds, so the microseconds are the formatter's
        // three digits followed by "000". For -1 that means the last millisecond of 1969, which a
        // division rounding towards zero would get wrong.
        const QString expected =
            QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
            QStringLiteral("000+00:00");
        EXPECT_EQ(timestampFromMSecs(ms), expected);
    }
    // Ids are random version 4 UUIDs of the standard variant, none twice.
    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString id = newUuid();
        const QUuid uuid(id);
        // Reading the id and writing it again must give the same text, which requires lower case
        // and no braces; a text QUuid cannot read would come back as the null id.
        ASSERT_EQ(uuid.toString(QUuid::WithoutBraces), id);
        EXPECT_EQ(uuid.version(), QUuid::Random);
        EXPECT_EQ(uuid.variant(), QUuid::DCE);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000);
}

TEST(StoreFile, TheLogIsCopiedBackIntoTheFileWhileTheServiceWrites) {
    // The writer no longer copies its log back itself: the copy must still happen, or the log
    // would grow without end while the file stays as it was.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("backend.db"));
    BackendDatabase database(path);
    SQLite::Database &db = database.db();
    db.exec("CREATE TABLE filler(n INTEGER, text TEXT)");
    const qint64 before = QFileInfo(path).size();
    SQLite::Statement insert(db, "INSERT INTO filler VALUES(?, ?)");
    const std::string text(1000, 'x');
    for (int batch = 0; batch < 12; ++batch) {  // about 12 MB: several logs' worth
        SQLite::Transaction tx(db);
        for (int i = 0; i < 1000; ++i) {
            // SQLite refuses to bind values to a statement that has been stepped and not reset, so
            // the reset comes first in each round.
            insert.reset();
            insert.bind(1, batch * 1000 + i);
            insert.bind(2, text);
            insert.exec();
        }
        tx.commit();
    }
    // The copy runs beside the writer, so the size is polled for up to ten seconds. The database
    // stays open meanwhile, because closing the last connection would make SQLite copy the log
    // back and hide a copy that never ran. A third of the data written is enough to pass.
    EXPECT_TRUE(test::spinUntil([&] { return QFileInfo(path).size() > before + 4 * 1024 * 1024; }, 10000));
}

// Many small writes while readers come and go without pause: the log is copied back almost all
// the time then, and it must still start again, not grow with every write for as long as the load
// lasts. These readers are not the service's own, which it could end: on a busy machine (the
// copy's syncs slow, a reader paused mid-read) the short tries may all fail, and the log then
// starts again where the writer waits for the copy as long as it takes, at five eighths of its
// bound.
TEST(StoreFile, TheLogStaysBoundedUnderSmallWritesAndSteadyReads) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("backend.db"));
    constexpr qint64 kLogBound = 64LL * 1024 * 1024;
    BackendDatabase database(path, kLogBound);
    SQLite::Database &db = database.db();
    db.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT)");
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            // Each reader opens a connection of its own, inside its thread, so its reads are
            // separate from the writer's connection.
            SQLite::Database reader(path.toStdString(), SQLite::OPEN_READONLY);
            SQLite::Statement q(reader, "SELECT text FROM notes WHERE id = ?");
            for (int i = r; writing; ++i) {
                // The step leaves the read open until this reset in the next round, so a reader
                // holds its view of the log nearly all the time and often stands in the way of a
                // restart.
                q.reset();
                q.bind(1, i % 500);
                q.executeStep();
            }
        });
    // Writing over the same 500 ids keeps the table small, so nearly all that is written burdens
    // the log and not the size of the file.
    SQLite::Statement write(db, "INSERT OR REPLACE INTO notes VALUES(?, ?)");
    const std::string text(300, 'x');
    for (int i = 0; i < 40000; ++i) {  // each a commit of its own: well over a hundred MB of log in all
        write.reset();
        write.bind(1, i % 500);
        write.bind(2, text);
        write.exec();
    }
    // Cleared before the joins, as the readers loop until they see it.
    writing = false;
    for (auto &reader : readers) reader.join();
    // Past that mark by a write or two at most (a few pages each).
    EXPECT_LT(QFileInfo(path + QStringLiteral("-wal")).size(), kLogBound * 5 / 8 + 64 * 1024);
}

/// A data folder as earlier versions wrote it: every row a JSON document in "rows".
void writeOldDataFolder(const QString &dataDir, const QString &extraTable) {
    QDir().mkpath(dataDir);
    SQLite::Database db(QDir(dataDir).filePath(QStringLiteral("backend.db")).toStdString(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The sequence of u1 starts at 7, the highest one among its rows below, so the test can tell a
    // counter that was carried over from one that began anew.
    db.exec("CREATE TABLE rows(tbl TEXT NOT NULL, pk TEXT NOT NULL, owner TEXT, data TEXT NOT NULL, PRIMARY KEY(tbl, pk));"
            "CREATE TABLE user_seqs(user_id TEXT PRIMARY KEY, seq INTEGER NOT NULL);"
            "INSERT INTO user_seqs VALUES('u1', 7);");
    SQLite::Statement insert(db, "INSERT INTO rows(tbl, pk, owner, data) VALUES(?, ?, ?, ?)");
    // Stores the key as the text of a JSON array, such as ["p2"], and the row as one document. A
    // null owner is bound as SQL null.
    auto add = [&](const QString &tbl, const Json &key, const char *owner, const Json &data) {
        insert.reset();
        insert.bind(1, tbl.toStdString());
        insert.bind(2, key.dump());
        insert.bind(3, owner);
        insert.bind(4, data.dump());
        insert.exec();
    };
    // p2 goes in before p1 although its sequence is higher, so rows read back by "user_seq" come
    // in the right order only if they are really sorted by it.
    add(QStringLiteral("projects"), Json::array({"p2"}), "u1",
        Json{{"id", "p2"}, {"user_id", "u1"}, {"name", "Second"}, {"kind", "k"}, {"visibility", "private"}, {"user_seq", 7},
             {"created_at", "2026-01-01T00:00:00.000000+00:00"}, {"updated_at", "2026-01-01T00:00:00.000000+00:00"},
             {"deleted_at", nullptr}});
    add(QStringLiteral("projects"), Json::array({"p1"}), "u1",
        Json{{"id", "p1"}, {"user_id", "u1"}, {"name", "First"}, {"kind", "k"}, {"visibility", "private"}, {"user_seq", 3},
             {"created_at", "2026-01-01T00:00:00.000000+00:00"}, {"updated_at", "2026-01-01T00:00:00.000000+00:00"},
             {"deleted_at", nullptr}});
    if (!extraTable.isEmpty())
        add(extraTable, Json::array({"x"}), nullptr, Json{{"id", "x"}});
}

TEST(RowStoreMigration, OldRowsMoveOnceAndTheCopyGoesWhenAllHaveMoved) {
    for (const bool withUnknownTable : {false, true}) {
        SCOPED_TRACE(withUnknownTable ? "a table nobody registers" : "registered tables only");
        QTemporaryDir dir;
        const QString dataDir = dir.filePath(QStringLiteral("data"));
        writeOldDataFolder(dataDir, withUnknownTable ? QStringLiteral("gone_feature") : QString());
        const QString backup = QDir(dataDir).filePath(QStringLiteral("backend.db.before-migration"));
        // The service is built and destroyed within the loop, which makes the second round a true
        // restart on the folder the first one migrated.
        for (int start = 0; start < 2; ++start) {
            BackendService service(test::quickBackendOptions(dataDir));
            const TableSpec *projects = service.tables().find(QStringLiteral("projects"));
            const auto rows = service.rows().select(*projects, {"1", {}}, "\"user_seq\"");
            // Two rows on the second start as well: moving the old rows again would have failed or
            // doubled them.
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0]["name"], "First");
            EXPECT_EQ(rows[1]["user_seq"], 7);
            // The first start continues from the stored 7 with 8. The second gives 9, which shows
            // that the number handed out was itself saved.
            EXPECT_EQ(service.rows().nextUserSeq(QStringLiteral("u1")), 8 + start);
            // The old table and the copy of the file stay as long as a row has no registered table
            // to move to, and on both starts; otherwise they are gone after the first.
            EXPECT_EQ(service.rows().db().tableExists("rows"), withUnknownTable);
            EXPECT_EQ(QFile::exists(backup), withUnknownTable);
        }
    }
}

// Projects and project members were once keyed by id alone, so the first user to push
// "default-sandbox" held that id for every user. A data folder of that time opens with its rows,
// and an id then belongs to each owner.
TEST(RowStoreMigration, TablesOnceKeyedByIdAloneKeepTheirRowsUnderOwnerAndId) {
    QTemporaryDir dir;
    const BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
    const Json firstSandbox{{"id", "default-sandbox"}, {"user_id", "u1"}, {"name", "Sandbox of u1"}, {"kind", "sandbox"},
                            {"visibility", "private"}};
    const Json membership{{"id", "team:u3"}, {"project_id", "team"}, {"owner_id", "u1"}, {"user_id", "u3"}, {"role", "read"}};
    {
        // Lives in a block of its own so that the service has closed the folder before the loop
        // below opens it again.
        BackendService before(options);
        for (const char *name : {"projects", "project_members"}) {
            TableSpec old = *before.tables().find(QString::fromLatin1(name));
            // The key is cut down on a copy of the current specification, which is then registered
            // under the same name. This must happen before the inserts, so that the rows are
            // stored under the former key.
            old.key = {QStringLiteral("id")};
            before.tables().add(std::move(old));
        }
        before.rows().insertAsService(QStringLiteral("projects"), firstSandbox);
        before.rows().insertAsService(QStringLiteral("project_members"), membership);
    }
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "second start");
        BackendService service(options);
        const TableSpec *projects = service.tables().find(QStringLiteral("projects"));
        // The second sandbox is inserted on the first start alone; the next start has to find it
        // stored. Inserting the first one again still fails, because owner and id together remain
        // unique.
        if (start == 0) {
            const Json secondSandbox{{"id", "default-sandbox"}, {"user_id", "u2"}, {"name", "Sandbox of u2"}, {"kind", "sandbox"},
                                     {"visibility", "private"}};
            EXPECT_NO_THROW(service.rows().insertAsService(QStringLiteral("projects"), secondSandbox));
            EXPECT_THROW(service.rows().insertAsService(QStringLiteral("projects"), firstSandbox), StateError);
        }
        const auto rows = service.rows().select(*projects, {"1", {}}, "\"user_id\"");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]["name"], "Sandbox of u1");
        EXPECT_EQ(rows[1]["name"], "Sandbox of u2");
        // The membership is looked up by its user and id, the user being u3 and not the project's
        // owner u1, whose id must survive the move as an ordinary column.
        const auto kept = service.rows().find(*service.tables().find(QStringLiteral("project_members")),
                                              Json{{"user_id", "u3"}, {"id", "team:u3"}});
        ASSERT_TRUE(kept);
        EXPECT_EQ((*kept)["owner_id"], "u1");
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
