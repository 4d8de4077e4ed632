/*
 * Checks the path of dictionary data from JSON rows through the local mirror to typed records, and
 * with a test backend also the way from the server into that mirror. The local tests fill the
 * mirror directly and look at decoding, sorting, watching and the skipping of broken rows. The
 * backend tests write rows with a service client, then let a separate device pull and read them
 * through repositories whose readiness callback goes to the sync controller. That controller has
 * to be told of the signed-in user before a read can trigger a pull. Creating a cultivar goes the
 * other way, to the backend first and then into the local list.
 */
#include <gtest/gtest.h>

#include "services/orchard/orchard_local_fixture.h"
#include "support/qt_gtest_printers.h"
#include "services/sync/sync_client_fixture.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Builds a cultivar row as the backend would deliver it, with the id doubling as canonical name. A
// flag given as nullopt is left out of the row, which is not the same as false: it tests what
// decoding does with a missing key.
Json cultivar(const char *id, const char *species, const char *zh, std::optional<bool> verified, std::optional<bool> unspecified) {
    Json row{{"id", id}, {"species_id", species}, {"canonical_name", id}, {"display_name_zh", zh},
             {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
    if (verified) row["is_verified"] = *verified;
    if (unspecified) row["is_unspecified"] = *unspecified;
    return row;
}

// Takes any list whose elements have an id, so it serves species and cultivars alike, and keeps
// the order for the sorting checks.
QStringList ids(const auto &list) {
    QStringList out;
    for (const auto &e : list) out << e.id;
    return out;
}

}  // namespace

TEST(OrchardSpeciesDictionary, RecordsDecodeWithDefaultsAndTruncatedNumbers) {
    Json species = OrchardLocalFixture::speciesRow("s1", "apple", "苹果", true);
    // Missing keys must decode to an empty list and to false. The same key with a wrong type is an
    // error, as the last check of this test shows.
    species.erase("aliases");
    species.erase("is_verified");
    const SpeciesEntity s = SpeciesEntity::fromJson(species);
    EXPECT_EQ(s.emoji, "🌿");
    EXPECT_TRUE(s.aliases.isEmpty());
    EXPECT_FALSE(s.isVerified);
    // Writing a record out and reading it again must give an equal record, defaults included.
    EXPECT_EQ(SpeciesEntity::fromJson(s.toJson()), s);
    EXPECT_TRUE(s.toString().startsWith("SpeciesEntity(id: s1, canonicalName: apple, displayNameZh: 苹果, displayNameEn: null"));

    Json c = cultivar("c1", "s1", "富士", std::nullopt, std::nullopt);
    // Numbers may arrive as floating point and are cut, not rounded: 350.7 becomes 350, and the
    // month 7.0 becomes 7.
    c["chill_hours_min"] = 350.7;
    c["ripening_month"] = {7.0, 8};
    const CultivarEntity parsed = CultivarEntity::fromJson(c);
    EXPECT_EQ(parsed.chillHoursMin, 350);
    EXPECT_EQ(parsed.ripeningMonth, (QList<int>{7, 8}));
    EXPECT_FALSE(parsed.isUnspecified || parsed.isVerified);
    EXPECT_EQ(CultivarEntity::fromJson(parsed.toJson()), parsed);

    Json missing = c;
    // The Chinese name has no default, so a row without it does not decode.
    missing.erase("display_name_zh");
    EXPECT_THROW(CultivarEntity::fromJson(missing), ArgumentError);
    species["is_verified"] = "yes";
    EXPECT_THROW(SpeciesEntity::fromJson(species), ArgumentError);
}

TEST(OrchardSpeciesDictionary, RepositoriesReadTheLocalMirrorInDictionaryOrder) {
    OrchardLocalFixture f;
    // Stored in an order unlike the expected one, so the result cannot be right by mere insertion
    // order.
    f.setDictionary(kSpeciesTable, {OrchardLocalFixture::speciesRow("s-b", "blueberry", "蓝莓", false),
                                    OrchardLocalFixture::speciesRow("s-p", "pitaya", "火龙果", false),
                                    OrchardLocalFixture::speciesRow("s-a", "apple", "苹果", true)});
    // Verified first whatever the names; then code-unit order of the Chinese names (火 < 蓝).
    EXPECT_EQ(ids(runTask(f.species->listAll())), (QStringList{"s-a", "s-p", "s-b"}));
    EXPECT_EQ(runTask(f.species->getById("s-b"))->canonicalName, "blueberry");
    // An unknown id gives an empty optional, not an exception.
    EXPECT_EQ(runTask(f.species->getById("nope")), std::nullopt);

    // Declared before the subscription, whose callback writes to it by reference, so it is
    // destroyed after it.
    QList<SpeciesEntity> watched;
    auto watch = f.species->watchSpecies([&](const QList<SpeciesEntity> &list) { watched = list; });
    // The present list arrives without any change being made, but not at once, hence the waiting.
    // It is an ASSERT because the next step makes sense just when the first list has come.
    ASSERT_TRUE(spinUntil([&] { return watched.size() == 3; }));
    // Replaces the whole table, so the watcher must see the three old species go as well as the
    // new one come.
    f.setDictionary(kSpeciesTable, {OrchardLocalFixture::speciesRow("s-x", "pear", "梨", false)});
    EXPECT_TRUE(spinUntil([&] { return ids(watched) == QStringList{"s-x"}; }));

    // Covers each sorting step: the unspecified entry comes first, then verified ones, then the
    // rest, each group by the code units of the Chinese name. So 乔纳金 comes before 红富士 and 乙品种
    // before 北斗. "user-a" has no verified flag and sorts with the unverified, and "other" belongs
    // to another species and must not appear.
    f.setDictionary(kCultivarsTable, {cultivar("user-b", "s-a", "北斗", false, std::nullopt),
                                      cultivar("ver-z", "s-a", "红富士", true, false),
                                      cultivar("other", "s-b", "蓝丰", true, false),
                                      cultivar("unspec", "s-a", "不确定 / 通用", true, true),
                                      cultivar("ver-a", "s-a", "乔纳金", true, std::nullopt),
                                      cultivar("user-a", "s-a", "乙品种", std::nullopt, std::nullopt)});
    EXPECT_EQ(ids(runTask(f.cultivars->listBySpecies("s-a"))),
              (QStringList{"unspec", "ver-a", "ver-z", "user-a", "user-b"}));
    EXPECT_TRUE(runTask(f.cultivars->listBySpecies("s-none")).isEmpty());
    EXPECT_EQ(runTask(f.cultivars->getById("other"))->displayNameZh, "蓝丰");
    EXPECT_EQ(runTask(f.cultivars->getById("nope")), std::nullopt);

    // Rows that do not decode (not an object, a field of the wrong type) are skipped; the rest list.
    const QString cultivars = QString::fromLatin1(kCultivarsTable);
    // Turns a good row into the stored form, its id beside the JSON text, so it can be put into
    // the table next to the broken ones.
    const auto stored = [](const QString &table, const Json &row) {
        return LocalDictionaryRowsCompanion::insert(table, fromStd(row["id"].get<std::string>()), fromStd(row.dump()));
    };
    // Written straight to the database, since the broken rows are given as raw text. The first is
    // valid JSON but no object; the second is an object whose ripening_month is a number where a
    // list belongs.
    runTask(f.db->replaceDictionary({LocalDictionaryRowsCompanion::insert(cultivars, "bad", "[1]"),
                                     LocalDictionaryRowsCompanion::insert(cultivars, "bad-field",
                                                                          R"({"id":"bad-field","species_id":"s-a","ripening_month":7})"),
                                     stored(cultivars, cultivar("other", "s-b", "蓝丰", true, false)),
                                     stored(cultivars, cultivar("ver-a", "s-a", "乔纳金", true, std::nullopt))},
                                    cultivars));
    // Looking up a good row must work although broken ones share its table.
    EXPECT_EQ(runTask(f.cultivars->getById("other"))->displayNameZh, "蓝丰");
    EXPECT_EQ(ids(runTask(f.cultivars->listBySpecies("s-a"))), QStringList{"ver-a"});
    const QString species = QString::fromLatin1(kSpeciesTable);
    // This time the text is not even valid JSON; the species list has to pass over it in the same
    // way.
    runTask(f.db->replaceDictionary({LocalDictionaryRowsCompanion::insert(species, "bad", "{"),
                                     stored(species, OrchardLocalFixture::speciesRow("s-x", "pear", "梨", false))},
                                    species));
    EXPECT_EQ(ids(runTask(f.species->listAll())), QStringList{"s-x"});
}

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Needs a running backend, whose address and keys come from the suite. The tables with species and
// cultivars are emptied before each test, but the one with the dictionary versions is not, so the
// tests upsert their version rows and use rising numbers: 1, 5 and 9.
class OrchardDictionaryBackendTest : public BackendSuite {
protected:
    // Each test pulls the dictionary its own rows make.
    void SetUp() override { emptyTables({QStringLiteral("orchard_cultivars"), QStringLiteral("orchard_species")}); }
};

// The dictionary pull carries every key of the species and cultivar records into the local
// mirror, which the repositories then read.
TEST_F(OrchardDictionaryBackendTest, PulledRowsDecodeAsTheRecordsTheBackendHolds) {
    const auto keys = parseJson(readFileBytes(dataDir->filePath("backend/keys.json")).value_or(QByteArray()));
    // This client uses the service key and plays the backend's own side: it plants rows, verified
    // ones included, that the users' clients below are not allowed to write.
    BackendClient service(BackendConfig{config.url, keys ? jsonString(*keys, "service_key") : QString()}, QString());
    Json apple = OrchardLocalFixture::speciesRow("s-apple", "apple", "苹果", true, {"林檎"}, "Apple");
    apple["emoji"] = "🍎";
    Json generic = cultivar("c-generic", "s-apple", "不确定 / 通用", true, true);
    // Fields that are optional in the record are filled in, so that a key lost on the way into the
    // mirror would be noticed.
    generic["ripening_month"] = {9, 10};
    generic["chill_hours_min"] = 500;
    runTask(service.from("orchard_species").insert(apple).execute());
    runTask(service.from("orchard_cultivars").insert(generic).execute());
    for (const char *table : {"orchard_species", "orchard_cultivars"})
        runTask(service.from("orchard_dictionary_versions").upsert(Json{{"table_name", table}, {"version", 1}}).execute());

    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("dictionary"), true);
    // Pulled explicitly here, so an error of the sync itself is reported as such and not as an
    // empty list later.
    EXPECT_EQ(runTask(d.dictionary->pull()).error, std::nullopt);
    // Refers to the device by reference. The repositories holding the callback are declared after
    // the device and so are destroyed before it.
    auto ready = [&](QString table) { return d.controller->ensureTableReady(table); };
    SpeciesRepository species(d.db.get(), ready);
    CultivarRepository cultivars(d.db.get(), ready);
    const QList<SpeciesEntity> list = runTask(species.listAll());
    // Stops the test unless there is exactly one row, as the lines below index into the list.
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].emoji, "🍎");
    EXPECT_EQ(list[0].aliases, QStringList{"林檎"});
    EXPECT_EQ(list[0].displayNameEn, "Apple");
    const QList<CultivarEntity> appleCultivars = runTask(cultivars.listBySpecies("s-apple"));
    ASSERT_EQ(appleCultivars.size(), 1);
    EXPECT_TRUE(appleCultivars[0].isUnspecified);
    EXPECT_EQ(appleCultivars[0].ripeningMonth, (QList<int>{9, 10}));
    EXPECT_EQ(appleCultivars[0].chillHoursMin, 500);
}


