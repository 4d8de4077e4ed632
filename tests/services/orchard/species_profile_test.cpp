// The species care profile: reading its records, resolving a tree's six fields from the tree,
// the user's submissions and the aggregates with the pending and failed flags, the AI generator
// against the scripted model server, and the start of generations from resolved profiles (one
// per key, nothing shared marked for a device that could not run one).
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <qcoro/qcorotimer.h>

#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/species_ai_generator.h"
#include "services/orchard/species_profile_state.h"
#include "services/state/keyed_view_cache.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/test_helpers.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Builds the smallest aggregate row that fromJson accepts: the id and updated_at. Without
// updated_at reading throws, as ReadingRulesOfAggregatesAndSubmissions checks.
Json aggregateRow(const char *idKey, const char *id, Json extra = Json::object()) {
    Json row{{idKey, id}, {"updated_at", "2026-01-01T00:00:00Z"}};
    // Copied after the defaults, so a key in `extra` replaces a default of the same name instead
    // of adding a second one.
    for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
    return row;
}

// The id is derived from the target: target "c1" gives "sub-c1", which the toString check below
// relies on. The owner is "u1" unless `extra` names another.
Json submissionRow(const char *idKey, const char *target, Json extra = Json::object()) {
    Json row{{"id", std::string("sub-") + target}, {"user_id", "u1"}, {idKey, target},
             {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
    return row;
}

/// An in-memory repository that records the calls that reach the backend.
class FakeProfileRepository : public SpeciesProfileRepository {
public:
    // What the fake returns, by target id; an id that is not in a map reads as nullopt. Tests fill
    // the submissions, while speciesAggregates also grows when a species is seeded.
    std::map<QString, SpeciesProfileAggregate> speciesAggregates;
    std::map<QString, CultivarProfileAggregate> cultivarAggregates;
    std::map<QString, UserSpeciesSubmission> mySpecies;
    std::map<QString, UserCultivarSubmission> myCultivars;
    // The answer to a slot request. It is read after the simulated delay, so the value when the
    // request ends decides, not the one when it began.
    bool grantSlot = true;
    // Log of calls in the order they arrive. Submission reads start with "my"; slot, fail and seed
    // entries do not, and backendCalls() sorts them by that prefix. Aggregate reads, saves and
    // shares leave no entry.
    QStringList calls;
    // One object per seed, species or cultivar: the fields that were set plus the model and the
    // hash.
    QList<Json> seeds;

    QCoro::Task<std::optional<SpeciesProfileAggregate>> getSpeciesAggregate(QString id) override {
        co_return speciesAggregates.count(id) ? std::optional(speciesAggregates.at(id)) : std::nullopt;
    }
    QCoro::Task<std::optional<CultivarProfileAggregate>> getCultivarAggregate(QString id) override {
        co_return cultivarAggregates.count(id) ? std::optional(cultivarAggregates.at(id)) : std::nullopt;
    }
    QCoro::Task<std::optional<UserSpeciesSubmission>> getMySpeciesSubmission(QString id) override {
        calls << QStringLiteral("mySpecies ") + id;
        co_return mySpecies.count(id) ? std::optional(mySpecies.at(id)) : std::nullopt;
    }
    QCoro::Task<std::optional<UserCultivarSubmission>> getMyCultivarSubmission(QString id) override {
        calls << QStringLiteral("myCultivar ") + id;
        co_return myCultivars.count(id) ? std::optional(myCultivars.at(id)) : std::nullopt;
    }
    // Not a coroutine, so it throws at the call itself and not when the task is awaited. A test
    // that strays into saving therefore stops there.
    QCoro::Task<UserSpeciesSubmission> upsertSpeciesSubmission(QString, SubmissionDraft) override { throw StateError("unused"); }
    QCoro::Task<UserCultivarSubmission> upsertCultivarSubmission(QString, SubmissionDraft) override { throw StateError("unused"); }
    QCoro::Task<void> shareSpeciesSubmission(QString) override { co_return; }
    QCoro::Task<void> shareCultivarSubmission(QString) override { co_return; }
    // The entry is logged before the delay, so a request that is still waiting already counts. An
    // absent id is logged as "-": a cultivar target reads "slot - c-dk aux-model <hash>".
    QCoro::Task<bool> requestAiGeneration(std::optional<QString> s, std::optional<QString> c, QString model, QString hash) override {
        calls << QStringLiteral("slot %1 %2 %3 %4").arg(s.value_or("-"), c.value_or("-"), model, hash);
        co_await QCoro::sleepFor(std::chrono::milliseconds(200));  // a slow round trip: resolutions overlap it
        co_return grantSlot;
    }
    // Only logs. No marker is stored, so a later aiFailed in a test that uses this fake does not
    // come from a marker aggregate written here.
    QCoro::Task<void> markAiFailed(std::optional<QString> s, std::optional<QString> c) override {
        calls << QStringLiteral("fail %1 %2").arg(s.value_or("-"), c.value_or("-"));
        co_return;
    }
    QCoro::Task<void> seedAiSpeciesAggregate(QString id, AiAggregatePayload p, QString hash) override {
        calls << QStringLiteral("seed species ") + id;
        seeds << seedJson(p, hash);
        // As the pull that follows would bring it.
        SpeciesProfileAggregate seeded;
        // Assigns only the ProfileFields part. The payload's model and the hash are not carried
        // over, so aiModel stays unset in the stored aggregate.
        static_cast<ProfileFields &>(seeded) = p;
        seeded.speciesId = id;
        speciesAggregates[id] = seeded;
        co_return;
    }
    // Unlike the species version this stores no aggregate: after a cultivar seed,
    // getCultivarAggregate still answers with what the test put in the map.
    QCoro::Task<void> seedAiCultivarAggregate(QString id, AiAggregatePayload p, QString hash) override {
        calls << QStringLiteral("seed cultivar ") + id;
        seeds << seedJson(p, hash);
        co_return;
    }
    // Leaves the slot, fail and seed entries in their order, so an empty list proves that a
    // generation asked nothing of the backend.
    QStringList backendCalls() const {
        QStringList out;
        for (const QString &c : calls)
            if (!c.startsWith("my")) out << c;
        return out;
    }

private:
    // Goes through SubmissionDraft::toMap, which writes only the fields that are set. A seed
    // without values therefore comes out as just the model and the hash.
    static Json seedJson(const AiAggregatePayload &p, const QString &hash) {
        SubmissionDraft d;
        static_cast<ProfileFields &>(d) = p;
        Json j = d.toMap();
        j["model"] = p.model;
        j["hash"] = hash;
        return j;
    }
};

// Takes a double so that the tables can write real(5) and still hold a floating-point
// ProfileValue, which is what the number fields resolve to.
std::optional<ProfileValue> real(double d) { return ProfileValue(d); }

}  // namespace

// ---- records ---------------------------------------------------------------------------------

// Aggregates read stage thresholds leniently and submissions strictly; missing source and count
// take their defaults; a record writes every key in order.
TEST(SpeciesProfileRecords, ReadingRulesOfAggregatesAndSubmissions) {
    // A row with only its id and updated_at reads as AI-made with no values, and that is exactly
    // what counts as a failure marker.
    const SpeciesProfileAggregate bare = SpeciesProfileAggregate::fromJson(aggregateRow("species_id", "s1"));
    EXPECT_EQ(bare.source, AggregateSource::ai);
    EXPECT_EQ(bare.sampleCount, 0);
    EXPECT_TRUE(bare.isFailureMarker());

    // The same thresholds are read by both kinds of record. For [1, "x", 2.5] the aggregate drops
    // "x" and keeps [1, 2.5], while the submission throws. An empty list is no value for an
    // aggregate but a real value for a submission, and the resolver depends on that difference.
    const struct {
        const char *name;
        Json thresholds;
        std::optional<QList<double>> aggregate;  // what the aggregate reads
        // When true, `submission` is not compared, because reading the row has to throw.
        bool submissionFails;
        std::optional<QList<double>> submission;
    } cases[] = {
        {"mixed kinds", Json{1, "x", 2.5}, QList<double>{1.0, 2.5}, true, {}},
        {"empty", Json::array(), std::nullopt, false, QList<double>{}},
        {"no numbers", Json{"a", nullptr}, std::nullopt, true, {}},
        {"not a list", "1,2", std::nullopt, true, {}},
        {"numbers", Json{0.5, 2, 4, 12}, QList<double>{0.5, 2, 4, 12}, false, QList<double>{0.5, 2, 4, 12}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CultivarProfileAggregate::fromJson(aggregateRow("cultivar_id", "c1", {{"stage_thresholds", c.thresholds}})).stageThresholds,
                  c.aggregate);
        const Json row = submissionRow("species_id", "s1", {{"stage_thresholds", c.thresholds}});
        if (c.submissionFails) EXPECT_THROW(UserSpeciesSubmission::fromJson(row), ArgumentError);
        else EXPECT_EQ(UserSpeciesSubmission::fromJson(row).stageThresholds, c.submission);
    }

    // The default source applies only when the key is absent; an unknown name is an error. Numbers
    // in stored rows are strict too: the text "3" is refused here, although
    // SpeciesAiGenerator::readAnswer accepts numeric text from a model.
    EXPECT_THROW(SpeciesProfileAggregate::fromJson(aggregateRow("species_id", "s1", {{"source", "crowd"}})), ArgumentError);
    EXPECT_THROW(SpeciesProfileAggregate::fromJson(aggregateRow("species_id", "s1", {{"watering_stars", "3"}})), ArgumentError);
    EXPECT_THROW(SpeciesProfileAggregate::fromJson(Json{{"species_id", "s1"}}), ArgumentError);  // no updated_at

    const SpeciesProfileAggregate full = SpeciesProfileAggregate::fromJson(
        aggregateRow("species_id", "s1", {{"sunlight_hours_min", 6}, {"care_tips", "勤浇水"}, {"sample_count", 3.9}, {"source", "mixed"},
                                          {"ai_model", "m"}, {"ai_generated_at", "2026-02-01T00:00:00Z"}}));
    // The count is cut, not rounded: 3.9 becomes 3.
    EXPECT_EQ(full.sampleCount, 3);
    EXPECT_EQ(full.sunlightHoursMin, 6.0);
    EXPECT_EQ(SpeciesProfileAggregate::fromJson(full.toJson()), full);
    // Compares the order as well as the names, so Json must keep insertion order. Fields the row
    // never had, such as watering_stars, are written as well.
    QStringList keys;
    const Json written = full.toJson();
    for (auto it = written.begin(); it != written.end(); ++it) keys << fromStd(it.key());
    EXPECT_EQ(keys, (QStringList{"species_id", "sunlight_hours_min", "sunlight_hours_max", "light_intensity_stars", "watering_stars",
                                 "care_tips", "stage_thresholds", "sample_count", "source", "ai_generated_at", "ai_model", "updated_at"}));

    // An explicit null for is_shared reads as false, and an absent weight as 1.0.
    const UserCultivarSubmission mine = UserCultivarSubmission::fromJson(submissionRow("cultivar_id", "c1", {{"is_shared", nullptr}}));
    EXPECT_FALSE(mine.isShared);
    EXPECT_EQ(mine.weight, 1.0);
    // The row held six keys and fourteen are written, so a record writes its unset fields too. A
    // draft does the opposite and leaves them out.
    EXPECT_EQ(mine.toJson().size(), 14u);
    EXPECT_EQ(UserCultivarSubmission::fromJson(mine.toJson()), mine);
    // Records that compare equal must hash equal, or lookups in a QHash or QSet would miss them.
    EXPECT_EQ(qHash(mine), qHash(UserCultivarSubmission::fromJson(mine.toJson())));
    EXPECT_TRUE(mine.toString().startsWith("UserCultivarSubmission(id: sub-c1"));

    SubmissionDraft draft;
    // A null QString inside the optional still counts as set, so it is written as "" and not left
    // out. Only an empty optional means that the field was not edited, which is how a save keeps
    // the other stored fields.
    draft.careTips = QString();
    draft.stageThresholds = QList<double>{1, 2};
    EXPECT_EQ(draft.toMap(), (Json{{"care_tips", ""}, {"stage_thresholds", {1.0, 2.0}}}));
}

// ---- resolver --------------------------------------------------------------------------------

// Field by field the first source with a value wins; the two flags follow what is missing.
TEST(SpeciesProfileResolver, PrecedenceAndFlags) {
    // Three shapes of tree: with a cultivar, with a species alone, and with no ids, for which
    // there is nothing to generate.
    TreeEntity withBoth;
    withBoth.speciesId = "s1";
    withBoth.cultivarId = "c1";
    TreeEntity speciesOnly;
    speciesOnly.speciesId = "s1";
    TreeEntity bare;

    auto speciesAgg = [](Json extra) { return SpeciesProfileAggregate::fromJson(aggregateRow("species_id", "s1", std::move(extra))); };
    auto cultivarAgg = [](Json extra) { return CultivarProfileAggregate::fromJson(aggregateRow("cultivar_id", "c1", std::move(extra))); };
    // The numbers differ per source so that a result shows where it came from: 5 hours with 4
    // samples is the species, 7 hours with 2 samples the cultivar.
    const SpeciesProfileAggregate communitySpecies = speciesAgg({{"sunlight_hours_min", 5}, {"watering_stars", 3}, {"source", "community"},
                                                                 {"sample_count", 4}});
    const CultivarProfileAggregate mixedCultivar = cultivarAgg({{"sunlight_hours_min", 7}, {"source", "mixed"}, {"sample_count", 2}});
    // Names neither source nor count, so it reads as ai with 0 samples, and the expected value is
    // {"AI", ai, 0}.
    const CultivarProfileAggregate aiCultivar = cultivarAgg({{"care_tips", "AI"}});
    const SpeciesProfileAggregate marker = speciesAgg({});
    const CultivarProfileAggregate cultivarMarker = cultivarAgg({});
    const UserSpeciesSubmission mySpecies = UserSpeciesSubmission::fromJson(submissionRow("species_id", "s1", {{"sunlight_hours_max", 9}}));
    // Holds an empty text and an empty list on purpose: both are set values and must win over
    // lower sources. Its maximum of 8 competes with the 9 of the species submission.
    const UserCultivarSubmission myCultivar = UserCultivarSubmission::fromJson(
        submissionRow("cultivar_id", "c1", {{"care_tips", ""}, {"stage_thresholds", Json::array()}, {"sunlight_hours_max", 8}}));
    TreeEntity overridden = withBoth;
    overridden.customProfileOverrides.sunlightHoursMin = 1;

    const struct {
        const char *name;
        TreeEntity tree;
        std::optional<UserCultivarSubmission> myCultivar;
        std::optional<UserSpeciesSubmission> mySpecies;
        std::optional<CultivarProfileAggregate> cultivar;
        std::optional<SpeciesProfileAggregate> species;
        // Three of the six fields are compared. The last part of a ResolvedValue is the sample
        // count: aggregates supply it, even when it is 0, while overrides and the user's own
        // values leave it empty.
        ResolvedValue sunMin, sunMax, careTips;
        // In these cases a flag is set only when no source gives a value. The tree's own target
        // then decides: its aggregate absent means pending, its marker means failed. With a
        // cultivar on the tree, a marker on the species alone still leaves the profile pending,
        // while a cultivar marker with nothing else is a failure.
        bool pending, failed;
    } cases[] = {
        {"nothing at all without ids", bare, {}, {}, {}, {}, {}, {}, {}, false, false},
        {"species tree without aggregate", speciesOnly, {}, {}, {}, {}, {}, {}, {}, true, false},
        {"community species", speciesOnly, {}, {}, {}, communitySpecies, {real(5), ProfileSource::speciesCommunity, 4}, {}, {}, false, false},
        {"failure marker", speciesOnly, {}, {}, {}, marker, {}, {}, {}, false, true},
        {"cultivar missing, species has values", withBoth, {}, {}, {}, communitySpecies,
         {real(5), ProfileSource::speciesCommunity, 4}, {}, {}, false, false},
        {"cultivar missing, valueless species", withBoth, {}, {}, {}, marker, {}, {}, {}, true, false},
        {"mixed cultivar over community species", withBoth, {}, {}, mixedCultivar, communitySpecies,
         {real(7), ProfileSource::cultivarCommunity, 2}, {}, {}, false, false},
        {"ai cultivar with values", withBoth, {}, {}, aiCultivar, {}, {}, {}, {ProfileValue(QString("AI")), ProfileSource::ai, 0}, false, false},
        {"cultivar marker", withBoth, {}, {}, cultivarMarker, communitySpecies, {real(5), ProfileSource::speciesCommunity, 4}, {}, {}, false,
         false},
        {"cultivar marker, nothing else", withBoth, {}, {}, cultivarMarker, {}, {}, {}, {}, false, true},
        {"mine: cultivar over species, empty text wins", withBoth, myCultivar, mySpecies, aiCultivar, communitySpecies,
         {real(5), ProfileSource::speciesCommunity, 4}, {real(8), ProfileSource::mine, {}}, {ProfileValue(QString()), ProfileSource::mine, {}},
         false, false},
        {"override first", overridden, myCultivar, {}, mixedCultivar, {}, {real(1), ProfileSource::singleOverride, {}},
         {real(8), ProfileSource::mine, {}}, {ProfileValue(QString()), ProfileSource::mine, {}}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ResolvedSpeciesProfile p = SpeciesProfileResolver::resolveSources(c.tree, c.myCultivar, c.mySpecies, c.cultivar, c.species);
        // All six keys are present even when nothing has a value, so callers can use at() without
        // checking. Iteration starts with sunlightHoursMin.
        ASSERT_EQ(p.values.size(), 6u);
        EXPECT_EQ(p.values.begin()->first, ProfileFieldKey::sunlightHoursMin);
        EXPECT_EQ(p.values.at(ProfileFieldKey::sunlightHoursMin), c.sunMin);
        EXPECT_EQ(p.values.at(ProfileFieldKey::sunlightHoursMax), c.sunMax);
        EXPECT_EQ(p.values.at(ProfileFieldKey::careTips), c.careTips);
        EXPECT_EQ(p.aiPending, c.pending);
        EXPECT_EQ(p.aiFailed, c.failed);
    }
    // The user's empty threshold list is a value too.
    const auto mine = SpeciesProfileResolver::resolveSources(withBoth, myCultivar, {}, {}, {});
    EXPECT_EQ(mine.values.at(ProfileFieldKey::stageThresholds).value, ProfileValue(QList<double>{}));

    // An override of every field hides everything else and nothing is pending.
    TreeEntity full = withBoth;
    // The values are positional, so this list has to follow the order of the fields.
    full.customProfileOverrides = {1, 2, 3, 4, QString("t"), QList<double>{1}};
    const auto all = SpeciesProfileResolver::resolveSources(full, myCultivar, mySpecies, {}, {});
    for (const auto &[key, value] : all.values) EXPECT_EQ(value.source, ProfileSource::singleOverride);
    EXPECT_FALSE(all.aiPending);
}

// The entries and the user's submissions are looked up by the tree's ids, even when the
// dictionary lacks the cultivar; a lookup that fails counts as absent.
TEST(SpeciesProfileResolver, LooksUpEntriesAndSubmissionsByTheTreesIds) {
    OrchardLocalFixture f;
    f.setDictionary(kSpeciesTable, {OrchardLocalFixture::speciesRow("s1", "apple", "苹果", true)});
    // The table is emptied so that "c-gone" exists only as an id on the tree and on the user's
    // submission.
    f.setDictionary(kCultivarsTable, {});
    auto repo = std::make_shared<FakeProfileRepository>();
    repo->myCultivars.emplace("c-gone", UserCultivarSubmission::fromJson(submissionRow("cultivar_id", "c-gone", {{"watering_stars", 2}})));
    SpeciesProfileResolver resolver(f.species, f.cultivars, repo);
    TreeEntity tree;
    tree.speciesId = "s1";
    tree.cultivarId = "c-gone";
    const ResolvedSpeciesProfile p = runTask(resolver.resolveWith(tree, std::nullopt, std::nullopt));
    ASSERT_TRUE(p.species);
    EXPECT_EQ(p.species->displayNameZh, "苹果");
    EXPECT_FALSE(p.cultivar);
    // The integer 2 of the row is read as 2.0, and a value of the user's own carries no sample
    // count.
    EXPECT_EQ(p.values.at(ProfileFieldKey::wateringStars), (ResolvedValue{real(2), ProfileSource::mine, {}}));
    // One value of the user's own is enough to keep the profile from being pending, although
    // neither target has an aggregate.
    EXPECT_FALSE(p.aiPending);
    EXPECT_TRUE(repo->calls.contains("myCultivar c-gone"));

    // A species row that does not decode makes the entry absent, not the resolution fail.
    QList<LocalDictionaryRowsCompanion> broken{LocalDictionaryRowsCompanion::insert(kSpeciesTable, "s1", "not json")};
    runTask(f.db->replaceDictionary(broken, kSpeciesTable));
    const ResolvedSpeciesProfile again = runTask(resolver.resolveWith(tree, std::nullopt, std::nullopt));
    EXPECT_FALSE(again.species);
    // Falls back on the id stored on the tree, which is still known when the species row cannot be
    // decoded.
    EXPECT_EQ(runTask(resolver.resolveEffectiveSpeciesId(tree)), "s1");
}

// ---- generator -------------------------------------------------------------------------------

namespace {

// Gives each test a scripted model server, a model that points at it, the fake repository, and a
// species with one cultivar. Tests set modelAvailable, grantSlot and the queued answers before
// they start a generation.
class SpeciesAiGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        AiSubModel chat;
        chat.baseUrl = server.baseUrl();
        // This name, not the id "custom:aux", is what appears in slot requests and as the model of
        // a seed.
        chat.model = QStringLiteral("aux-model");
        chat.apiKey = QStringLiteral("k");
        model.id = QStringLiteral("custom:aux");
        model.children[QStringLiteral("chat")] = chat;
        species = SpeciesEntity::fromJson(OrchardLocalFixture::speciesRow("s-bb", "blueberry", "蓝莓", true));
        Json c{{"id", "c-dk"}, {"species_id", "s-bb"}, {"canonical_name", "duke"}, {"display_name_zh", "公爵"},
               {"origin_region", "美国"}, {"chill_hours_min", 800}, {"chill_hours_max", 1000}, {"ripening_month", {6, 7}},
               {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
        cultivar = CultivarEntity::fromJson(c);
    }
    // Both lambdas hold copies. modelAvailable is read when the generator is made, so changing it
    // later has no effect on that generator; changes to the repository do show, since the pointer
    // is shared.
    SpeciesAiGenerator generator() {
        auto r = repo;
        auto m = modelAvailable ? std::optional<AiModel>(model) : std::nullopt;
        return SpeciesAiGenerator([r] { return r; }, [m]() -> QCoro::Task<std::optional<AiModel>> { co_return m; });
    }
    // Queues one reply, sent as a single text chunk. Replies are used up in the order they were
    // queued.
    void answer(const QString &text) {
        ScriptedTurn turn;
        turn.textChunks = {text};
        server.enqueue(turn);
    }
    // Returns the first user message of the given request, or a null string when there is none.
    // The index must be within server.requests(), and the content must be plain text.
    QString userText(int request) {
        for (const Json &m : server.requests()[request].json.value("messages", Json::array()))
            if (m.value("role", std::string()) == "user") return fromStd(m.value("content", std::string()));
        return {};
    }

    ScriptedModelServer server;
    AiModel model;
    bool modelAvailable = true;
    SpeciesEntity species;
    CultivarEntity cultivar;
    std::shared_ptr<FakeProfileRepository> repo = std::make_shared<FakeProfileRepository>();
};

}  // namespace

TEST_F(SpeciesAiGeneratorTest, PromptsAndTheHashNameTheTarget) {
    const QString system = SpeciesAiGenerator::systemPrompt();
    EXPECT_TRUE(system.startsWith("你是一位中文果树栽培专家。根据给定品种，输出一份简洁的栽培常识 JSON。\n字段含义：\n"));
    EXPECT_TRUE(system.contains("草本（草莓等）可把\"幼树期\"段写得很短（如 0.2-0.5）以示跳过\n\n严格要求：\n"));
    EXPECT_TRUE(system.endsWith("4. 无法判断的字段可留空但仍保留键（如 \"care_tips\": null）\n"));
    // Pins the number of lines, so that a line added or dropped between the passages checked above
    // is noticed.
    EXPECT_EQ(system.count(u'\n'), 13);

    EXPECT_EQ(SpeciesAiGenerator::userPrompt(species, std::nullopt), "对象：蓝莓\n返回上述 JSON。");
    EXPECT_EQ(SpeciesAiGenerator::userPrompt(species, cultivar), "对象：蓝莓 · 公爵 (美国)\n已知信息：需冷量 800-1000h，成熟期 6/7 月\n返回上述 JSON。");
    // Clearing only the upper chill bound drops the whole chill range, although the lower bound of
    // 800 is still set. With the ripening months gone too, the line of known facts disappears
    // instead of staying empty.
    CultivarEntity plain = cultivar;
    plain.originRegion.reset();
    plain.chillHoursMax.reset();
    plain.ripeningMonth.clear();
    EXPECT_EQ(SpeciesAiGenerator::userPrompt(species, plain), "对象：蓝莓 · 公爵\n返回上述 JSON。");

    // The hash covers the canonical names joined by a colon, not the prompt text, so rewording the
    // prompt leaves it unchanged. A target without a cultivar uses "-" in its place.
    const QString expected = QString::fromLatin1(QCryptographicHash::hash("blueberry:duke", QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(SpeciesAiGenerator::promptHash(species, cultivar), expected);
    EXPECT_EQ(SpeciesAiGenerator::promptHash(species, std::nullopt),
              QString::fromLatin1(QCryptographicHash::hash("blueberry:-", QCryptographicHash::Sha256).toHex()));
}

TEST_F(SpeciesAiGeneratorTest, ReadingAnAnswer) {
    // Reading is lenient where a value can still be used: "6.5" becomes 6.5, and [0.5, null, "2",
    // 4, {}] becomes [0.5, 2, 4]. A boolean in a number field counts as absent, and unknown keys
    // are ignored.
    const AiAggregatePayload p = SpeciesAiGenerator::readAnswer(
        Json{{"sunlight_hours_min", "6.5"}, {"sunlight_hours_max", 8}, {"light_intensity_stars", true}, {"care_tips", "少浇水"},
             {"stage_thresholds", {0.5, nullptr, "2", 4, Json::object()}}, {"extra", 1}},
        "m");
    EXPECT_EQ(p.sunlightHoursMin, 6.5);
    EXPECT_EQ(p.sunlightHoursMax, 8.0);
    EXPECT_EQ(p.lightIntensityStars, std::nullopt);
    EXPECT_EQ(p.careTips, "少浇水");
    EXPECT_EQ(p.stageThresholds, (QList<double>{0.5, 2.0, 4.0}));
    EXPECT_EQ(p.model, "m");
    // No values is a valid answer, not an error, and neither is an empty threshold list. The bad
    // answers below differ: text that is no number, care tips that are no text, and a list with
    // entries but none usable. Their ArgumentError is what makes an answer unusable.
    const AiAggregatePayload empty = SpeciesAiGenerator::readAnswer(Json::object(), "m");
    EXPECT_FALSE(empty.hasAnyValue());
    EXPECT_EQ(SpeciesAiGenerator::readAnswer(Json{{"stage_thresholds", Json::array()}}, "m").stageThresholds, std::nullopt);
    for (const Json &bad : {Json{{"watering_stars", "多"}}, Json{{"care_tips", 3}}, Json{{"stage_thresholds", {"x"}}}})
        EXPECT_THROW(SpeciesAiGenerator::readAnswer(bad, "m"), ArgumentError) << bad.dump();
}

// A granted slot: the model is asked (again after an unusable answer) and the cultivar seeded
// with the slot's hash.
TEST_F(SpeciesAiGeneratorTest, AGrantedSlotSeedsTheTargetAfterAnUnusableAnswer) {
    // Valid JSON, but the text cannot be read as a number, so this answer is dropped and the model
    // is asked once more.
    answer(R"({"sunlight_hours_min": "很多"})");
    answer(R"({"sunlight_hours_min": "6.5", "care_tips": "注意排水"})");
    // The temporary generator lives until the end of the full expression, so it outlasts the
    // coroutine that runTask drives.
    EXPECT_TRUE(runTask(generator().generate(species, cultivar)));
    const QString hash = SpeciesAiGenerator::promptHash(species, cultivar);
    // With a cultivar given, the cultivar alone is the target and the species id is not sent.
    // There is one slot entry for two model requests: the repeat runs under the slot already held.
    EXPECT_EQ(repo->backendCalls(), (QStringList{"slot - c-dk aux-model " + hash, "seed cultivar c-dk"}));
    ASSERT_EQ(repo->seeds.size(), 1);
    EXPECT_EQ(repo->seeds[0], (Json{{"sunlight_hours_min", 6.5}, {"care_tips", "注意排水"}, {"model", "aux-model"}, {"hash", toStd(hash)}}));
    ASSERT_EQ(server.requests().size(), 2);
    const Json body = server.requests()[1].json;
    EXPECT_DOUBLE_EQ(body.value("temperature", 0.0), 0.2);
    // The limit may be sent under either name; the lookup takes max_tokens first and falls back to
    // max_completion_tokens.
    EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", Json())), 768);
    // The second attempt sends the same user prompt as a first one would.
    EXPECT_EQ(userText(1), SpeciesAiGenerator::userPrompt(species, cultivar));

    // An empty object is an answer too: the species is seeded with nothing set.
    repo->calls.clear();
    answer("{}");
    EXPECT_TRUE(runTask(generator().generate(species, std::nullopt)));
    EXPECT_EQ(repo->backendCalls().last(), "seed species s-bb");
    EXPECT_EQ(repo->seeds.last(), (Json{{"model", "aux-model"}, {"hash", toStd(SpeciesAiGenerator::promptHash(species, std::nullopt))}}));
}

// Without a usable model or a granted slot no model is called and nothing is marked; three
// unusable answers mark the target.
TEST_F(SpeciesAiGeneratorTest, RefusalsMarkNothingAndThreeFailuresMarkTheTarget) {
    repo->grantSlot = false;
    EXPECT_FALSE(runTask(generator().generate(species, cultivar)));
    // The slot request is the only entry, so a refusal adds no "fail" that would mark the target
    // for other users.
    EXPECT_EQ(repo->backendCalls().size(), 1);
    EXPECT_TRUE(repo->backendCalls()[0].startsWith("slot - c-dk"));
    EXPECT_TRUE(server.requests().isEmpty());

    repo->calls.clear();
    modelAvailable = false;
    EXPECT_FALSE(runTask(generator().generate(species, cultivar)));
    // The model is looked up before the slot is requested. The other way round, a device without a
    // model would take a slot that it could not use.
    EXPECT_TRUE(repo->backendCalls().isEmpty());

    repo->calls.clear();
    modelAvailable = true;
    repo->grantSlot = true;
    // Each attempt is one JSON completion, which may itself ask more than once.
    for (int i = 0; i < 12; ++i) answer(R"({"care_tips": 7})");
    EXPECT_FALSE(runTask(generator().generate(species, std::nullopt)));
    // mid(1) skips the slot entry. What remains is a single failure mark, made after the last
    // attempt and not once per attempt.
    EXPECT_EQ(repo->backendCalls().mid(1), QStringList{"fail s-bb -"});
    // Each reply is well-formed JSON and is rejected only for the kind of its care_tips, so each
    // of the three attempts costs one request, and nine of the twelve replies stay queued.
    EXPECT_EQ(server.requests().size(), 3);
}

// ---- starting generations from resolved profiles ---------------------------------------------

namespace {

class SpeciesProfileStateTest : public SpeciesAiGeneratorTest {
protected:
    void SetUp() override {
        // The base must run first: it starts the server and fills the model that makeState()
        // copies.
        SpeciesAiGeneratorTest::SetUp();
        f.setDictionary(kSpeciesTable, {OrchardLocalFixture::speciesRow("s-bb", "blueberry", "蓝莓", true)});
        // With no cultivars in the dictionary, a tree that names one gets its species as the
        // target.
        f.setDictionary(kCultivarsTable, {});
    }
    // Copies the model at this moment, so modelAvailable has to be set before the call.
    // `generations` then points at the new state's registry; ticks read from an earlier state mean
    // nothing for it.
    std::unique_ptr<SpeciesProfileState> makeState() {
        auto m = modelAvailable ? std::optional<AiModel>(model) : std::nullopt;
        SpeciesProfileState::Inputs in{f.species, f.cultivars, repo, [m]() -> QCoro::Task<std::optional<AiModel>> { co_return m; }, {},
                                       [pulls = pulls](QString reason) -> QCoro::Task<void> {
                                           *pulls << reason;
                                           co_return;
                                       }};
        auto state = std::make_unique<SpeciesProfileState>(in, cache);
        generations = state->generations();
        return state;
    }
    TreeEntity tree(const char *id, std::optional<QString> cultivarId = std::nullopt) {
        TreeEntity t = f.tree(id, QStringLiteral("s-bb"), std::nullopt, QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC));
        t.cultivarId = cultivarId;
        return t;
    }
    /// Waits for the tick to move past `from`.
    void waitForTick(int from) {
        // `from` must be read before the generation starts, or a fast one could finish first and
        // the wait would run out. The null check covers a registry that is destroyed along with
        // its state.
        EXPECT_TRUE(spinUntil([&] { return generations && generations->tick() > from; }, 10000));
    }

    OrchardLocalFixture f;
    // The generations of the state made last.
    QPointer<ProfileGenerationRegistry> generations;
    // A member of the fixture, while the tests hold their states in local variables, so each state
    // is destroyed before the cache it was given.
    KeyedViewCache cache;
    // Shared: a generation still running when its test ends reports its pull after the fixture.
    std::shared_ptr<QStringList> pulls = std::make_shared<QStringList>();
};

}  // namespace

// Two trees of one species resolved together start one generation; its seed is pulled, the
// tick recomputes the live profiles, and the key is free again.
TEST_F(SpeciesProfileStateTest, TreesOfOneKeyStartOneGeneration) {
    auto state = makeState();
    answer(R"({"watering_stars": 3})");
    const int tick = generations->tick();
    // Both resolutions are started before either is awaited. The slot request takes 200 ms, so the
    // second one meets a generation that is still running and must join it.
    auto first = state->resolveProfile(tree("t1"));
    auto second = state->resolveProfile(tree("t2"));
    const ResolvedSpeciesProfile a = runTask(std::move(first));
    const ResolvedSpeciesProfile b = runTask(std::move(second));
    EXPECT_TRUE(a.aiPending);
    EXPECT_TRUE(b.aiPending);
    // The key is made of the species id and the cultivar id, with "_" for no cultivar. Both trees
    // share it, and the tree's own id plays no part.
    EXPECT_TRUE(generations->isRunning("s-bb|_"));

    // A live resolved profile is computed again on the tick.
    runTask(cache.read(views::resolvedProfile, views::resolvedProfileKey(tree("t1"))));
    // Connected after the first read, so that the change made by that read is not counted as a
    // recomputation.
    int recomputed = 0;
    QObject::connect(&cache, &KeyedViewCache::changed, [&](const QString &name, const QString &) {
        if (name == views::resolvedProfile) ++recomputed;
    });
    waitForTick(tick);
    EXPECT_EQ(repo->backendCalls().filter("slot").size(), 1);
    EXPECT_EQ(repo->backendCalls().last(), "seed species s-bb");
    // The pull's reason tells the outcomes apart: "ai_seed" after a seed, "ai_slot_fail" when the
    // generation gave up.
    EXPECT_EQ(*pulls, QStringList{"ai_seed"});
    EXPECT_FALSE(generations->isRunning("s-bb|_"));
    // The recomputation may end after the tick has moved, so it is waited for and not checked at
    // once.
    EXPECT_TRUE(spinUntil([&] { return recomputed > 0; }));
}

// A refused slot calls no model and marks nothing shared; this device shows the trees of that
// key as failed from then on and starts nothing more for them.
TEST_F(SpeciesProfileStateTest, ARefusedSlotMarksNothingAndIsNotRetried) {
    auto state = makeState();
    repo->grantSlot = false;
    const int tick = generations->tick();
    // Still pending at first: the refusal arrives only after the delayed slot request has
    // returned.
    EXPECT_TRUE(runTask(state->resolveProfile(tree("t1", QStringLiteral("c-missing")))).aiPending);
    waitForTick(tick);
    EXPECT_EQ(repo->backendCalls().size(), 1);
    // The cultivar is not in the dictionary: the species is the target.
    EXPECT_TRUE(repo->backendCalls()[0].startsWith("slot s-bb -"));
    // A refused slot still ends in a pull and a tick, and the tick is what waitForTick() sees.
    EXPECT_EQ(*pulls, QStringList{"ai_slot_fail"});
    EXPECT_TRUE(server.requests().isEmpty());

    // The fake holds no marker for this target, so the failed flag comes from what the state
    // itself remembers. It is kept per key and not per target: the tree t2 below aims at the same
    // species and is still pending.
    const ResolvedSpeciesProfile again = runTask(state->resolveProfile(tree("t1", QStringLiteral("c-missing"))));
    EXPECT_FALSE(again.aiPending);
    EXPECT_TRUE(again.aiFailed);
    EXPECT_EQ(repo->backendCalls().size(), 1);
    // Another key is not affected.
    EXPECT_TRUE(runTask(state->resolveProfile(tree("t2"))).aiPending);
}

// A give-up lasts until the user retries, and only for its own session: the next sign-in (a
// new signed-in state, possibly another user) asks again.
TEST_F(SpeciesProfileStateTest, AGiveUpLastsUntilARetryAndEndsWithItsSession) {
    // Set before makeState(), which copies the choice. Without a model each generation gives up,
    // so no server reply is needed here.
    modelAvailable = false;
    auto state = makeState();
    const QString key = views::resolvedProfileKey(tree("t1"));
    int tick = generations->tick();
    EXPECT_TRUE(runTask(state->resolveProfile(tree("t1"))).aiPending);
    waitForTick(tick);
    EXPECT_TRUE(std::any_cast<ResolvedSpeciesProfile>(runTask(cache.read(views::resolvedProfile, key))).aiFailed);

    // The retry resolves afresh and generates again.
    tick = generations->tick();
    // Drops the remembered give-up. The read that follows brings the fresh resolution, and the
    // second "ai_slot_fail" pull proves that a generation really ran again.
    state->retryGeneration(tree("t1"));
    runTask(cache.read(views::resolvedProfile, key));
    waitForTick(tick);
    EXPECT_EQ(*pulls, (QStringList{"ai_slot_fail", "ai_slot_fail"}));
    // A retry that fails too leaves the key given up again, so the failure does not turn back into
    // pending by itself.
    EXPECT_TRUE(runTask(state->resolveProfile(tree("t1"))).aiFailed);

    // The next session starts afresh.
    state.reset();
    auto next = makeState();
    // Read from the new state's registry, since the tick of the destroyed one cannot be compared
    // with it.
    tick = generations->tick();
    EXPECT_TRUE(runTask(next->resolveProfile(tree("t1"))).aiPending);
    waitForTick(tick);
    // Two pulls come from the first session and one from the second. The list is shared by both
    // states and is not cleared in between.
    EXPECT_EQ(pulls->size(), 3);
}

// No auxiliary model: nothing reaches the backend at all; a failing model source is this
// device's failure alone too.
TEST_F(SpeciesProfileStateTest, NoModelReachesNothingShared) {
    modelAvailable = false;
    auto state = makeState();
    const int tick = generations->tick();
    runTask(state->resolveProfile(tree("t1")));
    waitForTick(tick);
    // Not even a slot was requested, so the target stays free for a device that has a model.
    EXPECT_TRUE(repo->backendCalls().isEmpty());
    EXPECT_EQ(*pulls, QStringList{"ai_slot_fail"});
    EXPECT_TRUE(runTask(state->resolveProfile(tree("t1"))).aiFailed);

    // A profile whose species is not in the dictionary starts nothing.
    TreeEntity unknown = tree("t3");
    unknown.speciesId = "s-unknown";
    const ResolvedSpeciesProfile p = runTask(state->resolveProfile(unknown));
    // The flag says that the target has no aggregate yet, not that a generation is running, so it
    // can be true while the registry shows nothing for the key.
    EXPECT_TRUE(p.aiPending);
    EXPECT_FALSE(generations->isRunning("s-unknown|_"));
}

}  // namespace TL_UNITY_ID
