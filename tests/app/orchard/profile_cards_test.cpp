// The tree page's care profile and history over a signed-in user's local database and the real
// local backend, seeded with community aggregates and the user's own records: the profile card's
// rows, value texts and source badges, the generation's pending and failed states, the field
// editor saving per scope (and sharing), the share button, the repot and prune timelines, and
// the tree delete that takes the photos only once the tree is gone.
#include <gtest/gtest.h>

#include "app/orchard/orchard_context.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QUuid>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/orchard/profile_cards_models.h"
#include "app/orchard/profile_cards_rules.h"
#include "app/toast.h"
#include "services/domain_data/photo_store.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/orchard_views.h"
#include "services/supabase/query_builder.h"
#include "services/sync/sync_client_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// ---- the rules, without a backend ----

TEST(ProfileCardRules, ValuesReadAsTheCardShowsThem) {
    // Equal bounds collapse into one number, and a missing bound leaves the other standing alone:
    // 6 and 6 read "6 h/天", an absent minimum with 8 reads "8 h/天". The dash needs both to be
    // absent.
    EXPECT_EQ(sunlightRangeText(std::nullopt, std::nullopt), "—");
    EXPECT_EQ(sunlightRangeText(6.0, 6.0), "6 h/天");
    EXPECT_EQ(sunlightRangeText(4.5, 6.0), "4.5-6 h/天");
    EXPECT_EQ(sunlightRangeText(std::nullopt, 8.0), "8 h/天");
    EXPECT_EQ(sunlightRangeText(7.0, 5.0), "7-5 h/天");  // min is not required to be below max
    // The list may have any length here; each number is printed without a trailing ".0" and joined
    // with a middle dot, so 1 and 2.5 give "1y · 2.5y".
    EXPECT_EQ(stageThresholdsText(QList<double>{}), "—");
    EXPECT_EQ(stageThresholdsText(QList<double>{1, 2.5}), "1y · 2.5y");
    EXPECT_EQ(stageThresholdsText(QList<double>{0.5, 2, 4, 15}), "0.5y · 2y · 4y · 15y");

    // The value is rounded to the nearest half, ties going up, and then held within 0 to 5. So 3.2
    // becomes 3 full stars, 3.75 becomes 4, and 0.25 becomes a single half. Full, half and empty
    // stars add up to five in every case.
    const struct { double value; StarParts parts; } stars[] = {
        {3.5, {3, true, 1}}, {3.2, {3, false, 2}}, {3.75, {4, false, 1}}, {7, {5, false, 0}}, {-1, {0, false, 5}}, {0.25, {0, true, 4}}};
    for (const auto &c : stars) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(starParts(c.value), c.parts);
    }

    // The label carries the count only when it is above zero, while the community tooltips print
    // it even as 0. The cultivar and species rows are tried both ways; the other sources have no
    // count in either text.
    const struct { ProfileSource source; int count; const char *label; const char *tooltip; } badges[] = {
        {ProfileSource::cultivarCommunity, 12, "栽培品种社区 · 12", "来自该栽培品种的 12 位达人贡献的平均"},
        {ProfileSource::cultivarCommunity, 0, "栽培品种社区", "来自该栽培品种的 0 位达人贡献的平均"},
        {ProfileSource::speciesCommunity, 12, "种社区 · 12", "来自该种的 12 位达人贡献的平均（栽培品种级暂无数据）"},
        {ProfileSource::speciesCommunity, 0, "种社区", "来自该种的 0 位达人贡献的平均（栽培品种级暂无数据）"},
        {ProfileSource::singleOverride, 0, "这棵特殊", "仅对这棵树生效的单株特殊设置"},
        {ProfileSource::mine, 0, "我的记录", "只有你看得到，点编辑可分享到社区"},
        {ProfileSource::ai, 0, "AI 建议", "AI 冷启动生成的建议，期待真人贡献替代"},
        {ProfileSource::none, 0, "暂无数据", "还没有任何数据，欢迎录入"},
    };
    for (const auto &c : badges) {
        SCOPED_TRACE(c.label);
        const BadgeStyle style = sourceBadgeStyle(c.source, c.count);
        EXPECT_EQ(style.label, QString::fromUtf8(c.label));
        EXPECT_EQ(style.tooltip, QString::fromUtf8(c.tooltip));
    }

    SpeciesEntity apple;
    apple.displayNameZh = "苹果";
    CultivarEntity any;
    // Only the display name is set on this cultivar, not isUnspecified, and the title still leaves
    // it out: the apple with this cultivar reads the same as the species alone.
    any.displayNameZh = "不确定 / 通用";
    CultivarEntity fuji;
    fuji.displayNameZh = "富士";
    EXPECT_EQ(profileCardTitle(std::nullopt, std::nullopt), "栽培常识");
    EXPECT_EQ(profileCardTitle(apple, any), "栽培常识 · 苹果");
    EXPECT_EQ(profileCardTitle(apple, fuji), "栽培常识 · 苹果 · 富士");
}

