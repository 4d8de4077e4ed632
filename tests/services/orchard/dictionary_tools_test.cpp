// The dictionary tools over a local mirror: filters and limits in dictionary order, species
// resolved by any name (exact before fragment), the unknown species answered without failing,
// and the unspecified cultivar row first.
#include <gtest/gtest.h>

#include "services/orchard/dictionary_tools.h"
#include "services/orchard/orchard_domain_tools.h"
#include "services/orchard/orchard_local_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// The id doubles as the canonical name, so the expected lists in the tests can be read as ids.
Json cultivarRow(const char *id, const char *species, const char *zh, bool verified, bool unspecified, QStringList aliases = {}) {
    return Json{{"id", id},          {"species_id", species}, {"canonical_name", id},       {"display_name_zh", zh},
                {"aliases", aliases}, {"is_verified", verified}, {"is_unspecified", unspecified},
                {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
}

// Loads a small dictionary into the local fixture and calls both tools on it. The rows are given
// in an order that differs from the expected output, so a tool that merely passed them through
// would fail.
class OrchardDictionaryToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        f.setDictionary(kSpeciesTable, {OrchardLocalFixture::speciesRow("s-ap", "apple", "苹果", true, {"林檎"}, "Apple"),
                                        OrchardLocalFixture::speciesRow("s-pf", "passionfruit", "百香果", true, {}, "Passionfruit"),
                                        OrchardLocalFixture::speciesRow("s-gf", "wild_passionfruit", "野百香果", false),
                                        OrchardLocalFixture::speciesRow("s-bb", "blueberry", "蓝莓", false, {"Vaccinium"})});
        f.setDictionary(kCultivarsTable, {cultivarRow("fuji", "s-ap", "富士", true, false, {"Fuji"}),
                                          cultivarRow("mine", "s-ap", "阿福", false, false),
                                          cultivarRow("ap-any", "s-ap", "不确定 / 通用", true, true),
                                          cultivarRow("gala", "s-ap", "嘎啦", true, false),
                                          cultivarRow("pf-any", "s-pf", "不确定 / 通用", true, true)});
    }
    // Runs a tool to completion and keeps only its data, which is what the assertions compare.
    Json call(AiTool &tool, Json input) { return runTask(tool.execute(std::move(input))).data; }
    static QStringList names(const Json &rows) {
        QStringList out;
        for (const Json &r : rows) out << fromStd(r["canonical_name"].get<std::string>());
        return out;
    }

    // Must precede the two tools, which are initialised from its repositories.
    OrchardLocalFixture f;
    ListSupportedSpeciesTool species{f.species};
    ListSupportedCultivarsTool cultivars{f.species, f.cultivars};
};

TEST_F(OrchardDictionaryToolsTest, SpeciesAreFilteredByAnyNameAndLimitedInDictionaryOrder) {
    const Json all = call(species, Json::object());
    EXPECT_EQ(all["total_in_dictionary"], 4);
    EXPECT_EQ(all["returned"], 4);
    // Verified first, then by the Chinese names' code units (百 < 苹, 蓝 < 野).
    EXPECT_EQ(names(all["species"]), (QStringList{"passionfruit", "apple", "blueberry", "wild_passionfruit"}));
    // The dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(all["species"][1].dump(),
              R"({"canonical_name":"apple","display_name_zh":"苹果","display_name_en":"Apple","aliases":["林檎"],"is_verified":true})");
    // Absent names and aliases are left out instead of appearing as null or an empty list, while a
    // false is_verified is still written.
    EXPECT_EQ(all["species"][3].dump(), R"({"canonical_name":"wild_passionfruit","display_name_zh":"野百香果","is_verified":false})");
    EXPECT_FALSE(all.contains("query"));

    struct Case {
        Json input;
        QStringList names;
    };
    const std::vector<Case> cases{
        {{{"limit", 2}}, {"passionfruit", "apple"}},
        {{{"query", " PASSION "}}, {"passionfruit", "wild_passionfruit"}},
        {{{"query", "vacc"}}, {"blueberry"}},  // only an alias holds it
        {{{"query", "榴莲"}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.dump());
        const Json r = call(species, c.input);
        EXPECT_EQ(names(r["species"]), c.names);
        // The total counts the whole dictionary whatever the query or limit, and only the returned
        // count follows the filter. With a limit of 2 that reads 4 and 2.
        EXPECT_EQ(r["total_in_dictionary"], 4);
        EXPECT_EQ(r["returned"], c.names.size());
        EXPECT_EQ(species.buildToolResultCard(r, false)->summary, QStringLiteral("Found %1 species").arg(c.names.size()));
    }
    // The query is echoed as it was applied, trimmed and in lower case.
    EXPECT_EQ(call(species, {{"query", " PASSION "}})["query"], "passion");
    EXPECT_EQ(species.renderToolUseMessage({{"query", "火龙果"}}, false), "q: \"火龙果\"");
}

