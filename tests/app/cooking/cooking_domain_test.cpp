// The cooking and general domains of a signed-in user against tolvane-backend and the scripted
// model server: the sidebar's summaries for a new user, the condiment red dot, a cooking
// conversation whose model saves and reads recipes through the domain's tools, the detail page's
// edits and deletion, and the episodes switch that takes the episode tools away from the next turn.
#include <gtest/gtest.h>

#include "app/cooking/cooking_views.h"
#include "app/general/general_episodes.h"
#include "app/orchard/enabled_features_model.h"
#include "app/shell_services.h"
#include "app/state/conversation_domain_tools.h"
#include "app/state/domain_providers.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/api/custom_model_key_store.h"
#include "services/domain_data/episodes.h"
#include "services/domain_data/inventory.h"
#include "services/domain_data/photo_store.h"
#include "services/supabase/query_builder.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "services/sync/sync_client_fixture.h"
#include "support/coro_test.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "tool_registry.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Pins the plain text helpers with no backend. The ingredient parser works line by line: blank
// lines vanish, name and amount are trimmed, and the first bar alone separates them, so "酱油|1勺|生抽"
// keeps "1勺|生抽" as its amount. A line with no bar has an empty amount, and "|少许" is dropped
// because it has no name.
TEST(CookingPageText, IngredientLinesCardsAndStock) {
    const struct { const char *text; QList<IngredientItem> want; } lines[] = {
        {"鸡蛋|2个\n\n  盐 \n|少许\n酱油|1勺|生抽", {{"鸡蛋", "2个"}, {"盐", ""}, {"酱油", "1勺|生抽"}}},
        {" \n\n", {}},
    };
    for (const auto &c : lines) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIngredientLines(QString::fromUtf8(c.text)), c.want);
    }
    // An amount of nothing but spaces counts as empty, so the name stands alone without a trailing
    // space. The card text two lines below differs: it keeps the brackets even around an empty
    // amount, giving "盐()".
    EXPECT_EQ(ingredientText({"盐", "  "}), QStringLiteral("盐"));
    EXPECT_EQ(ingredientText({"鸡蛋", "2个"}), QStringLiteral("鸡蛋 2个"));
    EXPECT_EQ(cardIngredientsText({{"五花肉", "500g"}, {"盐", ""}}), QStringLiteral("五花肉(500g) · 盐()"));
    // A missing quantity is not zero: it reads as "not recorded" and the unit is left out. Known
    // quantities print without needless decimals, so 2.0 with a unit gives "2 瓶", and 1.5 without
    // one gives just "1.5".
    EXPECT_EQ(inventoryStockText(std::nullopt, QStringLiteral("瓶")), QStringLiteral("库存未记录"));
    EXPECT_EQ(inventoryStockText(2.0, QStringLiteral("瓶")), QStringLiteral("2 瓶"));
    EXPECT_EQ(inventoryStockText(1.5, std::nullopt), QStringLiteral("1.5"));
}

