// The pest pages' view models over a signed-in user's local database: the picker's groups, the
// report sheet's choices and save, the archive card's reports and species risks, the alert
// banner, and adopting a treatment. Against the real local backend and the scripted model
// server: identification from a picked photo, which is uploaded for the model's call only.
#include <gtest/gtest.h>

#include "app/orchard/orchard_context.h"

#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include "app/orchard/pest_pages_archive.h"
#include "app/orchard/pest_pages_report_sheet.h"
#include "app/orchard/pest_pages_treatment.h"
#include "app/toast.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/orchard_views.h"
#include "services/sync/sync_client_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "utils/image_upload_compression.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Keys in extra win over the base row, since update overwrites a key that is already there. A test
// can thus change a default such as is_verified, and the default empty object leaves the base row
// as it is.
Json pestRow(const char *id, const char *canonical, const char *zh, Json extra = Json::object()) {
    Json row{{"id", id}, {"canonical_name", canonical}, {"display_name_zh", zh}, {"is_verified", true},
             {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
    row.update(extra);
    return row;
}

/// The dictionary the tests share: insects, diseases and a deficiency, with seasons and defaults.
QList<Json> dictionary() {
    // The gaps in these rows carry test cases. The months of p-mite are unsorted, p-rust has no
    // severity_default so choosing it must leave the slider alone, and p-iron has no season_months
    // so its season label is empty. Changing a row here can break expectations in several tests.
    return {pestRow("p-mite", "spider-mite", "红蜘蛛", {{"kind", "insect"}, {"emoji", "🕷️"}, {"severity_default", 7},
                                                    {"affected_parts", {"leaf", "fruit"}}, {"season_months", {9, 3, 4, 5}}}),
            pestRow("p-aphid", "aphid", "蚜虫", {{"kind", "insect"}, {"display_name_en", "Aphid"}, {"affected_parts", {"stem"}},
                                               {"season_months", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}}),
            pestRow("p-rust", "rust", "锈病", {{"kind", "disease"}, {"season_months", {11, 12}}}),
            pestRow("p-scab", "scab", "黑星病", {{"kind", "disease"}, {"season_months", {1, 2, 3, 4, 5, 6, 7, 8, 9}}}),
            pestRow("p-iron", "iron-deficiency", "缺铁", {{"kind", "deficiency"}}),
            pestRow("p-thrips", "thrips", "蓟马", {{"kind", "insect"}}),
            pestRow("p-canker", "canker", "溃疡病", {{"kind", "disease"}}),
            pestRow("p-slug", "slug", "蛞蝓", {{"kind", "insect"}})};
}

// Takes one value per item, as text. A missing key gives an empty string instead of being skipped,
// so the result keeps the length and order of the items, and a number such as 5 compares as "5".
QStringList field(const QVariantList &items, const char *key) {
    QStringList out;
    for (const QVariant &item : items) out << item.toMap().value(QString::fromLatin1(key)).toString();
    return out;
}

/// The signed-in orchard over a local database whose dictionary is written directly.
struct PestPagesLocal : OrchardLocalFixture {
    // Works on the database through a raw pointer. The database belongs to the base class, which
    // is destroyed after this member, so the views never outlive it.
    std::unique_ptr<OrchardViews> views;
    // The orchard the page models read, as the composition hands it to the window.
    OrchardContext context{nullptr};
    ToastOverlay overlay;
    QStringList toasts;

    // The dictionary is written before the views are created, so their first read already finds
    // it. Only the database, user and readiness inputs are set; no sync, backend client or model
    // is passed in, and the tests on this fixture stay local.
    PestPagesLocal() {
        setDictionary(kPestsTable, dictionary());
        OrchardViews::Inputs in;
        in.db = db.get();
        // The lambdas here capture this, so the fixture must stay at its address while the views
        // and the overlay exist. Each test keeps it as a local variable.
        in.currentUserId = [this] { return std::optional<QString>(userId); };
        in.ensureReady = &OrchardLocalFixture::ready;
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());
        AppToast::setRootOverlay(&overlay);
        // Connected without a receiver object, so the connection lasts as long as the overlay and
        // the message is recorded directly when the signal is emitted.
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message) { toasts << message; });
    }
    // The toast overlay is set through a static function, so without this reset the pointer would
    // outlast the fixture and reach the next test. The context lets go of the views before the
    // members are destroyed. Models are declared after the fixture in the tests and are already
    // gone here.
    ~PestPagesLocal() {
        AppToast::setRootOverlay(nullptr);
        context.setViews(nullptr);
    }
    // Stores a tree directly and returns it for its id. Passing nullopt for the species leads to
    // the card's "noSpecies" state, and nullopt for the name to the "—" label.
    TreeEntity tree(std::optional<QString> species, std::optional<QString> name) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = userId;
        t.speciesId = species;
        t.cultivarName = name;
        t.plantDate = QDateTime(QDate(2022, 4, 1), QTime(0, 0)).toUTC();
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
        putTrees({t});
        return t;
    }
    // Unlike the trees, a report goes through the same repository call the application code
    // offers. Use the returned entity for its id. The report date is fixed because the archive
    // test compares it as text, "2025-03-04".
    PestReportEntity report(const QString &treeId, const char *pest, PestOutcome outcome, int severity = 3) {
        PestReportEntity r;
        r.treeId = treeId;
        r.pestId = QString::fromLatin1(pest);
        r.reportedAt = QDateTime(QDate(2025, 3, 4), QTime(0, 0));
        r.severity = severity;
        r.outcome = outcome;
        return runTask(views->pests()->createReport(r));
    }
};

