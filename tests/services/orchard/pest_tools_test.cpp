// orchard_log_pest over a local orchard: dictionary names and aliases become pest reports,
// anything else a pest-treatment care log that keeps the name and details; an unknown tree gets
// nothing; an unreadable dictionary is no reason to lose the incident.
#include <gtest/gtest.h>

#include "services/orchard/orchard_domain_tools.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/pest_tools.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Builds a dictionary row that differs only in its names. The test text can then match the
// canonical name, the Chinese display name or one of the aliases.
Json pestRow(const char *id, const char *canonical, const char *zh, QStringList aliases) {
    return Json{{"id", id},         {"canonical_name", canonical}, {"display_name_zh", zh}, {"aliases", aliases}, {"is_verified", true},
                {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
}

// Wires the tool and the tests to the same repositories over the base fixture's database, so what
// the tool stores can be read back through pests, careLogs or db directly.
struct PestToolFixture : OrchardLocalFixture {
    // The lambda reads userId when it is called, not when the repository is built. The base
    // fixture's members exist before this initialiser runs, so db can be used here.
    std::shared_ptr<PestRepositoryImpl> pests =
        std::make_shared<PestRepositoryImpl>(nullptr, db.get(), nullptr, [this] { return std::optional(userId); });
    std::shared_ptr<CareLogRepository> careLogs =
        std::make_shared<CareLogRepository>(db.get(), nullptr, [this] { return std::optional(userId); }, &ready);
    AiToolPtr tool;

    // Both setup steps matter to the outcome: the two dictionary rows decide whether a name
    // becomes a report, and tree-1 is the tree the successful calls log against.
    PestToolFixture() {
        setDictionary(kPestsTable, {pestRow("p-aphid", "aphid", "蚜虫", {"Aphis gossypii"}), pestRow("p-mite", "spider-mite", "红蜘蛛", {"Red Spider"})});
        putTrees({tree(QStringLiteral("tree-1"), QStringLiteral("s-apple"), QStringLiteral("富士"), QDateTime(QDate(2024, 3, 1), QTime(0, 0)))});
        OrchardRepositories r;
        r.trees = trees;
        r.species = species;
        r.cultivars = cultivars;
        r.currentUserId = [this] { return std::optional(userId); };
        r.pests = pests;
        r.careLogs = careLogs;
        // The builder returns several tools by position. The first test checks the name of this
        // one, so a changed order shows up there.
        tool = buildPestControlTools(r).at(0);
    }
    Json call(Json input) { return runTask(tool->execute(std::move(input))).data; }
    // Follows log_id from a tool result to the stored row and parses its JSON. A missing row gives
    // a null Json, which then fails the field comparisons in the test.
    Json careLog(const Json &result) {
        const auto row = runTask(db->getCareLog(fromStd(result["log_id"].get<std::string>())));
        return row ? *parseJson(row->entityJson) : Json();
    }
};

TEST(PestLogTool, DictionaryNamesAndAliasesBecomeReports) {
    PestToolFixture f;
    EXPECT_EQ(f.tool->name(), "orchard_log_pest");
    EXPECT_EQ(f.tool->renderToolUseMessage({{"pest_name", "蚜虫"}, {"tree_id", "tree-1"}}, false), "蚜虫, tree: tree-1");
    EXPECT_EQ(f.tool->renderToolUseMessage({{"pest_name", ""}}, false), "");

    // Matching ignores case and outer spaces and also accepts part of a name: "gossyp" lies inside
    // the alias "Aphis gossypii", and "spider" inside both "spider-mite" and "Red Spider".
    const struct {
        const char *name;
        const char *pestId;
    } cases[] = {{"蚜虫", "p-aphid"}, {" APHIS GOSSYPII ", "p-aphid"}, {"red spider", "p-mite"}, {"spider", "p-mite"}, {"gossyp", "p-aphid"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Json result = f.call({{"tree_id", "tree-1"}, {"pest_name", c.name}, {"reported_at", "2025-04-02"}, {"outcome", "resolved"}});
        EXPECT_EQ(result["kind"], "pest_report");
        EXPECT_EQ(result["pest"]["id"], c.pestId);
        // The echoed input is trimmed but keeps its case, so " APHIS GOSSYPII " comes back as
        // "APHIS GOSSYPII" and not as the dictionary's spelling.
        EXPECT_EQ(result["pest_name_input"], toStd(QString::fromUtf8(c.name).trimmed()));
        EXPECT_EQ(result["outcome"], "resolved");
        EXPECT_EQ(result["reported_at"], "2025-04-02");
    }
    const QList<PestReportEntity> reports = runTask(f.pests->listReportsForTree(QStringLiteral("tree-1")));
    // Repeats are not merged: three of the five names resolve to p-aphid on the same tree and
    // date, and each call still adds its own report.
    ASSERT_EQ(reports.size(), 5);
    // The calls above gave no severity and no parts, so the stored report shows the defaults: the
    // middle value 3 and an empty list.
    EXPECT_EQ(reports[0].severity, 3);
    EXPECT_TRUE(reports[0].affectedParts.isEmpty());
    EXPECT_EQ(reports[0].userId, f.userId);

    // Without a date the report is of today in UTC.
    const Json today = f.call({{"tree_id", "tree-1"}, {"pest_name", "aphid"}, {"severity", 5}, {"affected_parts", {"leaf", 3, "fruit"}}});
    EXPECT_EQ(today["reported_at"], toStd(QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate)));
    const QList<PestReportEntity> after = runTask(f.pests->listReportsForTree(QStringLiteral("tree-1")));
    // Looks the report up by its returned id, so the check does not depend on where the list
    // places it among the earlier five.
    const auto stored = std::find_if(after.begin(), after.end(), [&](const PestReportEntity &r) { return r.id == fromStd(today["report_id"].get<std::string>()); });
    ASSERT_NE(stored, after.end());
    EXPECT_EQ(stored->severity, 5);
    // The number 3 in the input list is dropped and the strings keep their order. The extra
    // parentheses stop the macro from splitting the braced list at its comma.
    EXPECT_EQ(stored->affectedParts, (QStringList{"leaf", "fruit"}));
}

TEST(PestLogTool, AnUnknownPestBecomesACareLogThatKeepsTheDetails) {
    PestToolFixture f;
    const Json result = f.call({{"tree_id", "tree-1"}, {"pest_name", " 怪虫 "}, {"outcome", "resolved"}, {"notes", "喷了肥皂水"},
                                {"reported_at", "2025-04-02"}, {"affected_parts", {"叶片"}}, {"severity", 4}});
    // The generated log_id is copied from the result, since it cannot be known beforehand.
    // Comparing the whole object also proves that no other key is returned.
    EXPECT_EQ(result, (Json{{"kind", "care_log_fallback"},
                            {"log_id", result["log_id"]},
                            {"pest_name_input", "怪虫"},
                            {"outcome", "resolved"},
                            {"reported_at", "2025-04-02"},
                            {"reason", "pest_not_in_dictionary"}}));
    const Json log = f.careLog(result);
    EXPECT_EQ(log["action_type"], "pest_treatment");
    EXPECT_EQ(log["tree_id"], "tree-1");
    // The notes join the marked name, the outcome label and the caller's text with " · ", while
    // the raw values stay readable in metrics.
    EXPECT_EQ(log["notes"], "怪虫（未匹配病虫害字典） · outcome=已解决 · 喷了肥皂水");
    EXPECT_EQ(log["metrics"], (Json{{"fallback_pest_name", "怪虫"}, {"severity", 4}, {"affected_parts", {"叶片"}}, {"outcome", "resolved"}}));

    const Json plain = f.call({{"tree_id", "tree-1"}, {"pest_name", "怪虫"}});
    const Json plainLog = f.careLog(plain);
    // An ongoing outcome, also the default, adds nothing to the notes. Metrics still record it
    // along with severity 3, but leave out affected_parts when none were given.
    EXPECT_EQ(plainLog["notes"], "怪虫（未匹配病虫害字典）");
    EXPECT_EQ(plainLog["metrics"], (Json{{"fallback_pest_name", "怪虫"}, {"severity", 3}, {"outcome", "ongoing"}}));
    EXPECT_EQ(plain["reported_at"], toStd(QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate)));
    // The two paths exclude each other: neither fallback leaves a pest report behind.
    EXPECT_TRUE(runTask(f.pests->listReportsForTree(QStringLiteral("tree-1"))).isEmpty());
    // Both fallbacks are entries of the tree's care diary, read back like any other care.
    const QList<CareLogEntity> diary = runTask(f.careLogs->getLogsForTree(QStringLiteral("tree-1")));
    // The diary lists the newest care first. The second call is dated today and the first
    // 2025-04-02, so the first call's log comes last.
    ASSERT_EQ(diary.size(), 2);
    for (const CareLogEntity &entry : diary) EXPECT_EQ(entry.actionType, CareActionType::pestTreatment);
    EXPECT_EQ(diary.last().id, fromStd(result["log_id"].get<std::string>()));  // the older one
    EXPECT_EQ(diary.last().performedAt.date(), QDate(2025, 4, 2));

    // Empty notes leave no trailing separator, and a failed outcome has its own label.
    EXPECT_EQ(composePestFallbackNotes(QStringLiteral("怪虫"), QStringLiteral(""), PestOutcome::failed), "怪虫（未匹配病虫害字典） · outcome=失败");
}

TEST(PestLogTool, AnUnknownOrDeletedTreeGetsNothingStored) {
    PestToolFixture f;
    TreeEntity gone = f.tree(QStringLiteral("tree-gone"), QStringLiteral("s-apple"), std::nullopt, QDateTime(QDate(2024, 3, 1), QTime(0, 0)));
    f.putTrees({gone});
    // The tree is stored first and then soft-deleted, so this id has existed, unlike tree-unknown,
    // which was never stored. Both must give the same answer.
    runTask(f.db->softDeleteLocalTree(gone.id, QDateTime::currentDateTimeUtc()));
    for (const char *id : {"tree-unknown", "tree-gone"}) {
        SCOPED_TRACE(id);
        // A missing tree is reported as data with ok false, not thrown. The known and the unknown
        // pest are both tried because they would otherwise take different storage paths.
        EXPECT_EQ(f.call({{"tree_id", id}, {"pest_name", "蚜虫"}}), (Json{{"ok", false}, {"error", "Tree not found"}, {"tree_id", id}}));
        EXPECT_EQ(f.call({{"tree_id", id}, {"pest_name", "怪虫"}}), (Json{{"ok", false}, {"error", "Tree not found"}, {"tree_id", id}}));
        EXPECT_TRUE(runTask(f.pests->listReportsForTree(QString::fromLatin1(id))).isEmpty());
        EXPECT_TRUE(runTask(f.db->listCareLogs(QString::fromLatin1(id), std::nullopt)).isEmpty());
    }
    // A missing tree_id and a name of only spaces are argument errors and throw, in contrast to a
    // well-formed id that matches no tree.
    for (const Json &bad : {Json{{"pest_name", "蚜虫"}}, Json{{"tree_id", "tree-1"}, {"pest_name", "  "}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(f.call(bad), ToolArgumentError);
    }
    // Tree and pest are valid here, so the date alone causes the throw. Unreadable text is not
    // replaced by today's date, which is used only when the field is absent.
    EXPECT_THROW(f.call({{"tree_id", "tree-1"}, {"pest_name", "蚜虫"}, {"reported_at", "春天"}}), std::invalid_argument);
}

TEST(PestLogTool, SeverityIsClampedAndAnUnreadableDictionaryFallsBackToACareLog) {
    PestToolFixture f;
    // Severity is held to 1 to 5 when stored: 0 becomes 1, 9 becomes 5, and 2 passes unchanged.
    for (const auto &[given, stored] : {std::pair{0, 1}, std::pair{9, 5}, std::pair{2, 2}}) {
        PestIncident incident{QStringLiteral("tree-1"), f.userId, QStringLiteral("红蜘蛛"), std::nullopt, given, {}, PestOutcome::ongoing, std::nullopt};
        // Calls the storing function directly, which shows that the clamp sits there and does not
        // depend on the tool's argument handling.
        const Json result = runTask(persistPestIncident(*f.pests, *f.careLogs, incident));
        const auto reports = runTask(f.pests->listReportsForTree(QStringLiteral("tree-1")));
        const auto it = std::find_if(reports.begin(), reports.end(), [&](const PestReportEntity &r) { return r.id == fromStd(result["report_id"].get<std::string>()); });
        ASSERT_NE(it, reports.end());
        EXPECT_EQ(it->severity, stored) << given;
    }
    // The blank name is refused at this level too, with the same error type the tool raises.
    EXPECT_THROW(runTask(persistPestIncident(*f.pests, *f.careLogs, PestIncident{QStringLiteral("tree-1"), f.userId, QStringLiteral(" ")})),
                 ToolArgumentError);

    // Replaces the good rows with one whose body cannot be parsed. The repository has already
    // matched names from the old rows, so the next lookup must work from the replaced content.
    runTask(f.db->replaceDictionary({LocalDictionaryRowsCompanion::insert(QString::fromLatin1(kPestsTable), "broken", "not json")},
                                    QString::fromLatin1(kPestsTable)));
    // This name gave a pest_report in the first test, so the changed kind comes from the
    // dictionary alone.
    const Json result = f.call({{"tree_id", "tree-1"}, {"pest_name", "蚜虫"}});
    EXPECT_EQ(result["kind"], "care_log_fallback");
}

}  // namespace

}  // namespace TL_UNITY_ID
