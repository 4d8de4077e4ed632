/*
 * Checks how a REST query string becomes a filter, an order, paging and a selection, and how these
 * act on rows held as Json, with no database involved. Most tests walk a table of cases: the text
 * goes through parseQueryString and parseRestQuery against a fixture table, giving either a
 * RestQuery or a RestError, and the parsed parts are handed to matches, sortRows or project.
 * Others call parseFilter, the like matcher or the JSON containment walks directly. The fixtures
 * are built anew on each call, so a case may change its rows freely.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "store/rest_query.h"
#include "store/table_registry.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

// The column types decide which operands parse: "n=eq.abc" fails against the Integer column and
// "name->>k" against the Text one. The fixture rows have no "meta", so a projection of the whole
// row has to supply that column itself.
TableSpec fixtureTable() {
    TableSpec t;
    t.name = QStringLiteral("items");
    t.columns = {{QStringLiteral("id"), ColumnType::Text},
                 {QStringLiteral("n"), ColumnType::Integer},
                 {QStringLiteral("score"), ColumnType::Number},
                 {QStringLiteral("done"), ColumnType::Boolean},
                 {QStringLiteral("name"), ColumnType::Text},
                 {QStringLiteral("at"), ColumnType::Timestamp},
                 {QStringLiteral("meta"), ColumnType::Json}};
    t.key = {QStringLiteral("id")};
    return t;
}

// Nulls are spread so that a filter on any column but the id meets exactly one: n in d, score in
// b, the others in c. The times use different notations on purpose: d's 12:00+02:00 lies before
// 11:00Z although its text sorts after it.
std::vector<Json> fixtureRows() {
    return {
        Json{{"id", "a"}, {"n", 1}, {"score", 1.5}, {"done", true}, {"name", "Apple pie"}, {"at", "2026-01-01T00:00:00.000000+00:00"}},
        Json{{"id", "b"}, {"n", 5}, {"score", nullptr}, {"done", false}, {"name", "banana, split"}, {"at", "2026-02-01T00:00:00Z"}},
        Json{{"id", "c"}, {"n", 10}, {"score", -2}, {"done", nullptr}, {"name", nullptr}, {"at", nullptr}},
        Json{{"id", "d"}, {"n", nullptr}, {"score", 3}, {"done", true}, {"name", "50% off"}, {"at", "2026-03-01T12:00:00+02:00"}},
    };
}

// Keeps the order of the rows, so comparing the result checks sorting as well as selection. Each
// row must hold its id as a string.
QStringList ids(const std::vector<Json> &rows) {
    QStringList out;
    for (const auto &r : rows) out << QString::fromStdString(r["id"].get<std::string>());
    return out;
}

// Each query string is parsed against the table and run over the fixture rows.
TEST(RestQuery, FiltersSelectTheRightRows) {
    const TableSpec table = fixtureTable();
    // The operator ends at the first dot after it, so "score=gt.1.4" compares with 1.4 and keeps a
    // (1.5) and d (3). "not.eq" differs from "neq" on null: d has no n, so "n=neq.5" drops it,
    // while "n=not.eq.5" turns the failed equality round and keeps it.
    const struct {
        QByteArray query;
        QStringList expected;
    } cases[] = {
        {"n=eq.5", {"b"}},
        {"n=neq.5", {"a", "c"}},                   // null never compares
        {"n=gt.1", {"b", "c"}},
        {"n=gte.5", {"b", "c"}},
        {"n=lt.5", {"a"}},
        {"n=lte.5", {"a", "b"}},
        {"score=lt.0", {"c"}},
        {"score=gt.1.4", {"a", "d"}},
        {"n=in.(1,10,99)", {"a", "c"}},
        {"name=in.(\"banana, split\",x)", {"b"}},
        {"n=is.null", {"d"}},
        {"done=is.true", {"a", "d"}},
        {"done=is.false", {"b"}},
        {"done=eq.true", {"a", "d"}},
        {"name=like.*pie", {"a"}},
        {"name=like.%25pie", {"a"}},
        {"name=like.apple*", {}},                 // like is case-sensitive
        {"name=ilike.apple*", {"a"}},
        {"name=ilike.*50\\%25*", {"d"}},          // an escaped % is literal
        {"name=like.b_nana*", {"b"}},
        {"n=not.eq.5", {"a", "c", "d"}},
        {"n=not.is.null", {"a", "b", "c"}},
        {"or=(n.eq.1,score.gte.3)", {"a", "d"}},
        {"or=(n.eq.1,and(done.is.false,n.gt.2))", {"a", "b"}},
        {"not.or=(n.eq.1,n.eq.5)", {"c", "d"}},
        {"n=gte.1&n=lte.5", {"a", "b"}},
        {"at=gt.2026-01-15T00:00:00Z", {"b", "d"}},
        {"at=lt.2026-03-01T11:00:00Z", {"a", "b", "d"}},  // +02:00 is 10:00 UTC
        {"name=eq.Apple+pie", {"a"}},             // "+" is a blank in query strings
        {"id=in.()", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        auto parsed = parseRestQuery(parseQueryString(c.query), table);
        // The streamed message is evaluated only when the assertion fails, so the std::get for the
        // error cannot throw on a query that parsed.
        ASSERT_TRUE(std::holds_alternative<RestQuery>(parsed)) << std::get<RestError>(parsed).message.toStdString();
        std::vector<Json> rows = fixtureRows();
        // Erasing what does not match leaves the kept rows in fixture order, which is the order
        // the expected ids are written in.
        std::erase_if(rows, [&](const Json &r) { return !matches(std::get<RestQuery>(parsed).where, r, table); });
        EXPECT_EQ(ids(rows), c.expected);
    }
}

// A comparison reads only as much of a long text as it can reach: texts of one-, two-, three- and
// four-byte characters (a pair of UTF-16 units) cut anywhere near the operand's length compare as
// the whole texts do.
TEST(RestQuery, ComparisonsOfLongTextsAgreeWithTheWholeTexts) {
    const TableSpec table = fixtureTable();
    const QStringList pieces{QStringLiteral("a"), QStringLiteral("\u00e9"), QStringLiteral("\u20ac"), QString::fromUtf8("\xf0\x9f\x98\x80")};
    // A fixed seed makes a failing round come back on the next run of the same build.
    quint32 seed = 7;
    // A linear congruential step that relies on unsigned wrap-around. The shift drops the low
    // bits, which repeat after short periods in such a generator, and leaves a value of at most
    // 65535.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    // The length is a lower bound in UTF-16 units: asked for 3, two single units followed by a
    // surrogate pair give 4. Zero gives the empty text.
    auto text = [&](int units) {
        QString out;
        while (out.size() < units) out += pieces[next() % pieces.size()];
        return out;
    };
    for (int round = 0; round < 400; ++round) {
        const QString operand = text(int(next() % 6));
        // A text that shares the operand's start more often than chance would.
        QString cell = next() % 2 ? operand.left(int(next() % (operand.size() + 1))) + text(int(next() % 40)) : text(int(next() % 40));
        const Json row{{"id", "x"}, {"name", toStd(cell)}};
        // One comparison of the complete texts, by UTF-16 unit and case-sensitive, supplies the
        // reference: the expected answers of all six operators below are read from its sign.
        const int whole = QString::compare(cell, operand);
        const struct {
            const char *op;
            bool expected;
        } cases[] = {{"eq", whole == 0}, {"neq", whole != 0}, {"gt", whole > 0}, {"gte", whole >= 0}, {"lt", whole < 0}, {"lte", whole <= 0}};
        for (const auto &c : cases) {
            // parseFilter takes the operand as it is, without the percent and plus decoding of a
            // query string. An empty operand gives "eq." and the like, which must parse too.
            const auto node = parseFilter(QStringLiteral("name"), QString::fromLatin1(c.op) + u'.' + operand);
            ASSERT_TRUE(std::holds_alternative<FilterNode>(node));
            EXPECT_EQ(matches(std::get<FilterNode>(node), row, table), c.expected)
                << c.op << " of '" << cell.toStdString() << "' with '" << operand.toStdString() << "'";
        }
    }
}

TEST(RestQuery, MalformedOrUnknownInputIsRefusedWithItsCode) {
    const TableSpec table = fixtureTable();
    // The code tells the cause: an unknown column is 42703 wherever it is named, a value its
    // column cannot read is 22P02 (22007 for a time), an operation the column type lacks is 42883,
    // and broken syntax is PGRST100. In "nope->>k=eq.1" the unknown column is reported before the
    // question of JSON keys arises.
    const struct {
        QByteArray query;
        const char *code;
    } cases[] = {
        {"nope=eq.1", "42703"},
        {"select=id,nope", "42703"},
        {"order=nope.desc", "42703"},
        {"or=(nope.eq.1)", "42703"},
        {"on_conflict=nope", "42703"},
        {"n=eq.abc", "22P02"},
        {"n=in.(1,x)", "22P02"},
        {"done=eq.maybe", "22P02"},
        {"at=gt.yesterday", "22007"},
        {"n=between.1", "PGRST100"},
        {"n=5", "PGRST100"},
        {"n=in.1,2", "PGRST100"},
        {"n=is.banana", "PGRST100"},
        {"or=(n.eq.1", "PGRST100"},
        {"or=n.eq.1", "PGRST100"},
        {"or=(n)", "PGRST100"},
        {"order=n.sideways", "PGRST100"},
        {"limit=-1", "PGRST100"},
        {"offset=x", "PGRST100"},
        {"select=other(*)", "PGRST200"},
        {"select=a:name,b:name", "PGRST100"},  // a column is answered once, whatever its aliases
        {"select=*,name", "PGRST100"},
        {"select=*,*", "PGRST100"},
        {"name->>k=eq.1", "42883"},     // only a JSON column has keys
        {"name=cs.{\"k\":1}", "42883"},
        {"meta=cs.{oops", "22P02"},
        {"meta->>k=cs.{}", "22P02"},
        {"meta->>a.b=eq.1", "PGRST100"},  // one plain key, never a path
        {"meta->>'x'=eq.1", "PGRST100"},
        {"meta->>=eq.1", "PGRST100"},
        {"nope->>k=eq.1", "42703"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        auto parsed = parseRestQuery(parseQueryString(c.query), table);
        // Has to be fatal: the std::get calls below would throw if the query had been accepted.
        ASSERT_TRUE(std::holds_alternative<RestError>(parsed));
        EXPECT_EQ(std::get<RestError>(parsed).code.toStdString(), c.code);
        EXPECT_EQ(std::get<RestError>(parsed).status, 400);
    }
}

TEST(RestQuery, OrderPagingAndSelection) {
    const TableSpec table = fixtureTable();
    // In "done.desc,id.desc" the null of c comes first, then the two true rows by falling id (d,
    // a), then b. In "at", d follows b because it is compared as 10:00 UTC on 1 March, and c,
    // without a time, goes last.
    const struct {
        QByteArray order;
        QStringList expected;
    } cases[] = {
        {"n", {"a", "b", "c", "d"}},                  // nulls last ascending
        {"n.desc", {"d", "c", "b", "a"}},             // nulls first descending
        {"n.asc.nullsfirst", {"d", "a", "b", "c"}},
        {"n.desc.nullslast", {"c", "b", "a", "d"}},
        {"done.desc,id.desc", {"c", "d", "a", "b"}},
        {"at", {"a", "b", "d", "c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order.toStdString());
        auto parsed = parseRestQuery(parseQueryString("order=" + c.order), table);
        ASSERT_TRUE(std::holds_alternative<RestQuery>(parsed));
        std::vector<Json> rows = fixtureRows();
        sortRows(rows, std::get<RestQuery>(parsed).order, table);
        EXPECT_EQ(ids(rows), c.expected);
    }

    // In "label:name" the part before the colon is the key of the answer and the part after it the
    // column read. Limit and offset are only checked as parsed values here; no rows are paged.
    auto parsed = parseRestQuery(parseQueryString("select=label:name,id&limit=2&offset=1"), table);
    ASSERT_TRUE(std::holds_alternative<RestQuery>(parsed));
    const RestQuery &q = std::get<RestQuery>(parsed);
    EXPECT_EQ(q.limit, 2);
    EXPECT_EQ(q.offset, 1);
    // Comparing the dumped text pins the order of the keys as well: they follow the select list,
    // not the table's columns.
    EXPECT_EQ(project(fixtureRows()[0], q.select, table).dump(), R"({"label":"Apple pie","id":"a"})");
    // An empty selection means all columns. The row holds six keys and the table has seven
    // columns, so the count is right only if the absent "meta" is added.
    EXPECT_EQ(project(fixtureRows()[2], {}, table).size(), table.columns.size());
}

TEST(RestQuery, LikePatterns) {
    // Pieces between wildcards may not overlap: in "aba" against "%ab%ba", "ab" uses up the first
    // two characters and the "a" left over cannot end in "ba". "a_%_d" needs at least four
    // characters, so "abd" fails. A backslash at the very end of a pattern stands for itself.
    const struct {
        const char *text;
        const char *pattern;
        bool ci;
        bool expected;
    } cases[] = {
        {"hello", "hello", false, true},   {"hello", "h%", false, true},     {"hello", "%llo", false, true},
        {"hello", "h_llo", false, true},   {"hello", "h_lo", false, false},  {"hello", "%", false, true},
        {"", "%", false, true},            {"", "_", false, false},          {"HeLLo", "hello", true, true},
        {"HeLLo", "hello", false, false},  {"a%b", "a\\%b", false, true},    {"axb", "a\\%b", false, false},
        {"abcabc", "%b%c", false, true},   {"mississippi", "%iss%ppi", false, true},
        {"mississippi", "%iss%iss%", false, true}, {"mississippi", "%iss%iss%iss%", false, false},
        {"abc", "a%%c", false, true},      {"ab", "a%b%", false, true},      {"aba", "%ab%ba", false, false},
        {"x_y", "x\\_y", false, true},     {"xzy", "x\\_y", false, false},   {"a\\", "a\\", false, true},
        {"abcd", "a_%_d", false, true},    {"abd", "a_%_d", false, false},   {"ÄbC", "äb_", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
        EXPECT_EQ(likeMatch(QString::fromUtf8(c.text), QString::fromUtf8(c.pattern), c.ci), c.expected);
    }
}

// A pattern that makes a backtracking matcher try every place of every piece against a long
// text: each piece is looked for once, so the match over four million characters ends (its time
// grows with the text, never with the text times the pattern), and a stop asked for is honoured.
TEST(RestQuery, LikeOverALongTextLooksForEachPieceOnce) {
    const QString text = QString(4 * 1024 * 1024, QLatin1Char('a'));
    // The text has no "b", so a matcher that starts over at each place would compare about 4000
    // characters before failing, some four million times over.
    const QString pattern = QLatin1Char('%') + QString(4000, QLatin1Char('a')) + QStringLiteral("b%");
    EXPECT_FALSE(likeMatch(text, pattern, false));
    EXPECT_TRUE(likeMatch(text + QLatin1Char('b'), pattern, false));
    EXPECT_TRUE(likeMatch(text + QLatin1Char('B'), pattern, true));
    // The callback says stop on its third call. The count then proves two things: the matcher asks
    // repeatedly during a long search, and it does not ask again once told to stop.
    int asked = 0;
    EXPECT_EQ(likeMatchUntil(text, pattern, false, [&asked] { return ++asked == 3; }), MatchResult::Stopped);
    EXPECT_EQ(asked, 3);
}

TEST(RestQuery, LikePatternsPastTheirLimitsAreRefused) {
    // The cases depend on how the two limits relate: the escaped pattern has twice as many
    // characters as kMaxLikeWildcards + 1, so it passes only while that still fits in
    // kMaxLikePatternChars.
    const struct {
        const char *name;
        QString pattern;
        bool refused;
    } cases[] = {
        {"as long as allowed", QString(kMaxLikePatternChars, QLatin1Char('a')), false},
        {"one character more", QString(kMaxLikePatternChars + 1, QLatin1Char('a')), true},
        {"as many wildcards as allowed", QStringLiteral("a%").repeated(kMaxLikeWildcards / 2) + QStringLiteral("_").repeated(kMaxLikeWildcards / 2), false},
        {"one wildcard more", QStringLiteral("%").repeated(kMaxLikeWildcards + 1), true},
        {"escaped ones are no wildcards", QStringLiteral("\\%").repeated(kMaxLikeWildcards + 1), false},
        {"* stands for %", QStringLiteral("*").repeated(kMaxLikeWildcards + 1), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseFilter(QStringLiteral("name"), QStringLiteral("like.") + c.pattern);
        ASSERT_EQ(std::holds_alternative<RestError>(parsed), c.refused);
        if (c.refused) {
            EXPECT_EQ(std::get<RestError>(parsed).status, 400);
            // Many refusals share status 400; the details show that it was the pattern's limit
            // that refused this one.
            EXPECT_TRUE(std::get<RestError>(parsed).details.contains(QStringLiteral("like pattern")));
        }
    }
}


// Containment of a cell's text, walked as parsed, answers as the walk of the Json built from that
// text: a repeated key by its last value, numbers by value whatever their form, scalars only by
// their own kind; a text the fast parser does not read is left to the Json's walk.
TEST(JsonContainment, TheCellsTextAnswersAsItsJson) {
    // Each element of an operand array looks for its own partner, in any order: [[3],[2]] is found
    // in [[1,2],[3]], while [[1,3]] is not, since no single inner array holds both. A key absent
    // from the cell is not the same as a null one, so "e":null finds nothing.
    const struct {
        const char *cell;
        const char *operand;
        MatchResult expected;
    } cases[] = {
        {R"({"k":1,"k":2})", R"({"k":2})", MatchResult::Match},
        {R"({"k":1,"k":2})", R"({"k":1})", MatchResult::NoMatch},
        {R"([1,2.0,"x",true,null,{"a":[1,2]}])", R"([2,1.0,"x",true,null])", MatchResult::Match},
        {R"([1,2.0,"x",true,null,{"a":[1,2]}])", R"([{"a":[2]}])", MatchResult::Match},
        {R"([1,2.0,"x",true,null,{"a":[1,2]}])", R"([false])", MatchResult::NoMatch},
        {R"([1,2.0,"x",true,null,{"a":[1,2]}])", R"(["y"])", MatchResult::NoMatch},
        {R"([1,2.0,"x",true,null,{"a":[1,2]}])", R"([{"a":[3]}])", MatchResult::NoMatch},
        {R"({"a":{"b":[[1,2],[3]]},"c":"d"})", R"({"a":{"b":[[3],[2]]}})", MatchResult::Match},
        {R"({"a":{"b":[[1,2],[3]]},"c":"d"})", R"({"a":{"b":[[1,3]]}})", MatchResult::NoMatch},
        {R"({"a":{"b":[[1,2],[3]]},"c":"d"})", R"({"c":"d","e":null})", MatchResult::NoMatch},
        {R"({"a":1})", R"({})", MatchResult::Match},
        {R"([])", R"([])", MatchResult::Match},
        {"7", "7.0", MatchResult::Match},
        {R"("7")", "7", MatchResult::NoMatch},
        {"1", "true", MatchResult::NoMatch},
        {"null", "null", MatchResult::Match},
        {R"({"a":1})", "[]", MatchResult::NoMatch},
        {R"([18446744073709551616])", R"([18446744073709551616])", MatchResult::Match},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cell) + " @> " + c.operand);
        const Json operand = parseJson(QByteArray(c.operand)).value();
        EXPECT_EQ(jsonContainsUntil(parseJson(QByteArray(c.cell)).value(), operand, {}), c.expected);
        const std::optional<MatchResult> ofText = jsonTextContainsUntil(c.cell, operand, {});
        // No answer from the text walk is accepted for one case alone, the integer 2^64, which is
        // one more than an unsigned 64-bit integer can hold.
        if (ofText) EXPECT_EQ(*ofText, c.expected);
        else EXPECT_NE(std::string(c.cell).find("18446744073709551616"), std::string::npos) << "the fast parser refused the text";
    }
    // A walk asked to stop stops, of either form.
    const std::function<bool()> now = [] { return true; };
    // Ten thousand elements without a 2 give the walk plenty of occasions to ask, and an unstopped
    // walk would end in NoMatch, so Stopped can come only from the callback.
    std::string longCell = "[";
    for (int i = 0; i < 10000; ++i) longCell += "[0,0],";
    longCell += "[1]]";
    const Json wanted = parseJson(QByteArray("[[2]]")).value();
    EXPECT_EQ(jsonTextContainsUntil(longCell, wanted, now), MatchResult::Stopped);
    EXPECT_EQ(jsonContainsUntil(parseJson(QByteArray::fromStdString(longCell)).value(), wanted, now), MatchResult::Stopped);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