// This is TEST and not TEST_F: the suite merely shares its name with the struct, and a test gets a
// database only by declaring one itself. The season label and photo scaling tests do without.
TEST(PestPagesLocal, ThePickerGroupsTheDictionaryByKindAndSearchesIt) {
    PestPagesLocal f;
    PestPickerModel picker(&f.context);
    // The models load asynchronously, so a test has to run the event loop until the state is
    // reached before it reads anything.
    ASSERT_TRUE(spinUntil([&] { return picker.state() == "ready"; }));
    EXPECT_EQ(field(picker.groups(), "header"), (QStringList{"🪲 虫害", "🍄 病害", "🧲 缺素"}));  // no physiological pests
    // Within a kind the dictionary's order stays (verified, then by Chinese name).
    EXPECT_EQ(field(picker.groups()[0].toMap().value("pests").toList(), "nameZh"), (QStringList{"红蜘蛛", "蓟马", "蚜虫", "蛞蝓"}));
    picker.setQuery("锈");
    // Waiting for "ready" alone could succeed on the groups from before the query. The group count
    // makes the wait end only when the search result has arrived.
    ASSERT_TRUE(spinUntil([&] { return picker.state() == "ready" && picker.groups().size() == 1; }));
    EXPECT_EQ(field(picker.groups()[0].toMap().value("pests").toList(), "id"), QStringList{"p-rust"});
    picker.setQuery("nothing-like-this");
    ASSERT_TRUE(spinUntil([&] { return picker.state() == "ready" && picker.groups().isEmpty(); }));
}