// Covers how the species argument is resolved, how its cultivars are ordered and what comes back
// when nothing matches.
TEST_F(OrchardDictionaryToolsTest, CultivarsOfASpeciesNamedAnyWay) {
    // In turn the canonical name, the same in capitals, the Chinese name, an alias and a
    // one-character fragment; all five must lead to the same species.
    for (const char *name : {"apple", "APPLE", "苹果", "林檎", "苹"}) {
        SCOPED_TRACE(name);
        const Json r = call(cultivars, {{"species_canonical_name", name}});
        EXPECT_EQ(r["found"], true);
        EXPECT_EQ(r["species"].dump(), R"({"canonical_name":"apple","display_name_zh":"苹果","display_name_en":"Apple"})");
        // Within the verified ones the Chinese names decide by code unit: 嘎 (U+560E) comes before
        // 富 (U+5BCC), so gala precedes fuji although it was stored later.
        EXPECT_EQ(names(r["cultivars"]), (QStringList{"ap-any", "gala", "fuji", "mine"}));  // unspecified, verified, user-added
        EXPECT_EQ(r["cultivars"][0]["is_unspecified"], true);
        // Counts the cultivars of this species only; the dictionary holds five, one of them the
        // passionfruit's.
        EXPECT_EQ(r["total_in_dictionary"], 4);
    }
    // A fragment picks the first species in dictionary order (the verified one).
    EXPECT_EQ(call(cultivars, {{"species_canonical_name", "passion"}})["species"]["canonical_name"], "passionfruit");
    const Json one = call(cultivars, {{"species_canonical_name", "百香果"}});
    EXPECT_EQ(one["returned"], 1);
    EXPECT_EQ(cultivars.buildToolResultCard(one, false)->summary, "Found 1 cultivar");
    const Json filtered = call(cultivars, {{"species_canonical_name", "apple"}, {"query", "fuji"}, {"limit", 5}});
    EXPECT_EQ(names(filtered["cultivars"]), QStringList{"fuji"});
    EXPECT_EQ(filtered["query"], "fuji");

    // An unknown species is an ordinary answer with found set to false and the trimmed name, and
    // it points to the tool that lists the valid ones. A blank name is a wrong argument and
    // throws.
    const Json unknown = call(cultivars, {{"species_canonical_name", " 榴莲 "}});
    EXPECT_EQ(unknown.dump(),
              R"({"found":false,"species_canonical_name":"榴莲","message":"No species in the dictionary matches \"榴莲\". Call `orchard_list_species` to see the full catalogue."})");
    EXPECT_THROW(call(cultivars, {{"species_canonical_name", "  "}}), ToolArgumentError);
    EXPECT_EQ(cultivars.renderToolUseMessage({{"species_canonical_name", "apple"}, {"query", "fu"}}, false), "species: \"apple\", q: \"fu\"");

    // The domain offers them after the query tools.
    QStringList offered;
    // The order of the offered tools is part of the expectation, so adding or moving one means
    // changing this list.
    for (const auto &tool : buildOrchardDomainTools({f.trees, f.species, f.cultivars})) offered << tool->name();
    EXPECT_EQ(offered, (QStringList{"orchard_query_trees", "orchard_query_growth_history", "orchard_update_tree_info",
                                    "orchard_delete_tree", "orchard_delete_all_trees", "orchard_list_species", "orchard_list_cultivars"}));
}

}  // namespace

}  // namespace TL_UNITY_ID