// A user's cultivar is made by the backend: the row is the user's own, unverified, under an id
// the backend picks, and listed locally at once. A refusal (an unknown species, a name the
// species has, an overlong name) reaches the caller and leaves the local mirror as it was; signed
// out, nothing is sent at all. Nobody can make a cultivar verified: not by writing the table, not
// by passing the flag to the procedure.
TEST_F(OrchardDictionaryBackendTest, AUsersCultivarIsUnverifiedAndARefusalIsNotWrittenLocally) {
    const auto keys = parseJson(readFileBytes(dataDir->filePath("backend/keys.json")).value_or(QByteArray()));
    BackendClient service(BackendConfig{config.url, keys ? jsonString(*keys, "service_key") : QString()}, QString());
    runTask(service.from("orchard_species").upsert(OrchardLocalFixture::speciesRow("s-fig", "fig", "无花果", true)).execute());
    runTask(service.from("orchard_cultivars").upsert(cultivar("c-fig-generic", "s-fig", "不确定 / 通用", true, true)).execute());
    for (const char *table : {"orchard_species", "orchard_cultivars"})
        runTask(service.from("orchard_dictionary_versions").upsert(Json{{"table_name", table}, {"version", 5}}).execute());
    // Reads the backend directly and not the device's mirror, so it shows what was really stored.
    // A missing row comes back as a null value, which the check on the forged row uses.
    auto backendRow = [&](const QString &id) {
        const Json rows = runTask(service.from("orchard_cultivars").select("*").eq("id", id).execute());
        return rows.empty() ? Json() : rows[0];
    };

    SyncDevice a;
    a.start(config.url, config.publishableKey, uniqueEmail("cultivar-a"), true);
    // Without this the sync has no user, and the first read below would find an empty table.
    runTask(a.controller->onSignedIn(a.userId()));
    auto readyA = [&](QString table) { return a.controller->ensureTableReady(table); };
    // Creating a cultivar needs the user's client as a third argument; the repositories that just
    // read are built without it.
    CultivarRepository mine(a.db.get(), readyA, a.client.get());
    EXPECT_EQ(ids(runTask(mine.listBySpecies("s-fig"))), QStringList{"c-fig-generic"});

    // The Chinese name is padded on purpose: it has to come back trimmed, and the trimmed form is
    // what a later duplicate collides with.
    const CultivarEntity made = runTask(mine.create({"s-fig", "brown turkey", " 布兰瑞克 ", "Brown Turkey", std::nullopt}));
    EXPECT_FALSE(made.id.isEmpty());
    EXPECT_EQ(made.displayNameZh, "布兰瑞克");
    EXPECT_EQ(made.displayNameEn, "Brown Turkey");
    EXPECT_EQ(made.createdBy, a.userId());
    EXPECT_FALSE(made.isVerified);
    EXPECT_FALSE(made.isUnspecified);
    // Listed without a pull in between. Being unverified, the new row sorts behind the generic
    // one.
    EXPECT_EQ(ids(runTask(mine.listBySpecies("s-fig"))), (QStringList{"c-fig-generic", made.id}));
    EXPECT_EQ(backendRow(made.id).value("created_by", Json()), toStd(a.userId()));

    const struct {
        const char *name;
        // The two duplicates differ from the existing cultivar in the other name, so each shows
        // that one equal name is enough for a refusal. The blank name is not empty until trimmed,
        // and the overlong one has 101 characters, not bytes.
        CultivarRepository::NewCultivar cultivar;
    } refused[] = {
        {"unknown species", {"s-none", "x", "某品种", std::nullopt, std::nullopt}},
        {"a Chinese name the species has", {"s-fig", "another", "布兰瑞克", std::nullopt, std::nullopt}},
        {"a canonical name the species has", {"s-fig", "brown turkey", "褐色土耳其", std::nullopt, std::nullopt}},
        {"empty name", {"s-fig", "x", "  ", std::nullopt, std::nullopt}},
        {"overlong name", {"s-fig", "x", QString(101, QChar(0x65E0)), std::nullopt, std::nullopt}},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        // Any exception will do: what matters is that the refusal reaches the caller and, as the
        // next check shows, that the local list is still the same two rows.
        EXPECT_ANY_THROW(runTask(mine.create(c.cultivar)));
        EXPECT_EQ(ids(runTask(mine.listBySpecies("s-fig"))), (QStringList{"c-fig-generic", made.id}));
    }

    // Another user: a verified row of their own, or verifying the first user's, is refused; the
    // flag passed to the procedure is ignored.
    SyncDevice b;
    b.start(config.url, config.publishableKey, uniqueEmail("cultivar-b"), true);
    Json forged = cultivar("c-forged", "s-fig", "假无花果", true, false);
    // The row names the user who sends it, so the refusal does not hinge on a foreign owner.
    forged["created_by"] = toStd(b.userId());
    EXPECT_ANY_THROW(runTask(b.client->from("orchard_cultivars").insert(forged).execute()));
    // Such an update may raise an error or simply match no row. Both are accepted; the stored row
    // read afterwards decides.
    try {
        runTask(b.client->from("orchard_cultivars").update(Json{{"is_verified", true}}).eq("id", made.id).execute());
    } catch (const std::exception &) {
    }
    EXPECT_EQ(backendRow(made.id).value("is_verified", Json()), false);
    // The procedure's own parameters have the prefix "p_"; the three other keys try to set the
    // verified flag, the owner and the unspecified flag. The call itself must succeed, with those
    // keys having no effect: the row belongs to the caller, not to the first user named in it.
    const Json theirs = runTask(b.client->rpc("create_cultivar", Json{{"p_species_id", "s-fig"}, {"p_canonical_name", "b's fig"},
                                                                      {"p_display_name_zh", "乙的无花果"}, {"is_verified", true},
                                                                      {"created_by", toStd(a.userId())}, {"is_unspecified", true}}));
    const Json stored = backendRow(jsonString(theirs, "id"));
    EXPECT_EQ(stored.value("is_verified", Json()), false);
    EXPECT_EQ(stored.value("is_unspecified", Json()), false);
    EXPECT_EQ(stored.value("created_by", Json()), toStd(b.userId()));
    // The forged insert must have left nothing behind, beyond having raised an error.
    EXPECT_TRUE(backendRow("c-forged").is_null());

    // The species exists and the names are new, so the missing sign-in is the one reason left for
    // the failure.
    runTask(a.client->signOut());
    EXPECT_THROW(runTask(mine.create({"s-fig", "x", "某品种", std::nullopt, std::nullopt})), StateError);
}

