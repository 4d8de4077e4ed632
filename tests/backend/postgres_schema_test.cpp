// The hosted backend's PostgreSQL migrations against the embedded backend. A private
// PostgreSQL 15 cluster gets the platform stand-in and the migrations twice; then the schema it
// holds is compared with the embedded registry, and every row rule, procedure, storage policy
// and private channel rule is tried as SQL under the API roles with one user's claims against
// another user's data. Expectations for the row rules come from the embedded backend's own
// predicates, so both backends answer who may read and write a row the same way.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QUuid>

#include <functional>
#include <map>
#include <set>

#include "postgres_cluster.h"
#include "service/backend_service.h"
#include "support/backend_service_fixture.h"
#include "support/peer_required.h"
#include "support/unity_id.h"
#include "utils/json.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

using test::PostgresCluster;

// ---- the schema of each side ---------------------------------------------------------------

/// What both backends must agree on: tables with their columns ("type" or "type not null"),
/// keys, unique column sets and the other indexes, procedures and buckets (with whether they
/// are public).
struct SchemaShape {
    // Table, then column, then its type text such as "bigint not null". The outer keys double as
    // the list of tables, so a table is known here by its columns.
    std::map<QString, std::map<QString, QString>> columns;
    // Sorted, so "id,user_id" stands for a key declared in either order. The comparison asks which
    // columns make a row unique and not how the key's index is laid out.
    std::map<QString, QString> keys;                  // table -> sorted key columns
    std::map<QString, std::set<QString>> uniqueSets;  // table -> sorted column sets
    // Kept in index order, unlike the keys: an index on (user_id,user_seq) can page through one
    // owner's rows by sequence, and one on (user_seq,user_id) cannot do so as well.
    std::map<QString, std::set<QString>> indexes;     // table -> column lists in index order
    std::set<QString> procedures;
    std::map<QString, bool> buckets;
};

// The names are compared as text with information_schema's data_type, so they must be the long
// forms PostgreSQL reports there: "timestamp with time zone" and not "timestamptz", "double
// precision" and not "float8", "bigint" and not "int8". An alias here would make each column of
// that type look different between the two sides.
QString postgresType(ColumnType type) {
    switch (type) {
    case ColumnType::Text: return QStringLiteral("text");
    case ColumnType::Uuid: return QStringLiteral("uuid");
    case ColumnType::Integer: return QStringLiteral("bigint");
    case ColumnType::Number: return QStringLiteral("double precision");
    case ColumnType::Boolean: return QStringLiteral("boolean");
    case ColumnType::Json: return QStringLiteral("jsonb");
    case ColumnType::Timestamp: return QStringLiteral("timestamp with time zone");
    case ColumnType::Bytea: return QStringLiteral("bytea");
    }
    // Reached only by a value outside the enumerators. The empty name then shows as a type
    // difference in the comparison instead of passing unseen.
    return {};
}

// Takes its list by value because it sorts it. ("user_id", "id") and ("id", "user_id") both give
// "id,user_id". The query over the migrated schema orders the column names the same way before
// joining them, so the two strings can be compared directly.
QString sortedSet(QStringList columns) {
    columns.sort();
    return columns.join(u',');
}

// Writes the embedded registry in the terms of the PostgreSQL catalogue. It reads declarations
// alone and no rows, so the service needs no data. A new column type, bucket or procedure in the
// registry shows up here by itself; a new kind of index the store makes has to be added by hand
// below.
SchemaShape embeddedShape(BackendService &service) {
    SchemaShape shape;
    for (const QString &name : service.tables().names()) {
        const TableSpec &table = *service.tables().find(name);
        for (const ColumnSpec &c : table.columns)
            shape.columns[name][c.name] = postgresType(c.type) + (c.nullable ? QString() : QStringLiteral(" not null"));
        // Key and unique sets go through sortedSet, as their counterparts in migratedShape() are
        // sorted by the query.
        shape.keys[name] = sortedSet(table.key);
        for (const QStringList &set : table.unique) shape.uniqueSets[name].insert(sortedSet(set));
        // The store indexes the owner (unless the key starts with it) and each owner's sequence,
        // which the sync pull pages by.
        const QString owner = table.ownerColumn;
        // An index that starts with the owner already finds one owner's rows, so a key such as
        // (user_id, session_id) needs no other. With the key (id, user_id) the owner comes second
        // and an index on "user_id" is expected. value(0) answers an empty string for a table
        // without a key, so nothing is read out of range.
        if (!owner.isEmpty() && table.key.value(0) != owner) shape.indexes[name].insert(owner);
        // For a table owned by "user_id" this expects "user_id,user_seq", owner first. A sequenced
        // table without an owner is expected to have the sequence alone. The migrations must
        // declare the same columns in the same order.
        if (table.hasColumn(QStringLiteral("user_seq")))
            shape.indexes[name].insert(owner.isEmpty() ? QStringLiteral("user_seq") : owner + QStringLiteral(",user_seq"));
    }
    for (const QString &name : service.procedures().names()) shape.procedures.insert(name);
    // The bucket's name comes from bucketNames() of the same storage, so the lookup finds it.
    for (const QString &name : service.storage().bucketNames()) shape.buckets[name] = service.storage().bucket(name)->isPublic;
    return shape;
}

/// Rows of a query answered as one JSON array.
Json queryJson(const PostgresCluster &db, const QString &select) {
    // The select is placed inside brackets as a subquery, so it must not end in a semicolon.
    // json_agg answers null for no rows; coalesce turns that into "[]", and callers can loop over
    // the result without a special case.
    const auto r = db.sql(QStringLiteral("select coalesce(json_agg(q), '[]') from (%1) q").arg(select));
    // A failed query throws with the client's message. An empty array in its place would read as a
    // schema without tables and hide the real cause.
    if (!r.ok) throw std::runtime_error(r.error.toStdString());
    return Json::parse(r.out.trimmed().toStdString());
}

// Builds the same shape as embeddedShape() from the live catalogue after the migrations have run.
// Five queries fill the parts: columns, unique indexes with the keys, other indexes, routines and
// buckets. All but the last look at the schema "public" alone, so tables of the platform and of
// "tolvane_private" take no part in the comparison.
SchemaShape migratedShape(const PostgresCluster &db) {
    SchemaShape shape;
    // Joined with information_schema.tables so that views, whose columns are listed too, are left
    // out. The type and " not null" are joined in the query to give the very text embeddedShape()
    // builds, for example "text not null".
    for (const Json &c : queryJson(db, QStringLiteral(
             "select c.table_name as t, c.column_name as c, c.data_type || case when c.is_nullable = 'NO' then ' not null' else '' end as d "
             "from information_schema.columns c join information_schema.tables t using (table_schema, table_name) "
             "where c.table_schema = 'public' and t.table_type = 'BASE TABLE'")))
        shape.columns[jsonString(c, "t")][jsonString(c, "c")] = jsonString(c, "d");
    // Keys and unique sets are indexes (a unique index serves an upsert's conflict target as a
    // constraint does).
    for (const Json &i : queryJson(db, QStringLiteral(
             "select t.relname as t, i.indisprimary as pk, "
             "  (select string_agg(a.attname, ',' order by a.attname) from pg_attribute a "
             "   where a.attrelid = i.indrelid and a.attnum = any (i.indkey)) as cols "
             "from pg_index i join pg_class t on t.oid = i.indrelid join pg_namespace n on n.oid = t.relnamespace "
             "where n.nspname = 'public' and i.indisunique"))) {
        // A primary key's index is unique too, so it arrives in the same query and the flag sorts
        // it out. A key listed among the unique sets as well would be reported as a set that only
        // the migrations have.
        if (i.value("pk", false)) shape.keys[jsonString(i, "t")] = jsonString(i, "cols");
        else shape.uniqueSets[jsonString(i, "t")].insert(jsonString(i, "cols"));
    }
    // indkey lists the index's column numbers in order. "with ordinality" gives each its place,
    // and the names are joined by that place instead of by name. An index that names its columns
    // the other way round therefore counts as a different one.
    for (const Json &i : queryJson(db, QStringLiteral(
             "select t.relname as t, (select string_agg(a.attname, ',' order by k.n) from unnest(i.indkey) with ordinality k(attnum, n) "
             "  join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.attnum) as cols "
             "from pg_index i join pg_class t on t.oid = i.indrelid join pg_namespace n on n.oid = t.relnamespace "
             "where n.nspname = 'public' and not i.indisunique")))
        shape.indexes[jsonString(i, "t")].insert(jsonString(i, "cols"));
    // Lists every routine in "public", helpers and trigger functions included, and overloads fall
    // together under one name. A helper that callers should not see therefore belongs in another
    // schema; in "public" it would be reported as a procedure that only the migrations have.
    for (const Json &p : queryJson(db, QStringLiteral(
             "select routine_name as n from information_schema.routines where routine_schema = 'public'")))
        shape.procedures.insert(jsonString(p, "n"));
    for (const Json &b : queryJson(db, QStringLiteral("select id, public from storage.buckets")))
        shape.buckets[jsonString(b, "id")] = b.value("public", false);
    return shape;
}

/// Every way the migrations differ from the embedded registry, one line each.
QStringList schemaDifferences(const SchemaShape &embedded, const SchemaShape &migrated) {
    // Goes through tables, then the columns, key, unique sets and indexes of tables both sides
    // have, then procedures and buckets. Each finding is one line that names the side, so an empty
    // list means the two agree in all that SchemaShape holds.
    QStringList out;
    // Works on maps and sets alike, as the shape has both: the entry of a set is the name itself,
    // that of a map is a pair whose first part is the name.
    auto onlyIn = [&out](const auto &a, const auto &b, const QString &what, const QString &side) {
        for (const auto &entry : a) {
            const QString name = [&] {
                // Has to be "if constexpr": the branch not taken must not be compiled, since a
                // QString has no member "first".
                if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, QString>) return entry;
                else return entry.first;
            }();
            // One direction only. Each kind is therefore passed in twice with the sides exchanged,
            // once for what the registry alone has and once for what the migrations alone have.
            if (!b.count(name)) out << QStringLiteral("%1 %2 is only in %3").arg(what, name, side);
        }
    };
    const QString registry = QStringLiteral("the embedded registry"), migrations = QStringLiteral("the migrations");
    onlyIn(embedded.columns, migrated.columns, QStringLiteral("table"), registry);
    onlyIn(migrated.columns, embedded.columns, QStringLiteral("table"), migrations);
    for (const auto &[table, columns] : embedded.columns) {
        const auto other = migrated.columns.find(table);
        // A table missing from the migrations has been named above. Going on would add a line for
        // each of its columns and bury the one fact that matters.
        if (other == migrated.columns.end()) continue;
        for (const auto &[column, type] : columns) {
            // Covers both faults a registry column can have, absence and another type. Nullability
            // is part of the type text, so "text" against "text not null" is reported as a type
            // difference. The loop after this one covers columns that only the migrations have.
            const auto found = other->second.find(column);
            if (found == other->second.end())
                out << QStringLiteral("column %1.%2 is only in %3").arg(table, column, registry);
            else if (found->second != type)
                out << QStringLiteral("column %1.%2 is %3 in the embedded registry but %4 in the migrations").arg(table, column, type, found->second);
        }
        for (const auto &[column, type] : other->second)
            if (!columns.count(column)) out << QStringLiteral("column %1.%2 is only in %3").arg(table, column, migrations);
        // The maps are const and at() throws for a missing table, so a table without a recorded
        // key is read as an empty one. It then appears as "()" in the message instead of ending
        // the test with an exception.
        const QString key = embedded.keys.count(table) ? embedded.keys.at(table) : QString();
        const QString migratedKey = migrated.keys.count(table) ? migrated.keys.at(table) : QString();
        if (key != migratedKey)
            out << QStringLiteral("the key of %1 is (%2) in the embedded registry but (%3) in the migrations").arg(table, key, migratedKey);
        // Tables without unique sets have no entry in the map; an empty set stands in for them, so
        // both loops below need no further test.
        const auto uniques = embedded.uniqueSets.count(table) ? embedded.uniqueSets.at(table) : std::set<QString>();
        const auto migratedUniques = migrated.uniqueSets.count(table) ? migrated.uniqueSets.at(table) : std::set<QString>();
        for (const QString &set : uniques)
            if (!migratedUniques.count(set)) out << QStringLiteral("unique set %1 (%2) is only in %3").arg(table, set, registry);
        for (const QString &set : migratedUniques)
            if (!uniques.count(set)) out << QStringLiteral("unique set %1 (%2) is only in %3").arg(table, set, migrations);
        // Compared like the unique sets, but on strings in index order: "user_id,user_seq" and
        // "user_seq,user_id" give two lines, one for each side.
        const auto indexes = embedded.indexes.count(table) ? embedded.indexes.at(table) : std::set<QString>();
        const auto migratedIndexes = migrated.indexes.count(table) ? migrated.indexes.at(table) : std::set<QString>();
        for (const QString &index : indexes)
            if (!migratedIndexes.count(index)) out << QStringLiteral("index %1 (%2) is only in %3").arg(table, index, registry);
        for (const QString &index : migratedIndexes)
            if (!indexes.count(index)) out << QStringLiteral("index %1 (%2) is only in %3").arg(table, index, migrations);
    }
    onlyIn(embedded.procedures, migrated.procedures, QStringLiteral("procedure"), registry);
    onlyIn(migrated.procedures, embedded.procedures, QStringLiteral("procedure"), migrations);
    onlyIn(embedded.buckets, migrated.buckets, QStringLiteral("bucket"), registry);
    onlyIn(migrated.buckets, embedded.buckets, QStringLiteral("bucket"), migrations);
    // Visibility is compared only for buckets both sides have, as a missing one is already named
    // above. The message gives the registry's setting; with two possible values, the other side's
    // is then plain.
    for (const auto &[bucket, isPublic] : embedded.buckets)
        if (migrated.buckets.count(bucket) && migrated.buckets.at(bucket) != isPublic)
            out << QStringLiteral("bucket %1 is %2 in the embedded registry but not in the migrations")
                       .arg(bucket, isPublic ? QStringLiteral("public") : QStringLiteral("private"));
    return out;
}

// ---- running cases under the API roles -------------------------------------------------------

/// One statement run as `role` with `user`'s claims (none when empty), after `setup` as the
/// superuser, and undone afterwards: every case starts from the same data. The statement answers
/// one value; with `check` the answer is that query's, run as the superuser after the statement.
struct SqlCase {
    // Must be unique within one call: it is the key under which the outcome comes back, and two
    // cases of the same name would be judged by one answer.
    QString name;
    // "anon", "authenticated" or "service_role". Empty keeps the session's superuser, as the
    // sign-up cases do.
    QString role;
    // Becomes the claim "sub" and the session id as well. A case may name a user together with the
    // service role.
    QString user;
    // Has to answer one value. A change is wrapped as "with c as (... returning 1) select count(*)
    // from c", so its answer is the number of rows it reached, and a row hidden by a rule gives 0
    // instead of an error.
    QString sql;
    // May hold several statements. It runs before the claims and the role are set, so it is free
    // of the caller's limits.
    QString setup;
    // Used where the caller could not see the effect, or where the statement's own answer says too
    // little, such as another user's row after a procedure ran.
    QString check;
    /// "rows <value>", "refused" or "error <sqlstate>"; for row-rule cases see `refusedOrEmpty`.
    QString expected;
};

// Runs one case inside a block with an exception handler, which PostgreSQL treats as a
// subtransaction. The successful path also ends by raising TL001 with the answer as its message:
// the handler returns the text, while the rollback takes back setup, statement, role and claims.
// Without that raise a case would leave its changes to the next. The role goes back to "none"
// before the check, so the check reads past the row rules. A missing grant and a violated row
// policy both raise insufficient_privilege and come out as "refused".
constexpr const char *kTryAs = R"SQL(
create function pg_temp.try_as(p_setup text, p_role text, p_user text, p_sql text, p_check text) returns text
language plpgsql as $f$
declare
    answer text;
begin
    begin
        if p_setup <> '' then execute p_setup; end if;
        -- A caller's session is named by its user id (a case's setup ends it in auth.sessions).
        perform set_config('request.jwt.claims',
                           case when p_user = '' then ''
                                else json_build_object('sub', p_user, 'role', p_role, 'session_id', p_user)::text end, true);
        if p_role <> '' then perform set_config('role', p_role, true); end if;
        execute p_sql into answer;
        if p_check <> '' then
            perform set_config('role', 'none', true);
            execute p_check into answer;
        end if;
        raise exception using errcode = 'TL001', message = coalesce(answer, 'null');
    exception
        when sqlstate 'TL001' then return 'rows ' || sqlerrm;
        when insufficient_privilege then return 'refused';
        when others then return 'error ' || sqlstate || ' ' || sqlerrm;
    end;
end;
$f$;
)SQL";