TEST(PestPagesLocal, TheSheetClampsSeverityTakesThePestsPartsAndSavesTheReport) {
    PestPagesLocal f;
    const TreeEntity t = f.tree("s-apple", "富士");
    PestPickerModel picker(&f.context);
    ASSERT_TRUE(spinUntil([&] { return picker.state() == "ready"; }));
    // Keeps the picker's own maps by pest id. They are handed unchanged to choosePest, so the test
    // also covers that the picker supplies the keys the sheet reads.
    QHash<QString, QVariantMap> items;
    for (const QVariant &group : picker.groups())
        for (const QVariant &pest : group.toMap().value("pests").toList()) items.insert(pest.toMap().value("id").toString(), pest.toMap());

    PestReportSheetModel sheet(&f.context);
    QSignalSpy saved(&sheet, &PestReportSheetModel::saved);
    sheet.open(t.id);
    EXPECT_FALSE(sheet.canSave());
    EXPECT_EQ(sheet.severity(), 3);
    EXPECT_EQ(sheet.identifyButtonText(), "📷 拍照识别");

    sheet.togglePart("root");
    // The default of 7 lies above the scale of 1 to 5 and is clamped to 5.
    sheet.choosePest(items["p-mite"]);  // default severity 7
    EXPECT_TRUE(sheet.canSave());
    EXPECT_EQ(sheet.severity(), 5);
    EXPECT_EQ(sheet.affectedParts(), (QStringList{"leaf", "fruit"}));  // the parts chosen before are replaced
    // The slider delivers fractions: 2.4 rounds to 2, while 9 is clamped to 5.
    sheet.setSeverity(2.4);
    EXPECT_EQ(sheet.severity(), 2);
    sheet.setSeverity(9);
    EXPECT_EQ(sheet.severity(), 5);
    // Rounds up to 2, a value that is neither the initial 3 nor the clamped 5. If it is still
    // there after the next choice, the slider really was left alone.
    sheet.setSeverity(1.6);
    sheet.choosePest(items["p-rust"]);  // no default: the slider stays
    EXPECT_EQ(sheet.severity(), 2);
    EXPECT_TRUE(sheet.affectedParts().isEmpty());
    // Toggling adds a part and toggling again removes it: whole, then whole and leaf, then leaf
    // alone.
    sheet.togglePart("whole");
    sheet.togglePart("leaf");
    sheet.togglePart("whole");
    EXPECT_EQ(sheet.affectedParts(), QStringList{"leaf"});

    // Saving is asynchronous, so the stored report is read only after the saved signal. The spy
    // was attached before the call and cannot miss it.
    sheet.save("   ");
    ASSERT_TRUE(spinUntil([&] { return saved.size() == 1; }));
    const QList<PestReportEntity> stored = runTask(f.views->pests()->listReportsForTree(t.id));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].pestId, "p-rust");
    EXPECT_EQ(stored[0].severity, 2);
    EXPECT_EQ(stored[0].affectedParts, QStringList{"leaf"});
    EXPECT_EQ(stored[0].notes, std::nullopt);  // a note of blanks is no note
    // The report is dated by day: local midnight of today, not the moment of saving.
    EXPECT_EQ(stored[0].reportedAt, QDateTime(QDate::currentDate(), QTime(0, 0)));
    EXPECT_EQ(stored[0].outcome, PestOutcome::ongoing);
}