// Covers two pure parts of the episodes page: turning stored rows into list entries, and the
// on/off switch, which depends on both a settings flag and the feature list.
TEST(GeneralEpisodeRows, TitlesTimesAndTheSwitch) {
    // Builds a stored row the way the page receives it: the entity is JSON text, and the creation
    // time sits beside it as the fallback for the entity's own time.
    auto row = [](const char *id, Json entity, const QDateTime &created) {
        LocalGenericRow r;
        r.id = QString::fromLatin1(id);
        r.entityJson = fromStd(entity.dump());
        r.createdAt = created;
        return r;
    };
    const QDateTime created = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00Z"), Qt::ISODate);
    const QList<GeneralEpisode> episodes = generalEpisodesFromRows({
        row("a", Json{{"title", " 剪枝 "}, {"occurred_at", "2026-03-05T08:30:00Z"}, {"attrs", Json{{"persona", "orchard"}}}}, created),
        row("b", Json{{"title", "做红烧肉咸了"}, {"occurred_at", "yesterday"}}, created),
        row("c", Json{{"title", "  "}}, created),
    });
    ASSERT_EQ(episodes.size(), 2) << "a blank title is not listed";
    // The title was stored as " 剪枝 ", so this also pins the trimming.
    EXPECT_EQ(episodes[0].title, QStringLiteral("剪枝"));
    EXPECT_EQ(episodes[1].occurredAt, created) << "an unreadable time is the creation time";
    // The expected text goes through the same local time conversion as the page, so the check
    // holds in whatever time zone the machine runs.
    const QString local = QDateTime::fromString(QStringLiteral("2026-03-05T08:30:00Z"), Qt::ISODate).toLocalTime().toString("yyyy-MM-dd HH:mm");
    EXPECT_EQ(generalEpisodeSubtitle(episodes[0]), local + QStringLiteral(" · orchard"));

    UserSettings s;
    s.enabledFeatureIds = {QStringLiteral("general_episodes")};
    EXPECT_TRUE(generalEpisodesSwitchOn(std::make_shared<UserSettings>(s)));
    s.episodesEnabled = false;
    EXPECT_FALSE(generalEpisodesSwitchOn(std::make_shared<UserSettings>(s))) << "the setting off wins over the feature list";
    EXPECT_FALSE(generalEpisodesSwitchOn(nullptr)) << "off while not loaded";
    // Starts from settings with the flag off but the id still in the list. Switching on must set
    // the flag without appending a second id, and doing it twice must change nothing more.
    const UserSettings on = withGeneralEpisodesSwitch(withGeneralEpisodesSwitch(s, true), true);
    EXPECT_TRUE(on.episodesEnabled);
    EXPECT_EQ(on.enabledFeatureIds.count(QStringLiteral("general_episodes")), 1) << "not added twice";
    EXPECT_FALSE(withGeneralEpisodesSwitch(on, false).enabledFeatureIds.contains(QStringLiteral("general_episodes")));
}

#ifdef TL_TEST_HAS_BACKEND

// Finds the first user message that carries the result of the given tool call, or null while there
// is none. The wait loops use the null as "not yet", and the tests dereference the result only
// after such a wait has succeeded. The pointer is borrowed from a message the list holds, so don't
// keep it beyond that message's life.
const UserMessage *toolResultFor(const MessageList &messages, const QString &callId) {
    for (const MessagePtr &m : messages)
        if (const auto *u = m->as<UserMessage>(); u && u->toolCallId == callId) return u;
    return nullptr;
}

// Asks the registered feature for its summary, as it stands at this moment. An unknown feature or
// one without a summary callback gives an empty string, so a polling loop simply goes on waiting
// instead of crashing.
QString summaryOf(const QString &featureId) {
    const FeaturePtr f = FeatureRegistry::get(featureId);
    return f && f->briefSummary ? f->briefSummary() : QString();
}

bool redDotOf(const QString &featureId) {
    const FeaturePtr f = FeatureRegistry::get(featureId);
    return f && f->showRedDot && f->showRedDot();
}

// Reads the tool names a recorded model request offered. A name may be nested under "function" or
// sit directly on the tool, and the nested one wins. A request without "tools" gives an empty
// list, so a test that checks for absent names must also check that the list isn't empty.
QStringList requestToolNames(const RecordedRequest &request) {
    QStringList names;
    for (const Json &tool : request.json.value("tools", Json::array())) {
        const Json fn = tool.value("function", Json::object());
        names << fromStd(fn.value("name", tool.value("name", std::string())));
    }
    return names;
}