/// Runs the cases in one session; answers each case's outcome by name.
std::map<QString, QString> runCases(const PostgresCluster &db, const std::vector<SqlCase> &cases) {
    // The cases travel as one JSON document instead of one SQL call each, so all of them share a
    // session and its temporary function. They also share one transaction, in which now() stands
    // still, so times written in a setup and compared in a check refer to the same instant.
    Json list = Json::array();
    for (const SqlCase &c : cases)
        list.push_back(Json{{"name", toStd(c.name)}, {"role", toStd(c.role)}, {"uid", toStd(c.user)}, {"sql", toStd(c.sql)},
                            {"setup", toStd(c.setup)}, {"check", toStd(c.check)}});
    // The dollar quotes let the cases hold single quotes without escaping; they must not hold the
    // closing tag itself. arg() belongs to the second literal alone, so percent signs in the
    // function's text are not touched. The column is called "uid" and "check" is quoted because
    // "user" and "check" are reserved words in SQL.
    const QString sql = QString::fromLatin1(kTryAs) +
                        QStringLiteral("select json_object_agg(c.name, pg_temp.try_as(c.setup, c.role, c.uid, c.sql, c.check)) "
                                       "from json_to_recordset($tlcases$%1$tlcases$::json) "
                                       "as c(name text, role text, uid text, sql text, setup text, \"check\" text);")
                            .arg(QString::fromStdString(list.dump()));
    const auto r = db.sql(sql);
    EXPECT_TRUE(r.ok) << r.error.toStdString();
    std::map<QString, QString> out;
    // The failure is already recorded with the server's message. The empty map makes
    // expectOutcomes() show each case as "(not run)" instead of parsing output that is not JSON.
    if (!r.ok) return out;
    const Json answers = Json::parse(r.out.trimmed().toStdString());
    for (auto it = answers.begin(); it != answers.end(); ++it) out[fromStd(it.key())] = fromStd(it.value().get<std::string>());
    return out;
}

/// Checks each case's outcome: "error <state>" matches any message of that state.
void expectOutcomes(const PostgresCluster &db, const std::vector<SqlCase> &cases) {
    // Runs the whole list first and judges afterwards, so one wrong outcome does not hide the
    // others.
    const auto outcomes = runCases(db, cases);
    for (const SqlCase &c : cases) {
        const QString got = outcomes.count(c.name) ? outcomes.at(c.name) : QStringLiteral("(not run)");
        // An expected "error 23514" must be followed by a space in the answer, as the message
        // comes after the state. All other outcomes are compared whole, so "rows 1" does not
        // accept "rows 10".
        const bool ok = c.expected.startsWith(QLatin1String("error ")) ? got.startsWith(c.expected + u' ') : got == c.expected;
        EXPECT_TRUE(ok) << c.name.toStdString() << ": expected " << c.expected.toStdString() << ", got " << got.toStdString();
    }
}

// Doubles each quote, so "it's" becomes 'it''s'. The argument is copied first because replace()
// changes the string it is called on.
QString literal(const QString &text) { return u'\'' + QString(text).replace(u'\'', QStringLiteral("''")) + u'\''; }

/// A user id for a test's own users, so tests sharing the cluster never meet.
QString userId(const char *who) { return QUuid::createUuidV5(QUuid(), QString::fromLatin1(who)).toString(QUuid::WithoutBraces); }

// ---- the suite -------------------------------------------------------------------------------

class PostgresSchemaTest : public ::testing::Test {
protected:
    // Starts one cluster for all tests of the suite, as starting a server for each would be slow.
    // Failures are stored and not asserted here: SetUp() reads them, and each test then reports
    // the cause by itself.
    static void SetUpTestSuite() {
        // A repeated run sets the suite up again in the same process.
        startFailure.clear();
        applyErrors.clear();
        // Leaves the pointer null and the list of results empty. SetUp() meets the same condition
        // before a test body could use the cluster.
        if (!PostgresCluster::installed()) return;
        cluster = new PostgresCluster();
        QString why;
        if (!cluster->start(&why)) {
            startFailure = why;
            return;
        }
        const QString root = tl::test::sourceDir();
        QStringList files{root + QStringLiteral("/tests/postgres/platform_stub.sql")};
        const QDir migrations(root + QStringLiteral("/backend/postgres/migrations"));
        // Sorted by name, so the migrations' file names decide the order in which they run.
        for (const QString &f : migrations.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name)) files << migrations.filePath(f);
        migrationCount = int(files.size()) - 1;
        // The second pass meets everything the first one made, so each migration has to stand
        // being run again. Each pass adds one entry, empty on success, and SetUp() shows both,
        // which tells a broken migration from one that merely cannot be repeated.
        for (int pass = 0; pass < 2; ++pass) {
            const auto r = cluster->files(files);
            applyErrors << (r.ok ? QString() : r.error);
        }
    }
    static void TearDownTestSuite() {
        // The destructor stops the server if it is running. The null pointer afterwards keeps a
        // repeated run from using the deleted cluster.
        delete cluster;
        cluster = nullptr;
    }

    void SetUp() override {
        if (!PostgresCluster::installed()) TL_PEER_MISSING() << "PostgreSQL 15 (/usr/lib/postgresql/15/bin) is not installed";
        // A failed start returned before any file was applied, so this check has to come before
        // the one on the number of passes, which would fail with a less useful message.
        ASSERT_TRUE(startFailure.isEmpty()) << startFailure.toStdString();
        // Guards the two indexed reads that follow.
        ASSERT_EQ(applyErrors.size(), 2);
        ASSERT_TRUE(applyErrors[0].isEmpty() && applyErrors[1].isEmpty()) << "first pass: " << applyErrors[0].toStdString()
                                                                          << "\nsecond pass: " << applyErrors[1].toStdString();
        ASSERT_TRUE(dataDir.isValid());
        // Each test gets a new embedded backend in a folder of its own, while the PostgreSQL
        // cluster and the rows committed to it are shared by the whole suite.
        service = std::make_unique<BackendService>(test::quickBackendOptions(dataDir.filePath(QStringLiteral("data"))));
    }

    // Valid once SetUp() has passed; before that the pointer may be null.
    const PostgresCluster &db() const { return *cluster; }

    static inline PostgresCluster *cluster = nullptr;
    static inline QString startFailure;
    static inline QStringList applyErrors;
    static inline int migrationCount = 0;
    // Declared before the service and so destroyed after it: the service is gone before its folder
    // is removed.
    QTemporaryDir dataDir;
    std::unique_ptr<BackendService> service;
};

TEST_F(PostgresSchemaTest, MigrationsApplyTwiceToAFreshCluster) {
    // SetUp has applied the stand-in and every migration twice without an error.
    EXPECT_GE(migrationCount, 1);
    // Counts "public" alone, where the registry's tables live; the platform's tables and the
    // private ones are in other schemas. This is a check on the number. Which table is missing or
    // extra is told by the comparison in the next test.
    const auto r = db().sql(QStringLiteral("select count(*) from pg_tables where schemaname = 'public'"));
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.out.trimmed().toInt(), int(service->tables().names().size()));
}

TEST_F(PostgresSchemaTest, MigrationsMatchTheEmbeddedRegistry) {
    const SchemaShape embedded = embeddedShape(*service);
    const SchemaShape migrated = migratedShape(db());
    // Compared as one joined text, so a failure prints all the differences at once and not just
    // the first.
    EXPECT_EQ(schemaDifferences(embedded, migrated).join(u'\n').toStdString(), "");

    // The comparison names what one side alone has or types differently.
    struct Change {
        const char *what;
        std::function<void(SchemaShape &embedded, SchemaShape &migrated)> apply;
        const char *named;
    };
    // Each entry spoils one side in one way and states the exact line expected. This guards the
    // comparison itself: if it stopped looking at indexes, say, the check above would still pass
    // and this list would fail. Clearing the indexes of "orchard_trees" gives a single line
    // because (user_id,user_seq) is the one index the shape holds for it. The names in the list
    // must exist in the registry, or the changes would read as other differences.
    const std::vector<Change> changes{
        {"a column added to the registry", [](SchemaShape &e, SchemaShape &) { e.columns["projects"]["color"] = "text"; },
         "column projects.color is only in the embedded registry"},
        {"a column added to the migrations", [](SchemaShape &, SchemaShape &m) { m.columns["cc_user_memories"]["pinned"] = "boolean"; },
         "column cc_user_memories.pinned is only in the migrations"},
        {"a column typed differently", [](SchemaShape &, SchemaShape &m) { m.columns["user_balances"]["credits"] = "bigint not null"; },
         "column user_balances.credits is double precision not null in the embedded registry but bigint not null in the migrations"},
        {"a table only in the migrations", [](SchemaShape &, SchemaShape &m) { m.columns["extra_table"]["id"] = "text"; },
         "table extra_table is only in the migrations"},
        {"a procedure only in the registry", [](SchemaShape &e, SchemaShape &) { e.procedures.insert("archive_project"); },
         "procedure archive_project is only in the embedded registry"},
        {"a bucket private in the migrations", [](SchemaShape &, SchemaShape &m) { m.buckets["avatars"] = false; },
         "bucket avatars is public in the embedded registry but not in the migrations"},
        {"a missing sync index", [](SchemaShape &, SchemaShape &m) { m.indexes["orchard_trees"].clear(); },
         "index orchard_trees (user_id,user_seq) is only in the embedded registry"},
        {"a different key", [](SchemaShape &, SchemaShape &m) { m.keys["projects"] = "id"; },
         "the key of projects is (id,user_id) in the embedded registry but (id) in the migrations"},
    };
    for (const Change &change : changes) {
        // Each change starts from fresh copies, so the changes do not add up.
        SchemaShape e = embedded, m = migrated;
        change.apply(e, m);
        const QStringList named = schemaDifferences(e, m);
        EXPECT_TRUE(named.contains(QString::fromLatin1(change.named)))
            << change.what << " is not named; the differences are:\n" << named.join(u'\n').toStdString();
        // The line must also be the only one. An extra table, for example, has to be reported once
        // and not again for each of its columns.
        EXPECT_EQ(named.size(), 1) << change.what;
    }
}

/// A value of a column for the seeded rows, as SQL and as the embedded backend's JSON. Texts are
/// lower-case letters, digits and "_", as user names must be.
std::pair<QString, Json> probeValue(const TableSpec &table, const ColumnSpec &column, const QString &tag, const QString &owner) {
    // The owner comes before all other rules, whatever the column's type, because the row rules
    // look for the caller's id there. The special values that follow keep the row acceptable to
    // the schema's checks or to a rule about its state, so that a refusal in the test comes from
    // who is asking and not from the data.
    if (column.name == table.ownerColumn) return {literal(owner), toStd(owner)};
    // The agent memory table accepts a few scopes only, and a made-up text such as "a_scope" would
    // be refused by its check for every caller.
    if (column.name == QLatin1String("scope")) return {QStringLiteral("'project'"), "project"};
    // A friendship's status is one of its few values; a request is always its owner's to make.
    if (table.name == QLatin1String("fc_friendships") && column.name == QLatin1String("status"))
        return {QStringLiteral("'pending_sent'"), "pending_sent"};
    // A recipe is its author's to change only while it is a draft.
    if (column.name == QLatin1String("is_published")) return {QStringLiteral("false"), false};
    // Care profile values keep to their ranges: stars up to five, up to four ages in years.
    if (column.name.endsWith(QLatin1String("_stars"))) return {QStringLiteral("3.5"), 3.5};
    // A list of ages in years as the schema's check wants it, in place of the object that other
    // JSON columns get.
    if (column.name == QLatin1String("stage_thresholds")) return {QStringLiteral("'[0.5, 2]'"), Json::array({0.5, 2})};
    // The tag keeps two rows of one table apart: tag "a" and column "title" give "a_title", tag
    // "n" gives "n_title".
    const QString text = QStringLiteral("%1_%2").arg(tag, column.name);
    switch (column.type) {
    case ColumnType::Text: return {literal(text), toStd(text)};
    case ColumnType::Uuid: {
        // Built from tag, table and column, so it is stable between runs and differs from one
        // column to the next. Unlike texts and ids, the numbers and booleans below do not depend
        // on the tag, so a table keyed by a number gets the same key for both of its rows.
        const QString id = QUuid::createUuidV5(QUuid(), tag + table.name + column.name).toString(QUuid::WithoutBraces);
        return {literal(id), toStd(id)};
    }
    case ColumnType::Integer: return {QStringLiteral("7"), 7};
    case ColumnType::Number: return {QStringLiteral("7.5"), 7.5};
    case ColumnType::Boolean: return {QStringLiteral("true"), true};
    case ColumnType::Json: return {QStringLiteral("'{\"probe\": 1}'"), Json{{"probe", 1}}};
    case ColumnType::Timestamp: return {QStringLiteral("'2026-01-02T03:04:05+00:00'"), "2026-01-02T03:04:05+00:00"};
    case ColumnType::Bytea: return {QStringLiteral("'\\x6869'"), "\\x6869"};
    }
    return {QStringLiteral("null"), nullptr};
}

// Columns the stores fill in by themselves. They are left out of the rows, so neither side is
// asked to accept a client's value for them here; SyncedWritesTakeTheOwnersNextSequence tries that
// separately.
bool storeMaintained(const QString &column) {
    return column == QLatin1String("user_seq") || column == QLatin1String("created_at") || column == QLatin1String("updated_at") ||
           column == QLatin1String("deleted_at");
}

// The same row in three forms: the statement that writes it to PostgreSQL, the condition that
// finds it again, and the JSON the embedded rules judge. All come from one pass over the columns,
// so they cannot disagree about a value.
struct ProbeRow {
    QString insert;  // "insert into ... values (...)"
    QString key;     // the row's key as a WHERE condition
    Json json;
};

ProbeRow probeRow(const TableSpec &table, const QString &tag, const QString &owner) {
    ProbeRow row;
    row.json = Json::object();
    QStringList names, values, key;
    for (const ColumnSpec &c : table.columns) {
        if (storeMaintained(c.name)) continue;
        const auto [sql, json] = probeValue(table, c, tag, owner);
        // Quoted, because a column's name may be a reserved word.
        names << u'"' + c.name + u'"';
        values << sql;
        row.json[toStd(c.name)] = json;
        // For the key (id, user_id) and tag "a" this gives a condition of the form "id" = 'a_id'
        // and "user_id" = '...'. It uses the same literal as the insert, so it finds that very
        // row.
        if (table.key.contains(c.name)) key << QStringLiteral("\"%1\" = %2").arg(c.name, sql);
    }
    row.insert = QStringLiteral("insert into public.\"%1\" (%2) values (%3)").arg(table.name, names.join(u','), values.join(u','));
    row.key = key.join(QStringLiteral(" and "));
    return row;
}