TEST(PestPagesLocal, TheArchiveCardListsOpenReportsCountsResolvedOnesAndTheFiveWorstRisks) {
    PestPagesLocal f;
    // Eight risks for a card that shows five. Sorted by susceptibility they give 5, 4, 4, 3, 2,
    // and the three pests rated 1 drop out. The rows are not in that order, so the card has to
    // sort them.
    const struct {
        const char *id;
        const char *pest;
        int susceptibility;
    } risks[] = {{"r1", "p-slug", 1}, {"r2", "p-mite", 5}, {"r3", "p-aphid", 4}, {"r4", "p-thrips", 1},
                 {"r5", "p-rust", 3}, {"r6", "p-scab", 4}, {"r7", "p-iron", 2}, {"r8", "p-canker", 1}};
    QList<Json> rows;
    for (const auto &r : risks) rows << Json{{"id", r.id}, {"species_id", "s-apple"}, {"pest_id", r.pest}, {"susceptibility", r.susceptibility}};
    f.setDictionary(kSpeciesPestsTable, rows);
    const TreeEntity t = f.tree("s-apple", "富士");
    // Only the ongoing report counts as open. The resolved and the failed one are both finished,
    // which makes the resolved count 2; a partial outcome counts the same way further down.
    f.report(t.id, "p-mite", PestOutcome::ongoing, 4);
    f.report(t.id, "p-rust", PestOutcome::resolved);
    f.report(t.id, "p-aphid", PestOutcome::failed);

    PestArchiveCardModel card(&f.context);
    card.setTreeId(t.id);
    // Pest names arrive after the rows, which show a placeholder until then. The contains calls
    // compare whole list entries, so the wait ends once no entry is exactly the placeholder.
    ASSERT_TRUE(spinUntil([&] {
        return card.openReports().size() == 1 && card.risksState() == "ready" && !field(card.risks(), "name").contains("…")
               && !field(card.openReports(), "name").contains("加载中…");
    })) << card.risksState().toStdString();
    EXPECT_EQ(card.resolvedCount(), 2);
    const QVariantMap row = card.openReports()[0].toMap();
    EXPECT_EQ(row.value("name"), "红蜘蛛");
    EXPECT_EQ(row.value("emoji"), "🕷️");
    EXPECT_EQ(row.value("detail"), "严重度 4/5 · 报告于 2025-03-04");
    EXPECT_EQ(card.treeLabel(), "富士");
    EXPECT_EQ(field(card.risks(), "name"), (QStringList{"红蜘蛛", "蚜虫", "黑星病", "锈病", "缺铁"}));
    // The months 9, 3, 4, 5 of p-mite become "3-5/9 月", and all twelve months of p-aphid become
    // "全年".
    EXPECT_EQ(field(card.risks(), "season"), (QStringList{"3-5/9 月", "全年", "1-9 月", "11-12 月", ""}));
    EXPECT_EQ(field(card.risks(), "susceptibility"), (QStringList{"5", "4", "4", "3", "2"}));

    // Without treatments for the pest the toast says so and nothing opens.
    QSignalSpy opened(&card, &PestArchiveCardModel::openTreatment);
    // The toast marks the end of the lookup. Checking the opened signal before it would prove
    // nothing.
    card.treat(row.value("reportId").toString());
    ASSERT_TRUE(spinUntil([&] { return !f.toasts.isEmpty(); }));
    EXPECT_EQ(f.toasts.last(), "社区暂无此类治疗方案，期待第一位贡献者");
    EXPECT_EQ(opened.size(), 0);
    f.setDictionary(kPestTreatmentsTable, {Json{{"id", "t-neem"}, {"title", "印楝油"}, {"is_published", true}, {"target_pest_ids", {"p-mite"}},
                                                {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}}});
    // The same card is asked again, so the empty result of the first lookup must not be kept: the
    // treatment written in between has to be found.
    card.treat(row.value("reportId").toString());
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    // The route carries the report and the tree along, which the treatment page needs as
    // properties when the treatment is adopted.
    EXPECT_EQ(opened[0][0].toString(), "/orchard/pest_treatment/t-neem?reportId=" + row.value("reportId").toString() + "&treeId=" + t.id);

    // Only resolved reports: no rows and no "healthy" line, just their number. No name: "—".
    const TreeEntity bare = f.tree(std::nullopt, std::nullopt);
    f.report(bare.id, "p-rust", PestOutcome::partial);
    PestArchiveCardModel other(&f.context);
    other.setTreeId(bare.id);
    ASSERT_TRUE(spinUntil([&] { return other.resolvedCount() == 1; }));
    EXPECT_TRUE(other.openReports().isEmpty());
    EXPECT_EQ(other.treeLabel(), "—");
    EXPECT_EQ(other.risksState(), "noSpecies");
}