// Joins one signed-in device, a scripted model server and the two page objects. SetUp stops short
// of starting the signed-in scope, so a test can look at the signed-out state or put rows into the
// backend first, and then call startScope itself. The scope keeps raw pointers to members of this
// fixture, so it has to be gone before they are.
class CookingDomainTest : public BackendSuite {
protected:
    void SetUp() override {
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        // The feature registry is shared by the whole process, so it is emptied here and again in
        // TearDown. The summaries registered next point at this fixture's own page objects.
        AppRegistrar::resetForTesting();
        AppRegistrar::bootstrap(domainPageSummaries(&notes, &cooking));
        device.start(config.url, config.publishableKey, email, true);
        // The server must be listening before startScope, which puts its base URL into the model
        // catalogue.
        ASSERT_TRUE(server.start());
        aiSettings.smallFastId = QStringLiteral("custom:a");
        aiSettings.personaId = QStringLiteral("cooking");
        auto user = std::make_shared<UserSettings>();
        user->enabledFeatureIds = {QStringLiteral("general_episodes"), QStringLiteral("cooking_recipes"),
                                   QStringLiteral("kitchen_appliances"), QStringLiteral("condiment_inventory")};
        settings = user;
    }
    // Builds and starts the scope, then connects the tools and pages to it. The pages come last
    // because giving them the scope is what makes them load their data.
    void startScope() {
        SignedInScopeConfig scopeConfig;
        scopeConfig.client = device.client.get();
        scopeConfig.userId = device.userId();
        scopeConfig.settings = &aiSettings;
        // Reads the member afresh on each call, so a test that replaces the settings pointer in
        // mid-conversation is seen by the next read without restarting the scope.
        scopeConfig.settingsReader = [this]() -> UserSettingsPtr { return settings; };
        scopeConfig.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{scriptedCustomModel(server.baseUrl())});
        scopeConfig.projectRootFor = [this](const QString &) { return fixture.root.path(); };
        scopeConfig.sessionStore = store;
        scopeConfig.domainTools = conversationDomainTools();
        scopeConfig.startSync = true;
        scope = std::make_unique<SignedInScope>(scopeConfig);
        scope->start();
        // The tools get a function that looks the scope up when called, not the pointer itself, so
        // nothing here holds on to a scope that has since been reset.
        installCapabilityTools([this] { return scope.get(); });
        installCookingToolBuilders(domainToolBuilders(), [this] { return scope.get(); });
        cooking.setScope(scope.get());
        notes.setScope(scope.get());
    }
    // Takes things apart in the reverse direction: pages and tools let go of the scope first, then
    // it is disposed, then destroyed. Destroying it earlier would leave them with a dangling
    // pointer. The null check covers a test that ended before startScope, for example when SetUp
    // failed.
    void TearDown() override {
        cooking.setScope(nullptr);
        notes.setScope(nullptr);
        // The episodes test installs callbacks that capture one of its local variables by
        // reference. That variable is already gone when TearDown runs, so the callbacks are
        // dropped here.
        notes.setSettingsAccess({}, {});
        installCookingToolBuilders(domainToolBuilders(), {});
        installCapabilityTools({});
        // Disposal is a coroutine and is run to its end before the object is released.
        if (scope) runTask(scope->dispose());
        scope.reset();
        AppRegistrar::resetForTesting();
    }

    // A new address for each test gives it a backend user of its own, which is why the counts can
    // be expected to start at zero.
    QString email = uniqueEmail("cooking-domain");
    SyncDevice device;
    SessionFixture fixture;
    // Initialised from the fixture above it, so the declaration order matters.
    std::shared_ptr<SessionStore> store{fixture.store(std::make_shared<MemoryMetadataCache>())};
    ScriptedModelServer server;
    InMemoryAiSettings aiSettings;
    UserSettingsPtr settings;
    // Must stay above the two pages, which take its address when constructed and are destroyed
    // before it.
    FeatureSummariesNotifier summaries;
    GeneralEpisodes notes{nullptr, &summaries};
    CookingViews cooking{nullptr, &summaries};
    // Declared last so that it is destroyed first, while the client, settings and store it points
    // to still exist.
    std::unique_ptr<SignedInScope> scope;
};