TEST(ProfileCardRules, TheEditorStartsFromTheProfileAndWritesOnlyItsKey) {
    ResolvedSpeciesProfile profile;
    // Each key gets an empty value first, so the two set below are the only data the editor can
    // start from.
    for (ProfileFieldKey key : allProfileFieldKeys()) profile.values[key] = ResolvedValue::empty();
    profile.values[ProfileFieldKey::stageThresholds].value = ProfileValue(QList<double>{1.0, 3.0});
    profile.values[ProfileFieldKey::sunlightHoursMax].value = ProfileValue(8.0);
    // The editor has four threshold fields. The profile's own numbers come first and the defaults
    // then follow from their beginning, so 1.0 and 3.0 are followed by 0.5 and 2.0, not by the
    // third and fourth defaults.
    EXPECT_EQ(initialProfileEdit(profile, ProfileFieldKey::stageThresholds).thresholds, (QStringList{"1.0", "3.0", "0.5", "2.0"}));
    // Watering has no value in this profile, so the stars start at 3.
    EXPECT_EQ(initialProfileEdit(profile, ProfileFieldKey::wateringStars).stars, 3.0);
    // Opening either sunlight key loads both bounds, since the two are edited together. The
    // minimum has no value and stays absent instead of turning into 0.
    const ProfileEdit sun = initialProfileEdit(profile, ProfileFieldKey::sunlightHoursMax);
    EXPECT_EQ(sun.sunMin, std::nullopt);
    EXPECT_EQ(sun.sunMax, 8.0);
    // Field text keeps one decimal even for whole numbers, unlike the card, which shows the same
    // threshold as "15y".
    EXPECT_EQ(thresholdFieldText(15), "15.0");
    EXPECT_EQ(thresholdFieldText(0.5), "0.5");

    // Steps of half an hour within 0…16, an absent bound counting as 0.
    EXPECT_EQ(stepSunlight(std::nullopt, -1), 0.0);
    // A step adds or takes half an hour and clamps the result without snapping to the half-hour
    // grid first: 15.8 + 0.5 = 16.3, which is cut to 16.
    EXPECT_EQ(stepSunlight(15.8, 1), 16.0);
    EXPECT_EQ(stepSunlight(16.0, 1), 16.0);
    EXPECT_EQ(stepSunlight(6.0, -1), 5.5);

    // The scope the sheet opens with.
    EXPECT_EQ(defaultEditScope(profile), EditScope::thisTree);
    profile.species = SpeciesEntity{};
    EXPECT_EQ(defaultEditScope(profile), EditScope::thisSpecies);
    // An unspecified cultivar does not count as one to write to, so the scope falls back to the
    // species until the flag is cleared below.
    CultivarEntity unspecified;
    unspecified.isUnspecified = true;
    profile.cultivar = unspecified;
    EXPECT_EQ(defaultEditScope(profile), EditScope::thisSpecies);
    profile.cultivar->isUnspecified = false;
    EXPECT_EQ(defaultEditScope(profile), EditScope::thisCultivar);

    // A tip is trimmed; a blank one clears the tree's override but leaves a record's tip alone.
    CustomProfileOverrides current;
    // Two overrides are set so the checks can tell the edited key from the rest: changing the tips
    // must leave the 2.0 watering stars as they are.
    current.careTips = "旧的";
    current.wateringStars = 2.0;
    ProfileEdit tips;
    tips.key = ProfileFieldKey::careTips;
    tips.tips = "  浇透 ";
    EXPECT_EQ(applyProfileOverride(current, tips).careTips, "浇透");
    EXPECT_EQ(applyProfileOverride(current, tips).wateringStars, 2.0);
    tips.tips = "   ";
    EXPECT_EQ(applyProfileOverride(current, tips).careTips, std::nullopt);
    // The draft's map is empty, not a null under the tips' key. That absence is what distinguishes
    // "leave the stored tip" from "clear it".
    EXPECT_EQ(buildSubmissionDraft(tips).toMap(), Json::object());

    // Thresholds need all four numbers; otherwise the override is cleared and a record keeps its own.
    ProfileEdit thresholds;
    thresholds.key = ProfileFieldKey::stageThresholds;
    thresholds.thresholds = {"1", " 3 ", "5", "20"};
    // Each field is trimmed before it is parsed, so " 3 " counts as 3.
    EXPECT_EQ(readThresholds(thresholds.thresholds), (QList<double>{1, 3, 5, 20}));
    EXPECT_EQ(buildSubmissionDraft(thresholds).toMap(), (Json{{"stage_thresholds", Json::array({1.0, 3.0, 5.0, 20.0})}}));
    // One blank field is enough to make the whole set unreadable; the other three numbers are not
    // used on their own.
    thresholds.thresholds[2] = "";
    EXPECT_EQ(readThresholds(thresholds.thresholds), std::nullopt);
    // The override is filled beforehand so that an absent result shows it was cleared, not that it
    // had never been set.
    current.stageThresholds = QList<double>{1, 2, 3, 4};
    EXPECT_EQ(applyProfileOverride(current, thresholds).stageThresholds, std::nullopt);
    EXPECT_EQ(buildSubmissionDraft(thresholds).toMap(), Json::object());

    // The sunlight keys write both bounds, an absent one left unset in a draft.
    ProfileEdit range;
    range.key = ProfileFieldKey::sunlightHoursMin;
    range.sunMin = 5.5;
    // The key is the minimum's and only the minimum has a value, so the map holds one entry; a
    // null maximum in it would make the comparison fail.
    EXPECT_EQ(buildSubmissionDraft(range).toMap(), (Json{{"sunlight_hours_min", 5.5}}));
}