TEST_F(PostgresSchemaTest, RowRulesMatchTheEmbeddedRulesForEveryTable) {
    // Each table holds a row of the owner (or, without owner column, a row of nobody's); the
    // owner, another signed-in user and an anonymous caller each read, update and delete it and
    // insert a new row naming the owner. The embedded predicates say which of these may succeed;
    // everything else must be refused (an error or no row reached).
    const QString owner = userId("rules-owner"), other = userId("rules-other");
    // Filled in the same loop as the cases but written to the database after it, so the outcome of
    // each table is tried with the rows of all the others present.
    QStringList seeds;
    std::vector<SqlCase> cases;
    // The embedded rules' verdict under each case's name. SqlCase's "expected" stays empty here
    // because a refusal may show in two ways.
    std::map<QString, bool> allowed;
    struct Who {
        const char *name;
        Caller caller;
    };
    // The three kinds of caller a rule can tell apart. The anonymous one has no user id, so it
    // gets no claims at all.
    const std::vector<Who> callers{{"the owner", Caller{owner, QStringLiteral("authenticated"), {}}},
                                   {"another user", Caller{other, QStringLiteral("authenticated"), {}}},
                                   {"an anonymous caller", Caller{{}, QStringLiteral("anon"), {}}}};
    for (const QString &name : service->tables().names()) {
        const TableSpec &table = *service->tables().find(name);
        // "a" marks the row that is stored before the cases run, "n" the one the insert cases add.
        // Both name the same owner, so the insert asks whether the caller may write for that
        // owner.
        const ProbeRow seed = probeRow(table, QStringLiteral("a"), owner);
        const ProbeRow fresh = probeRow(table, QStringLiteral("n"), owner);
        seeds << seed.insert;
        // The same row stored on both sides, for the rules that look at what is stored.
        service->rows().insertAsService(name, seed.json);
        // A table keyed by its owner (or by a number) has room for one row per key: the new
        // row replaces the seed.
        const QString makeRoom = seed.key == fresh.key ? QStringLiteral("delete from public.\"%1\" where %2").arg(name, seed.key) : QString();
        // The update sets a key column to its own value. Every table has such a column, the row
        // stays as it was, and the row rules are still applied as to any other update.
        const QString firstKey = u'"' + table.key.value(0) + u'"';
        for (const Who &who : callers) {
            // Rules may look at other stored rows, such as a membership, so the context carries
            // the embedded store along with the caller.
            const AccessContext ctx{who.caller, service->rows()};
            const bool reads = canReadRow(table, ctx, seed.json);
            // A change needs reading too. In PostgreSQL an update or delete that picks its rows
            // with a WHERE clause passes only over rows the caller may select, so a writable but
            // unreadable row would not be reached.
            const bool changes = reads && canWriteRow(table, ctx, seed.json);
            // The row as written: what a user may not choose (a message's sender) is set first.
            Json proposed = fresh.json;
            // stampWrite changes the proposed row in place before it is judged, as PostgreSQL's
            // own triggers do before the policy looks at the new row. Judging the unstamped row
            // could refuse a write that both backends accept.
            if (table.stampWrite && !who.caller.isService()) table.stampWrite(who.caller, proposed);
            // Rows only the service makes and removes are the users' to update alone.
            const bool inserts = !table.updateOnly && canWriteRow(table, ctx, proposed);
            // Adds the case and its verdict under one name, so the two cannot drift apart. The
            // name holds table, caller and action and is therefore unique.
            auto add = [&](const char *action, const QString &sql, bool mayDo, const QString &setup = {}) {
                const QString caseName = QStringLiteral("%1: %2 %3").arg(name, QString::fromLatin1(who.name), QString::fromLatin1(action));
                cases.push_back(SqlCase{caseName, who.caller.role, who.caller.userId, sql, setup, {}, {}});
                allowed[caseName] = mayDo;
            };
            // The seed is matched by its whole key, so a permitted read answers exactly 1.
            add("reads the row", QStringLiteral("select count(*) from public.\"%1\" where %2").arg(name, seed.key), reads);
            add("updates the row",
                QStringLiteral("with c as (update public.\"%1\" set %2 = %2 where %3 returning 1) select count(*) from c").arg(name, firstKey, seed.key),
                changes);
            // Tables marked updateOnly can be changed by their users but not emptied by them, so
            // the right to change a row does not carry over to deleting it.
            add("deletes the row",
                QStringLiteral("with c as (delete from public.\"%1\" where %2 returning 1) select count(*) from c").arg(name, seed.key),
                changes && !table.updateOnly);
            // Passes the setup that removes the seed where both rows share one key. Without it a
            // permitted insert would fail on the key and look like a refusal by the rules.
            add("inserts a row of the owner", QStringLiteral("with c as (%1 returning 1) select count(*) from c").arg(fresh.insert), inserts,
                makeRoom);
        }
    }
    // One session for all tables, ended at the first error, so a column the probe values do not
    // suit stops the test here with the server's message and not as many odd outcomes later.
    const auto seeded = db().sql(seeds.join(QStringLiteral(";\n")) + u';');
    ASSERT_TRUE(seeded.ok) << seeded.error.toStdString();

    // Judged here and not by expectOutcomes(), since a forbidden action has two honest outcomes:
    // "refused" from a missing grant or a violated policy, and "rows 0" when the policy hides the
    // row. Any other error, such as a broken check, fails the case even if the action was to be
    // forbidden.
    const auto outcomes = runCases(db(), cases);
    for (const SqlCase &c : cases) {
        const QString got = outcomes.count(c.name) ? outcomes.at(c.name) : QStringLiteral("(not run)");
        // A permitted action must reach its one row; "rows 0" would mean that PostgreSQL is
        // stricter than the embedded backend.
        if (allowed.at(c.name)) EXPECT_EQ(got.toStdString(), "rows 1") << c.name.toStdString();
        else EXPECT_TRUE(got == QLatin1String("refused") || got == QLatin1String("rows 0")) << c.name.toStdString() << ": got " << got.toStdString();
    }
}

/// Users of the sharing and procedure cases: auth users (their profiles come from the sign-up
/// trigger) with user names, and the owner's projects.
QString sharingFixture(const QString &owner, const QString &writer, const QString &reader, const QString &stranger) {
    // %1 is the owner, %2 the write member, %3 the read member and %4 the stranger. The auth users
    // go in first, because their trigger makes the profiles. Both members have accepted_at set,
    // which makes them members and not invitees. The owner's consolidation lock is held for
    // another hour, so the lock cases start from a running holder.
    return QStringLiteral(
               "insert into auth.users (id, raw_user_meta_data) values "
               "  ('%1', '{\"username\": \"owner_x\"}'), ('%2', '{\"username\": \"writer_x\"}'),"
               "  ('%3', '{\"username\": \"reader_x\"}'), ('%4', '{\"username\": \"stranger_x\"}');"
               "insert into public.projects (id, user_id, name, kind, visibility) values "
               "  ('shared', '%1', 'Shared', 'normal', 'private'), ('default-sandbox', '%1', 'Sandbox', 'sandbox', 'private'),"
               "  ('theirs', '%4', 'Theirs', 'normal', 'private');"
               "insert into public.project_members (id, project_id, owner_id, user_id, role, accepted_at) values "
               "  ('%1:shared:%2', 'shared', '%1', '%2', 'write', now()), ('%1:shared:%3', 'shared', '%1', '%3', 'read', now());"
               "insert into public.project_files (id, user_id, project_id, path, content) values "
               "  ('shared:NOTES.md', '%1', 'shared', 'NOTES.md', 'x');"
               "insert into public.cc_memory_consolidation_lock (user_id, holder, locked_until) values "
               "  ('%1', 'owner-device', now() + interval '1 hour');")
        .arg(owner, writer, reader, stranger);
}

TEST_F(PostgresSchemaTest, SharingAndProceduresReachOnlyWhatTheCallerMay) {
    const QString owner = userId("share-owner"), writer = userId("share-writer"), reader = userId("share-reader"),
                  stranger = userId("share-stranger");
    // Committed once for the whole test. The cases undo what they do, so each of them finds two
    // members, one file in "shared" and the lock held by "owner-device".
    const auto fixture = db().sql(sharingFixture(owner, writer, reader, stranger));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated"), anon = QStringLiteral("anon");
    // Membership ends by setting deleted_at and the row stays, so counting the rows alone would
    // still find a member who has left. %1 is the owner and %2 the member.
    const QString liveMember = QStringLiteral("select count(*) from public.project_members where owner_id = '%1' and project_id = 'shared' "
                                              "and user_id = '%2' and deleted_at is null");
    // %1 is the owner under whom the file is written and %2 the project, which also forms the
    // file's id, "shared:NEW.md" for example. It names the owner and not the caller, as a file in
    // a shared project belongs to the project's owner.
    const QString addFile = QStringLiteral("with c as (insert into public.project_files (id, user_id, project_id, path, content) "
                                           "values ('%2:NEW.md', '%1', '%2', 'NEW.md', 'y') returning 1) select count(*) from c");
    // Aims at the one file of the fixture. A caller without the right to change it gets "rows 0"
    // and no error, because the policy leaves no row to update.
    const QString changeFile =
        QStringLiteral("with c as (update public.project_files set content = 'z' where user_id = '%1' and id = 'shared:NOTES.md' returning 1) "
                       "select count(*) from c").arg(owner);
    // A free lock has its row but no holder; "free" stands in for the null, so the outcome reads
    // as a word.
    const QString lockHolder = QStringLiteral("select coalesce(holder, 'free') from public.cc_memory_consolidation_lock where user_id = '%1'");
    // The stranger invited to the owner's project (with the write role), waiting to answer.
    const QString invited = QStringLiteral("insert into public.project_members (id, project_id, owner_id, user_id, role) "
                                           "values ('inv', 'shared', '%1', '%2', 'write')").arg(owner, stranger);
    // %3 is a further condition on the same membership row, which lets one query ask whether it is
    // waiting, accepted, declined or refused for good.
    const QString membershipOf = QStringLiteral("select count(*) from public.project_members where owner_id = '%1' and project_id = 'shared' "
                                                "and user_id = '%2' and %3");
    // %1 is "accept" or "decline", the start of the procedure's name, and %2 is the project's
    // owner. Project ids are unique for one owner only, so the answer has to say whose "shared" it
    // means.
    const QString answer = QStringLiteral("select public.%1_project_invitation('%2', 'shared')::text");
    // The outcomes differ on purpose. "rows 0" is a row the policy hides, "refused" a missing
    // right, P0002 something that does not exist for this caller, 22023 an argument that makes no
    // sense, 23514 a failed table check and 23505 a duplicate key. The waiting time is tried from
    // both sides: an invitation declined now is not sent again (P0001), one declined 25 hours ago
    // is. A file id that names another project is refused whether or not that project holds the
    // file, so the answer does not tell a write member what is there.
    expectOutcomes(db(), {
        // Members read the owner's project and its files; only "write" members change the files.
        {"a member reads the shared project", user, reader,
         QStringLiteral("select count(*) from public.projects where user_id = '%1' and id = 'shared'").arg(owner), {}, {}, "rows 1"},
        {"a stranger does not read the shared project", user, stranger,
         QStringLiteral("select count(*) from public.projects where user_id = '%1'").arg(owner), {}, {}, "rows 0"},
        {"a member does not read the owner's other projects", user, reader,
         QStringLiteral("select count(*) from public.projects where user_id = '%1' and id <> 'shared'").arg(owner), {}, {}, "rows 0"},
        {"a reader reads the project's files", user, reader, QStringLiteral("select count(*) from public.project_files"), {}, {}, "rows 1"},
        {"a reader cannot change the project's files", user, reader, changeFile, {}, {}, "rows 0"},
        {"a reader cannot add a file to the project", user, reader, addFile.arg(owner, QStringLiteral("shared")), {}, {}, "refused"},
        {"a write member changes the project's files", user, writer, changeFile, {}, {}, "rows 1"},
        {"a write member adds a file to the project", user, writer, addFile.arg(owner, QStringLiteral("shared")), {}, {}, "rows 1"},
        {"a write member cannot move a file of the project to itself", user, writer,
         QStringLiteral("with c as (update public.project_files set user_id = '%1' where user_id = '%2' and id = 'shared:NOTES.md' "
                        "returning 1) select count(*) from c").arg(writer, owner),
         {}, {}, "refused"},
        {"a write member cannot add a file to another project of the owner", user, writer,
         addFile.arg(owner, QStringLiteral("default-sandbox")), {}, {}, "refused"},
        {"a stranger cannot add a file to the project", user, stranger, addFile.arg(owner, QStringLiteral("shared")), {}, {}, "refused"},
        {"a member cannot raise its own role", user, reader,
         QStringLiteral("with c as (update public.project_members set role = 'write' returning 1) select count(*) from c"), {}, {}, "refused"},
        {"the owner sees its project's members", user, owner, QStringLiteral("select count(*) from public.project_members"), {}, {}, "rows 2"},
        // Sharing procedures act only on projects the caller owns or belongs to.
        {"the owner invites a user", user, owner,
         QStringLiteral("select public.invite_project_member('shared', '%1', 'read')::text").arg(stranger), {},
         liveMember.arg(owner, stranger), "rows 1"},
        {"an invitation waits for its answer", user, owner,
         QStringLiteral("select public.invite_project_member('shared', '%1', 'read')::text").arg(stranger), {},
         membershipOf.arg(owner, stranger, QStringLiteral("accepted_at is null")), "rows 1"},
        {"inviting a member again keeps the membership", user, owner,
         QStringLiteral("select public.invite_project_member('shared', '%1', 'read')::text").arg(writer), {},
         membershipOf.arg(owner, writer, QStringLiteral("accepted_at is not null and role = 'read'")), "rows 1"},
        // An invitation gives nothing until the invitee accepts it.
        {"an invitee does not read the project before accepting", user, stranger,
         QStringLiteral("select count(*) from public.projects where user_id = '%1'").arg(owner), invited, {}, "rows 0"},
        {"an invitee does not read the files before accepting", user, stranger, QStringLiteral("select count(*) from public.project_files"),
         invited, {}, "rows 0"},
        {"an invitee cannot add a file before accepting", user, stranger, addFile.arg(owner, QStringLiteral("shared")), invited, {},
         "refused"},
        {"an invitee does not read its invitation's row", user, stranger, QStringLiteral("select count(*) from public.project_members"),
         invited, {}, "rows 0"},
        {"an invitee cannot list the members before accepting", user, stranger,
         QStringLiteral("select count(*) from public.list_project_members('shared')"), invited, {}, "refused"},
        {"the owner lists whom an invitation waits for", user, owner,
         QStringLiteral("select role || ' ' || username from public.list_pending_project_members('shared')"), invited, {},
         "rows write stranger_x"},
        {"an invitee does not list the project's invitations", user, stranger,
         QStringLiteral("select count(*) from public.list_pending_project_members('shared')"), invited, {}, "refused"},
        {"a member does not list the project's invitations", user, reader,
         QStringLiteral("select count(*) from public.list_pending_project_members('shared')"), invited, {}, "refused"},
        {"an invitee lists its invitation", user, stranger,
         QStringLiteral("select project_name || ' ' || role || ' ' || owner_username from public.list_project_invitations()"), invited, {},
         "rows Shared write owner_x"},
        {"nobody else answers the invitation", user, reader, answer.arg(QStringLiteral("accept"), owner), invited, {}, "error P0002"},
        {"the invitee accepts", user, stranger, answer.arg(QStringLiteral("accept"), owner), invited,
         membershipOf.arg(owner, stranger, QStringLiteral("accepted_at is not null and deleted_at is null")), "rows 1"},
        {"the invitee declines", user, stranger, answer.arg(QStringLiteral("decline"), owner), invited,
         membershipOf.arg(owner, stranger, QStringLiteral("deleted_at is not null")), "rows 1"},
        {"a declined invitation cannot be accepted", user, stranger, answer.arg(QStringLiteral("accept"), owner),
         invited + QStringLiteral("; update public.project_members set deleted_at = now() where id = 'inv'"), {}, "error P0002"},
        {"leaving does not answer an invitation", user, stranger, QStringLiteral("select public.leave_project('shared', '%1')::text").arg(owner), invited,
         membershipOf.arg(owner, stranger, QStringLiteral("deleted_at is null")), "rows 1"},
        {"a stranger cannot invite into another user's project", user, stranger,
         QStringLiteral("select public.invite_project_member('shared', '%1', 'write')::text").arg(stranger), {}, {}, "refused"},
        {"a member cannot invite into the owner's project", user, writer,
         QStringLiteral("select public.invite_project_member('shared', '%1', 'read')::text").arg(stranger), {}, {}, "refused"},
        {"a sandbox project cannot be shared", user, owner,
         QStringLiteral("select public.invite_project_member('default-sandbox', '%1', 'read')::text").arg(stranger), {}, {}, "error 22023"},
        {"a sandbox id is not shared whatever its kind", user, owner,
         QStringLiteral("select public.invite_project_member('default-sandbox', '%1', 'read')::text").arg(stranger),
         QStringLiteral("alter table public.projects drop constraint projects_sandbox_id; "
                        "update public.projects set kind = 'normal' where id = 'default-sandbox'"),
         {}, "error 22023"},
        {"a user project cannot take the sandbox id", user, stranger,
         QStringLiteral("with c as (insert into public.projects (id, name, kind, visibility) values ('default-sandbox', 'M', 'code', 'private') "
                        "returning 1) select count(*) from c"),
         {}, {}, "error 23514"},
        {"a user project cannot take the empty id", user, stranger,
         QStringLiteral("with c as (insert into public.projects (id, name, kind, visibility) values ('', 'M', 'user', 'private') "
                        "returning 1) select count(*) from c"),
         {}, {}, "error 23514"},
        {"an invitation names an existing user", user, owner,
         QStringLiteral("select public.invite_project_member('shared', '%1', 'read')::text").arg(userId("nobody-at-all")), {}, {},
         "error P0002"},
        {"a stranger cannot remove a member of another user's project", user, stranger,
         QStringLiteral("select public.remove_project_member('shared', '%1')::text").arg(writer), {}, {}, "refused"},
        {"the owner removes a member", user, owner, QStringLiteral("select public.remove_project_member('shared', '%1')::text").arg(writer),
         {}, liveMember.arg(owner, writer), "rows 0"},
        {"a member leaves the project", user, reader, QStringLiteral("select public.leave_project('shared', '%1')::text").arg(owner), {},
         liveMember.arg(owner, reader), "rows 0"},
        {"leaving keeps the other members", user, reader, QStringLiteral("select public.leave_project('shared', '%1')::text").arg(owner), {},
         liveMember.arg(owner, writer), "rows 1"},
        {"a stranger leaving changes nobody's membership", user, stranger, QStringLiteral("select public.leave_project('shared', '%1')::text").arg(owner), {},
         liveMember.arg(owner, reader), "rows 1"},
        {"leaving another owner's project of that id leaves this one", user, reader,
         QStringLiteral("select public.leave_project('shared', '%1')::text").arg(stranger), {}, liveMember.arg(owner, reader), "rows 1"},
        {"leaving names the owner", user, reader, QStringLiteral("select public.leave_project('shared', null)::text"), {}, {},
         "error 22023"},
        // Answers to invitations: a day's wait after a decline, and a decline for good.
        {"a declined invitation is sent again a day later at the earliest", user, owner,
         QStringLiteral("select public.invite_project_member('shared', '%1', 'read')::text").arg(stranger),
         invited + QStringLiteral("; update public.project_members set deleted_at = now(), declined_at = now() where id = 'inv'"), {},
         "error P0001"},
        {"a day after a decline the owner asks again", user, owner,
         QStringLiteral("select public.invite_project_member('shared', '%1', 'read')::text").arg(stranger),
         invited + QStringLiteral("; update public.project_members set deleted_at = now() - interval '25 hours', "
                                  "declined_at = now() - interval '25 hours' where id = 'inv'"),
         membershipOf.arg(owner, stranger, QStringLiteral("deleted_at is null and accepted_at is null")), "rows 1"},
        {"a plain decline stamps it", user, stranger, answer.arg(QStringLiteral("decline"), owner), invited,
         membershipOf.arg(owner, stranger, QStringLiteral("declined_at is not null and not refuses_owner")), "rows 1"},
        {"an invitee declines the owner for good", user, stranger,
         QStringLiteral("select public.decline_project_invitation('%1', 'shared', true)::text").arg(owner), invited,
         membershipOf.arg(owner, stranger, QStringLiteral("refuses_owner")), "rows 1"},
        {"an owner declined for good invites no more", user, owner,
         QStringLiteral("select public.invite_project_member('shared', '%1', 'read')::text").arg(stranger),
         invited + QStringLiteral("; update public.project_members set deleted_at = now() - interval '30 days', refuses_owner = true "
                                  "where id = 'inv'"),
         {}, "refused"},
        // A write member's file ids are its project's: one naming another of the owner's projects is
        // refused alike whether that project holds it or not.
        {"a write member's insert that meets the owner's other project is refused", user, writer,
         QStringLiteral("with c as (insert into public.project_files (id, user_id, project_id, path, content) "
                        "values ('default-sandbox:SECRET.md', '%1', 'shared', 'SECRET.md', 'y') returning 1) select count(*) from c").arg(owner),
         QStringLiteral("insert into public.project_files (id, user_id, project_id, path, content) "
                        "values ('default-sandbox:SECRET.md', '%1', 'default-sandbox', 'SECRET.md', 's')").arg(owner),
         {}, "refused"},
        {"a write member's insert of an id another project does not hold is refused alike", user, writer,
         QStringLiteral("with c as (insert into public.project_files (id, user_id, project_id, path, content) "
                        "values ('default-sandbox:FRESH.md', '%1', 'shared', 'FRESH.md', 'y') returning 1) select count(*) from c").arg(owner),
         {}, {}, "refused"},
        {"a write member's insert that meets its project's file conflicts as usual", user, writer,
         QStringLiteral("with c as (insert into public.project_files (id, user_id, project_id, path, content) "
                        "values ('shared:NOTES.md', '%1', 'shared', 'NOTES.md', 'y') returning 1) select count(*) from c").arg(owner),
         {}, {}, "error 23505"},
        {"a member lists the project's members", user, reader,
         QStringLiteral("select count(*) from public.list_project_members('shared')"), {}, {}, "rows 2"},
        {"a stranger cannot list the project's members", user, stranger,
         QStringLiteral("select count(*) from public.list_project_members('shared')"), {}, {}, "refused"},
        {"an anonymous caller cannot list members", anon, {}, QStringLiteral("select count(*) from public.list_project_members('shared')"),
         {}, {}, "refused"},
        // Profiles of others: only the public fields, only through the procedures.
        {"a signed-in user looks up public profile fields by id", user, stranger,
         QStringLiteral("select count(*) from public.get_profiles_by_ids(array['%1', 'not-an-id'])").arg(owner), {}, {}, "rows 1"},
        {"an anonymous caller cannot look up profiles", anon, {},
         QStringLiteral("select count(*) from public.get_profiles_by_ids(array['%1'])").arg(owner), {}, {}, "refused"},
        {"a user search finds another user", user, stranger, QStringLiteral("select count(*) from public.search_users_by_query('owner_x')"),
         {}, {}, "rows 1"},
        {"a user search never answers the caller", user, owner,
         QStringLiteral("select count(*) from public.search_users_by_query('owner_x')"), {}, {}, "rows 0"},
        {"a user search needs the whole user name", user, stranger, QStringLiteral("select count(*) from public.search_users_by_query('owner')"),
         {}, {}, "rows 0"},
        {"a user search ignores the case of the user name", user, stranger,
         QStringLiteral("select count(*) from public.search_users_by_query(' Owner_X ')"), {}, {}, "rows 1"},
        {"a user search treats \"%\" as text", user, owner, QStringLiteral("select count(*) from public.search_users_by_query('%')"), {}, {},
         "rows 0"},
        {"an anonymous caller cannot search users", anon, {}, QStringLiteral("select count(*) from public.search_users_by_query('x')"), {}, {},
         "refused"},
        // The consolidation lock: every call works on the caller's own row.
        {"another user cannot finish the owner's run", user, stranger,
         QStringLiteral("select public.finish_consolidation_lock('owner-device')::text"), {}, lockHolder.arg(owner), "rows owner-device"},
        {"another user cannot roll back the owner's run", user, stranger,
         QStringLiteral("select public.rollback_consolidation_lock('owner-device', null)::text"), {}, lockHolder.arg(owner),
         "rows owner-device"},
        {"the holder finishes its own run", user, owner, QStringLiteral("select public.finish_consolidation_lock('owner-device')::text"), {},
         lockHolder.arg(owner), "rows free"},
        {"another device waits while the lock is held", user, owner,
         QStringLiteral("select public.acquire_consolidation_lock('second-device') ->> 'acquired'"), {}, {}, "rows false"},
        {"another user's acquire takes its own lock only", user, stranger,
         QStringLiteral("select public.acquire_consolidation_lock('stranger-device') ->> 'acquired'"), {}, lockHolder.arg(owner),
         "rows owner-device"},
        {"a user acquires its own free lock", user, stranger,
         QStringLiteral("select public.acquire_consolidation_lock('stranger-device') ->> 'acquired'"), {}, {}, "rows true"},
        {"an anonymous caller cannot take a lock", anon, {}, QStringLiteral("select public.acquire_consolidation_lock('d')::text"), {}, {},
         "refused"},
        {"a lock lives at most a day", user, stranger,
         QStringLiteral("select public.acquire_consolidation_lock('stranger-device', 1e300) ->> 'acquired'"), {},
         QStringLiteral("select (locked_until between now() + interval '23 hours' and now() + interval '1 day')::text "
                        "from public.cc_memory_consolidation_lock where user_id = '%1'").arg(stranger),
         "rows true"},
        {"a lock lives at least a minute", user, stranger,
         QStringLiteral("select public.acquire_consolidation_lock('stranger-device', 0.001) ->> 'acquired'"), {},
         QStringLiteral("select (locked_until between now() + interval '50 seconds' and now() + interval '1 minute')::text "
                        "from public.cc_memory_consolidation_lock where user_id = '%1'").arg(stranger),
         "rows true"},
        {"a lifetime that is no number is refused", user, stranger,
         QStringLiteral("select public.acquire_consolidation_lock('stranger-device', 'NaN')::text"), {}, {}, "error 22023"},
        {"an endless lifetime is refused", user, stranger,
         QStringLiteral("select public.acquire_consolidation_lock('stranger-device', 'Infinity')::text"), {}, {}, "error 22023"},
    });
}