// Follows the summaries from signed out to loaded, then checks that the dot depends on the
// category: a low appliance doesn't light it, a low condiment does. The sidebar model is checked
// as well, since it sees changes through the notifier and not by asking again.
TEST_F(CookingDomainTest, ANewUsersSummariesLoadAndOnlyALowStockCondimentShowsTheRedDot) {
    cooking.setScope(nullptr);
    notes.setScope(nullptr);
    EXPECT_EQ(summaryOf("general_episodes"), QStringLiteral("0 条")) << "signed out: an empty list";
    EXPECT_EQ(summaryOf("cooking_recipes"), QStringLiteral("0 道"));
    EXPECT_EQ(summaryOf("kitchen_appliances"), QStringLiteral("加载中"));
    EXPECT_FALSE(redDotOf("condiment_inventory"));

    // The sidebar's rows are computed again only when told: they follow what the pages tell.
    DefaultUserSettingsSource shown;
    shown.setEnabledFeatureIds({QStringLiteral("general_episodes"), QStringLiteral("kitchen_appliances"),
                                QStringLiteral("condiment_inventory")});
    EnabledFeaturesModel sidebar(&shown, &summaries);
    // Finds a sidebar row by feature id. A missing row gives an empty map, whose values read as
    // false or empty, so it is fit for polling.
    const auto sidebarRow = [&sidebar](const QString &id) {
        for (int i = 0; i < sidebar.features()->count(); ++i)
            if (sidebar.features()->get(i).value("id") == id) return sidebar.features()->get(i);
        return QVariantMap();
    };

    // A low-stock appliance alone shows no dot.
    InventoryRepository inventory(device.client.get());
    const QString me = device.userId();
    // Inserted before the scope starts, so the first load already finds it. Quantity 0 against a
    // threshold of 1 is low stock, which makes it a real counterexample for the dot.
    runTask(inventory.insert(Json{{"category", "appliance"}, {"quantity", 0}, {"low_stock_threshold", 1}}, "烤箱", std::nullopt, me));
    startScope();
    ASSERT_TRUE(spinUntil([] { return summaryOf("general_episodes") == QStringLiteral("0 条"); }, 10000))
        << "a new user's notes load: " << summaryOf("general_episodes").toStdString();
    ASSERT_TRUE(spinUntil([] { return summaryOf("kitchen_appliances") == QStringLiteral("1 台"); }, 10000))
        << summaryOf("kitchen_appliances").toStdString();
    EXPECT_EQ(summaryOf("condiment_inventory"), QStringLiteral("0 种"));
    EXPECT_EQ(summaryOf("cooking_recipes"), QStringLiteral("0 道"));
    // The absence of a dot can't be waited for, so the condition is never true and this simply
    // lets events run for half a second. Its result is ignored on purpose.
    spinUntil([] { return false; }, 500);  // the low-stock query has had its time
    EXPECT_FALSE(redDotOf("condiment_inventory"));

    // One bottle against a threshold of two: low stock, this time in the category that counts.
    runTask(inventory.insert(Json{{"category", "condiment"}, {"quantity", 1}, {"low_stock_threshold", 2}, {"unit", "瓶"}}, "生抽",
                             std::nullopt, me));
    // Inserting the row alone doesn't light the dot. Handing over the same scope again makes the
    // page run its low-stock query once more.
    cooking.setScope(scope.get());  // computed once per sign-in
    ASSERT_TRUE(spinUntil([] { return redDotOf("condiment_inventory"); }, 10000));
    // A separate wait, because the sidebar row changes only after the notifier has told the model
    // to compute it again.
    EXPECT_TRUE(spinUntil([&] { return sidebarRow("condiment_inventory").value("redDot").toBool(); }, 5000));
    EXPECT_EQ(sidebarRow("kitchen_appliances").value("summary"), QStringLiteral("1 台"));
    EXPECT_EQ(sidebarRow("general_episodes").value("summary"), QStringLiteral("0 条"));

    cooking.loadInventory(QStringLiteral("condiment"));
    ASSERT_TRUE(spinUntil([this] { return !cooking.inventory().value("condiment").toMap().value("loading").toBool(); }, 10000));
    const QVariantList rows = cooking.inventory().value("condiment").toMap().value("rows").toList();
    // The appliance inserted earlier must not appear here: the list is loaded by category.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toMap().value("stock").toString(), QStringLiteral("1 瓶"));
    EXPECT_TRUE(rows[0].toMap().value("lowStock").toBool());
}