TEST(PestPagesLocal, SeasonLabelsJoinRunsOfConsecutiveMonths) {
    // The months are sorted before runs are joined, so 12, 11 gives "11-12 月". A repeated month
    // does not continue a run: 3, 3 gives "3/3 月". Nine months still read as a range, while ten
    // already read as "全年".
    const struct {
        QList<int> months;
        const char *label;
    } cases[] = {{{3, 4, 5, 9}, "3-5/9 月"}, {{12, 11}, "11-12 月"}, {{3, 3}, "3/3 月"}, {{7}, "7 月"},
                 {{1, 2, 3, 4, 5, 6, 7, 8, 9}, "1-9 月"}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "全年"}};
    for (const auto &c : cases) EXPECT_EQ(pestSeasonLabel(c.months), QString::fromUtf8(c.label));
}

TEST(PestPagesLocal, TheBannerShowsTheMostSevereOpenAlertAndHowManyThereAre) {
    PestPagesLocal f;
    // The nullptr default becomes a JSON null, meaning an alert that was not dismissed. The reason
    // can be null in the same way, as for "lone".
    auto alert = [&](const char *id, const char *tree, int severity, Json reason, Json dismissed = nullptr) {
        return Json{{"id", id}, {"user_id", f.userId}, {"tree_id", tree}, {"pest_id", "p-mite"}, {"severity", severity},
                    {"reason", reason}, {"triggered_at", "2025-04-01T00:00:00Z"}, {"dismissed_at", dismissed}};
    };
    // The dismissed alert has the highest severity of tree t1, 5. It must neither win nor be
    // counted, so the banner shows the alert of severity 4 and a total of 2.
    f.setDictionary(kPestAlertsTable, {alert("low", "t1", 2, "雨季注意"), alert("high", "t1", 4, "红蜘蛛高发期"),
                                       alert("gone", "t1", 5, "已忽略", "2025-04-02T00:00:00Z"), alert("lone", "t2", 3, nullptr)});
    SeasonalPestAlertModel two(&f.context);
    two.setTreeId("t1");
    ASSERT_TRUE(spinUntil([&] { return two.shown(); }));
    EXPECT_EQ(two.reason(), "红蜘蛛高发期");
    EXPECT_EQ(two.subtitle(), "共 2 项预警 · 点击查看");
    // A single alert is announced without a number, and its null reason is replaced by a general
    // text.
    SeasonalPestAlertModel one(&f.context);
    one.setTreeId("t2");
    ASSERT_TRUE(spinUntil([&] { return one.shown(); }));
    EXPECT_EQ(one.reason(), "季节性病虫害预警");
    EXPECT_EQ(one.subtitle(), "点击查看建议方案");
    SeasonalPestAlertModel none(&f.context);
    none.setTreeId("t3");
    // There is no event to wait for when nothing should appear, so the model gets a moment to load
    // before the check.
    spin(100);
    EXPECT_FALSE(none.shown());
}