TEST_F(PostgresSchemaTest, StorageObjectsStayInTheirOwnersFolder) {
    const QString owner = userId("storage-owner"), other = userId("storage-other");
    // Two objects, one in a private bucket and one in the public "avatars". Their names start with
    // the owner's id, the folder that the rules go by.
    const auto fixture = db().sql(QStringLiteral("insert into storage.objects (bucket_id, name, owner) values "
                                                 "('friend-attachments', '%1/a.png', '%1'), ('avatars', '%1/me.png', '%1')")
                                      .arg(owner));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated");
    // arg() leaves the doubled percent sign as it is, and in LIKE two of them match the same as
    // one: everything in the owner's folder. The pattern spans both buckets, so the owner sees 2.
    const QString read = QStringLiteral("select count(*) from storage.objects where name like '%1/%%'").arg(owner);
    // %1 is the bucket and %2 the name, placed inside the quotes as given. The case with the line
    // break relies on this: its text closes the quote, adds chr(10) and opens the quote again. The
    // insert names no owner, so the folder in the name is what the policy can go by.
    const QString upload = QStringLiteral("with c as (insert into storage.objects (bucket_id, name) values ('%1', '%2') returning 1) "
                                          "select count(*) from c");
    // %1 is the user whose folder receives the object and %2 the owner of the one being moved.
    const QString rename = QStringLiteral("with c as (update storage.objects set name = '%1/taken.png' where name = '%2/a.png' returning 1) "
                                          "select count(*) from c");
    // Deletes across both buckets, so the owner's own call reaches 2 rows and anyone else's none.
    const QString remove = QStringLiteral("with c as (delete from storage.objects where name like '%1/%%' returning 1) select count(*) from c")
                               .arg(owner);
    // A move can fail at either end. For another user the object is hidden and the update finds
    // "rows 0"; for the owner it is found, but its new name lies in a foreign folder and the write
    // is "refused". The length bound is counted in bytes and for the part after the folder: 200
    // letters pass although the user id comes on top, while 67 characters of three bytes each make
    // 201 and fail. Being in a public bucket does not make an object's row readable to others.
    expectOutcomes(db(), {
        // Signing an object's URL and downloading it both need it readable.
        {"another user cannot read or sign the owner's objects", user, other, read, {}, {}, "rows 0"},
        {"the owner reads its objects", user, owner, read, {}, {}, "rows 2"},
        {"another user cannot upload into the owner's folder", user, other,
         upload.arg(QStringLiteral("friend-attachments"), owner + QStringLiteral("/b.png")), {}, {}, "refused"},
        {"another user cannot replace a public object of the owner", user, other,
         upload.arg(QStringLiteral("avatars"), owner + QStringLiteral("/me2.png")), {}, {}, "refused"},
        {"a user uploads into its own folder", user, other, upload.arg(QStringLiteral("avatars"), other + QStringLiteral("/me.png")), {}, {},
         "rows 1"},
        {"an upload outside any folder is refused", user, other, upload.arg(QStringLiteral("avatars"), QStringLiteral("me.png")), {}, {},
         "refused"},
        {"another user cannot move the owner's object into its folder", user, other, rename.arg(other, owner), {}, {}, "rows 0"},
        {"the owner cannot move its object into another user's folder", user, owner, rename.arg(other, owner), {}, {}, "refused"},
        {"another user cannot remove the owner's objects", user, other, remove, {}, {}, "rows 0"},
        {"the owner removes its objects", user, owner, remove, {}, {}, "rows 2"},
        {"an anonymous caller cannot upload", QStringLiteral("anon"), {},
         upload.arg(QStringLiteral("avatars"), owner + QStringLiteral("/anon.png")), {}, {}, "refused"},
        // Names the embedded backend cannot store as files are refused here too.
        {"a name of 200 bytes is stored", user, other, upload.arg(QStringLiteral("avatars"), other + '/' + QString(200, u'a')), {}, {},
         "rows 1"},
        {"a name over 200 bytes is refused", user, other,
         upload.arg(QStringLiteral("avatars"), other + '/' + QString(67, QChar(0x4e2d))), {}, {}, "refused"},
        {"a name with a line break is refused", user, other,
         upload.arg(QStringLiteral("avatars"), other + QStringLiteral("/a' || chr(10) || 'b")), {}, {}, "refused"},
        {"a name with an empty segment is refused", user, other, upload.arg(QStringLiteral("avatars"), other + QStringLiteral("//x.png")),
         {}, {}, "refused"},
        {"a name with a \"..\" segment is refused", user, other,
         upload.arg(QStringLiteral("avatars"), other + QStringLiteral("/../x.png")), {}, {}, "refused"},
        {"a rename to a bad name is refused", user, owner,
         QStringLiteral("with c as (update storage.objects set name = '%1/a' || chr(1) where name = '%1/a.png' returning 1) "
                        "select count(*) from c")
             .arg(owner),
         {}, {}, "refused"},
    });
}

TEST_F(PostgresSchemaTest, RemoteChannelIsItsUsersOnly) {
    const QString owner = userId("channel-owner"), other = userId("channel-other");
    // Each user gets a session whose id is the user id itself, as the claims built for a case name
    // the session that way. Without these rows even the owner would be treated as signed out.
    const auto fixture = db().sql(
        QStringLiteral("insert into realtime.messages (topic, extension, event) values ('remote:%1', 'broadcast', 'signal');"
                       "insert into auth.sessions (id, user_id) values ('%1', '%1'), ('%2', '%2')").arg(owner, other));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    // The realtime server names the channel being authorised in "realtime.topic".
    auto on = [](const QString &uid) { return QStringLiteral("select set_config('realtime.topic', 'remote:%1', true)").arg(uid); };
    const QString user = QStringLiteral("authenticated");
    // Counts the one broadcast of the fixture. The topic is part of the query, so 0 means that the
    // policy hid the message and not that another channel was read.
    const QString receive = QStringLiteral("select count(*) from realtime.messages where topic = 'remote:%1'").arg(owner);
    // %1 is the channel's user and %2 the extension, "broadcast" for messages or "presence" for
    // being seen there. Both are inserts into the same table, so both need the policy's consent.
    const QString send = QStringLiteral("with c as (insert into realtime.messages (topic, extension, event) values ('remote:%1', '%2', 'signal') "
                                        "returning 1) select count(*) from c");
    // The topic is set in the setup, for this transaction only, and is still in force when the
    // role changes. The other user has a live session too, so its refusals come from the topic and
    // not from a missing session. The last two cases turn this round: the right user with a
    // session that was deleted, or whose not_after lies a second back.
    expectOutcomes(db(), {
        {"the user receives on its own channel", user, owner, receive, on(owner), {}, "rows 1"},
        {"another user cannot receive on the user's channel", user, other, receive, on(owner), {}, "rows 0"},
        {"the user sends on its own channel", user, owner, send.arg(owner, QStringLiteral("broadcast")), on(owner), {}, "rows 1"},
        {"the user tracks presence on its own channel", user, owner, send.arg(owner, QStringLiteral("presence")), on(owner), {}, "rows 1"},
        {"another user cannot send on the user's channel", user, other, send.arg(owner, QStringLiteral("broadcast")), on(owner), {},
         "refused"},
        {"another user cannot track presence on the user's channel", user, other, send.arg(owner, QStringLiteral("presence")), on(owner), {},
         "refused"},
        {"an anonymous caller cannot join the user's channel", QStringLiteral("anon"), {}, send.arg(owner, QStringLiteral("presence")),
         on(owner), {}, "refused"},
        {"a signed-out session receives nothing on its own channel", user, owner, receive,
         on(owner) + QStringLiteral("; delete from auth.sessions where id = '%1'").arg(owner), {}, "rows 0"},
        {"a session past its time sends nothing on its own channel", user, owner, send.arg(owner, QStringLiteral("broadcast")),
         on(owner) + QStringLiteral("; update auth.sessions set not_after = now() - interval '1 second' where id = '%1'").arg(owner), {},
         "refused"},
    });
}