// On a fresh device the dictionary is local once readiness returns. A readiness call made before
// the sync knew the user pulls nothing, but signing the sync in starts readiness over, so the
// first read after sign-in still pulls the table.
TEST_F(OrchardDictionaryBackendTest, TheFirstReadAfterSignInPullsTheDictionary) {
    const auto keys = parseJson(readFileBytes(dataDir->filePath("backend/keys.json")).value_or(QByteArray()));
    BackendClient service(BackendConfig{config.url, keys ? jsonString(*keys, "service_key") : QString()}, QString());
    runTask(service.from("orchard_species").upsert(OrchardLocalFixture::speciesRow("s-kiwi", "kiwifruit", "猕猴桃", true)).execute());
    runTask(service.from("orchard_dictionary_versions").upsert(Json{{"table_name", "orchard_species"}, {"version", 9}}).execute());

    // Signed in at the backend, but the controller has not been told yet. That gap is the state
    // the first read below is meant to hit.
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("readiness"), true);
    auto ready = [&](QString table) { return d.controller->ensureTableReady(table); };
    SpeciesRepository species(d.db.get(), ready);
    EXPECT_TRUE(runTask(species.listAll()).isEmpty());  // the sync has no user yet: nothing was pulled
    // The early read has to come before this line: it shows that a readiness call that pulled
    // nothing is not remembered as done, and the same repository then finds the species without
    // being built anew.
    runTask(d.controller->onSignedIn(d.userId()));
    EXPECT_TRUE(ids(runTask(species.listAll())).contains("s-kiwi"));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
