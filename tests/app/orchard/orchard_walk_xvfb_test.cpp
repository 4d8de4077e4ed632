// A new user's first plant on a virtual X display, driven with real input through xdotool against
// the real local backend, the scripted model server and a loopback map tile stub: sign-up, a
// model, the orchard expert and the plant library switched on in the settings, a plant
// registered by the model in the chat; then from the features tab the plant's page, where the
// location is set on the map, and a soil recipe written, shared and selected for the plant.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <deque>
#include <iostream>

#include "chat_session/cc_conversation_titler.h"
#include "services/orchard/recipe_text.h"
#include "support/harness_display_fixture.h"
#include "support/loopback_server.h"
#include "support/map_tile_stub.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::ScriptedTurn;
using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

QString json(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }
ScriptedTurn textTurn(const QString &text) {
    ScriptedTurn t;
    t.textChunks = {text};
    return t;
}

/// The scripted model server answering each kind of request from its own queue: the chat's
/// turns, the species classifier, the conversation titler and the recipe reader. The classifier
/// and the titler ask while the chat's turns run, and the tree page asks for its species' care
/// profile and the chat for a next-prompt suggestion on their own, so one queue in arrival order
/// would hand a turn to whichever asks first. Requests of no queue, and of an empty one, get the
/// server's error.
class RoutedModelServer : public tl::test::ScriptedModelServer {
public:
    std::deque<ScriptedTurn> chat, classifier, titles, recipes, unexpected;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override {
        const tl::Json body = tl::parseJson(request.body()).value_or(tl::Json::object());
        QString system;
        if (body.is_object() && body.contains("messages") && body["messages"].is_array())
            for (const tl::Json &m : body["messages"])
                if (m.is_object() && m.value("role", std::string()) == "system" && m.contains("content") && m["content"].is_string()) {
                    system = tl::fromStd(m["content"].get<std::string>());
                    break;
                }
        if (system.isEmpty() && body.is_object() && body.contains("system") && body["system"].is_string())
            system = tl::fromStd(body["system"].get<std::string>());
        std::deque<ScriptedTurn> &queue = system.contains(QStringLiteral("botanical-name classifier"))                       ? classifier
                                          : system.startsWith(tl::ConversationTitler::systemText())                           ? titles
                                          : system.startsWith(tl::orchard::RecipeTextParser::systemPrompt(tl::orchard::RecipeKind::soil)) ? recipes
                                          : body.is_object() && body.contains("tools")                                       ? chat
                                                                                                                             : unexpected;
        if (!queue.empty()) {
            enqueue(queue.front());
            queue.pop_front();
        }
        return ScriptedModelServer::handleRequest(request, socket);
    }
};

