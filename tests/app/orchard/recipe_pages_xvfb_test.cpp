// The recipe pages on a virtual X display with real input through xdotool, against the real
// local backend: a plant's selected recipes card, the recipe's detail page and the browser with
// the user's own recipes, and the editor (screenshots of each).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUuid>

#include "services/orchard/recipe_model.h"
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

class RecipePagesOnDisplayTest : public tl::test::HarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    RecipePagesOnDisplayTest() : HarnessDisplayFixture(171) {}
};

TEST_F(RecipePagesOnDisplayTest, ASelectedRecipeShowsOnThePlantAndOpensItsPage) {
    const QString email = QStringLiteral("recipes%1@example.test").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("pw-recipes-123");
    tl::BackendClient user(config, QString());
    tl::test::runTask(user.signUp(email, password));
    // The user's own published soil recipe, written before the device starts.
    const QString recipeId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    tl::test::runTask(
        user.from("orchard_soil_recipes")
            .upsert(tl::Json{{"id", tl::toStd(recipeId)}, {"author_id", tl::toStd(*user.currentUserId())}, {"title", "蓝莓酸性配土"}, {"description", "泥炭为主，透气保湿"},
                             {"cover_emoji", "🫐"}, {"is_published", true}, {"ph_min", 4.5}, {"ph_max", 5.5}, {"drainage_level", 4},
                             {"components", tl::Json::array({tl::Json{{"name", "泥炭"}, {"ratio", 0.6}}, tl::Json{{"name", "珍珠岩"}, {"ratio", 0.4}, {"notes", "中粒"}}})}})
            .execute());

    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1100x800", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password, "--sync"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    ASSERT_EQ(ask("go /orchard/plants"), "OK");
    const QString treeId = ask("registertree 北陆");
    ASSERT_NE(treeId, "NONE");
    // The tree reaches the backend before a recipe can be selected for it.
    ASSERT_TRUE(spinUntil([&] {
        return !tl::test::runTask(user.from("orchard_trees").select().eq("id", tl::toStd(treeId)).execute()).empty();
    }, 20000));

    ASSERT_EQ(ask("go /orchard/recipe/" + recipeId + "?treeId=" + treeId + "&kind=soil"), "OK");
    ASSERT_TRUE(waitText("recipeTitle", "蓝莓酸性配土")) << output.toStdString();
    ASSERT_TRUE(waitText("selectButton", "🌿 选用到这棵 配土"));
    click("selectButton");
    // Selecting closes the page; opened again, it counts down to the rating.
    ASSERT_TRUE(spinUntil([&] { return !path().startsWith("/orchard/recipe/"); }, 20000)) << output.toStdString();
    ASSERT_EQ(ask("go /orchard/recipe/" + recipeId + "?treeId=" + treeId + "&kind=soil"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("visible rateButton") == "YES"; }, 20000)) << output.toStdString();
    EXPECT_EQ(ask("text rateButton"), "TEXT ☆ 选用 3 天后可打分");
    // The screenshot shows the page, not the "已选用" toast over it.
    ASSERT_TRUE(spinUntil([&] { return ask("visible toastCard") != "YES"; }, 15000));
    spin(300);
    ASSERT_FALSE(x.screenshot("recipe-detail.png").isEmpty());

    ASSERT_EQ(ask("go /trees/" + treeId), "OK");
    ASSERT_TRUE(waitText("selectedTitle_soil", "蓝莓酸性配土")) << output.toStdString();
    EXPECT_EQ(ask("text selectedPreview_soil"), "TEXT 泥炭 60% · 珍珠岩 40%  ·  pH 4.5-5.5");
    click("editButton");
    ASSERT_TRUE(spinUntil([&] { return ask("visible unselectRecipe_soil") == "YES"; }, 8000));
    // The card sits below the page's first screen: scroll down to it.
    ASSERT_EQ(ask("reveal selectedRecipesCard"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("visible toastCard") != "YES"; }, 15000));
    spin(600);
    ASSERT_FALSE(x.screenshot("selected-recipes.png").isEmpty());

    // "取消选用" asks first: "算了" keeps the recipe on the card.
    click("unselectRecipe_soil");
    ASSERT_TRUE(spinUntil([&] { return ask("visible confirmCancel") == "YES"; }, 8000));
    EXPECT_EQ(ask("text confirmMessage"), "TEXT 确定从这棵树移除配土配方吗？配方本身不会被删除。");
    click("confirmCancel");
    ASSERT_TRUE(spinUntil([&] { return ask("visible confirmCancel") != "YES"; }, 8000));
    spin(500);
    EXPECT_EQ(ask("text selectedTitle_soil"), "TEXT 蓝莓酸性配土");
    // The card's button opens the task proposals for this tree.
    // (The sheet is a popup, not an item: its heading tells that it is open.)
    click("proposeTasksButton");
    ASSERT_TRUE(spinUntil([&] { return ask("visibletext AI 建议的任务") == "YES"; }, 8000)) << output.toStdString();
    x.xdotool({"key", "Escape"});
    ASSERT_TRUE(spinUntil([&] { return ask("visibletext AI 建议的任务") == "NO"; }, 8000));

    // "+ 选择配方" of another kind opens its browser; the user's scope; "创建" opens the editor.
    click("chooseRecipe_feeding");
    ASSERT_TRUE(spinUntil([&] { return path() == "/orchard/recipes/feeding"; }, 8000)) << path().toStdString();
    ASSERT_TRUE(waitText("emptyTitle", "还没有适合这棵的肥水方案"));
    click("scope_mine");
    ASSERT_TRUE(waitText("emptyTitle", "你还没有肥水方案"));
    click("createRecipeButton");
    ASSERT_TRUE(spinUntil([&] { return path() == "/orchard/recipe_editor"; }, 8000));
    click("titleField");
    x.xdotool({"type", "--delay", "20", "spring feeding"});
    spin(300);
    ASSERT_FALSE(x.screenshot("recipe-editor.png").isEmpty());

    QStringList complaints;
    for (const QByteArray &line : output.split('\n'))
        if (line.contains("/recipes/") && line.contains(".qml")) complaints << QString::fromUtf8(line);
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