TEST_F(PostgresSchemaTest, FriendChatMessagesPassOnlyBetweenFriendsAndADeletionHolds) {
    const QString a = userId("fc-a"), b = userId("fc-b"), stranger = userId("fc-stranger"), deleter = userId("fc-deleter");
    // %3 is the one who deleted and %4 the stranger. The first user and the second have accepted
    // each other. Between the first user and the deleter the two rows disagree, "accepted" on one
    // side and "blocked" on the other, which is the state after a one-sided deletion. The stranger
    // has a profile but no friendship row at all.
    const auto fixture = db().sql(QStringLiteral(
        "insert into auth.users (id, raw_user_meta_data) values ('%1', '{\"username\": \"fc_a\"}'), ('%2', '{\"username\": \"fc_b\"}'), "
        "  ('%3', '{\"username\": \"fc_deleter\"}'), ('%4', '{\"username\": \"fc_stranger\"}');"
        "insert into public.fc_friendships (user_id, friend_id, status) values "
        "  ('%1', '%2', 'accepted'), ('%2', '%1', 'accepted'), ('%1', '%3', 'accepted'), ('%3', '%1', 'blocked');"
        "insert into public.fc_chat_messages (id, sender_id, receiver_id, msg_type, content) values "
        "  ('00000000-0000-4000-8000-0000000000f1', '%1', '%2', 'text', 'hi')").arg(a, b, deleter, stranger));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated");
    // %1 is the receiver; %2 and %3 are SQL expressions and not plain text, so a case can pass
    // repeat('x', 65536) instead of a long literal. The sender is not named, as the server fills
    // in the caller.
    const QString send = QStringLiteral("with c as (insert into public.fc_chat_messages (receiver_id, msg_type, content, payload) "
                                        "values ('%1', 'text', %2, %3) returning 1) select count(*) from c");
    const QString hi = QStringLiteral("'hi'"), none = QStringLiteral("'{}'");
    // Written as an upsert, so it works both for a first request and for one that meets a row left
    // from an earlier friendship. %1 asks %2.
    const QString ask = QStringLiteral("with c as (insert into public.fc_friendships (user_id, friend_id, status) values ('%1', '%2', 'pending_sent') "
                                       "on conflict (user_id, friend_id) do update set status = excluded.status returning 1) select count(*) from c");
    // Each friendship is two rows, one from either side. %1 is the user whose view is read, %2 the
    // other.
    const QString statusOf = QStringLiteral("select status from public.fc_friendships where user_id = '%1' and friend_id = '%2'");
    // The limits are tried on both sides: 65536 characters pass and 65537 fail, and a payload
    // whose one text has 4096 characters is over 4 KiB once its key is added. A request also
    // writes the other side's row, with exceptions: no row for an id without a user, and no change
    // to a row that says "blocked". The deleter who asks again does reach the other as
    // "pending_received". In that mirrored row the greeting " hello " arrives trimmed, while the
    // alias and the memo stay with their writer.
    expectOutcomes(db(), {
        {"a friend sends", user, a, send.arg(b, hi, none), {}, {}, "rows 1"},
        {"a stranger cannot send", user, stranger, send.arg(a, hi, none), {}, {}, "refused"},
        {"a friend cannot send to the one who deleted it", user, a, send.arg(deleter, hi, none), {}, {}, "refused"},
        {"the one who deleted cannot send either", user, deleter, send.arg(a, hi, none), {}, {}, "refused"},
        {"a message cannot be turned to a stranger", user, a,
         QStringLiteral("with c as (update public.fc_chat_messages set receiver_id = '%1' where content = 'hi' returning 1) select count(*) from c")
             .arg(stranger),
         {}, {}, "refused"},
        {"a text of 64 KiB is taken", user, a, send.arg(b, QStringLiteral("repeat('x', 65536)"), none), {}, {}, "rows 1"},
        {"a longer text is refused", user, a, send.arg(b, QStringLiteral("repeat('x', 65537)"), none), {}, {}, "error 23514"},
        {"a payload above 4 KiB is refused", user, a, send.arg(b, hi, QStringLiteral("jsonb_build_object('object_path', repeat('p', 4096))")),
         {}, {}, "error 23514"},
        {"a request to an id that is no user's makes no row in its name", user, a, ask.arg(a, userId("fc-nobody")), {},
         QStringLiteral("select count(*) from public.fc_friendships where user_id = '%1'").arg(userId("fc-nobody")), "rows 0"},
        {"a request from the deleted friend leaves the deletion", user, a, ask.arg(a, deleter), {}, statusOf.arg(deleter, a), "rows blocked"},
        {"the deleter asking again reaches the other", user, deleter, ask.arg(deleter, a), {}, statusOf.arg(a, deleter),
         "rows pending_received"},
        {"a request carries its greeting, and nothing else of the remark, to the other's row", user, b,
         QStringLiteral("with c as (insert into public.fc_friendships (user_id, friend_id, status, alias, remark_info) values "
                        "('%1', '%2', 'pending_sent', 'Strange', '{\"requestMessage\": \" hello \", \"memo\": \"private\"}') "
                        "returning 1) select count(*) from c").arg(b, stranger),
         {}, QStringLiteral("select coalesce(alias, '-') || ' ' || remark_info::text from public.fc_friendships where user_id = '%1' and friend_id = '%2'")
                 .arg(stranger, b),
         "rows - {\"requestMessage\": \"hello\"}"},
    });
}

TEST_F(PostgresSchemaTest, NamesGreetingsAndFileTimesKeepToWhatDevicesTake) {
    const QString a = userId("names-a"), b = userId("names-b");
    const auto fixture = db().sql(QStringLiteral("insert into auth.users (id, raw_user_meta_data) values "
                                                 "('%1', '{\"username\": \"names_a\"}'), ('%2', '{\"username\": \"names_b\"}');")
                                      .arg(a, b));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated");
    // %1 is the table, %2 its columns and %3 the values as SQL expressions. The three are filled
    // in by one call, so a percent sign inside a value is not taken for a place to fill.
    const QString insert = QStringLiteral("with c as (insert into public.%1 (%2) values (%3) returning 1) select count(*) from c");
    // The id is a SQL expression with its own quotes, which lets the cases write escapes such as
    // E'a\x01b' or repeat('p', 5000).
    auto project = [&](const QString &id) {
        return insert.arg(QStringLiteral("projects"), QStringLiteral("id, name, kind, visibility"), id + QStringLiteral(", 'P', 'user', 'private'"));
    };
    // Uses the path twice, in the id after "x:" and as the path itself. Project and path are both
    // SQL expressions. The id is not what these cases are about, it just has to differ from path
    // to path.
    auto file = [&](const QString &projectId, const QString &path) {
        return insert.arg(QStringLiteral("project_files"), QStringLiteral("id, project_id, path, content"),
                          QStringLiteral("'x:' || %2, %1, %2, 'x'").arg(projectId, path));
    };
    // The mtime is far in the future in each of these rows. For most cases it does not matter; the
    // one with "T.md" reads it back and expects it to have been brought down to the present.
    auto agentFile = [&](const QString &scope, const QString &projectId, const QString &name) {
        return insert.arg(QStringLiteral("cc_agent_memory_files"), QStringLiteral("scope, project_id, agent_type, file_name, content, mtime"),
                          QStringLiteral("'%1', %2, 'reviewer', %3, 'x', '2099-01-01'").arg(scope, projectId, name));
    };
    // Both arguments are SQL expressions, so the time comes with its own quotes.
    auto session = [&](const QString &id, const QString &mtime) {
        return insert.arg(QStringLiteral("cc_chat_sessions"), QStringLiteral("session_id, mtime"), id + QStringLiteral(", ") + mtime);
    };
    // True if the time lies within a minute on either side of now. The session rows are checked
    // with dates ahead and behind, and both must end up here: the arrival counts, whatever the
    // client wrote.
    const QString sessionArrived = QStringLiteral("select (mtime > now() - interval '1 minute' and mtime < now() + interval '1 minute')::text "
                                                  "from public.cc_chat_sessions where user_id = '%1' and session_id = '%2'");
    // %3 is the remark as a SQL expression. The upsert carries it into an existing row as well, so
    // a later request can bring a new greeting.
    const QString ask = QStringLiteral("with c as (insert into public.fc_friendships (user_id, friend_id, status, remark_info) "
                                       "values ('%1', '%2', 'pending_sent', %3) on conflict (user_id, friend_id) do update "
                                       "set status = excluded.status, remark_info = excluded.remark_info returning 1) select count(*) from c");
    // Looks at the receiver's row about the sender and asks whether its time is fresh. That time
    // is what makes a request show up anew on the other side, so "false" means that the repeated
    // request changed nothing there.
    const QString received = QStringLiteral("select mtime > now() - interval '1 minute' from public.fc_friendships "
                                            "where user_id = '%1' and friend_id = '%2'").arg(b, a);
    // Puts a request into the receiver's view with a time %3 ago. It runs as the setup, where an
    // mtime in the past can be written as it is.
    const QString earlierRequest = QStringLiteral("insert into public.fc_friendships (user_id, friend_id, status, mtime) values "
                                                  "('%1', '%2', 'pending_received', now() - interval '%3')");
    const QString rename = QStringLiteral("with c as (update public.profiles set display_name = %1 where id = '%2' returning 1) "
                                          "select count(*) from c");
    // 23514 is a failed check of the table, so these limits hold for direct writes as well. The
    // ids refused are those that a file system may read as another name: dots and spaces at the
    // ends, device names with or without an extension, and characters that look like a slash.
    // Display names are measured in UTF-16 code units, as QString counts them: an emoji takes two,
    // so 15 make 30 and pass, and 16 make 32 and fail. For repeated requests the hour is tried
    // with 10 minutes and with 2 hours.
    expectOutcomes(db(), {
        {"a plain project id", user, a, project(QStringLiteral("'notes-1'")), {}, {}, "rows 1"},
        {"a project id \"..\"", user, a, project(QStringLiteral("'..'")), {}, {}, "error 23514"},
        {"a project id with a slash", user, a, project(QStringLiteral("'a/b'")), {}, {}, "error 23514"},
        {"a project id with a control character", user, a, project(QStringLiteral("E'a\\x01b'")), {}, {}, "error 23514"},
        {"a project id of 5,000 characters", user, a, project(QStringLiteral("repeat('p', 5000)")), {}, {}, "error 23514"},
        // Ids a common file system takes for another name.
        {"a sandbox id after a space", user, a, project(QStringLiteral("' default-sandbox'")), {}, {}, "error 23514"},
        {"a sandbox id in capitals", user, a, project(QStringLiteral("'Default-Sandbox'")), {}, {}, "error 23514"},
        {"\"..\" between spaces", user, a, project(QStringLiteral("' .. '")), {}, {}, "error 23514"},
        {"\"..\" and a space", user, a, project(QStringLiteral("'.. '")), {}, {}, "error 23514"},
        {"three dots", user, a, project(QStringLiteral("'...'")), {}, {}, "error 23514"},
        {"a trailing dot", user, a, project(QStringLiteral("'notes.'")), {}, {}, "error 23514"},
        {"a device name", user, a, project(QStringLiteral("'con'")), {}, {}, "error 23514"},
        {"a device name in capitals with an extension", user, a, project(QStringLiteral("'COM1.txt'")), {}, {}, "error 23514"},
        {"a device name with a superscript digit", user, a, project(QStringLiteral("E'lpt\\u00B9'")), {}, {}, "error 23514"},
        {"a division slash", user, a, project(QStringLiteral("E'..\\u2215x'")), {}, {}, "error 23514"},
        {"a fullwidth solidus", user, a, project(QStringLiteral("E'a\\uFF0Fb'")), {}, {}, "error 23514"},
        {"an id with dots inside", user, a, project(QStringLiteral("'v1.2-notes'")), {}, {}, "rows 1"},
        {"a file of a device-named project", user, a, file(QStringLiteral("'nul'"), QStringLiteral("'a.md'")), {}, {}, "error 23514"},
        {"a relative file path", user, a, file(QStringLiteral("'notes-1'"), QStringLiteral("'rules/a.md'")), {}, {}, "rows 1"},
        {"a file path leaving its folder", user, a, file(QStringLiteral("'notes-1'"), QStringLiteral("'../../.bashrc'")), {}, {}, "error 23514"},
        {"an absolute file path", user, a, file(QStringLiteral("'notes-1'"), QStringLiteral("'/etc/passwd'")), {}, {}, "error 23514"},
        {"a file path with a backslash", user, a, file(QStringLiteral("'notes-1'"), QStringLiteral("'a\\b.md'")), {}, {}, "error 23514"},
        {"a file of project \"..\"", user, a, file(QStringLiteral("'..'"), QStringLiteral("'a.md'")), {}, {}, "error 23514"},
        {"a memory note named \"..\"", user, a,
         insert.arg(QStringLiteral("cc_user_memories"), QStringLiteral("project_id, slug, content"), QStringLiteral("'notes-1', '..', 'x'")), {}, {},
         "error 23514"},
        {"a user's agent memory file", user, a, agentFile(QStringLiteral("user"), QStringLiteral("'__global__'"), QStringLiteral("'M.md'")), {},
         {}, "rows 1"},
        {"a project's agent memory file needs its project", user, a,
         agentFile(QStringLiteral("project"), QStringLiteral("''"), QStringLiteral("'M.md'")), {}, {}, "error 23514"},
        {"an agent memory file of an unknown scope", user, a,
         agentFile(QStringLiteral("world"), QStringLiteral("'notes-1'"), QStringLiteral("'M.md'")), {}, {}, "error 23514"},
        {"an agent memory file \"a/b\"", user, a, agentFile(QStringLiteral("project"), QStringLiteral("'notes-1'"), QStringLiteral("'a/b'")),
         {}, {}, "error 23514"},
        {"a client's mtime ahead of now gives way to now", user, a,
         agentFile(QStringLiteral("project"), QStringLiteral("'notes-1'"), QStringLiteral("'T.md'")), {},
         QStringLiteral("select (mtime < now() + interval '1 minute')::text from public.cc_agent_memory_files where user_id = '%1' "
                        "and file_name = 'T.md'").arg(a),
         "rows true"},
        {"a chat session dated ahead is dated by its arrival", user, a, session(QStringLiteral("'s-ahead'"), QStringLiteral("'2099-01-01'")),
         {}, sessionArrived.arg(a, QStringLiteral("s-ahead")), "rows true"},
        {"a chat session dated behind is dated by its arrival", user, a, session(QStringLiteral("'s-behind'"), QStringLiteral("'2021-05-06'")),
         {}, sessionArrived.arg(a, QStringLiteral("s-behind")), "rows true"},
        {"a greeting of 200 characters", user, a, ask.arg(a, b, QStringLiteral("jsonb_build_object('requestMessage', repeat('h', 200))")), {},
         {}, "rows 1"},
        {"a greeting of 201 characters", user, a, ask.arg(a, b, QStringLiteral("jsonb_build_object('requestMessage', repeat('h', 201))")), {},
         {}, "error 23514"},
        {"an old client's long greeting", user, a, ask.arg(a, b, QStringLiteral("jsonb_build_object('verifyMessage', repeat('h', 500000))")), {},
         {}, "error 23514"},
        {"a display name of 30 characters", user, a, rename.arg(QStringLiteral("repeat('d', 30)"), a), {}, {}, "rows 1"},
        {"a display name of 15 emoji, 30 code units", user, a, rename.arg(QStringLiteral("repeat(E'\\U0001F600', 15)"), a), {}, {}, "rows 1"},
        {"a display name of 31 characters", user, a, rename.arg(QStringLiteral("repeat('d', 31)"), a), {}, {}, "error 23514"},
        {"a display name of 16 emoji, 32 code units", user, a, rename.arg(QStringLiteral("repeat(E'\\U0001F600', 16)"), a), {}, {},
         "error 23514"},
        {"a request within the hour after the last reaches nobody anew", user, a, ask.arg(a, b, QStringLiteral("'{}'")),
         earlierRequest.arg(b, a, QStringLiteral("10 minutes")), received, "rows false"},
        {"a request an hour after the last reaches the other again", user, a, ask.arg(a, b, QStringLiteral("'{}'")),
         earlierRequest.arg(b, a, QStringLiteral("2 hours")), received, "rows true"},
    });
}

TEST_F(PostgresSchemaTest, SyncedWritesTakeTheOwnersNextSequence) {
    const QString owner = userId("seq-owner"), writer = userId("seq-writer");
    // The tree gets a created_at of 2020, which the update case later compares to see that it was
    // kept. The member belongs to the project with the write role, so it may add a file there.
    const auto fixture = db().sql(QStringLiteral(
        "insert into public.projects (id, user_id, name, kind, visibility) values ('p', '%1', 'P', 'normal', 'private');"
        "insert into public.project_members (id, project_id, owner_id, user_id, role, accepted_at) values ('m', 'p', '%1', '%2', 'write', now());"
        "insert into public.orchard_trees (id, user_id, created_at) values ('t', '%1', '2020-01-01T00:00:00Z');").arg(owner, writer));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    // The owner's counter stands at 2 (the project, then the tree); the member's at 1.
    const QString user = QStringLiteral("authenticated");
    // Each case is undone, so the owner's counter is back at 2 before the next one and the same
    // answer, 3, is right again and again. An update and a soft delete take a new number as an
    // insert does, which is how a device that pulls by sequence learns of them. The member's file
    // takes 3 and not the member's own next number, because it belongs to the project's owner. A
    // created_at in the past is kept, one in the future is not, and updated_at is the server's in
    // either case.
    expectOutcomes(db(), {
        {"an insert takes the owner's next sequence, whatever the client sends", user, owner,
         QStringLiteral("with c as (insert into public.orchard_trees (id, user_seq) values ('t2', 999) returning user_seq) select user_seq from c"),
         {}, {}, "rows 3"},
        {"an update takes the next sequence and keeps created_at", user, owner,
         QStringLiteral("with c as (update public.orchard_trees set notes = 'n' where id = 't' returning user_seq, created_at) "
                        "select user_seq || ' ' || (created_at = '2020-01-01T00:00:00Z')::text from c"),
         {}, {}, "rows 3 true"},
        {"a soft delete takes the next sequence", user, owner,
         QStringLiteral("with c as (update public.orchard_trees set deleted_at = now() where id = 't' returning user_seq) select user_seq from c"),
         {}, {}, "rows 3"},
        {"a write member's file takes the project owner's sequence", user, writer,
         QStringLiteral("with c as (insert into public.project_files (id, user_id, project_id, path, content) values ('p:A.md', '%1', 'p', 'A.md', '') "
                        "returning user_seq) select user_seq from c").arg(owner),
         {}, {}, "rows 3"},
        {"a client's future times are not kept on insert", user, owner,
         QStringLiteral("with c as (insert into public.orchard_trees (id, created_at, updated_at) values ('t3', '2099-01-01', '2099-01-01') "
                        "returning created_at, updated_at) select (created_at < '2099-01-01' and updated_at < '2099-01-01')::text from c"),
         {}, {}, "rows true"},
        {"a record made offline keeps when it was made", user, owner,
         QStringLiteral("with c as (insert into public.orchard_trees (id, created_at) values ('t4', '2021-05-06T07:08:09Z') "
                        "returning created_at) select (created_at = '2021-05-06T07:08:09Z')::text from c"),
         {}, {}, "rows true"},
        {"a client's updated_at is not kept on update", user, owner,
         QStringLiteral("with c as (update public.orchard_trees set updated_at = '2099-01-01' where id = 't' returning updated_at) "
                        "select (updated_at < '2099-01-01')::text from c"),
         {}, {}, "rows true"},
        {"an update moves updated_at", user, owner,
         QStringLiteral("with c as (update public.orchard_trees set notes = 'n' where id = 't' returning updated_at) "
                        "select (updated_at > now() - interval '1 minute')::text from c"),
         QStringLiteral("update public.orchard_trees set updated_at = '2020-01-01T00:00:00Z' where user_id = '%1'").arg(owner), {}, "rows true"},
    });
}