TEST(ProfileCardRules, CareLogsReadAsTimelineRows) {
    // Builds a log with a fixed time, so the rows below differ only by action type, notes and
    // metrics.
    auto log = [](CareActionType type, std::optional<QString> notes, Json metrics) {
        CareLogEntity l;
        l.actionType = type;
        l.notes = std::move(notes);
        l.metrics = std::move(metrics);
        l.performedAt = QDateTime(QDate(2025, 3, 9), QTime(12, 0), Qt::UTC);
        return l;
    };
    // For a repot the title is the soil mix if it is an object, else the notes, else "换盆"; a
    // soil_mix of "half" therefore falls through to the notes. Within a mix, a missing part counts
    // as 0% and a non-numeric one shows "?%". For a prune, a known intensity gives title and
    // badge; the match is case sensitive, so "Heavy" is ignored and the notes serve as both title
    // and subtitle. Empty badge and colour mean no badge.
    const struct {
        const char *name;
        CareLogEntity log;
        const char *title, *subtitle, *badge, *colour;
    } cases[] = {
        {"soil mix wins over notes", log(CareActionType::repot, "换了大盆", {{"soil_mix", {{"organic", 0.5}, {"perlite", 0.3}}}, {"pot_diameter_cm", 20.5}}),
         "有机 50%  珍珠岩 30%  园土 0%", "盆径 20.5 cm", "", ""},
        {"whole pot size", log(CareActionType::repot, std::nullopt, {{"pot_diameter_cm", 20}}), "换盆", "盆径 20 cm", "", ""},
        {"bare repot", log(CareActionType::repot, std::nullopt, Json::object()), "换盆", "", "", ""},
        {"notes as title", log(CareActionType::repot, "加了底肥", {{"soil_mix", "half"}}), "加了底肥", "", "", ""},
        {"odd soil part", log(CareActionType::repot, std::nullopt, {{"soil_mix", {{"organic", "多"}, {"soil", 1}}}}),
         "有机 ?%  珍珠岩 0%  园土 100%", "", "", ""},
        {"heavy prune", log(CareActionType::prune, "剪掉徒长枝", {{"intensity", "heavy"}}), "重剪", "剪掉徒长枝", "✂️ 重剪", "#F59E0B"},
        {"capital intensity", log(CareActionType::prune, "剪掉徒长枝", {{"intensity", "Heavy"}}), "剪掉徒长枝", "剪掉徒长枝", "", ""},
        {"major prune", log(CareActionType::prune, std::nullopt, {{"intensity", "major"}}), "大剪", "", "🪓 大剪", "#EF4444"},
        {"bare prune", log(CareActionType::prune, std::nullopt, {{"intensity", 3}}), "修剪", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Anything that is not a repot goes to the prune reader, so a case of a third action type
        // would need its own branch here.
        const TimelineRowData row = c.log.actionType == CareActionType::repot ? repotTimelineRow(c.log) : pruneTimelineRow(c.log);
        EXPECT_EQ(row.title, QString::fromUtf8(c.title));
        EXPECT_EQ(row.subtitle, QString::fromUtf8(c.subtitle));
        EXPECT_EQ(row.badgeText, QString::fromUtf8(c.badge));
        EXPECT_EQ(row.badgeColor, QString::fromUtf8(c.colour));
    }
}

#ifdef TL_TEST_HAS_BACKEND

// ---- the view models against the backend ----

class ProfileCardsTest : public ModelBackendFixture {
protected:
    // The signed-in device that owns the local database, sync and client. The views and the photo
    // repository hold raw pointers into it, so it has to outlive them.
    SyncDevice a;
    std::unique_ptr<OrchardViews> views;
    // The orchard the page models read, as the composition hands it to the window.
    OrchardContext context{nullptr};
    std::shared_ptr<PhotoRepository> photos;
    ToastOverlay overlay;
    // Each toast message in the order shown, gathered over the whole test. The tests read the last
    // one and, in one place, the total.
    QStringList toasts;

    // The shared dictionary rows are written first through the service client, then the device
    // signs in and pulls them, and only then are the views built. Fixed ids with upserts let this
    // run before each test against the same backend.
    void SetUp() override {
        auto service = serviceClient();
        // Fills the columns that species and cultivars have in common; entries in extra are merged
        // last and win over the defaults.
        auto row = [](const char *id, const char *zh, Json extra) {
            Json r{{"id", id}, {"canonical_name", id}, {"display_name_zh", zh}, {"aliases", Json::array()}, {"is_verified", true},
                   {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
            r.update(extra);
            return r;
        };
        runTask(service->from("orchard_species").upsert(row("s-apple", "苹果", {{"emoji", "🍎"}})).execute());
        runTask(service->from("orchard_species").upsert(row("s-pear", "梨", {{"emoji", "🍐"}})).execute());
        for (const Json &c : {row("c-apple-any", "不确定 / 通用", {{"species_id", "s-apple"}, {"is_unspecified", true}}),
                              row("c-fuji", "富士", {{"species_id", "s-apple"}, {"is_unspecified", false}})})
            runTask(service->from("orchard_cultivars").upsert(c).execute());
        // The community's averages: the species from twelve people, the cultivar from three.
        runTask(service->from(kSpeciesAggregateTable)
                    .upsert(Json{{"species_id", "s-apple"}, {"sunlight_hours_min", 6}, {"sunlight_hours_max", 8}, {"watering_stars", 3.5},
                                 {"sample_count", 12}, {"source", "community"}, {"updated_at", "2025-01-01T00:00:00Z"}})
                    .execute());
        // Only the light stars are given at cultivar level. Sunlight and watering therefore have
        // to fall back to the species averages, which lets one card show both community badges.
        runTask(service->from(kCultivarAggregateTable)
                    .upsert(Json{{"cultivar_id", "c-fuji"}, {"light_intensity_stars", 4}, {"sample_count", 3}, {"source", "community"},
                                 {"updated_at", "2025-01-01T00:00:00Z"}})
                    .execute());
        // The counter is static, so it keeps rising across the tests of one process: the first
        // SetUp publishes version 301, the next 302, and no run of SetUp repeats a number an
        // earlier one used.
        static int version = 300;
        ++version;
        for (const char *table : {"orchard_species", "orchard_cultivars", kSpeciesAggregateTable, kCultivarAggregateTable})
            runTask(service->from("orchard_dictionary_versions").upsert(Json{{"table_name", table}, {"version", version}}).execute());

        a.start(config.url, config.publishableKey, uniqueEmail("profilecards"), true);
        runTask(a.controller->onSignedIn(a.userId()));
        // The aggregates are read from the local dictionary without waiting for it.
        runTask(a.dictionary->pull());
        photos = std::make_shared<PhotoRepository>(a.db.get(), a.generic.get(), a.client.get());
        // The views take raw pointers and closures over this fixture. They are released in
        // TearDown, while the device and the photo repository still exist.
        OrchardViews::Inputs in;
        in.db = a.db.get();
        in.sync = a.generic.get();
        in.client = a.client.get();
        in.currentUserId = [this] { return a.client->currentUserId(); };
        in.ensureReady = [this](QString table) { return a.controller->ensureTableReady(table); };
        in.photos = [this] { return photos; };
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message) { toasts << message; });
    }
    // The short spin gives work still in flight a chance to finish while everything it uses
    // exists. The overlay is then unhooked before it is destroyed as a member, and the context
    // lets go of the views before they are freed, so neither is left with a dangling pointer.
    void TearDown() override {
        spin(300);
        AppToast::setRootOverlay(nullptr);
        context.setViews(nullptr);
        views.reset();
    }

    TreeEntity registerTree(std::optional<QString> species, std::optional<QString> cultivarId, std::optional<QString> name) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.speciesId = std::move(species);
        t.cultivarId = std::move(cultivarId);
        t.cultivarName = std::move(name);
        t.plantDate = QDateTime::currentDateTimeUtc().addDays(-800);
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
        // Callers get the entity that createTree returns, not the one built here, and go on from
        // that.
        return runTask(views->trees()->createTree(t));
    }
    /// The card's row of a key: its text and its badge's label.
    static std::pair<QString, QString> row(const SpeciesProfileCardModel &card, ProfileFieldKey key) {
        for (const QVariant &r : card.rows())
            if (r.toMap().value("key").toInt() == int(key))
                return {r.toMap().value("text").toString(), r.toMap().value("badge").toMap().value("label").toString()};
        // A missing row gets a text no real row has, so it cannot be mistaken for a row that shows
        // "—".
        return {"<none>", "<none>"};
    }
    // Compares text and badge together and only reads the card, so it can serve both as a check
    // and as a condition polled by spinUntil.
    bool rowIs(const SpeciesProfileCardModel &card, ProfileFieldKey key, const QString &text, const QString &badge) {
        return row(card, key) == std::pair<QString, QString>{text, badge};
    }
};

