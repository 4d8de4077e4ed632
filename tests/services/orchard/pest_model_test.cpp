// The pest records as rows decode: defaults of missing columns, lenient and strict lists, the
// treatment's content, the report's outcome and bare dates, and rows that must fail.
#include <gtest/gtest.h>

#include "services/orchard/pest_treatment_entity.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;

namespace {

// A fragment without braces, made to be joined to other fields by row().
const char *kTimes = R"("created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-02T00:00:00Z")";

// A comma follows the fields, so they must not be empty: "{, ..." does not parse. Rows that have
// to lack a timestamp are parsed directly instead.
Json row(const std::string &fields) { return Json::parse("{" + fields + ", " + kTimes + "}"); }

TEST(PestModel, APestRowTakesItsDefaultsAndReadsListsLeniently) {
    // Only the required columns are given, so everything checked below comes from the defaults.
    const PestEntity bare = PestEntity::fromSupabaseRow(row(R"("id": "p1", "canonical_name": "aphid", "display_name_zh": "蚜虫")"));
    EXPECT_EQ(bare.kind, PestKind::insect);
    EXPECT_EQ(bare.emoji, "🐛");
    EXPECT_TRUE(bare.aliases.isEmpty() && bare.affectedParts.isEmpty() && bare.seasonMonths.isEmpty());
    EXPECT_EQ(bare.severityDefault, std::nullopt);
    EXPECT_FALSE(bare.isVerified);

    // One row mixes the lenient conversions: the number 1 among the aliases becomes the text "1",
    // and fractions are cut off, not rounded, so month 5.9 reads as 5 and severity 3.7 as 3.
    const PestEntity full = PestEntity::fromSupabaseRow(row(
        R"("id": "p2", "canonical_name": "rust", "display_name_zh": "锈病", "kind": "Insect", "aliases": [1, "锈"],
           "season_months": [3, 4.0, 5.9], "severity_default": 3.7, "affected_parts": "leaf", "is_verified": true)"));
    EXPECT_EQ(full.kind, PestKind::insect);  // only the exact database text names a kind
    EXPECT_EQ(full.aliases, (QStringList{"1", "锈"}));
    EXPECT_EQ(full.seasonMonths, (QList<int>{3, 4, 5}));
    EXPECT_EQ(full.severityDefault, 3);
    EXPECT_TRUE(full.affectedParts.isEmpty());  // a single text is no list
    // Rows use snake_case column names, while toJson writes camelCase keys, so its output is not a
    // row that could be decoded again.
    EXPECT_EQ(full.toJson()["seasonMonths"], Json({3, 4, 5}));
    EXPECT_EQ(full.toJson()["kind"], "insect");

    EXPECT_EQ(PestEntity::fromSupabaseRow(row(R"("id": "p", "canonical_name": "x", "display_name_zh": "x", "kind": "disease")")).kind,
              PestKind::disease);
    // A text in place of the whole list reads as an empty list. A text inside a list, as in the
    // first case of the next test, makes the row fail.
    EXPECT_TRUE(PestEntity::fromSupabaseRow(row(R"("id": "p", "canonical_name": "x", "display_name_zh": "x", "season_months": "3")"))
                    .seasonMonths.isEmpty());
}

TEST(PestModel, RowsThatCannotBeReadFail) {
    // Each decode is wrapped in a function so that it runs inside EXPECT_THROW below, under the
    // name of its case.
    const struct {
        const char *name;
        std::function<void()> decode;
    } cases[] = {
        {"a month given as text", [] { PestEntity::fromSupabaseRow(row(R"("id": "p", "canonical_name": "x", "display_name_zh": "x", "season_months": ["3"])")); }},
        {"a pest without canonical name", [] { PestEntity::fromSupabaseRow(row(R"("id": "p", "display_name_zh": "x")")); }},
        {"a susceptibility missing", [] { SpeciesPestEntity::fromSupabaseRow(Json::parse(R"({"id": "s", "species_id": "a", "pest_id": "p"})")); }},
        {"a report without update time",
         [] {
             // Parsed without row(), which would add the missing updated_at.
             PestReportEntity::fromSupabaseRow(Json::parse(
                 R"({"id": "r", "user_id": "u", "tree_id": "t", "pest_id": "p", "reported_at": "2025-03-03", "created_at": "2025-03-03T00:00:00Z"})"));
         }},
        {"a treatment whose content is a list", [] { PestTreatmentEntity::fromSupabaseRow(row(R"("id": "t", "title": "x", "content": [])")); }},
        {"a treatment whose steps are text", [] { PestTreatmentEntity::fromSupabaseRow(row(R"("id": "t", "title": "x", "content": {"steps": "spray"})")); }},
        {"a treatment whose cautions are an object",
         [] { PestTreatmentEntity::fromSupabaseRow(row(R"("id": "t", "title": "x", "content": {"cautions": {"a": 1}})")); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The type matters: a JSON library exception that escaped the decoder would fail the case
        // too.
        EXPECT_THROW(c.decode(), ArgumentError);
    }
}

TEST(PestModel, ATreatmentReadsItsContentAndFallsBackToItsDefaults) {
    // Three ways to miss a value: "cure" is no known mode, the approach is null, and "Pot" differs
    // in case. The first two fall back to a default, while the planting mode has none and stays
    // empty.
    const PestTreatmentEntity bare = PestTreatmentEntity::fromSupabaseRow(
        row(R"("id": "t1", "title": "喷药", "treatment_mode": "cure", "approach": null, "planting_mode": "Pot")"));
    EXPECT_TRUE(bare.agents.isEmpty() && bare.steps.isEmpty() && bare.cautions.isEmpty());
    EXPECT_EQ(bare.frequency, std::nullopt);
    EXPECT_EQ(bare.treatmentMode, TreatmentMode::prevention);
    EXPECT_EQ(bare.approach, TreatmentApproach::integrated);
    EXPECT_EQ(bare.plantingMode, std::nullopt);
    EXPECT_EQ(bare.coverEmoji, QString::fromUtf8("\xF0\x9F\x9B\xA1\xEF\xB8\x8F"));  // shield with the emoji selector
    EXPECT_EQ(bare.version, 1);

    // The content object is read leniently inside: an interval of 14.5 days becomes 14, a null
    // name or action becomes an empty text, an agent without a type counts as "chemical", and the
    // first step, which has no order, gets 0.
    const PestTreatmentEntity full = PestTreatmentEntity::fromSupabaseRow(row(
        R"("id": "t2", "title": "综合防治", "planting_mode": "ground", "treatment_mode": "both", "rating_avg": 4, "content": {
             "agents": [{"name": "吡虫啉", "dose": "2000倍", "safety_interval_days": 14.5}, {"name": null, "type": "biological"}],
             "steps": [{"action": "剪除"}, {"order": 1, "action": null, "notes": "先"}],
             "frequency": "weekly", "cautions": ["戴手套", 2]})"));
    ASSERT_EQ(full.agents.size(), 2);
    EXPECT_EQ(full.agents[0], (TreatmentAgent{"吡虫啉", "chemical", "2000倍", 14, std::nullopt}));
    EXPECT_EQ(full.agents[1], (TreatmentAgent{"", "biological", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(full.steps, (QList<TreatmentStep>{{0, "剪除", std::nullopt}, {1, "", "先"}}));  // content order, not sorted
    EXPECT_EQ(full.frequency, std::nullopt);  // text is no frequency
    EXPECT_EQ(full.cautions, (QStringList{"戴手套", "2"}));
    EXPECT_EQ(full.plantingMode, PlantingMode::ground);
    EXPECT_EQ(full.treatmentMode, TreatmentMode::both);
    // A whole number in the row is accepted for a rating that is held as a fraction.
    EXPECT_EQ(full.ratingAvg, 4.0);
    EXPECT_EQ(full.toJson()["agents"][0]["safetyIntervalDays"], 14);
    EXPECT_EQ(full.toJson()["frequency"], nullptr);
}

TEST(PestModel, AReportReadsItsOutcomeSeverityAndBareDate) {
    // Severity and outcome are left out, so the plain report below shows their defaults of 3 and
    // ongoing.
    const Json base = Json::parse(R"({"id": "r", "user_id": "u", "tree_id": "t", "pest_id": "p", "reported_at": "2025-03-03",
                                      "created_at": "2025-03-03T10:00:00Z", "updated_at": "2025-03-03T10:00:00Z"})");
    const PestReportEntity plain = PestReportEntity::fromSupabaseRow(base);
    EXPECT_EQ(plain.reportedAt, QDateTime(QDate(2025, 3, 3), QTime(0, 0)));  // local midnight of that day
    EXPECT_EQ(plain.severity, 3);
    EXPECT_EQ(plain.outcome, PestOutcome::ongoing);

    // Unknown spelling and null both end as ongoing, so "Resolved" with a capital does not close a
    // report.
    const struct {
        Json outcome;
        PestOutcome expected;
    } outcomes[] = {{"resolved", PestOutcome::resolved}, {"Resolved", PestOutcome::ongoing}, {"partial", PestOutcome::partial},
                    {"failed", PestOutcome::failed},     {"ongoing", PestOutcome::ongoing},  {nullptr, PestOutcome::ongoing}};
    for (const auto &c : outcomes) {
        SCOPED_TRACE(c.outcome.dump());
        // Each case changes its own copy, so base stays without an outcome for the next one.
        Json r = base;
        r["outcome"] = c.outcome;
        EXPECT_EQ(PestReportEntity::fromSupabaseRow(r).outcome, c.expected);
    }
    Json r = base;
    // Cut to 4, not rounded to 5.
    r["severity"] = 4.7;
    r["treatment_started_at"] = nullptr;
    r["resolved_at"] = "2025-03-05T08:00:00Z";
    const PestReportEntity read = PestReportEntity::fromSupabaseRow(r);
    EXPECT_EQ(read.severity, 4);
    EXPECT_EQ(read.treatmentStartedAt, std::nullopt);
    // A full timestamp keeps its instant, unlike the bare date of reported_at, which is taken as
    // local midnight.
    EXPECT_EQ(read.resolvedAt, QDateTime(QDate(2025, 3, 5), QTime(8, 0), Qt::UTC));
    EXPECT_EQ(read.toJson()["outcome"], "ongoing");

    // No severity is given, so the alert takes the same default of 3 as a report.
    const PestAlertEntity alert = PestAlertEntity::fromSupabaseRow(Json::parse(
        R"({"id": "a", "user_id": "u", "tree_id": "t", "pest_id": "p", "triggered_at": "2025-04-01T00:00:00Z", "dismissed_at": null})"));
    EXPECT_EQ(alert.dismissedAt, std::nullopt);
    EXPECT_EQ(alert.severity, 3);
}

TEST(PestModel, EnumerationsCarryTheirTextsAndLookUpOnlyExactly) {
    EXPECT_EQ(tryPestKindFromDbValue(QStringLiteral("physiological")), PestKind::physiological);
    // The lookup itself returns nothing for a wrong case. The fallback to insect, seen in the
    // first test, is added by the row decoder.
    EXPECT_EQ(tryPestKindFromDbValue(QStringLiteral("Disease")), std::nullopt);
    EXPECT_EQ(tryPestKindFromDbValue(std::nullopt), std::nullopt);
    EXPECT_EQ(emoji(PestKind::physiological), QString::fromUtf8("\xE2\x98\x80\xEF\xB8\x8F"));  // sun with the emoji selector
    EXPECT_EQ(label(TreatmentMode::both), "预防 + 治理");
    EXPECT_EQ(label(TreatmentApproach::integrated), "综合 IPM");
    EXPECT_EQ(tryTreatmentApproachFromDbValue(QStringLiteral("cultural")), TreatmentApproach::cultural);
    EXPECT_EQ(label(PestOutcome::partial), "部分缓解");
    // The order is part of the check, so adding or moving a kind means changing this list as well.
    EXPECT_EQ(allPestKinds(), (QList<PestKind>{PestKind::insect, PestKind::disease, PestKind::deficiency, PestKind::physiological}));
}

}  // namespace

}  // namespace TL_UNITY_ID