TEST_F(PostgresSchemaTest, FileTablesKeepEachOwnersRowsAndBytesWithinTheQuota) {
    const QString owner = userId("quota-owner"), member = userId("quota-member");
    // The embedded backend's limits are the schema's.
    const Json limits = queryJson(db(), QStringLiteral("select table_name, max_rows, max_bytes from tolvane_private.row_quotas order by 1"));
    // The number of limited tables is fixed here, so a new one in the schema makes this test fail
    // until it is considered. It also keeps the loop below from passing with nothing to check.
    ASSERT_EQ(limits.size(), 3u);
    // The plain defaults, not the options the test service was started with: those are chosen for
    // quick tests and need not carry the real limits.
    const BackendOptions defaults;
    for (const Json &l : limits) {
        SCOPED_TRACE(jsonString(l, "table_name").toStdString());
        EXPECT_EQ(l["max_rows"].get<qint64>(), defaults.maxQuotaRowsPerUser);
        EXPECT_EQ(l["max_bytes"].get<qint64>(), defaults.maxQuotaBytesPerUser);
        // Each table limited in the schema has to exist in the registry and be marked there too,
        // or the embedded backend would leave it without a limit.
        EXPECT_TRUE(service->tables().find(jsonString(l, "table_name"))->quota);
    }
    // Two files of 60 and 30 bytes, so the owner starts each case with 2 rows and 90 bytes. The
    // sums of the cases below rest on these numbers.
    const auto fixture = db().sql(QStringLiteral(
        "insert into public.projects (id, user_id, name, kind, visibility) values ('qp', '%1', 'Q', 'user', 'private');"
        "insert into public.project_members (id, project_id, owner_id, user_id, role, accepted_at) values ('qm', 'qp', '%1', '%2', 'write', now());"
        "insert into public.project_files (id, user_id, project_id, path, content) values ('qp:a', '%1', 'qp', 'a', repeat('x', 60)), "
        "  ('qp:b', '%1', 'qp', 'b', repeat('x', 30));").arg(owner, member));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    // Used as a setup, so the small limits are gone after the case and the real ones are back. It
    // spares the test from writing rows up to the real limits.
    auto limit = [](int rows, int bytes) {
        return QStringLiteral("update tolvane_private.row_quotas set max_rows = %1, max_bytes = %2 where table_name = 'project_files'")
            .arg(rows).arg(bytes);
    };
    // Writes a file of the given number of bytes under the owner, whoever the caller is, so the
    // member's case can use it unchanged.
    auto insert = [&owner](const char *path, int bytes) {
        return QStringLiteral("with c as (insert into public.project_files (id, user_id, project_id, path, content) "
                              "values ('qp:%2', '%1', 'qp', '%2', repeat('x', %3)) returning 1) select count(*) from c")
            .arg(owner, QString::fromLatin1(path)).arg(bytes);
    };
    const QString user = QStringLiteral("authenticated");
    // With 2 rows allowed, a third is refused. With 100 bytes allowed, 90 + 20 is too much, while
    // 90 + 10 meets the limit exactly and passes; so the content counts and the id and path do
    // not. Growing the second file from 30 to 80 would give 140 and fails. Shrinking the first
    // from 60 to 50 leaves 80 against a limit of 50 and still passes, since an owner who is over
    // must be able to get down again. 53400 is the state for a limit that was exceeded.
    expectOutcomes(db(), {
        {"a row past the rows allowed is refused", user, owner, insert("c", 1), limit(2, 1000), {}, "error 53400"},
        {"text past the bytes allowed is refused", user, owner, insert("c", 20), limit(10, 100), {}, "error 53400"},
        {"a row within both is written", user, owner, insert("c", 10), limit(10, 100), {}, "rows 1"},
        {"a file that grows past the bytes is refused", user, owner,
         QStringLiteral("update public.project_files set content = repeat('x', 80) where id = 'qp:b'"), limit(10, 100), {}, "error 53400"},
        {"a smaller file passes while the owner is over", user, owner,
         QStringLiteral("with c as (update public.project_files set content = repeat('x', 50) where id = 'qp:a' returning 1) select count(*) from c"),
         limit(10, 50), {}, "rows 1"},
        {"a member's file counts against the project's owner", user, member, insert("c", 1), limit(2, 1000), {}, "error 53400"},
        {"the service role is not held to it", QStringLiteral("service_role"), owner, insert("c", 1), limit(2, 1000), {}, "rows 1"},
    });
}

TEST_F(PostgresSchemaTest, RecipesAreTheirAuthorsDraftsUntilPublishedOnce) {
    const QString author = userId("recipe-author"), other = userId("recipe-other");
    // One draft and one published recipe of the same author. They are inserted without claims, so
    // the rules for users do not touch them and the second can be stored as published at once.
    const auto fixture = db().sql(QStringLiteral(
        "insert into public.orchard_soil_recipes (id, author_id, title, is_published) values "
        "('rcp-draft', '%1', 'draft', false), ('rcp-published', '%1', 'published', true)").arg(author));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated");
    // Used for reading by anyone. The id alone is given, so what is counted depends on the policy.
    const QString count = QStringLiteral("select count(*) from public.orchard_soil_recipes where id = '%1'");
    // %1 is the whole assignment and %2 the recipe's id. A recipe the caller may not change gives
    // "rows 0".
    const QString change = QStringLiteral("with c as (update public.orchard_soil_recipes set %1 where id = '%2' returning 1) select count(*) from c");
    const QString remove = QStringLiteral("with c as (delete from public.orchard_soil_recipes where id = '%1' returning 1) select count(*) from c");
    // Publishing is a one-way step: afterwards the author's own update and delete reach no row
    // either. The id of a published recipe is taken for publishing, yet another author may keep a
    // draft under it, so drafts are told apart by author as well as id. The dictionary version is
    // expected to be 1 after one user's write, so rows that the fixtures insert as the superuser
    // must not raise it. The last case sends another author's id and a verified mark, 50 adoptions
    // and a publishing time; the row must come out as the writer's, with none of them.
    expectOutcomes(db(), {
        {"another user cannot read a draft", user, other, count.arg(QStringLiteral("rcp-draft")), {}, {}, "rows 0"},
        {"another user reads a published recipe", user, other, count.arg(QStringLiteral("rcp-published")), {}, {}, "rows 1"},
        {"an anonymous caller reads no recipe", QStringLiteral("anon"), {}, count.arg(QStringLiteral("rcp-published")), {}, {}, "refused"},
        {"another user cannot change a draft", user, other, change.arg(QStringLiteral("title = 'x'"), QStringLiteral("rcp-draft")), {}, {},
         "rows 0"},
        {"another user cannot delete a draft", user, other, remove.arg(QStringLiteral("rcp-draft")), {}, {}, "rows 0"},
        {"the author cannot unpublish", user, author, change.arg(QStringLiteral("is_published = false"), QStringLiteral("rcp-published")),
         {}, {}, "rows 0"},
        {"the author cannot change a published recipe", user, author,
         change.arg(QStringLiteral("title = 'x'"), QStringLiteral("rcp-published")), {}, {}, "rows 0"},
        {"the author cannot delete a published recipe", user, author, remove.arg(QStringLiteral("rcp-published")), {}, {}, "rows 0"},
        {"a user's write raises the table's dictionary version", user, author,
         change.arg(QStringLiteral("title = 'y'"), QStringLiteral("rcp-draft")), {},
         QStringLiteral("select version from public.orchard_dictionary_versions where table_name = 'orchard_soil_recipes'"), "rows 1"},
        {"another author cannot publish under a published id", user, other,
         QStringLiteral("with c as (insert into public.orchard_soil_recipes (id, title, is_published) values ('rcp-published', 's', true) "
                        "returning 1) select count(*) from c"),
         {}, {}, "refused"},
        {"another author may keep a draft under that id", user, other,
         QStringLiteral("with c as (insert into public.orchard_soil_recipes (id, title) values ('rcp-published', 's') "
                        "returning 1) select count(*) from c"),
         {}, {}, "rows 1"},
        {"publishing stamps its time", user, author, change.arg(QStringLiteral("is_published = true"), QStringLiteral("rcp-draft")), {},
         QStringLiteral("select (published_at is not null)::text from public.orchard_soil_recipes where id = 'rcp-draft'"), "rows true"},
        {"a write is the writer's, without the service's columns", user, other,
         QStringLiteral("with c as (insert into public.orchard_soil_recipes (id, author_id, title, is_verified, adoption_count, published_at) "
                        "values ('rcp-forged', '%1', 'f', true, 50, now()) returning 1) select count(*) from c").arg(author),
         {},
         QStringLiteral("select (author_id = '%1' and not is_verified and adoption_count = 0 and published_at is null)::text "
                        "from public.orchard_soil_recipes where id = 'rcp-forged'").arg(other),
         "rows true"},
    });
}

TEST_F(PostgresSchemaTest, APestAlertIsItsOwnersToReadAndToDismiss) {
    const QString owner = userId("alert-owner"), other = userId("alert-other");
    // The same tree and pest for two users, under different ids. Only the owner's alert is tried;
    // the other user's shows that having alerts of one's own opens no way to this one.
    const auto fixture = db().sql(QStringLiteral(
        "insert into public.orchard_pest_seasonal_alerts (id, user_id, tree_id, pest_id, triggered_at) values "
        "('al-owner', '%1', 't1', 'p1', now()), ('al-other', '%2', 't1', 'p1', now())").arg(owner, other));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated");
    // coalesce gives the statement a value to answer even where the procedure's own result is
    // null.
    const QString dismiss = QStringLiteral("select coalesce(public.dismiss_pest_alert('%1')::text, 'done')");
    // Two facts in one text, whether the alert is stamped and whether the table's dictionary
    // version is above 0. "none" would mean that no version row exists, which is a different fault
    // from a version left at 0.
    const QString state = QStringLiteral(
        "select (dismissed_at is not null)::text || ' ' || coalesce((select (version > 0)::text from public.orchard_dictionary_versions "
        "where table_name = 'orchard_pest_seasonal_alerts'), 'none') from public.orchard_pest_seasonal_alerts where id = 'al-owner'");
    // Another user's call answers P0002, the same as for an alert that does not exist, so it does
    // not reveal that the id is in use. The owner's direct update is refused although the stamp is
    // the very one the procedure sets: the procedure is the one way for a user to write it, and it
    // raises the version along with it.
    expectOutcomes(db(), {
        {"another user cannot read the alert", user, other,
         QStringLiteral("select count(*) from public.orchard_pest_seasonal_alerts where id = 'al-owner'"), {}, {}, "rows 0"},
        {"another user's dismissal answers as a missing alert", user, other, dismiss.arg(QStringLiteral("al-owner")), {}, {}, "error P0002"},
        {"an anonymous caller cannot dismiss", QStringLiteral("anon"), {}, dismiss.arg(QStringLiteral("al-owner")), {}, {}, "refused"},
        {"the owner cannot write the alert directly", user, owner,
         QStringLiteral("with c as (update public.orchard_pest_seasonal_alerts set dismissed_at = now() where id = 'al-owner' returning 1) "
                        "select count(*) from c"),
         {}, {}, "refused"},
        {"the owner's dismissal stamps it and raises the version", user, owner, dismiss.arg(QStringLiteral("al-owner")), {}, state,
         "rows true true"},
    });
}

TEST_F(PostgresSchemaTest, UsersAddUnverifiedCultivarsOnlyThroughTheProcedure) {
    const QString adder = userId("cultivar-adder"), other = userId("cultivar-other");
    // One verified cultivar without a creator and one added by the first user, both of one
    // species. "on conflict do nothing" lets the fixture run again over rows that an earlier run
    // has left.
    const auto fixture = db().sql(QStringLiteral(
        "insert into public.orchard_species (id, canonical_name, display_name_zh) values ('sp-cv', 'plum', '李') on conflict do nothing;"
        "insert into public.orchard_cultivars (id, species_id, canonical_name, display_name_zh, is_verified, is_unspecified, created_by) "
        "values ('cv-known', 'sp-cv', 'friar', '黑布林', true, false, null), ('cv-added', 'sp-cv', 'sanhua', '三华李', false, false, '%1') "
        "on conflict do nothing;").arg(adder));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated");
    // The three places take SQL expressions with their quotes: the canonical name, the Chinese
    // display name and the English one. The species is fixed, so the case of an unknown species
    // has to write its call in full.
    const QString add = QStringLiteral("select c.id from public.create_cultivar('sp-cv', %1, %2, %3, null) c");
    // Joins all conditions into one truth value: made by the caller, neither verified nor the
    // unspecified entry, no aliases and an id of its own. The case sends the Chinese name with a
    // space at each end and an empty English name, and expects the first trimmed and the second
    // stored as null.
    const QString made = QStringLiteral(
        "select (c.created_by = '%1' and not c.is_verified and not c.is_unspecified and c.aliases = '[]'::jsonb and c.id <> '' "
        "and c.display_name_zh = '脆红李' and c.display_name_en is null)::text "
        "from public.orchard_cultivars c where c.species_id = 'sp-cv' and c.canonical_name = 'cuihong'").arg(adder);
    // Sets the version to a known number first. Tests that share the cluster may have left any
    // value, so the case can expect exactly 8 and need not ask merely for a higher one.
    const QString versionAt7 = QStringLiteral(
        "insert into public.orchard_dictionary_versions (table_name, version) values ('orchard_cultivars', 7) "
        "on conflict (table_name) do update set version = 7");
    const QString version = QStringLiteral("select version from public.orchard_dictionary_versions where table_name = 'orchard_cultivars'");
    // Aims at the entry a user has added. It is tried by a stranger and by the one who added it,
    // and neither may verify it.
    const QString verify = QStringLiteral(
        "with c as (update public.orchard_cultivars set is_verified = true where id = 'cv-added' returning 1) select count(*) from c");
    // Duplicates are refused by either name: "friar" with a new Chinese name fails, and so does a
    // new canonical name with a Chinese name the species has. 101 characters are one too many and
    // answer 22001, text too long, while a name of blanks alone is an invalid argument, 22023. A
    // direct insert with is_verified set is refused even though it names the caller as the
    // creator.
    expectOutcomes(db(), {
        {"the caller's cultivar is theirs and unverified", user, adder, add.arg("'cuihong'", "' 脆红李 '", "''"), {}, made, "rows true"},
        {"an added cultivar raises the dictionary's version", user, adder, add.arg("'cuihong'", "'脆红李'", "null"), versionAt7, version,
         "rows 8"},
        {"an anonymous caller cannot add", QStringLiteral("anon"), {}, add.arg("'x'", "'某李'", "null"), {}, {}, "refused"},
        {"an unknown species is refused", user, adder,
         QStringLiteral("select c.id from public.create_cultivar('sp-none', 'x', '某李', null, null) c"), {}, {}, "error P0002"},
        {"an empty name is refused", user, adder, add.arg("'x'", "'  '", "null"), {}, {}, "error 22023"},
        {"an overlong name is refused", user, adder, add.arg("'x'", literal(QString(101, QChar(0x674E))), "null"), {}, {}, "error 22001"},
        {"a canonical name the species has is refused", user, other, add.arg("'friar'", "'新黑布林'", "null"), {}, {}, "error 23505"},
        {"a Chinese name the species has is refused", user, other, add.arg("'sanhua2'", "'三华李'", "null"), {}, {}, "error 23505"},
        {"another user cannot write a verified cultivar", user, other,
         QStringLiteral("with c as (insert into public.orchard_cultivars (species_id, canonical_name, display_name_zh, is_verified, created_by) "
                        "values ('sp-cv', 'forged', '假李', true, '%1') returning 1) select count(*) from c").arg(other),
         {}, {}, "refused"},
        {"another user cannot verify an added cultivar", user, other, verify, {}, {}, "refused"},
        {"nor can the user who added it", user, adder, verify, {}, {}, "refused"},
    });
}