TEST_F(ProfileCardsTest, TheCardShowsEachSourceAndTheEditorSavesPerScopeAndShares) {
    TreeEntity t = registerTree("s-apple", "c-fuji", "富士");
    // The tip is stored on the tree before the card is given it, so this one row comes from the
    // tree while the others come from the community averages or stay empty.
    t.customProfileOverrides.careTips = "怕涝，雨季控水";
    t = runTask(views->trees()->updateTree(t));

    SpeciesProfileCardModel card(&context);
    card.setTree(t);
    // Both the state and the full title are awaited, so the rows are read after the species and
    // cultivar names have arrived.
    ASSERT_TRUE(spinUntil([&] { return card.state() == "ready" && card.title() == "栽培常识 · 苹果 · 富士"; }, 15000))
        << card.state().toStdString() << " " << card.title().toStdString();
    EXPECT_TRUE(rowIs(card, ProfileFieldKey::sunlightHoursMin, "6-8 h/天", "种社区 · 12"));
    EXPECT_TRUE(rowIs(card, ProfileFieldKey::lightIntensityStars, "4.0", "栽培品种社区 · 3"));
    EXPECT_TRUE(rowIs(card, ProfileFieldKey::wateringStars, "3.5", "种社区 · 12"));
    EXPECT_TRUE(rowIs(card, ProfileFieldKey::careTips, "怕涝，雨季控水", "这棵特殊"));
    EXPECT_TRUE(rowIs(card, ProfileFieldKey::stageThresholds, "—", "暂无数据"));
    // Five rows, the very keys checked above: both sunlight bounds share the row of the minimum,
    // and the maximum has none of its own.
    EXPECT_EQ(card.rows().size(), 5);
    const QVariantMap watering = card.rows()[2].toMap();
    EXPECT_EQ(watering.value("full").toInt(), 3);
    EXPECT_TRUE(watering.value("half").toBool());
    EXPECT_FALSE(card.pending());
    EXPECT_FALSE(card.failed());
    // The user has no record of their own yet, so there is nothing to share.
    EXPECT_FALSE(card.shareVisible());

    // The cultivar record, saved and shared in one step.
    ProfileFieldEditorModel editor(&context);
    ASSERT_TRUE(editor.open(&card, int(ProfileFieldKey::wateringStars)));
    EXPECT_EQ(editor.scope(), int(EditScope::thisCultivar));
    EXPECT_EQ(editor.scopes().size(), 3);
    // The start value is the one the card shows, here the species average of 3.5, although the
    // save will go to the cultivar.
    EXPECT_EQ(editor.stars(), 3.5);
    editor.setStars(4.5);
    // The spy stays on the editor for the whole test, so its count grows with each successful
    // save: 1 for the cultivar, 2 for the tree, 3 for the species.
    QSignalSpy closed(&editor, &ProfileFieldEditorModel::closeRequested);
    editor.save(true);
    // The save runs asynchronously: it is under way when the call returns, and its end is seen
    // through closeRequested.
    EXPECT_TRUE(editor.saving());
    ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }, 15000)) << toasts.join('|').toStdString();
    EXPECT_EQ(toasts.last(), "已分享到社区，感谢贡献");
    // The card picks up the new record without another setTree, and the user's own 4.5 takes
    // precedence over the species average of 3.5.
    ASSERT_TRUE(spinUntil([&] { return rowIs(card, ProfileFieldKey::wateringStars, "4.5", "我的记录"); }, 15000));
    const Json stored = runTask(a.client->from(kCultivarSubmissionsTable).select().eq("cultivar_id", "c-fuji").single());
    EXPECT_EQ(stored.value("is_shared", Json()), true);
    EXPECT_EQ(stored.value("watering_stars", Json()), 4.5);

    // This tree alone: the lower sunlight bound half an hour up; the tree row carries it.
    ASSERT_TRUE(editor.open(&card, int(ProfileFieldKey::sunlightHoursMin)));
    editor.setScope(int(EditScope::thisTree));
    // The first argument picks the bound, false being the lower one; one step up takes 6 to 6.5.
    editor.stepSun(false, 1);
    EXPECT_EQ(editor.sunMinText(), "6.5");
    editor.save(true);  // a tree's own value is never shared
    EXPECT_FALSE(editor.saving());
    editor.save(false);
    ASSERT_TRUE(spinUntil([&] { return closed.count() == 2; }, 15000)) << toasts.join('|').toStdString();
    EXPECT_EQ(toasts.last(), "已保存");
    const TreeEntity saved = *runTask(views->trees()->getTreeById(t.id));
    EXPECT_EQ(saved.customProfileOverrides.sunlightHoursMin, 6.5);
    // Only the minimum was stepped, but an edit of the range stores both bounds, so the
    // community's 8 becomes part of the tree's override too.
    EXPECT_EQ(saved.customProfileOverrides.sunlightHoursMax, 8.0);
    EXPECT_EQ(saved.customProfileOverrides.careTips, "怕涝，雨季控水");
    card.setTree(saved);  // the page hands the card the tree it read again
    ASSERT_TRUE(spinUntil([&] { return rowIs(card, ProfileFieldKey::sunlightHoursMin, "6.5-8 h/天", "这棵特殊"); }, 15000));

    // The species record, kept private: the share button offers it, and goes once the local copy
    // says it is shared.
    ASSERT_TRUE(editor.open(&card, int(ProfileFieldKey::stageThresholds)));
    // There are no thresholds from any source, so all four fields show the defaults.
    EXPECT_EQ(editor.thresholds(), (QStringList{"0.5", "2.0", "4.0", "15.0"}));
    // The scope has to be chosen by hand, because a tree with a specific cultivar opens on the
    // cultivar.
    editor.setScope(int(EditScope::thisSpecies));
    for (int i = 0; i < 4; ++i) editor.setThreshold(i, QStringList{"1", "3", "5", "20"}[i]);
    editor.save(false);
    ASSERT_TRUE(spinUntil([&] { return closed.count() == 3; }, 15000)) << toasts.join('|').toStdString();
    ASSERT_TRUE(spinUntil([&] { return rowIs(card, ProfileFieldKey::stageThresholds, "1y · 3y · 5y · 20y", "我的记录"); }, 15000));
    ASSERT_TRUE(spinUntil([&] { return card.shareVisible(); }, 15000));
    card.share();
    // The very first save showed the same text, so the count is checked as well: three saves and
    // this share make four. The refused shared save of the tree's value added no toast.
    ASSERT_TRUE(spinUntil([&] { return toasts.last() == "已分享到社区，感谢贡献" && toasts.size() == 4; }, 15000)) << toasts.join('|').toStdString();
    EXPECT_EQ(runTask(a.client->from(kSpeciesSubmissionsTable).select().eq("species_id", "s-apple").single()).value("is_shared", Json()), true);
    // (The cultivar record shared by the sheet was offered again until now, and is shared again.)
    for (const char *table : {kSpeciesSubmissionsTable, kCultivarSubmissionsTable}) runTask(a.generic->pullTable(QString::fromLatin1(table)));
    // Hiding the button depends on the local copies, so the condition can hold only after both
    // submission tables have been pulled.
    EXPECT_TRUE(spinUntil([&] { return !card.shareVisible(); }, 15000));

    // A save that fails keeps the sheet open with its values.
    ASSERT_TRUE(editor.open(&card, int(ProfileFieldKey::careTips)));
    EXPECT_EQ(editor.tips(), "怕涝，雨季控水");
    editor.setTips("多晒");
    // Taking the views out of the context is what makes this save fail. They are put back once the
    // attempt has ended, so the card and the editor have them again.
    context.setViews(nullptr);
    editor.save(false);
    ASSERT_TRUE(spinUntil([&] { return !editor.saving(); }));
    context.setViews(views.get());
    // The count is unchanged from the species save, which shows that the failed save did not ask
    // the sheet to close.
    EXPECT_EQ(closed.count(), 3);
    EXPECT_TRUE(toasts.last().startsWith("保存失败: ")) << toasts.last().toStdString();
    EXPECT_EQ(editor.tips(), "多晒");
}