// Takes one recipe through its whole life: saved by a model's tool call, shown as a card, edited
// on the detail page, deleted, and finally asked for again by the model. The steps build on each
// other, so their order can't be changed.
TEST_F(CookingDomainTest, TheModelSavesAndReadsRecipesAndTheDetailPageEditsAndDeletesThem) {
    startScope();
    ScriptedTurn add;
    add.textChunks = {QStringLiteral("我来记下")};
    // The values are deliberately untidy, to show what saving and display make of them: a padded
    // name, a fractional cooking time, a capitalised difficulty, an ingredient without an amount,
    // and one appliance more than the card shows.
    const Json arguments{{"name", " 可乐鸡翅 "},
                         {"ingredients", Json::array({Json{{"name", "鸡翅"}, {"amount", "8个"}}, Json{{"name", "可乐"}, {"amount", "1罐"}},
                                                      Json{{"name", "姜"}, {"amount", ""}}})},
                         {"steps", Json::array({"焯水", "收汁"})},
                         {"prepTimeMinutes", 10},
                         {"cookTimeMinutes", 25.9},
                         {"difficulty", "Medium"},
                         {"appliances", Json::array({"炒锅", "电饭煲", "烤箱"})}};
    // This call lacks both ingredients and steps. It comes first to show that a refused call
    // doesn't keep the next one in the same turn from running.
    add.toolCalls.append({QStringLiteral("c0"), QStringLiteral("cooking_add_recipe"), {QStringLiteral(R"({"name":"空菜谱"})")}});
    add.toolCalls.append({QStringLiteral("c1"), QStringLiteral("cooking_add_recipe"), {fromStd(arguments.dump())}});
    server.enqueue(add);
    // Scripted replies are used in the order they are queued: the tool calls, then this answer to
    // their results, then the title.
    server.enqueue([] {
        ScriptedTurn t;
        t.textChunks = {QStringLiteral("存好了")};
        return t;
    }());
    server.enqueue(ScriptedTurn::okText());  // the title
    DurevudChatProviders *chats = scope->chats();
    // The empty id stands for a conversation that doesn't exist yet. Sending creates it, and its
    // real id is read afterwards to get the controller used from here on.
    runTask(chats->controller(QString())->send(QStringLiteral("帮我存一个可乐鸡翅的菜谱")));
    const QString conversation = chats->currentConversationId();
    DurevudChatSessionController *c = chats->controller(conversation);
    ASSERT_TRUE(spinUntil([&] { return !c->state().isBusy && toolResultFor(c->state().messages, QStringLiteral("c1")); }, 10000));
    EXPECT_TRUE(toolResultFor(c->state().messages, QStringLiteral("c0"))->content.contains("missing_ingredients"))
        << "neither list: the first missing one is named";
    EXPECT_TRUE(toolResultFor(c->state().messages, QStringLiteral("c1"))->content.contains("\"ok\":true"))
        << toolResultFor(c->state().messages, QStringLiteral("c1"))->content.toStdString();
    ASSERT_TRUE(spinUntil([] { return summaryOf("cooking_recipes") == QStringLiteral("1 道"); }, 10000))
        << "the sidebar counts the saved recipe: " << summaryOf("cooking_recipes").toStdString();

    const QVariantList cards = cooking.recipeCards()->toList();
    ASSERT_EQ(cards.size(), 1);
    const QVariantMap card = cards[0].toMap();
    EXPECT_EQ(card.value("name").toString(), QStringLiteral("可乐鸡翅"));
    EXPECT_EQ(card.value("difficultyLabel").toString(), QStringLiteral("中等"));
    // 10 minutes of preparation plus 25 of cooking. The 25.9 the model sent was cut to 25;
    // rounding it would have given 36 here.
    EXPECT_EQ(card.value("minutes").toString(), QStringLiteral("35分钟"));
    EXPECT_EQ(card.value("ingredients").toString(), QStringLiteral("鸡翅(8个) · 可乐(1罐) · 姜()"));
    // Three appliances were saved, and the card shows the first two.
    EXPECT_EQ(card.value("appliances").toStringList(), QStringList({"炒锅", "电饭煲"}));
    const QString id = card.value("id").toString();

    // The backend row holds the details as a nested object.
    const Json rows = runTask(QueryBuilder(device.client.get(), "cooking_recipes").select().eq("id", toStd(id)).execute());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["entity_json"]["cook_time_minutes"], 25);

    // The detail page: main and extra ingredients, then edits saved at once.
    CookingViews *views = &cooking;
    // The model sent one flat list. The ingredient without an amount, 姜, comes out under extra,
    // and the two with amounts under main.
    EXPECT_EQ(views->recipe(id).value("main").toStringList(), QStringList({"鸡翅 8个", "可乐 1罐"}));
    EXPECT_EQ(views->recipe(id).value("extra").toStringList(), QStringList({"姜"}));
    // An edit is a function from the current recipe to the changed one, so it touches one field
    // and carries the others along.
    EXPECT_TRUE(runTask(views->save(id, [](CookingRecipe r) -> std::optional<CookingRecipe> {
        r.videoNote = QStringLiteral("https://video.invalid/wings");
        return r;
    })));
    views->saveIngredients(id, QStringLiteral("鸡翅|10个\n可乐|1罐"), QStringLiteral("姜|3片"));
    // saveIngredients isn't awaited, so the test polls for its effect. Checking the video note
    // afterwards shows that this edit was built on the previous one and didn't overwrite it.
    ASSERT_TRUE(spinUntil([&] { return views->recipe(id).value("extra").toStringList() == QStringList({"姜 3片"}); }, 10000));
    EXPECT_EQ(views->recipe(id).value("video").toString(), QStringLiteral("https://video.invalid/wings")) << "the video note is kept";
    views->saveIngredients(id, QStringLiteral(" \n"), QString());  // nothing left: refused
    // Steps follow the same rule as ingredient lines: blank lines are dropped and the rest
    // trimmed.
    views->saveSteps(id, QStringLiteral("焯水\n\n  收汁  \n"));
    ASSERT_TRUE(spinUntil([&] { return views->recipe(id).value("steps").toStringList() == QStringList({"焯水", "收汁"}); }, 10000));
    // Checked after the later steps edit has landed. Had the blank ingredient text been accepted,
    // the list would be empty by now.
    EXPECT_EQ(views->recipe(id).value("main").toStringList(), QStringList({"鸡翅 10个", "可乐 1罐"}));

    // Deleting: the recipe goes, then its photos; reading it afterwards finds nothing.
    std::shared_ptr<PhotoRepository> photos = scope->photos();
    ASSERT_TRUE(photos);
    runTask(photos->insertPhoto(device.userId(), QStringLiteral("recipe"), id, QStringLiteral("p/1.jpg"),
                                QStringLiteral("https://storage.invalid/1.jpg"), std::nullopt));
    EXPECT_TRUE(runTask(views->removeRecipe(id)));
    EXPECT_TRUE(runTask(photos->listByOwner(id, QStringLiteral("recipe"))).isEmpty());
    ASSERT_TRUE(spinUntil([] { return summaryOf("cooking_recipes") == QStringLiteral("0 道"); }, 20000))
        << summaryOf("cooking_recipes").toStdString() << ", the recipe read back: " << views->recipe(id).value("name").toString().toStdString();

    ScriptedTurn get;
    // The id is known only at run time, so the arguments are built here. It names the recipe just
    // deleted.
    get.toolCalls.append({QStringLiteral("g1"), QStringLiteral("cooking_get_recipe"), {fromStd(Json{{"id", toStd(id)}}.dump())}});
    server.enqueue(get);
    server.enqueue([] {
        ScriptedTurn t;
        t.textChunks = {QStringLiteral("没找到")};
        return t;
    }());
    runTask(c->send(QStringLiteral("再看看可乐鸡翅")));
    ASSERT_TRUE(spinUntil([&] { return !c->state().isBusy && toolResultFor(c->state().messages, QStringLiteral("g1")); }, 10000));
    // The missing recipe reaches the model as an ordinary tool result, so the turn goes on to its
    // scripted answer.
    EXPECT_TRUE(toolResultFor(c->state().messages, QStringLiteral("g1"))->content.contains("recipe_not_found"));
}

