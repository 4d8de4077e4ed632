// The protocol bundle pages on a virtual X display, driven with real input through xdotool
// against the real local backend seeded with another author's recipes and bundles: the library of
// a tree lists the bundles that suit its species best first, a tile opens the bundle's detail,
// adopting it returns to the tree, whose bundle then reads as adopted, and the user's own list
// takes a new bundle composed with the recipe picker (screenshots of the library and the detail).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDate>
#include <QTemporaryDir>

#include "support/model_backend_fixture.h"
#include "support/harness_display_fixture.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class BundlePagesOnDisplayTest : public tl::test::HarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    BundlePagesOnDisplayTest() : HarnessDisplayFixture(175) {}
};

TEST_F(BundlePagesOnDisplayTest, TheLibraryOpensABundleAndAdoptingItReturnsToTheTree) {
    const auto [email, password] = signUpUser("bundles");
    // Another author's published recipes and bundles for apples, as the dictionary holds them.
    const std::unique_ptr<tl::BackendClient> author = newUser();
    const std::string authorId = tl::toStd(*author->currentUserId());
    {
        auto service = serviceClient();
        tl::test::runTask(service->from("orchard_species")
                              .upsert(tl::Json{{"id", "s-apple"}, {"canonical_name", "apple"}, {"display_name_zh", "苹果"}, {"emoji", "🍎"},
                                               {"aliases", tl::Json::array()}, {"is_verified", true}})
                              .execute());
        auto recipe = [&](const char *table, const char *id, const char *title, const char *description, tl::Json body) {
            tl::Json row{{"id", id}, {"author_id", authorId}, {"title", title}, {"description", description}, {"is_published", true}, {"version", 1}};
            row.update(body);
            tl::test::runTask(service->from(table).upsert(row).execute());
        };
        recipe("orchard_soil_recipes", "r-soil", "疏松微酸配土", "园土六成、珍珠岩四成，pH 6 左右",
               {{"components", {{{"name", "园土"}, {"ratio", 0.6}}, {{"name", "珍珠岩"}, {"ratio", 0.4}}}}});
        recipe("orchard_feeding_recipes", "r-feed", "结果期薄肥勤施", "花后每两周一次高钾肥",
               {{"phases", {{{"name", "花果期"}, {"npk", {10, 10, 20}}, {"freq_days", 14}}}}});
        auto bundle = [&](const char *id, const char *title, tl::Json fields) {
            tl::Json row{{"id", id},         {"author_id", authorId}, {"title", title}, {"is_published", true},
                         {"version", 1},     {"applicable_species_ids", {"s-apple"}}};
            row.update(fields);
            tl::test::runTask(service->from("orchard_protocol_bundles").upsert(row).execute());
        };
        bundle("b-best", "苹果四季通用方案",
               {{"description", "配土和肥水一起定好，适合盆栽苹果"}, {"cover_emoji", "🍎"}, {"soil_recipe_id", "r-soil"},
                {"feeding_recipe_id", "r-feed"}, {"rating_avg", 4.56}, {"rating_count", 8}, {"adoption_count", 3}, {"is_verified", true},
                {"favorite_count", 5}});
        bundle("b-easy", "省心配土方案", {{"cover_emoji", "🪴"}, {"soil_recipe_id", "r-soil"}});
        for (const char *table : {"orchard_species", "orchard_protocol_bundles", "orchard_soil_recipes", "orchard_feeding_recipes"})
            tl::test::runTask(service->from("orchard_dictionary_versions").upsert(tl::Json{{"table_name", table}, {"version", 9}}).execute());
    }
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1100x800", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password, "--sync"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();

    const QString treeId = ask("registertree 红富士 s-apple");
    ASSERT_NE(treeId, "NONE");
    // Adoption needs the tree on the backend: the sync pushes it.
    auto service = serviceClient();
    ASSERT_TRUE(spinUntil([&] { return !tl::test::runTask(service->from("orchard_trees").select().eq("id", treeId).execute()).empty(); }, 20000));

    ASSERT_EQ(ask("go /trees/" + treeId), "OK");
    ASSERT_TRUE(waitText("treeTitle", "红富士"));
    ASSERT_EQ(ask("push /orchard/bundles?treeId=" + treeId), "OK");
    ASSERT_TRUE(waitText("bundleTileTitle", "苹果四季通用方案"))
        << ask("visible bundlesEmpty").toStdString() << ask("text bundlesError").toStdString() << ask("visible bundleList").toStdString();
    spin(400);
    ASSERT_FALSE(x.screenshot("bundle-browser.png").isEmpty());

    click("bundleTile");
    ASSERT_TRUE(spinUntil([&] { return path() == "/orchard/bundle/b-best"; }, 8000)) << path().toStdString();
    ASSERT_TRUE(waitText("bundleTitle", "苹果四季通用方案"));
    ASSERT_TRUE(waitText("adoptButton", "🍃 采用到这棵 · 2 份配方克隆到我的"));
    ASSERT_TRUE(waitText("slotTitle", "配土：疏松微酸配土"));
    spin(400);
    ASSERT_FALSE(x.screenshot("bundle-detail.png").isEmpty());

    // Adopting closes the detail and the library: back on the tree's page.
    click("adoptButton");
    ASSERT_TRUE(spinUntil([&] { return path() == "/trees/" + treeId; }, 20000)) << path().toStdString() << output.toStdString();
    // The tree's card reads as based on the bundle, adopted today, and lists the copies' titles.
    const QString badge = "📦 基于社区方案 · " + QDate::currentDate().toString("yyyy-MM-dd") + " 采用";
    ASSERT_TRUE(spinUntil([&] { return ask("visible bundleBadge") == "YES"; }, 20000))
        << ask("text bundleBadgeText").toStdString() << "|" << ask("text selectedTitle_soil").toStdString() << "|"
        << ask("visible selectedRecipe_soil").toStdString() << "|" << ask("visible recipeRow_soil").toStdString();
    EXPECT_EQ(ask("text bundleBadgeText"), "TEXT " + badge);
    ASSERT_TRUE(waitText("selectedTitle_soil", "疏松微酸配土"));
    ASSERT_TRUE(waitText("selectedTitle_feeding", "结果期薄肥勤施"));
    EXPECT_EQ(ask("visible selectedRecipe_pruning"), "NO");
    ASSERT_EQ(ask("push /orchard/bundle/b-best?treeId=" + treeId), "OK");
    ASSERT_TRUE(waitText("adoptButton", "✔ 已采用到这棵 · 改动只影响你自己的副本"));
    // The tree follows private copies of the author's two recipes.
    const tl::Json selections = tl::test::runTask(service->from("orchard_tree_recipe_selections").select().eq("tree_id", treeId).execute());
    ASSERT_EQ(selections.size(), 2u);
    for (const tl::Json &s : selections) {
        const std::string recipeId = s.value("recipe_id", std::string());
        EXPECT_TRUE(recipeId != "r-soil" && recipeId != "r-feed") << recipeId;
    }

    // The user's own bundles: none yet; a new one is composed with the recipe picker and saved.
    ASSERT_EQ(ask("push /orchard/my_bundles"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("visible myBundlesEmpty") == "YES"; }, 8000)) << output.toStdString();
    click("newBundleButton");
    ASSERT_TRUE(spinUntil([&] { return ask("visible needRecipeNotice") == "YES"; }, 8000)) << output.toStdString();
    click("pickSlot_soil");
    ASSERT_TRUE(waitText("recipeRowTitle", "疏松微酸配土"));
    click("pickerRow");
    ASSERT_TRUE(spinUntil([&] { return ask("visible needRecipeNotice") == "NO"; }, 8000));
    click("bundleNameField");
    x.xdotool({"type", "--delay", "20", "my soil"});
    click("saveBundleButton");
    ASSERT_TRUE(waitText("myBundleTitle", "my soil")) << output.toStdString();
    EXPECT_EQ(ask("text myBundleState"), "TEXT 草稿");

    QStringList complaints;
    for (const QByteArray &line : output.split('\n'))
        if (line.contains("/orchard/") && line.contains(".qml")) complaints << QString::fromUtf8(line);
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