TEST_F(ProfileCardsTest, AnEmptyProfileIsPendingUntilItsGenerationFails) {
    // Nobody is signed in with a model here: the generation cannot run, and the card says so.
    SpeciesProfileCardModel pear(&context);
    // The pear is seeded without averages and has no cultivar, so the profile starts empty. The
    // name "秋月" is free text on the tree and does not appear in the title.
    pear.setTree(registerTree("s-pear", std::nullopt, "秋月"));
    // Latches if any poll sees the card pending and failed at once. Checking only at the end would
    // miss an overlap that had already passed.
    bool both = false;
    ASSERT_TRUE(spinUntil([&] {
        both = both || (pear.pending() && pear.failed());
        return pear.state() == "ready" && pear.failed();
    }, 20000)) << pear.state().toStdString() << pear.pending();
    EXPECT_FALSE(both);
    EXPECT_FALSE(pear.pending());
    EXPECT_EQ(pear.title(), "栽培常识 · 梨");
    EXPECT_TRUE(rowIs(pear, ProfileFieldKey::careTips, "—", "暂无数据"));

    // "下拉重试": the page pulled down runs the generation again (still without a model, it
    // fails again).
    const int tick = views->profiles()->generations()->tick();
    pear.retry();
    // The card has already failed once, so waiting for failed() alone would pass at once. The tick
    // has to move beyond the value noted before the retry.
    ASSERT_TRUE(spinUntil([&] { return views->profiles()->generations()->tick() > tick && pear.failed(); }, 20000));

    // No species and no cultivar: nothing to generate, every row "—".
    SpeciesProfileCardModel bare(&context);
    bare.setTree(registerTree(std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return bare.state() == "ready"; }, 15000));
    EXPECT_EQ(bare.title(), "栽培常识");
    EXPECT_FALSE(bare.pending() || bare.failed());
    for (const QVariant &r : bare.rows()) EXPECT_EQ(r.toMap().value("badge").toMap().value("label"), "暂无数据");
    EXPECT_TRUE(rowIs(bare, ProfileFieldKey::sunlightHoursMin, "—", "暂无数据"));
    ProfileFieldEditorModel editor(&context);
    ASSERT_TRUE(editor.open(&bare, int(ProfileFieldKey::lightIntensityStars)));
    // Without a species or a cultivar there is no record to write to, so the tree is the only
    // scope offered.
    EXPECT_EQ(editor.scopes().size(), 1);
    EXPECT_EQ(editor.scope(), int(EditScope::thisTree));
    EXPECT_EQ(editor.stars(), 3.0);
}