// Pins the order inside removeRecipe: the recipe goes first and the photos after it, so a failure
// in the first step leaves the photos untouched.
TEST_F(CookingDomainTest, ARecipeWhoseDeleteFailsKeepsItsPhotos) {
    startScope();
    CookingViews *views = &cooking;
    // Works on the scope's own local database, so the page finds the recipe created here without a
    // model conversation.
    auto recipes = std::make_shared<CookingRecipeRepositoryImpl>(device.client.get(), scope->sync()->database());
    CookingRecipe r;
    r.id = QStringLiteral("11111111-2222-4333-8444-555555555555");
    r.name = QStringLiteral("蒸蛋");
    r.createdAt = r.updatedAt = QDateTime::currentDateTimeUtc();
    runTask(recipes->createRecipe(r));
    std::shared_ptr<PhotoRepository> photos = scope->photos();
    runTask(photos->insertPhoto(device.userId(), QStringLiteral("recipe_avatar"), r.id, QStringLiteral("p/a.jpg"),
                                QStringLiteral("https://storage.invalid/a.jpg"), std::nullopt));
    runTask(device.client->signOut());  // the recipe delete now fails
    // The failure comes out as an exception, not as a false result, so callers have to handle
    // both.
    EXPECT_ANY_THROW(runTask(views->removeRecipe(r.id)));
    // Listing the photos needs a session again; without it the check below couldn't tell kept
    // photos from unreadable ones.
    runTask(device.client->signInWithPassword(email, QStringLiteral("pw-sync-devices")));
    EXPECT_EQ(runTask(photos->listByOwner(r.id, QStringLiteral("recipe_avatar"))).size(), 1) << "the photos stay with the recipe";
}