TEST_F(PostgresSchemaTest, BundlesAreTheirAuthorsDraftsAndAdoptionReachesOnlyTheCallersTrees) {
    const QString author = userId("bundle-author"), other = userId("bundle-other");
    // Both bundles point to one soil recipe, whose ph_min of 4.5 is the mark by which a copy is
    // recognised. The published bundle has version 3 and the draft version 1, so a recorded 3
    // shows that the version was read from the bundle. Each user has one tree.
    const auto fixture = db().sql(QStringLiteral(
        "insert into public.orchard_soil_recipes (id, author_id, title, ph_min) values ('bnd-soil', '%1', 'soil', 4.5);"
        "insert into public.orchard_protocol_bundles (id, author_id, title, is_published, soil_recipe_id, version) values "
        "('bnd-draft', '%1', 'draft', false, 'bnd-soil', 1), ('bnd-published', '%1', 'published', true, 'bnd-soil', 3);"
        "insert into public.orchard_trees (id, user_id) values ('t-author', '%1'), ('t-other', '%2');").arg(author, other));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated");
    const QString count = QStringLiteral("select count(*) from public.orchard_protocol_bundles where id = '%1'");
    const QString change = QStringLiteral("with c as (update public.orchard_protocol_bundles set %1 where id = '%2' returning 1) select count(*) from c");
    const QString remove = QStringLiteral("with c as (delete from public.orchard_protocol_bundles where id = '%1' returning 1) select count(*) from c");
    // %1 is the bundle and %2 the tree. The answer just says whether the procedure gave an
    // adoption; what it wrote is read by each case's check.
    const QString adopt = QStringLiteral("select (public.adopt_protocol_bundle('%1', '%2') is not null)::text");
    // An adoption by another user copies the bundle's recipe as that user's draft, with parent_id
    // naming the original, and selects the copy for the tree; the author's own adoption selects
    // the original. The expected "3 1" is the bundle's version and one adoption. Repeating the
    // call for the same tree must give the same adoption, one copy and a count of 1, as trees are
    // counted and not calls. A row written for "no-tree", which the user does not have, adds
    // nothing. A foreign tree and a foreign draft both answer P0002, as if they did not exist.
    expectOutcomes(db(), {
        {"another user cannot read a draft bundle", user, other, count.arg(QStringLiteral("bnd-draft")), {}, {}, "rows 0"},
        {"another user reads a published bundle", user, other, count.arg(QStringLiteral("bnd-published")), {}, {}, "rows 1"},
        {"an anonymous caller reads no bundle", QStringLiteral("anon"), {}, count.arg(QStringLiteral("bnd-published")), {}, {}, "refused"},
        {"another user cannot change a draft bundle", user, other, change.arg(QStringLiteral("title = 'x'"), QStringLiteral("bnd-draft")), {},
         {}, "rows 0"},
        {"another user cannot delete a draft bundle", user, other, remove.arg(QStringLiteral("bnd-draft")), {}, {}, "rows 0"},
        {"the author cannot unpublish a bundle", user, author,
         change.arg(QStringLiteral("is_published = false"), QStringLiteral("bnd-published")), {}, {}, "rows 0"},
        {"the author cannot delete a published bundle", user, author, remove.arg(QStringLiteral("bnd-published")), {}, {}, "rows 0"},
        {"publishing a bundle stamps its time and raises the version", user, author,
         change.arg(QStringLiteral("is_published = true"), QStringLiteral("bnd-draft")), {},
         QStringLiteral("select ((select published_at is not null from public.orchard_protocol_bundles where id = 'bnd-draft') and "
                        "(select version > 0 from public.orchard_dictionary_versions where table_name = 'orchard_protocol_bundles'))::text"),
         "rows true"},
        {"another author cannot publish a bundle under a published id", user, other,
         QStringLiteral("with c as (insert into public.orchard_protocol_bundles (id, title, is_published) values ('bnd-published', 's', true) "
                        "returning 1) select count(*) from c"),
         {}, {}, "refused"},
        {"a bundle write is the writer's, without the service's columns", user, other,
         QStringLiteral("with c as (insert into public.orchard_protocol_bundles (id, author_id, title, is_verified, adoption_count, "
                        "favorite_count, published_at) values ('bnd-forged', '%1', 'f', true, 50, 7, now()) returning 1) select count(*) from c")
             .arg(author),
         {},
         QStringLiteral("select (author_id = '%1' and not is_verified and adoption_count = 0 and favorite_count = 0 and published_at is null)::text "
                        "from public.orchard_protocol_bundles where id = 'bnd-forged'").arg(other),
         "rows true"},
        {"adopting copies the recipes as the caller's drafts and selects them for its tree", user, other,
         adopt.arg(QStringLiteral("bnd-published"), QStringLiteral("t-other")), {},
         QStringLiteral("select count(*) from public.orchard_tree_recipe_selections s join public.orchard_soil_recipes r "
                        "on r.id = s.recipe_id and r.author_id = s.user_id where s.user_id = '%1' and s.tree_id = 't-other' and "
                        "s.recipe_kind = 'soil' and r.parent_id = 'bnd-soil' and r.ph_min = 4.5 and r.is_published is not true").arg(other),
         "rows 1"},
        {"an adoption is recorded with the bundle's version and counted", user, other,
         adopt.arg(QStringLiteral("bnd-published"), QStringLiteral("t-other")), {},
         QStringLiteral("select (select bundle_version from public.orchard_tree_protocol_bundle_adoptions where user_id = '%1' and "
                        "tree_id = 't-other' and detached_at is null) || ' ' || (select adoption_count from public.orchard_protocol_bundles "
                        "where id = 'bnd-published')").arg(other),
         "rows 3 1"},
        {"a later adoption ends the earlier one", user, other,
         QStringLiteral("select public.adopt_protocol_bundle('bnd-published', 't-other') || public.adopt_protocol_bundle('bnd-published', 't-other')"),
         {},
         QStringLiteral("select count(*) from public.orchard_tree_protocol_bundle_adoptions where user_id = '%1' and detached_at is null").arg(other),
         "rows 1"},
        {"adopting what the tree follows again makes neither an adoption nor a copy", user, other,
         QStringLiteral("select (public.adopt_protocol_bundle('bnd-published', 't-other') = public.adopt_protocol_bundle('bnd-published', 't-other'))::text"),
         {},
         QStringLiteral("select (select count(*) from public.orchard_tree_protocol_bundle_adoptions where user_id = '%1') || ' ' || "
                        "(select count(*) from public.orchard_soil_recipes where author_id = '%1')").arg(other),
         "rows 1 1"},
        {"adopting again for a tree counts the tree once", user, other,
         QStringLiteral("select public.adopt_protocol_bundle('bnd-published', 't-other') || public.adopt_protocol_bundle('bnd-published', 't-other') "
                        "|| public.adopt_protocol_bundle('bnd-published', 't-other')"),
         {}, QStringLiteral("select adoption_count from public.orchard_protocol_bundles where id = 'bnd-published'"), "rows 1"},
        {"an adoption row written for a tree the user lacks counts no tree", user, other, adopt.arg(QStringLiteral("bnd-published"), QStringLiteral("t-other")),
         QStringLiteral("insert into public.orchard_tree_protocol_bundle_adoptions (user_id, tree_id, bundle_id) values ('%1', 'no-tree', 'bnd-published')")
             .arg(other),
         QStringLiteral("select adoption_count from public.orchard_protocol_bundles where id = 'bnd-published'"), "rows 1"},
        {"the author's adoption selects its own recipe", user, author, adopt.arg(QStringLiteral("bnd-draft"), QStringLiteral("t-author")), {},
         QStringLiteral("select recipe_id from public.orchard_tree_recipe_selections where user_id = '%1'").arg(author), "rows bnd-soil"},
        {"no adoption for another user's tree", user, other, adopt.arg(QStringLiteral("bnd-published"), QStringLiteral("t-author")), {}, {},
         "error P0002"},
        {"no adoption of another user's draft", user, other, adopt.arg(QStringLiteral("bnd-draft"), QStringLiteral("t-other")), {}, {},
         "error P0002"},
        {"an anonymous caller cannot adopt", QStringLiteral("anon"), {}, adopt.arg(QStringLiteral("bnd-published"), QStringLiteral("t-other")),
         {}, {}, "refused"},
    });
}

TEST_F(PostgresSchemaTest, SelectionsAndRatingsStayOnTheOwnersTrees) {
    const QString owner = userId("selection-owner"), other = userId("selection-other");
    // The four trees stand at different points of the wait before a rating: selected now, four
    // days ago, now but with a draft, and five days ago. The times hold because the superuser
    // writes them; a user's own insert has its time set by the server, as one of the cases shows.
    const auto fixture = db().sql(QStringLiteral(
        "insert into public.orchard_trees (id, user_id) values ('t1', '%1'), ('t2', '%1'), ('t3', '%1'), ('t4', '%1');"
        "insert into public.orchard_soil_recipes (id, author_id, title, is_published) values "
        "  ('rcp-pub', '%1', 'published', true), ('rcp-selected-draft', '%1', 'draft', false);"
        "insert into public.orchard_tree_recipe_selections (id, user_id, tree_id, recipe_kind, recipe_id, selected_at) values "
        "  ('s1', '%1', 't1', 'soil', 'rcp-pub', now()), ('s2', '%1', 't2', 'soil', 'rcp-pub', now() - interval '4 days'),"
        "  ('s3', '%1', 't3', 'soil', 'rcp-selected-draft', now()), ('s4', '%1', 't4', 'soil', 'rcp-pub', now() - interval '5 days')").arg(owner));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated");
    // Names a tree but no user, so the row becomes the caller's. For another user that would be a
    // selection on a tree it does not have, which is refused.
    const QString selectFeeding = QStringLiteral("with c as (insert into public.orchard_tree_recipe_selections (tree_id, recipe_kind, recipe_id) "
                                                 "values ('t3', 'feeding', 'rcp-pub') returning 1) select count(*) from c");
    // %1 is the tree and %2 the number of stars. The last argument stays null in all of these
    // cases.
    const QString rate = QStringLiteral("select public.rate_recipe('soil', 'rcp-pub', '%1', %2, null)");
    // Three numbers in one text: the rows kept for the recipe, then the count and the average
    // stored with the recipe itself. The first comes from the ratings table and the second from
    // the recipe, so a count that runs apart from the rows is seen.
    const QString ratingsOf = QStringLiteral(
        "select (select count(*) from public.orchard_recipe_ratings where recipe_id = 'rcp-pub')::text || ' ' || rating_count::text || ' ' || "
        "rating_avg::text from public.orchard_soil_recipes where id = 'rcp-pub'");
    // On the first tree the recipe was selected just now and the rating is refused with P0001. On
    // the second, four days in, it is kept with a duration of 4. A user has one rating for a
    // recipe: 4, then 5 for another tree, then 2 for none leaves one row with the average 2. A
    // second rater's 2 beside the owner's 4 gives two rows and the average 3. Deleting the draft
    // must also take away the selection that points to it.
    expectOutcomes(db(), {
        {"the owner selects for its own tree", user, owner, selectFeeding, {}, {}, "rows 1"},
        {"another user cannot select for the owner's tree", user, other, selectFeeding, {}, {}, "refused"},
        {"a selection's time is the server's", user, owner,
         QStringLiteral("with c as (insert into public.orchard_tree_recipe_selections (tree_id, recipe_kind, recipe_id, selected_at) "
                        "values ('t3', 'pruning', 'rcp-pub', '2020-01-01T00:00:00Z') returning selected_at) "
                        "select (selected_at > now() - interval '1 minute')::text from c"),
         {}, {}, "rows true"},
        {"a rating inside the wait is refused", user, owner, rate.arg(QStringLiteral("t1"), QStringLiteral("4")), {}, {}, "error P0001"},
        {"a rating after the wait is kept and counted", user, owner, rate.arg(QStringLiteral("t2"), QStringLiteral("4")), {},
         QStringLiteral("select (select count(*) from public.orchard_recipe_ratings where used_duration_days = 4)::text || ' ' || "
                        "rating_count::text || ' ' || rating_avg::text || ' ' || author_id::text from public.orchard_soil_recipes where id = 'rcp-pub'"),
         QStringLiteral("rows 1 1 4 %1").arg(owner)},
        {"a later rating, for another tree or none, replaces the user's one", user, owner,
         rate.arg(QStringLiteral("t2"), QStringLiteral("4")) + QStringLiteral(" || public.rate_recipe('soil', 'rcp-pub', 't4', 5, null)"
                                                                              " || public.rate_recipe('soil', 'rcp-pub', null, 2, null)"),
         {}, ratingsOf, "rows 1 1 2"},
        {"each rater counts once", user, owner, rate.arg(QStringLiteral("t2"), QStringLiteral("4")),
         QStringLiteral("insert into public.orchard_recipe_ratings (user_id, recipe_kind, recipe_id, rating) values ('%1', 'soil', 'rcp-pub', 2)")
             .arg(other),
         ratingsOf, "rows 2 2 3"},
        {"another user cannot rate on the owner's tree", user, other, rate.arg(QStringLiteral("t2"), QStringLiteral("5")), {}, {}, "refused"},
        {"a rating cannot be written straight into the table", user, owner,
         QStringLiteral("with c as (insert into public.orchard_recipe_ratings (recipe_id, rating) values ('rcp-pub', 5) returning 1) "
                        "select count(*) from c"), {}, {}, "refused"},
        {"removing a draft removes its selections", user, owner,
         QStringLiteral("with c as (delete from public.orchard_soil_recipes where id = 'rcp-selected-draft' returning 1) select count(*) from c"), {},
         QStringLiteral("select count(*) from public.orchard_tree_recipe_selections where recipe_id = 'rcp-selected-draft'"), "rows 0"},
    });
}

TEST_F(PostgresSchemaTest, ModelCallsHoldTheirCreditsAndNoBalanceGoesBelowZero) {
    const QString buyer = userId("credits-buyer");
    // A balance of 1000 and no ledger entries, from which all the sums below start.
    const auto fixture = db().sql(QStringLiteral("insert into public.user_balances (user_id, credits) values ('%1', 1000)").arg(buyer));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString functions = QStringLiteral("service_role"), user = QStringLiteral("authenticated");
    // The procedure answers the reservation's id, or null when the credits do not suffice; the
    // case sees this as true or false.
    const auto reserve = [&](int amount) {
        return QStringLiteral("select (tolvane_private.reserve_model_credits('%1', %2, 'fast', 'r1') is not null)::text").arg(buyer).arg(amount);
    };
    // A running call's reservation (ids far above the sequence's).
    const auto held = [&](int id, int amount, const char *lifeLeft = "1 hour") {
        // Written straight into the table, so a case can choose the id it settles later and can
        // make a reservation that has already run out by giving a negative time.
        return QStringLiteral("insert into tolvane_private.model_proxy_reservations (id, user_id, model_id, amount, expires_at) "
                              "values (%1, '%2', 'fast', %3, now() + interval '%4');").arg(id).arg(buyer).arg(amount).arg(QLatin1String(lifeLeft));
    };
    // The first number is the reservation and the second the cost the call reports. The other
    // values belong to the ledger entry and are not checked here.
    const auto settle = [](int id, int amount) {
        return QStringLiteral("select tolvane_private.settle_model_credits(%1, %2, 's1', 12, 7, '{}')::text").arg(id).arg(amount);
    };
    // The balance, the ledger's entries (amount/credits after) and the reservations left.
    const QString afterwards = QStringLiteral(
        "select credits || ' ' || (select string_agg(amount || '/' || credits_after, ',') from public.billing_ledger where user_id = '%1') "
        "|| ' ' || (select count(*) from tolvane_private.model_proxy_reservations where user_id = '%1') "
        "from public.user_balances where user_id = '%1'").arg(buyer);
    // With 600 held, 400 of the 1000 are left and a second 600 is refused; once that hold has
    // expired, it is granted. Settling charges the reported cost and not the amount held: 250
    // leaves 750. A cost of 900 while another call holds 500 may take no more than 1000 - 500, so
    // 500 is charged and the other reservation remains. Signed-in users are refused even for an
    // amount of 0, so the refusal comes from missing rights. The table's check is the last guard
    // against a balance below zero.
    expectOutcomes(db(), {
        {"a reservation the balance covers is granted", functions, {}, reserve(600), {}, {}, "rows true"},
        {"a reservation beyond what the other calls leave is refused", functions, {}, reserve(600), held(900001, 600), {}, "rows false"},
        {"an expired reservation holds nothing", functions, {}, reserve(600), held(900001, 600, "-1 minute"), {}, "rows true"},
        {"settling charges the reported cost and ends the reservation", functions, {}, settle(900001, 250), held(900001, 600),
         afterwards, "rows 750 -250/750 0"},
        {"settling never charges what the other calls hold", functions, {}, settle(900001, 900),
         held(900001, 400) + held(900002, 500), afterwards, "rows 500 -500/500 1"},
        {"a signed-in user cannot reserve credits", user, buyer, reserve(0), {}, {}, "refused"},
        {"a signed-in user cannot settle a call", user, buyer, settle(900001, 0), held(900001, 10), {}, "refused"},
        {"a signed-in user cannot read the reservations", user, buyer,
         QStringLiteral("select count(*) from tolvane_private.model_proxy_reservations"), {}, {}, "refused"},
        {"no write takes a balance below zero", functions, {},
         QStringLiteral("with c as (update public.user_balances set credits = -1 where user_id = '%1' returning 1) select count(*) from c").arg(buyer),
         {}, {}, "error 23514"},
    });
}