class OrchardWalkTest : public tl::test::HarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    OrchardWalkTest() : HarnessDisplayFixture(880) {}
    // The backend holds the starter dictionary, as the one the application starts does: a new
    // user's plant is classified against it.
    static void SetUpTestSuite() {
        startBackend(true);
        readServiceKey();
    }
    RoutedModelServer models;
    tl::test::MapTileStub tiles;

    void SetUp() override {
        HarnessDisplayFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(models.start());
        ASSERT_NE(tiles.start(), 0);
    }
    void TearDown() override {
        if (HasFailure()) {
            x.screenshot("orchard-walk-failed.png");
            QStringList logged;
            for (const QByteArray &line : output.split('\n'))
                if (!line.startsWith(">> ")) logged << QString::fromUtf8(line);
            std::cerr << "the application's log:\n" << logged.mid(std::max<qsizetype>(0, logged.size() - 80)).join('\n').toStdString() << "\n";
            for (const auto &request : models.requests())
                std::cerr << "model request " << request.path.toStdString() << ": …" << request.body.right(600).toStdString() << "\n";
        }
        HarnessDisplayFixture::TearDown();
    }

    QJsonObject chat() { return QJsonDocument::fromJson(ask("chat").toUtf8()).object(); }
    bool busy() { return chat().value("busy").toBool(); }
    QJsonObject userSettings() { return QJsonDocument::fromJson(ask("settings").toUtf8()).object(); }
    /// Flips the switch of a settings row (it sits at the row's right end).
    void flipSwitch(const QString &row) {
        const QStringList g = x.settledRect("geometry " + row);
        ASSERT_EQ(g.size(), 4) << row.toStdString() << " is not on screen";
        x.xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + g[2].toInt() - 36), QString::number(g[1].toInt() + g[3].toInt() / 2)});
        x.xdotool({"click", "1"});
    }
    /// Back through the settings pages with their leading button until `where` is shown.
    void backTo(const QString &where) {
        for (int page = 0; page < 4 && path() != where; ++page) {
            const QString from = path();
            click("settingsLeadingButton");
            spinUntil([&] { return path() != from; }, 8000);
        }
        ASSERT_EQ(path(), where);
    }
    void send(const QString &prompt) {
        const QStringList g = x.settledRect("geometry composer");
        ASSERT_EQ(g.size(), 4);
        x.focusMainWindow();
        x.xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + 40), QString::number(g[1].toInt() + g[3].toInt() / 2)});
        x.xdotool({"click", "1"});
        ASSERT_TRUE(spinUntil([&] { return ask("focused") != "NONE"; }, 5000));
        x.xdotool({"type", "--delay", "15", prompt});
        ASSERT_TRUE(spinUntil([&] { return QJsonDocument::fromJson(ask("composer").toUtf8()).object().value("text").toString() == prompt; }, 10000))
            << ask("composer").toStdString();
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
    /// The user's trees as the backend holds them.
    tl::Json backendTrees(const QString &userId) {
        return tl::test::runTask(serviceClient()->from("orchard_trees").select().eq("user_id", tl::toStd(userId)).execute());
    }
    /// The pages said nothing wrong on the way.
    void expectNoPageComplaints() {
        QStringList complaints;
        for (const QByteArray &line : output.split('\n'))
            if ((line.contains("/orchard/") || line.contains("/settings/")) && line.contains(".qml")) complaints << QString::fromUtf8(line);
        EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
    }
};