// Shows that the switch reaches the model: the same conversation is offered the episode tools in
// its first turn and not in the one after the switch.
TEST_F(CookingDomainTest, TheEpisodesPageListsNotesAndItsSwitchTakesTheToolsAwayFromTheNextTurn) {
    int writes = 0;
    // The page reads and writes the same settings member that the scope's reader returns, which is
    // how a switch on the page reaches the next turn. The writer applies the change to a copy and
    // swaps the pointer, so whoever still holds the old settings sees them unchanged.
    notes.setSettingsAccess([this] { return settings; },
                            [this, &writes](std::function<UserSettings(const UserSettings &)> change) -> QCoro::Task<void> {
                                ++writes;
                                settings = std::make_shared<UserSettings>(change(*settings));
                                co_return;
                            });
    startScope();
    EXPECT_TRUE(notes.switchOn());
    EpisodeRepository episodes(scope->sync()->database(), scope->sync()->generic());
    runTask(episodes.save(EpisodeSave{device.userId(), QStringLiteral("柠檬树重度剪枝"), *Timestamp::parseIso8601(QStringLiteral("2026-03-05T08:30:00Z")),
                                      Json{{"persona", "orchard"}}, std::nullopt}));
    ASSERT_TRUE(spinUntil([this] { return notes.rows()->count() == 1; }, 10000));
    const QString local = QDateTime::fromString(QStringLiteral("2026-03-05T08:30:00Z"), Qt::ISODate).toLocalTime().toString("yyyy-MM-dd HH:mm");
    EXPECT_EQ(notes.rows()->at(0).subtitle, local + QStringLiteral(" · orchard"));
    EXPECT_EQ(summaryOf("general_episodes"), QStringLiteral("1 条"));

    auto turn = [](const char *text) {
        ScriptedTurn t;
        t.textChunks = {QString::fromUtf8(text)};
        return t;
    };
    server.enqueue(turn("好的"));
    server.enqueue(ScriptedTurn::okText());  // the title
    DurevudChatProviders *chats = scope->chats();
    runTask(chats->controller(QString())->send(QStringLiteral("你好")));
    DurevudChatSessionController *c = chats->controller(chats->currentConversationId());
    // Waits for the title reply to be taken as well. Otherwise a late title request could be
    // recorded after the count below and be mistaken for the next turn.
    ASSERT_TRUE(spinUntil([&] { return !c->state().isBusy && server.pendingTurns() == 0; }, 10000));
    EXPECT_TRUE(requestToolNames(server.requests().first()).contains(QStringLiteral("g_episode_save")));

    runTask(notes.applySwitch(false));
    // One write carries both changes, the flag and the feature list, so no reader sees one without
    // the other.
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(settings->episodesEnabled);
    EXPECT_FALSE(settings->enabledFeatureIds.contains(QStringLiteral("general_episodes")));
    EXPECT_FALSE(notes.switchOn());

    // The count so far is also the index of the next request: with two recorded, the new turn is
    // at(2).
    const int before = server.requests().size();
    server.enqueue(turn("好"));
    runTask(c->send(QStringLiteral("再聊")));
    ASSERT_TRUE(spinUntil([&] { return !c->state().isBusy && server.requests().size() > before; }, 10000));
    const QStringList names = requestToolNames(server.requests().at(before));
    // Without this, a request that offered no tools would pass the loop below unnoticed.
    EXPECT_FALSE(names.isEmpty());
    for (const QString &name : names) EXPECT_FALSE(name.startsWith(QStringLiteral("g_episode"))) << name.toStdString();
    // The other domain's tools stay, so the switch removes the episode tools and not the whole
    // set.
    EXPECT_TRUE(names.contains(QStringLiteral("cooking_add_recipe")));
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