TEST_F(PostgresSchemaTest, ModelCallRequestIdsAreSpentOnceAndCostsBeyondTheBalanceBecomeDebts) {
    const QString buyer = userId("debt-buyer"), other = userId("debt-other");
    const auto fixture = db().sql(QStringLiteral("insert into public.user_balances (user_id, credits) values ('%1', 1000)").arg(buyer));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString functions = QStringLiteral("service_role"), user = QStringLiteral("authenticated");
    // Gives an expression and not a whole statement, so a case can join two claims in one select
    // or negate one.
    const auto claim = [&](const QString &who, const char *id) {
        return QStringLiteral("tolvane_private.claim_model_request('%1', '%2')").arg(who, QLatin1String(id));
    };
    // A running call of request id "r9" holding `amount` (an id far above the sequence's).
    const auto running = [&](int amount) {
        // Claims the request id before it adds the reservation, as a real call would have done.
        // Without the claim the cases on a spent or released id would have nothing to find.
        return QStringLiteral("select %1; insert into tolvane_private.model_proxy_reservations (id, user_id, model_id, request_id, amount) "
                              "values (900001, '%2', 'fast', 'r9', %3);").arg(claim(buyer, "r9"), buyer).arg(amount);
    };
    // Sets the debt to the amount given as %1 for the user %2.
    const QString owesNothing = QStringLiteral("update public.user_balances set debt = %1 where user_id = '%2';");
    // The balance, the debt and the ledger's entries (type/amount/debt left).
    const QString afterwards = QStringLiteral(
        "select credits || ' ' || debt || ' ' || coalesce((select string_agg(type || '/' || amount || '/' || coalesce(meta->>'debt', '-'), ',' order by id) "
        "from public.billing_ledger where user_id = '%1'), '') from public.user_balances where user_id = '%1'").arg(buyer);
    // A request id is spent per user: the same text from another user is a new one. Settling keeps
    // it spent, releasing frees it. A cost of 1500 against 1000 takes the whole balance and leaves
    // a debt of 500, with both numbers in one ledger entry. A debt of 1200 cannot be paid from
    // 1000, and even a call that reserves nothing is refused. A debt of 300 is paid first, which
    // leaves 700, enough for the 600 asked; its entry has the type "debt" and no remaining debt
    // noted, hence the "-".
    expectOutcomes(db(), {
        {"a request id is taken once", functions, {},
         QStringLiteral("select (%1 and not %1)::text").arg(claim(buyer, "r1")), {}, {}, "rows true"},
        {"another user's request id of the same text is its own", functions, {},
         QStringLiteral("select (%1 and %2)::text").arg(claim(buyer, "r1"), claim(other, "r1")), {}, {}, "rows true"},
        {"a settled call's request id stays spent", functions, {},
         QStringLiteral("select tolvane_private.settle_model_credits(900001, 10, null, 1, 1, '{}')"), running(100),
         QStringLiteral("select (not %1)::text").arg(claim(buyer, "r9")), "rows true"},
        {"a released call's request id may be sent again", functions, {},
         QStringLiteral("select tolvane_private.release_model_credits(900001)"), running(100),
         QStringLiteral("select %1::text").arg(claim(buyer, "r9")), "rows true"},
        {"a cost above the balance takes the balance and leaves the rest as a debt", functions, {},
         QStringLiteral("select tolvane_private.settle_model_credits(900001, 1500, null, 1, 1, '{}')"), running(100), afterwards,
         "rows 0 500 usage/-1000/500"},
        {"a debt the balance cannot pay refuses the next call", functions, {},
         QStringLiteral("select (tolvane_private.reserve_model_credits('%1', 0, 'fast', 'r2') is null)::text").arg(buyer),
         owesNothing.arg(1200).arg(buyer), {}, "rows true"},
        {"a debt the balance can pay is paid before the call", functions, {},
         QStringLiteral("select (tolvane_private.reserve_model_credits('%1', 600, 'fast', 'r2') is not null)::text").arg(buyer),
         owesNothing.arg(300).arg(buyer), afterwards, "rows 700 0 debt/-300/-"},
        {"no write takes a debt below zero", functions, {},
         QStringLiteral("with c as (update public.user_balances set debt = -1 where user_id = '%1' returning 1) select count(*) from c").arg(buyer),
         {}, {}, "error 23514"},
        {"a signed-in user cannot take a request id", user, buyer, QStringLiteral("select %1::text").arg(claim(buyer, "r3")), {}, {},
         "refused"},
        {"a signed-in user cannot read the request ids", user, buyer, QStringLiteral("select count(*) from tolvane_private.model_proxy_requests"),
         {}, {}, "refused"},
    });
}

TEST_F(PostgresSchemaTest, SignUpCreatesTheProfileWithAFreeValidUserName) {
    const QString taken = userId("signup-taken"), fresh = userId("signup-fresh");
    const auto fixture = db().sql(
        QStringLiteral("insert into auth.users (id, raw_user_meta_data) values ('%1', '{\"username\": \"taken_name\"}')").arg(taken));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    // %2 is the metadata as JSON, in which the user name is optional. Inserting the auth user is
    // all a case does; the profile has to come from the trigger.
    const QString signUp = QStringLiteral("insert into auth.users (id, raw_user_meta_data) values ('%1', '%2') returning 1");
    // A profile without a user name reads "(none)". A missing profile gives no row at all and
    // would read "rows null", so the two cannot be confused.
    const QString profile = QStringLiteral("select coalesce(username, '(none)') from public.profiles where id = '%1'").arg(fresh);
    // Role and user are empty, since at sign-up there is no signed-in caller yet. A taken name
    // fails as a duplicate and a badly formed or empty one on the table's check. The error ends
    // the insert of the auth user as well, so no account is left without its profile.
    expectOutcomes(db(), {
        {"a sign-up gets its profile with its user name", {}, {}, signUp.arg(fresh, QStringLiteral("{\"username\": \"fresh_name\"}")), {},
         profile, "rows fresh_name"},
        {"a sign-up without a user name still gets a profile", {}, {}, signUp.arg(fresh, QStringLiteral("{}")), {}, profile, "rows (none)"},
        {"a taken user name is refused", {}, {}, signUp.arg(fresh, QStringLiteral("{\"username\": \"taken_name\"}")), {}, {}, "error 23505"},
        {"an invalid user name is refused", {}, {}, signUp.arg(fresh, QStringLiteral("{\"username\": \"Bad Name\"}")), {}, {}, "error 23514"},
        {"an empty user name is refused", {}, {}, signUp.arg(fresh, QStringLiteral("{\"username\": \"\"}")), {}, {}, "error 23514"},
    });
}

TEST_F(PostgresSchemaTest, ProfilesComeWithTheSignUpAndGoWithTheAccount) {
    const QString owner = userId("profile-row-owner");
    // The user name was changed just now (a stamp only the service sets).
    const auto fixture = db().sql(
        QStringLiteral("insert into auth.users (id, raw_user_meta_data) values ('%1', '{\"username\": \"row_owner\"}');"
                       "select set_config('request.jwt.claims', '{\"role\": \"service_role\"}', false);"
                       "update public.profiles set username_changed_at = now() where id = '%1';")
            .arg(owner));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated");
    // %2 is the column, used for the insert and for the update alike, and %3 its value as a SQL
    // expression. The insert names an id that exists, so it is the update half that runs.
    const QString upsert = QStringLiteral("with c as (insert into public.profiles (id, %2) values ('%1', %3) on conflict (id) do update "
                                          "set %2 = excluded.%2 returning 1) select count(*) from c");
    // A user can neither delete its profile nor write a new one after it is gone, which would be a
    // way round the wait between two changes of the user name. The upsert of the settings still
    // has to work, so the insert cannot simply be forbidden: it passes where the row exists. The
    // same upsert with a user name meets the rule on changes, since the fixture has just stamped
    // one, and answers 22023. The service role may delete the row, as happens with the account.
    expectOutcomes(db(), {
        {"a user cannot remove its profile", user, owner,
         QStringLiteral("with c as (delete from public.profiles where id = '%1' returning 1) select count(*) from c").arg(owner), {}, {},
         "refused"},
        {"a user cannot make its profile anew", user, owner,
         QStringLiteral("with c as (insert into public.profiles (id, username) values ('%1', 'row_again') returning 1) select count(*) from c")
             .arg(owner),
         QStringLiteral("delete from public.profiles where id = '%1'").arg(owner), {}, "refused"},
        {"the settings save upserts the profile", user, owner, upsert.arg(owner, QStringLiteral("user_settings"), QStringLiteral("'{\"a\": 1}'")),
         {}, {}, "rows 1"},
        {"an upsert keeps the user-name rule", user, owner, upsert.arg(owner, QStringLiteral("username"), QStringLiteral("'row_renamed'")), {},
         {}, "error 22023"},
        {"the service removes a profile with its account", QStringLiteral("service_role"), {},
         QStringLiteral("with c as (delete from public.profiles where id = '%1' returning 1) select count(*) from c").arg(owner), {}, {},
         "rows 1"},
    });
}

TEST_F(PostgresSchemaTest, ProfileProceduresReachOnlyTheCallersSubmissionAndSlot) {
    const QString owner = userId("profile-owner"), other = userId("profile-other");
    // 64 hexadecimal digits, the form the procedures ask for.
    const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    // Two submissions for one species with 4 and 8 hours of sunlight, thresholds [1, 3] and [3],
    // and a care tip in the first alone. The owner holds two running slots. One is for "s-gone",
    // which is not put among the species, so that a seed for it fails on the species and not for
    // want of a slot.
    const auto fixture = db().sql(QStringLiteral(
        "insert into public.orchard_user_species_submissions (id, user_id, species_id, sunlight_hours_min, care_tips, stage_thresholds) "
        "values ('sub-o', '%1', 's1', 4, 'own', '[1, 3]'), ('sub-x', '%2', 's1', 8, null, '[3]');"
        "insert into public.orchard_ai_generation_slots (target, holder_id, prompt_hash, status, granted_at) "
        "values ('species:s-held', '%1', '%3', 'running', now()), ('species:s-gone', '%1', '%3', 'running', now());"
        "insert into public.orchard_species (id) values ('s1'), ('s2'), ('s-held') on conflict do nothing;").arg(owner, other, hash));
    ASSERT_TRUE(fixture.ok) << fixture.error.toStdString();
    const QString user = QStringLiteral("authenticated");
    // Read after the calls as the superuser, so it shows what is stored and not what the caller
    // was told.
    const QString shared = QStringLiteral("select is_shared::text from public.orchard_user_species_submissions where id = 'sub-o'");
    // Joins the fields of one species' aggregate into a line. Two cases change this text with
    // replace(), to read the model's name in place of the care tips or to leave out the fields
    // that a failure marker does not fill; a null among them would make the whole line null.
    const QString aggregate = QStringLiteral(
        "select source || ' ' || sample_count || ' ' || sunlight_hours_min || ' ' || care_tips || ' ' || stage_thresholds::text "
        "from public.orchard_species_profiles_aggregate where species_id = '%1'");
    // %1 is the prompt hash. The cases alter copies of this text, as replace() changes a string in
    // place, to try another species or a star value out of range.
    const QString seed = QStringLiteral("select public.seed_ai_species_aggregate('s-held', 6, null, null, 3.5, 'tip', '[0.5, 2]', 'aux', '%1')::text");
    const QString versionOf = QStringLiteral("select version from public.orchard_dictionary_versions where table_name = 'orchard_species_profiles_aggregate'");
    // With both submissions shared, the aggregate has 2 samples and (4 + 8) / 2 = 6 hours. The
    // thresholds are averaged by position: 1 and 3 give 2, and the second place has one value, 3.
    // A seed gives 0 samples, and its care text is left out of the shared row. Changing the hash's
    // first digit to "f" keeps it well formed, so that refusal is about the slot's own hash. A
    // failure mark by a user who does not hold the slot is no error but writes nothing.
    expectOutcomes(db(), {
        {"the owner shares its submission", user, owner, QStringLiteral("select public.share_species_submission('sub-o')::text"), {}, shared,
         "rows true"},
        {"sharing computes the aggregate", user, owner,
         QStringLiteral("select public.share_species_submission('sub-o')::text"),
         QStringLiteral("update public.orchard_user_species_submissions set is_shared = true where id = 'sub-x'"), aggregate.arg("s1"),
         "rows community 2 6 own [2, 3]"},
        {"sharing raises the aggregate's version", user, owner, QStringLiteral("select public.share_species_submission('sub-o')::text"), {},
         versionOf, "rows 1"},
        {"another user cannot share the owner's submission", user, other,
         QStringLiteral("select public.share_species_submission('sub-o')::text"), {}, {}, "error P0002"},
        {"a user cannot share by writing the flag", user, owner,
         QStringLiteral("update public.orchard_user_species_submissions set is_shared = true where id = 'sub-o' returning 1"), {}, shared,
         "rows false"},
        {"another user cannot overwrite the owner's submission", user, other,
         QStringLiteral("insert into public.orchard_user_species_submissions (user_id, species_id, care_tips) values ('%1', 's1', 'x') "
                        "on conflict (user_id, species_id) do update set care_tips = excluded.care_tips returning 1").arg(owner),
         {}, {}, "refused"},
        {"an anonymous caller cannot ask for a slot", QStringLiteral("anon"), {},
         QStringLiteral("select public.request_ai_species_generation('s2', null, 'aux', '%1')::text").arg(hash), {}, {}, "refused"},
        {"a free target's slot is granted", user, other,
         QStringLiteral("select public.request_ai_species_generation('s2', null, 'aux', '%1')::text").arg(hash), {}, {}, "rows true"},
        {"a held slot is not granted again", user, other,
         QStringLiteral("select public.request_ai_species_generation('s-held', null, 'aux', '%1')::text").arg(hash), {}, {}, "rows false"},
        {"a prompt hash must be hexadecimal", user, other,
         QStringLiteral("select public.request_ai_species_generation('s2', null, 'aux', 'x')::text"), {}, {}, "error 22023"},
        {"no slot for a species the dictionary lacks", user, other,
         QStringLiteral("select public.request_ai_species_generation('s-made-up', null, 'aux', '%1')::text").arg(hash), {}, {}, "error P0002"},
        {"no seed for a species the dictionary lacks", user, owner,
         QString(seed).replace(QStringLiteral("'s-held'"), QStringLiteral("'s-gone'")).arg(hash), {}, {}, "error P0002"},
        {"a seed out of range is refused", user, owner, QString(seed).replace(QStringLiteral("3.5"), QStringLiteral("-99")).arg(hash), {},
         {}, "error 23514"},
        {"a submission out of range is refused", user, owner,
         QStringLiteral("update public.orchard_user_species_submissions set sunlight_hours_min = 1e300 where id = 'sub-o' returning 1"), {}, {},
         "error 23514"},
        {"a care tip beyond 200 characters is refused", user, owner,
         QStringLiteral("update public.orchard_user_species_submissions set care_tips = repeat('x', 201) where id = 'sub-o' returning 1"), {},
         {}, "error 23514"},
        {"the editor's half star is kept", user, owner,
         QStringLiteral("update public.orchard_user_species_submissions set light_intensity_stars = 0.5 where id = 'sub-o' returning 1"), {},
         {}, "rows 1"},
        {"the holder seeds the target", user, owner, seed.arg(hash), {}, aggregate.arg("s-held").replace("care_tips", "ai_model"),
         "rows ai 0 6 aux [0.5, 2]"},
        {"a seed's care text is not the shared one", user, owner, seed.arg(hash), {},
         QStringLiteral("select coalesce(care_tips, 'none') from public.orchard_species_profiles_aggregate where species_id = 's-held'"),
         "rows none"},
        {"another user cannot seed a held target", user, other, seed.arg(hash), {}, {}, "refused"},
        {"a seed needs the slot's prompt hash", user, owner, seed.arg(QString(hash).replace(0, 1, "f")), {}, {}, "refused"},
        {"another user's failure mark changes nothing", user, other,
         QStringLiteral("select public.mark_ai_generation_failed('s-held', null)::text"), {},
         QStringLiteral("select count(*) from public.orchard_species_profiles_aggregate where species_id = 's-held'"), "rows 0"},
        {"the holder's failure mark writes the marker", user, owner,
         QStringLiteral("select public.mark_ai_generation_failed('s-held', null)::text"), {}, aggregate.arg("s-held").replace(
             QStringLiteral(" || ' ' || sunlight_hours_min || ' ' || care_tips || ' ' || stage_thresholds::text"), QString()),
         "rows ai 0"},
    });
}
}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