TEST_F(OrchardWalkTest, ANewUserRegistersAPlantInTheChatSetsItsPlaceOnTheMapAndSelectsASoilRecipeWrittenForIt) {
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--backend", config.url, config.publishableKey, "--follow-sign-in", "--user-settings",
                                                       "--app-data", dir.path(), "--size", "1300x900"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    ASSERT_EQ(ask("pref orchard.map.tileUrl " + tiles.url()), "OK");
    // No geocoder answers: the picked point's coordinates become the place name.
    ASSERT_EQ(ask(QStringLiteral("pref orchard.geocoder.baseUrl http://127.0.0.1:%1").arg(tl::test::refusedLoopbackPort())), "OK");

    // Sign-up through the form, and the scripted model as the user's model.
    ASSERT_TRUE(spinUntil([&] { return path() == "/login"; }, 10000));
    x.signUpThroughTheForm("orchardwalk");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000)) << output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return ask("conversations") == "[]"; }, 15000)) << "the user's scope was not built";
    ASSERT_EQ(ask("custommodel " + models.baseUrl() + "/v1"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("defaultmodel").startsWith("custom:"); }, 15000));
    const QStringList users = QDir(dir.path()).entryList({"user_*"}, QDir::Dirs);
    ASSERT_EQ(users.size(), 1) << QDir(dir.path()).entryList().join(' ').toStdString();
    const QString userId = users.first().mid(5);

    // In the settings: the model as the auxiliary model too (the orchard's helpers ask it), the
    // orchard expert and the plant library switched on.
    ASSERT_TRUE(x.keyUntil("ctrl+comma", [&] { return path() == "/settings"; }));
    click("settingsNav_models");
    ASSERT_TRUE(spinUntil([&] { return shown("auxiliaryCombo"); }, 15000)) << path().toStdString();
    click("auxiliaryCombo");
    ASSERT_TRUE(spinUntil([&] { return shown("auxiliaryOption_0"); }, 8000));
    click("auxiliaryOption_0");
    ASSERT_TRUE(spinUntil([&] {
        return userSettings().value("ai").toObject().value("small_fast_model_id").toString().startsWith("custom:");
    }, 15000)) << ask("settings").toStdString();
    ASSERT_NO_FATAL_FAILURE(backTo("/settings"));
    click("settingsNav_persona");
    ASSERT_TRUE(spinUntil([&] { return shown("persona_pomology"); }, 10000)) << path().toStdString();
    ASSERT_NO_FATAL_FAILURE(flipSwitch("persona_pomology"));
    ASSERT_TRUE(spinUntil([&] {
        return userSettings().value("enabled_persona_ids").toArray().contains(QJsonValue("pomology"));
    }, 15000)) << ask("settings").toStdString();
    ASSERT_NO_FATAL_FAILURE(backTo("/settings"));
    click("settingsNav_domain");
    ASSERT_TRUE(spinUntil([&] { return shown("feature_plant_library"); }, 10000)) << path().toStdString();
    ASSERT_NO_FATAL_FAILURE(flipSwitch("feature_plant_library"));
    ASSERT_TRUE(spinUntil([&] {
        return userSettings().value("enabled_feature_ids").toArray().contains(QJsonValue("plant_library"));
    }, 15000)) << ask("settings").toStdString();
    spin(300);
    ASSERT_FALSE(x.screenshot("orchard-walk-features.png").isEmpty());
    ASSERT_NO_FATAL_FAILURE(backTo("/"));

    // The chat's persona is the orchard expert; the model registers the plant.
    click("personaMenuButton");
    click("personaEntry_pomology");
    ASSERT_TRUE(waitText("personaName", "果树专家")) << ask("text personaName").toStdString();
    ScriptedTurn call;
    call.toolCalls = {{"call_register_1", "orchard_register_tree",
                       {json(QJsonObject{{"species_canonical_name", "富士苹果"}, {"cultivar_name", "富士"}, {"planting_mode", "pot"}})}}};
    models.chat.push_back(call);
    models.classifier.push_back(textTurn(json(QJsonObject{{"species_zh", "苹果"}, {"species_latin", "Malus domestica"},
                                                          {"species_en", "Apple"}, {"cultivar_part", "富士"}, {"confidence", "high"}})));
    models.chat.push_back(textTurn("已登记：盆栽富士苹果"));
    models.titles.push_back(textTurn("登记富士苹果"));
    ASSERT_NO_FATAL_FAILURE(send("Please register my potted Fuji apple tree"));
    // A permission question, where one is asked, is answered "allow once" through the window.
    ASSERT_TRUE(spinUntil([&] {
        for (const char *button : {"allowOnceButton", "confirmButton"})
            if (shown(button)) x.click(button);
        const QJsonArray rows = chat().value("rows").toArray();
        for (const QJsonValue &row : rows)
            if (row.toObject().value("text").toString().contains("已登记")) return !busy();
        return false;
    }, 60000)) << ask("chat").toStdString();
    EXPECT_TRUE(models.classifier.empty()) << "the classifier was not asked";
    tl::Json trees;
    ASSERT_TRUE(spinUntil([&] { return (trees = backendTrees(userId)).size() == 1; }, 30000)) << trees.dump();
    const QString treeId = tl::fromStd(trees[0].value("id", std::string()));
    EXPECT_EQ(trees[0].value("cultivar_name", std::string()), "富士");
    EXPECT_EQ(trees[0].value("planting_mode", std::string()), "pot");
    spin(300);
    ASSERT_FALSE(x.screenshot("orchard-walk-registered.png").isEmpty());

    // The plant library from the features tab, the plant's card, its page in edit mode.
    if (shown("menuButton")) click("menuButton");  // the sidebar opens
    ASSERT_TRUE(spinUntil([&] {
        const QStringList g = x.settledRect("geometry sidebarTab_features");
        return g.size() == 4 && g[0].toInt() >= 0;
    }, 10000)) << "the sidebar's tabs are not on screen";
    click("sidebarTab_features");
    click("featureRow_plant_library");
    ASSERT_TRUE(spinUntil([&] { return path() == "/orchard/plants"; }, 10000)) << path().toStdString();
    ASSERT_TRUE(waitText("plantCardTitle", "富士")) << ask("text plantCardTitle").toStdString();
    EXPECT_EQ(ask("text plantCount"), "TEXT 共 1 株植物");
    spin(300);
    ASSERT_FALSE(x.screenshot("orchard-walk-plant-library.png").isEmpty());
    click("plantCard");
    ASSERT_TRUE(spinUntil([&] { return path() == "/trees/" + treeId; }, 10000)) << path().toStdString();
    ASSERT_TRUE(waitText("treeTitle", "富士"));
    click("editButton");
    ASSERT_TRUE(waitText("descriptionPlaceholder", "点此添加 — 这棵植物的状态 / 历史 / 注意事项"));
    spin(300);
    ASSERT_FALSE(x.screenshot("orchard-walk-tree-detail-edit.png").isEmpty());

    // The location: the map picker, dragged to a place, hands its centre to the field; saved.
    click("rowValue_位置");
    ASSERT_TRUE(waitText("sheetTitle", "编辑 位置"));
    click("locationMapButton");
    ASSERT_TRUE(waitText("mapCentreText", "22.54310, 114.05790")) << output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return tiles.agents.size() >= 4; }, 30000)) << tiles.agents.size();
    const QString centre = tl::test::dragMapPicker(x, "22.54310, 114.05790");
    double lat = 0, lon = 0;
    ASSERT_TRUE(tl::test::movedSouthEastOfTheDefaultPoint(centre, lat, lon));
    ASSERT_FALSE(x.screenshot("orchard-walk-map-picker.png").isEmpty());
    click("mapPickerDone");
    ASSERT_TRUE(waitText("locationCoordinates", QString::number(lat, 'f', 4) + "°N, " + QString::number(lon, 'f', 4) + "°E"))
        << ask("text locationCoordinates").toStdString();
    click("sheetSave");
    ASSERT_TRUE(spinUntil([&] { return ask("text rowValue_位置").startsWith("TEXT " + QString::number(lat, 'f', 4).left(5)); }))
        << ask("text rowValue_位置").toStdString();
    ASSERT_TRUE(spinUntil([&] {
        trees = backendTrees(userId);
        return trees.size() == 1 && trees[0].contains("location_lat") && trees[0]["location_lat"].is_number();
    }, 30000)) << trees.dump();
    EXPECT_NEAR(trees[0]["location_lat"].get<double>(), lat, 1e-4);
    EXPECT_NEAR(trees[0]["location_lon"].get<double>(), lon, 1e-4);

    // A soil recipe: "+ 选择配方" → 创建, written, shared through the auxiliary model's reading.
    // With nothing selected the card is folded: its header opens it.
    ASSERT_EQ(ask("reveal selectedRecipesCard"), "OK");
    click("selectedRecipesHeader");
    ASSERT_TRUE(spinUntil([&] { return shown("chooseRecipe_soil"); }, 8000));
    ASSERT_EQ(ask("reveal chooseRecipe_soil"), "OK");
    click("chooseRecipe_soil");
    ASSERT_TRUE(spinUntil([&] { return path() == "/orchard/recipes/soil"; }, 10000)) << path().toStdString();
    click("createRecipeButton");
    ASSERT_TRUE(spinUntil([&] { return path() == "/orchard/recipe_editor"; }, 10000)) << path().toStdString();
    ASSERT_TRUE(x.typeInto("titleField", "fuji pot soil"));
    ASSERT_TRUE(spinUntil([&] { return ask("text titleField") == "TEXT fuji pot soil"; }, 8000)) << ask("text titleField").toStdString();
    ASSERT_TRUE(x.typeInto("bodyField", "peat 6, perlite 4, pH 5.5-6.5"));
    ASSERT_TRUE(spinUntil([&] { return ask("text bodyField") == "TEXT peat 6, perlite 4, pH 5.5-6.5"; }, 8000)) << ask("text bodyField").toStdString();
    ASSERT_FALSE(x.screenshot("orchard-walk-recipe-editor.png").isEmpty());
    models.recipes.push_back(textTurn(json(QJsonObject{
        {"components", QJsonArray{QJsonObject{{"name", "泥炭"}, {"ratio", 0.6}}, QJsonObject{{"name", "珍珠岩"}, {"ratio", 0.4}}}},
        {"ph_min", 5.5},
        {"ph_max", 6.5}})));
    click("savePublishButton");
    ASSERT_TRUE(spinUntil([&] { return path().startsWith("/orchard/recipe/"); }, 30000))
        << path().toStdString() << " " << ask("text editorError").toStdString();
    ASSERT_TRUE(waitText("recipeTitle", "fuji pot soil")) << ask("text recipeTitle").toStdString();
    EXPECT_TRUE(models.recipes.empty()) << "the recipe was not read by the auxiliary model";
    const QString recipeId = path().section('/', 3).section('?', 0, 0);
    const tl::Json recipes = tl::test::runTask(serviceClient()->from("orchard_soil_recipes").select().eq("id", tl::toStd(recipeId)).execute());
    ASSERT_EQ(recipes.size(), 1u) << recipeId.toStdString();
    EXPECT_TRUE(recipes[0].value("is_published", false));
    EXPECT_EQ(recipes[0].value("author_id", std::string()), tl::toStd(userId));
    ASSERT_TRUE(waitText("selectButton", "🌿 选用到这棵 配土"));
    ASSERT_TRUE(spinUntil([&] { return !shown("toastCard"); }, 15000));
    spin(300);
    ASSERT_FALSE(x.screenshot("orchard-walk-recipe-detail.png").isEmpty());

    // "选用到这棵" closes the page, back to the browser; from there back to the plant, whose card
    // shows the recipe.
    click("selectButton");
    ASSERT_TRUE(spinUntil([&] { return !path().startsWith("/orchard/recipe/"); }, 20000)) << path().toStdString();
    EXPECT_EQ(path(), "/orchard/recipes/soil");
    for (int page = 0; page < 3 && path() != "/trees/" + treeId; ++page) {
        const QString from = path();
        click("backButton");
        spinUntil([&] { return path() != from; }, 8000);
    }
    ASSERT_EQ(path(), "/trees/" + treeId);
    ASSERT_TRUE(waitText("selectedTitle_soil", "fuji pot soil")) << ask("text selectedTitle_soil").toStdString();
    EXPECT_EQ(ask("text selectedPreview_soil"), "TEXT 泥炭 60% · 珍珠岩 40%  ·  pH 5.5-6.5");
    const tl::Json selections =
        tl::test::runTask(serviceClient()->from("orchard_tree_recipe_selections").select().eq("tree_id", tl::toStd(treeId)).execute());
    EXPECT_EQ(selections.size(), 1u) << selections.dump();
    ASSERT_EQ(ask("reveal selectedRecipesCard"), "OK");
    ASSERT_TRUE(spinUntil([&] { return !shown("toastCard"); }, 15000));
    spin(300);
    ASSERT_FALSE(x.screenshot("orchard-walk-selected-recipes.png").isEmpty());
    expectNoPageComplaints();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