TEST(PestPagesLocal, ATreatmentShowsItsSectionsAndAdoptingLinksItToTheReport) {
    PestPagesLocal f;
    Json content{{"agents", {{{"name", "阿维菌素"}, {"type", "chemical"}, {"dose", "3000 倍"}, {"safety_interval_days", 14}},
                             {{"name", "捕食螨"}, {"type", "predator"}}}},
                 {"steps", {{{"order", 1}, {"action", "剪除病叶"}}, {{"order", 2}, {"action", "喷雾"}, {"notes", "叶背为主"}}}},
                 {"frequency", {{"follow_up", "7 天后"}}},
                 {"cautions", {"高温勿用"}}};
    // Builds a published treatment for p-mite. With an empty extra it lacks content, approach,
    // mode, ratings and version, which exercises the page's fallbacks.
    auto treatment = [](const char *id, Json extra) {
        Json row{{"id", id}, {"title", "红蜘蛛综合防治"}, {"is_published", true}, {"target_pest_ids", {"p-mite"}},
                 {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
        row.update(extra);
        return row;
    };
    f.setDictionary(kPestTreatmentsTable, {treatment("t-full", {{"content", content}, {"approach", "biological"}, {"treatment_mode", "both"},
                                                                 {"organic_friendly", true}, {"rating_avg", 4.25}, {"rating_count", 8},
                                                                 {"effectiveness_avg", 3.96}, {"is_verified", true}, {"version", 3}}),
                                           treatment("t-bare", Json::object())});
    PestTreatmentDetailModel page(&f.context);
    page.setTreatmentId("t-full");
    ASSERT_TRUE(spinUntil([&] { return page.state() == "ready"; }));
    const QVariantMap t = page.treatment();
    // Averages are shown with one decimal: 4.25 becomes 4.3, so the tie rounds up, and 3.96
    // becomes 4.0 with its zero kept.
    EXPECT_EQ(t.value("tags").toStringList(),
              (QStringList{"🐞 生物", "预防 + 治理", "🌱 有机友好", "⭐ 4.3 (8)", "💪 有效 4.0", "官方审核", "v3"}));
    // A type without a label of its own, here "predator", is shown as it is stored.
    EXPECT_EQ(field(t.value("agents").toList(), "typeLabel"), (QStringList{"化学", "predator"}));
    // An agent without an interval or dose gets an empty text.
    EXPECT_EQ(field(t.value("agents").toList(), "safety"), (QStringList{"安全间隔期: 14 天（采前停药）", ""}));
    EXPECT_EQ(field(t.value("agents").toList(), "dose"), (QStringList{"剂量: 3000 倍", ""}));
    EXPECT_EQ(t.value("steps").toStringList(), (QStringList{"1. 剪除病叶", "2. 喷雾 — 叶背为主"}));
    // One of the two frequency entries is enough for the section to show; the other stays empty.
    EXPECT_TRUE(t.value("hasFrequency").toBool());
    EXPECT_EQ(t.value("initial").toString(), "");
    EXPECT_EQ(t.value("followUp").toString(), "7 天后");

    PestTreatmentDetailModel bare(&f.context);
    bare.setTreatmentId("t-bare");
    ASSERT_TRUE(spinUntil([&] { return bare.state() == "ready"; }));
    // The << stands inside the macro's parentheses, so it appends a third tag to the expected list
    // and is not a failure message. A missing approach, mode and version fall back to these three
    // tags, and missing ratings give none.
    EXPECT_EQ(bare.treatment().value("tags").toStringList(), (QStringList{"🛡️ 综合 IPM", "预防"}) << "v1");
    EXPECT_FALSE(bare.treatment().value("hasFrequency").toBool());
    EXPECT_TRUE(bare.treatment().value("agents").toList().isEmpty());

    // Adopting for a report of the tree: the report keeps the treatment and its start.
    const PestReportEntity report = f.report("tree-1", "p-mite", PestOutcome::ongoing);
    QSignalSpy adopted(&page, &PestTreatmentDetailModel::adopted);
    // The properties are set by name, as declared on the model. A misspelled name would not fail
    // here: Qt would just add a dynamic property, and adopt would not see the value.
    page.setProperty("reportId", report.id);
    page.setProperty("treeId", "tree-1");
    // One second of slack, so that a start time stored without its milliseconds still passes the
    // comparison.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    page.adopt();
    ASSERT_TRUE(spinUntil([&] { return adopted.size() == 1; }));
    EXPECT_EQ(f.toasts.last(), "已采用治疗方案，跟踪进度后可打分");
    const PestReportEntity updated = runTask(f.views->pests()->listReportsForTree("tree-1")).first();
    EXPECT_EQ(updated.treatmentId, "t-full");
    ASSERT_TRUE(updated.treatmentStartedAt);
    EXPECT_GE(*updated.treatmentStartedAt, before);
    EXPECT_EQ(updated.severity, report.severity);

    // A report that is gone: the page says so and stays.
    page.setProperty("reportId", "no-such-report");
    // The last toast is still the success message from before, so the wait looks for the failure
    // prefix. The adopted count staying at 1 shows that no second signal was sent.
    page.adopt();
    ASSERT_TRUE(spinUntil([&] { return f.toasts.last().startsWith("采用失败: "); }));
    EXPECT_EQ(adopted.size(), 1);
}

TEST(PestPagesLocal, APickedPhotoIsScaledToAtMost1600PixelsWideAsJpeg) {
    QTemporaryDir dir;
    // Twice as wide as high: scaling by 2/3 to a width of 1600 gives a height of 800. JPEG has no
    // alpha channel, so the transparent pixels need a background colour.
    QImage wide(2400, 1200, QImage::Format_ARGB32);
    wide.fill(Qt::transparent);
    const QString widePath = dir.filePath("wide.png");
    ASSERT_TRUE(wide.save(widePath));
    QImage small(800, 600, QImage::Format_RGB32);
    small.fill(Qt::green);
    const QString smallPath = dir.filePath("small.jpg");
    ASSERT_TRUE(small.save(smallPath));

    const QImage scaled = QImage::fromData(scalePestPhoto(widePath), "JPEG");
    EXPECT_EQ(scaled.size(), QSize(1600, 800));
    EXPECT_EQ(scaled.pixelColor(10, 10), QColor(Qt::white));  // transparency on white
    // A picture narrower than the limit keeps its size and is not enlarged.
    EXPECT_EQ(QImage::fromData(scalePestPhoto(smallPath), "JPEG").size(), QSize(800, 600));

    const QString text = dir.filePath("notes.jpg");
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();
    // The name ends in .jpg, but the content decides: bytes that cannot be decoded raise the
    // error.
    EXPECT_THROW(scalePestPhoto(text), ImageFormatError);
}

TEST(PestPagesLocal, ThePickedPhotoIsScaledOffTheInterfaceThreadAndShownAsScaled) {
    QTemporaryDir dir;
    QImage big(4000, 3000, QImage::Format_RGB32);
    big.fill(QColor(200, 60, 30));
    const QString path = dir.filePath("big.png");
    ASSERT_TRUE(big.save(path));
    const QString corrupt = dir.filePath("broken.jpg");
    QFile file(corrupt);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();
    // The picker captures this variable by reference, so assigning another path changes what the
    // next pick returns.
    QString pick = path;
    setPestPhotoPicker([&]() -> QCoro::Task<std::optional<QString>> { co_return QString(pick); });  // a copy: co_return of a captured reference moves it out

    // Nobody is signed in: the sheet shows the scaled picture, then stops before any upload.
    PestReportSheetModel sheet;
    sheet.open("tree-1");
    sheet.pickAndIdentify();
    EXPECT_TRUE(sheet.pickedImage().isEmpty());  // the call returned before the picture was decoded
    EXPECT_TRUE(sheet.identifying());
    ASSERT_TRUE(spinUntil([&] { return !sheet.identifying(); }, 20000));
    // Scaling the same file again must give identical bytes, which proves that the sheet shows the
    // scaled picture and not the original.
    EXPECT_EQ(sheet.pickedImage(), "data:image/jpeg;base64," + QString::fromLatin1(scalePestPhoto(path).toBase64()));
    EXPECT_EQ(sheet.identificationError(), "识别失败: Exception: 未登录");

    // A file that is no picture fails the identification, not the application.
    pick = corrupt;
    sheet.open("tree-1");
    sheet.pickAndIdentify();
    ASSERT_TRUE(spinUntil([&] { return !sheet.identifying(); }, 20000));
    EXPECT_TRUE(sheet.identificationError().startsWith("识别失败: ")) << sheet.identificationError().toStdString();
    // The picture from the first pick must not remain when the second one cannot be decoded.
    EXPECT_TRUE(sheet.pickedImage().isEmpty());
    // The picker is set globally and refers to a local variable of this test, so it has to be
    // removed before the test ends.
    setPestPhotoPicker({});
}

}  // namespace

}  // namespace TL_UNITY_ID