TEST_F(ProfileCardsTest, TheTimelinesListTheTreesRepotAndPruneLogsNewestFirst) {
    const TreeEntity t = registerTree("s-apple", std::nullopt, "老树");
    CareTimelineModel timeline(&context);
    timeline.setTreeId(t.id);
    ASSERT_TRUE(spinUntil([&] { return timeline.state() == "ready"; }, 15000));
    // Checked before any log exists, so ready with an empty list is a valid state, distinct from
    // still loading.
    EXPECT_TRUE(timeline.repotRows().isEmpty());

    // The time is built as ten o'clock local time, moved back by whole days and then stored as
    // UTC, so the expected dates can be counted from 2025-06-20.
    auto logOf = [&](CareActionType type, int daysAgo, std::optional<QString> notes, Json metrics) {
        CareLogEntity l;
        l.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        l.treeId = t.id;
        l.userId = a.userId();
        l.actionType = type;
        l.notes = std::move(notes);
        l.metrics = std::move(metrics);
        l.performedAt = QDateTime(QDate(2025, 6, 20), QTime(10, 0)).addDays(-daysAgo).toUTC();
        l.createdAt = QDateTime::currentDateTimeUtc();
        runTask(views->careLogs()->createLog(l));
    };
    logOf(CareActionType::repot, 30, std::nullopt, {{"soil_mix", {{"organic", 0.4}, {"perlite", 0.2}, {"soil", 0.4}}}, {"pot_diameter_cm", 25}});
    // The metrics are empty, so the notes become the title of this row.
    logOf(CareActionType::repot, 400, "第一次换盆", Json::object());
    logOf(CareActionType::prune, 2, "疏掉内膛枝", {{"intensity", "light"}});
    // The watering log belongs to neither list; the exact sizes awaited below would not be met if
    // it were counted.
    logOf(CareActionType::water, 1, std::nullopt, Json::object());
    // The timeline is not given the tree again: it has to notice the new logs by itself.
    ASSERT_TRUE(spinUntil([&] { return timeline.repotRows().size() == 2 && timeline.pruneRows().size() == 1; }, 15000));
    const QVariantMap newest = timeline.repotRows()[0].toMap();
    // Thirty days before 2025-06-20 is 2025-05-21. The repot of 400 days earlier comes second.
    EXPECT_EQ(newest.value("date"), "2025-05-21");
    EXPECT_EQ(newest.value("title"), "有机 40%  珍珠岩 20%  园土 40%");
    EXPECT_EQ(newest.value("subtitle"), "盆径 25 cm");
    EXPECT_EQ(timeline.repotRows()[1].toMap().value("title"), "第一次换盆");
    const QVariantMap prune = timeline.pruneRows()[0].toMap();
    EXPECT_EQ(prune.value("badgeText"), "🌿 小修");
    EXPECT_EQ(prune.value("badgeColor"), "#22C55E");
    EXPECT_EQ(prune.value("subtitle"), "疏掉内膛枝");
}

TEST_F(ProfileCardsTest, DeletingATreeTakesItsPhotosOnlyAfterTheTreeIsGone) {
    // The spaces around the name are deliberate: the title, the question and the final message all
    // have to show it trimmed.
    const TreeEntity t = registerTree("s-apple", std::nullopt, "  院子里的  ");
    for (int i = 0; i < 2; ++i)
        runTask(photos->insertPhoto(a.userId(), "tree", t.id, QStringLiteral("%1/p%2.jpg").arg(a.userId()).arg(i),
                                    QStringLiteral("https://example.test/p%1.jpg").arg(i), QStringLiteral("hash-%1").arg(i)));
    ASSERT_EQ(runTask(photos->listByTree(t.id)).size(), 2);
    // A care log and a recipe selection of the tree, which the dialog promises to keep.
    ASSERT_TRUE(spinUntil([&] { return runTask(a.db->getTree(t.id)).value_or(LocalTree{}).userSeq.has_value(); }, 15000));
    CareLogEntity log;
    log.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    log.treeId = t.id;
    log.userId = a.userId();
    log.actionType = CareActionType::water;
    log.performedAt = log.createdAt = QDateTime::currentDateTimeUtc();
    runTask(views->careLogs()->createLog(log));
    SoilRecipe soil;
    soil.meta.title = QStringLiteral("园土配方");
    soil.components = {{QStringLiteral("园土"), 1.0, std::nullopt, false}};
    // The stored recipe replaces the local one, so the id used for the selection and compared at
    // the end is the one the repository returned.
    soil = runTask(views->recipes()->upsertSoilRecipe(soil));
    runTask(views->recipeSelections()->select(RecipeKind::soil, soil.meta.id, t.id));
    // Reads the backend directly through the user's client, so the result does not depend on what
    // the local database holds.
    const auto backendRows = [&](const char *table, const QString &column, const QString &value) {
        return runTask(QueryBuilder(a.client.get(), table).select().eq(column, toStd(value)).execute());
    };
    // The log must be on the backend before the delete begins. Otherwise the check at the end
    // could not tell a log that was kept from one that had yet to arrive.
    ASSERT_TRUE(spinUntil([&] { return backendRows(kCareLogsTable, "id", log.id).size() == 1; }, 15000));

    DeleteTreeModel section(&context);
    section.setTree(t);
    EXPECT_EQ(section.title(), "院子里的");
    EXPECT_TRUE(section.confirmText().startsWith("确定要删除「院子里的」吗？"));
    EXPECT_TRUE(section.confirmText().contains("护理记录与已选用的配方会保留")) << section.confirmText().toStdString();
    QSignalSpy deleted(&section, &DeleteTreeModel::deleted);
    QSignalSpy failed(&section, &DeleteTreeModel::failed);

    // The device refuses to change its tree rows: the delete fails and the album stays whole.
    runTask(a.db->write({}, [](SQLite::Database &db) {
        // Refusing updates is enough to stop the delete, because locally a tree is deleted by
        // updating its row.
        db.exec("CREATE TRIGGER refuse_tree_writes BEFORE UPDATE ON local_trees BEGIN SELECT RAISE(ABORT, 'trees are read-only'); END");
    }));
    // The database's one worker is held busy, so the delete is still on its way when pressed
    // again (a quick worker could otherwise finish it within the first press).
    QSemaphore gate;
    // This write is queued ahead of the delete and blocks in acquire(), so the delete has to wait
    // behind it. The semaphore is captured by reference and must live until this task has ended.
    auto busy = a.db->write({}, [&gate](SQLite::Database &) { gate.acquire(); });
    section.remove();
    EXPECT_TRUE(section.deleting());
    section.remove();  // a second press while deleting does nothing
    // The gate has to open before the busy task is awaited; in the other order the wait would
    // never end.
    gate.release();
    runTask(std::move(busy));
    // One failure for two presses: the second press did not start another delete.
    ASSERT_TRUE(spinUntil([&] { return failed.count() == 1; }, 15000));
    // The flag is cleared on failure as well, which is what lets the same model try again below.
    EXPECT_FALSE(section.deleting());
    EXPECT_TRUE(failed[0][0].toString().startsWith("删除失败: ")) << failed[0][0].toString().toStdString();
    EXPECT_TRUE(failed[0][0].toString().contains("trees are read-only"));
    EXPECT_EQ(toasts.last(), failed[0][0].toString());
    // With the tree still there, both photos must be too. Removing them first would have left the
    // tree without its album after this failure.
    EXPECT_EQ(runTask(photos->listByTree(t.id)).size(), 2);
    EXPECT_TRUE(runTask(views->trees()->getTreeById(t.id)).has_value());

    // Writable again: the tree goes, then its photos.
    runTask(a.db->write({}, [](SQLite::Database &db) { db.exec("DROP TRIGGER refuse_tree_writes"); }));
    // The same model is used again, so a failed attempt must leave nothing behind that blocks the
    // next one.
    section.remove();
    ASSERT_TRUE(spinUntil([&] { return deleted.count() == 1; }, 15000));
    EXPECT_EQ(deleted[0][0].toString(), "已删除「院子里的」");
    EXPECT_EQ(toasts.last(), "已删除「院子里的」");
    EXPECT_FALSE(runTask(views->trees()->getTreeById(t.id)).has_value());
    EXPECT_TRUE(runTask(photos->listByTree(t.id)).isEmpty());
    // Still the one failure from the refused attempt; the successful delete added none.
    EXPECT_EQ(failed.count(), 1);
    // Its care log and its recipe selection stay, here and, once the delete has reached the
    // backend, there.
    ASSERT_TRUE(spinUntil([&] {
        // The backend may return the row with deleted_at set or no row at all, and either counts
        // as deleted. The empty check comes first so that tree[0] is read only if there is a row.
        const Json tree = backendRows(kTreesTable, "id", t.id);
        return tree.empty() || !tree[0].value("deleted_at", Json()).is_null();
    }, 15000));
    EXPECT_EQ(runTask(views->careLogs()->getLogsForTree(t.id)).size(), 1);
    // The selection is looked up by kind and tree id, so it must still be found although the tree
    // itself can no longer be read.
    const auto selection = runTask(views->recipeSelections()->getActive(RecipeKind::soil, t.id));
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->recipeId, soil.meta.id);
    const Json remoteLog = backendRows(kCareLogsTable, "id", log.id);
    ASSERT_EQ(remoteLog.size(), 1u);
    EXPECT_TRUE(remoteLog[0].value("deleted_at", Json()).is_null()) << remoteLog.dump();
    // The selection is found by its tree and has to be a single row with no deletion mark, as with
    // the care log above.
    const Json remoteSelection = backendRows("orchard_tree_recipe_selections", "tree_id", t.id);
    ASSERT_EQ(remoteSelection.size(), 1u);
    EXPECT_TRUE(remoteSelection[0].value("deleted_at", Json()).is_null()) << remoteSelection.dump();
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
