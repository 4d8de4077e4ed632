// The shared g_ tools against the real local backend and local database: which families a
// domain offers, their schemas under ajv's strict mode, their texts and confirmation cards, the
// envelopes a registry's dispatch gives, and what their data operations leave behind (episodes
// that converge on one event key, one completion per occurrence, album wipes limited to the
// user's own photos of one tree, confirmed inventory deletes).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <map>

#include "services/capability_tools/capability_tools.h"
#include "services/domain_data/episodes.h"
#include "services/domain_data/inventory.h"
#include "services/domain_data/photo_store.h"
#include "services/domain_data/schedule.h"
#include "services/supabase/query_builder.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/peer_required.h"
#include "tool_registry.h"
#include "types/timestamp.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

#ifdef TL_TEST_HAS_BACKEND

// The order matters, because the tests cut families out by position: 0 to 3 are inventory, 4 and 5
// photos, 6 to 8 episodes, 9 to 12 schedules. mid(0, 6) is therefore inventory plus photos, and
// mid(9) is all the schedule tools. A tool added in the middle shifts these slices.
const QStringList kAllTools{"g_inventory_add",   "g_inventory_query",  "g_inventory_update",  "g_inventory_delete", "g_photo_delete",
                            "g_photo_delete_all", "g_episode_save",     "g_episode_query",     "g_episode_delete",   "g_schedule_create",
                            "g_schedule_list",    "g_schedule_complete", "g_schedule_archive"};

// Keeps the order of the tools, so a comparison with a slice of kAllTools checks the order as well
// as the presence of each name.
QStringList namesOf(const std::vector<AiToolPtr> &tools) {
    QStringList names;
    for (const AiToolPtr &tool : tools) names << tool->name();
    return names;
}

class CapabilityToolsTest : public BackendSuite {
protected:
    void SetUp() override {
        // Each device signs in under its own fresh address, so a and b are two different users and
        // rows left by earlier runs do not show up in the counts.
        a.start(config.url, config.publishableKey, uniqueEmail("captools-a"), true);
        b.start(config.url, config.publishableKey, uniqueEmail("captools-b"), true);
    }

    // Bundles real repositories over one device's database, sync layer and client. The
    // repositories hold raw pointers into `d`, so the device must outlive the services and any
    // registry built from them.
    CapabilityToolServices servicesOf(SyncDevice &d, QStringList features, bool episodes = true) {
        CapabilityToolServices s;
        // The list is captured by value, since the callback is called after this function has
        // returned.
        s.enabledFeatureIds = [features] { return features; };
        s.episodesEnabled = [episodes] { return episodes; };
        s.inventory = std::make_shared<InventoryRepository>(d.client.get());
        // No small model: every description is stored as it was said, marked as not extracted.
        s.normalizer = std::make_shared<InventoryNormalizer>([]() -> QCoro::Task<std::optional<AiModel>> { co_return std::nullopt; });
        GlobalSyncController *controller = d.controller.get();
        // The coroutine reads `controller` from the closure object, so a copy of the closure has
        // to stay alive while the task is suspended. The table name is a by-value parameter and
        // lives in the coroutine frame.
        auto ready = [controller](QString table) -> QCoro::Task<void> { co_await controller->ensureTableReady(table); };
        s.episodes = std::make_shared<EpisodeRepository>(d.db.get(), d.generic.get(), ready);
        auto schedules = std::make_shared<GenericScheduleRepository>(d.client.get(), d.db.get(), ready);
        // Whatever argument the factory is given, it returns the same repository, and the closure
        // shares its ownership.
        s.schedules = [schedules](const QString &) { return schedules; };
        s.photos = std::make_shared<PhotoRepository>(d.db.get(), d.generic.get(), d.client.get());
        return s;
    }
    /// Every g_ tool of the cooking domain, over device `d`, in one registry.
    std::shared_ptr<ToolRegistry> registryOf(SyncDevice &d, CapabilityUserFn user = {}) {
        // The user id is read once, here, so the default callback keeps answering with that id.
        // Passing another callback lets a test simulate a missing session.
        const QString id = d.userId();
        if (!user) user = [id] { return id; };
        auto registry = std::make_shared<ToolRegistry>();
        // All four capabilities and both features are on, which is the combination that yields the
        // full list of 13 tools.
        for (AiToolPtr &tool : CapabilityToolBuilders::build("cooking", CapabilitySet{true, true, true, true},
                                                             servicesOf(d, {"general_episodes", "schedules"}), user))
            registry->registerTool(tool);
        return registry;
    }
    // Sends the arguments as JSON text through the registry, so parsing, validation and error
    // wrapping run as part of the call. It blocks until the task is done and returns only the
    // envelope.
    static Json dispatch(ToolRegistry &registry, const QString &tool, const Json &arguments) {
        return runTask(registry.dispatch(fromStd(arguments.dump()), tool)).data;
    }

    // Most tests need only `a`. `b` is the second account, used to own a photo that `a` must not
    // be able to delete.
    SyncDevice a, b;
};

TEST_F(CapabilityToolsTest, FamiliesFollowTheCapabilitiesTheFeaturesAndTheEpisodesSwitch) {
    // The third flag switches the episode family, so episodesOnly leaves the other three families
    // off.
    const CapabilitySet all{true, true, true, true}, episodesOnly{false, false, true, false};
    const struct {
        const char *what;
        QString domain;
        CapabilitySet capabilities;
        QStringList features;
        bool episodes;
        QStringList expected;
    } cases[] = {
        {"general, episodes switched off", "general", episodesOnly, {"general_episodes", "schedules"}, false, {}},
        {"general, episodes on", "general", episodesOnly, {"general_episodes"}, true, kAllTools.mid(6, 3)},
        {"episodes on, their feature off", "cooking", all, {}, true, kAllTools.mid(0, 6)},
        {"cooking with schedules", "cooking", all, {"schedules"}, true, kAllTools.mid(0, 6) + kAllTools.mid(9)},
        {"cooking with everything", "cooking", all, {"schedules", "general_episodes"}, true, kAllTools},
        {"workbench", "workbench", CapabilitySet{}, {"schedules", "general_episodes"}, true, {}},
    };
    // A family shows up only if its capability and its own switches agree. Episodes need the
    // capability, the "general_episodes" feature and the episodes switch; schedules need the
    // capability and the "schedules" feature. Inventory and photos appear in the cooking row with
    // no features at all, so they depend on the capability alone. The workbench row has both
    // features but an empty capability set, and gets nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto tools = CapabilityToolBuilders::build(c.domain, c.capabilities, servicesOf(a, c.features, c.episodes), [] { return QString("u"); });
        EXPECT_EQ(namesOf(tools), c.expected);
    }
    CapabilityToolServices noDatabase = servicesOf(a, {"general_episodes", "schedules"});
    // Drops just the episode repository. The schedule repository remains, so the expected list is
    // positions 0 to 5 and 9 to 12.
    noDatabase.episodes.reset();
    EXPECT_EQ(namesOf(CapabilityToolBuilders::build("cooking", all, noDatabase, {})), kAllTools.mid(0, 6) + kAllTools.mid(9))
        << "without the local database only the episode tools are missing";
    // Without the episodes feature the schedule tools move up three places: index 6 is
    // g_schedule_create and index 9 is g_schedule_archive, not their positions in kAllTools.
    const auto cooking = CapabilityToolBuilders::build("cooking", all, servicesOf(a, {"schedules"}), {});
    EXPECT_TRUE(cooking[6]->description().startsWith("Create a new one-off or recurring schedule task for the cooking domain."));
    EXPECT_TRUE(cooking[9]->description().contains("for the cooking domain by its ID."));
}

TEST_F(CapabilityToolsTest, EverySchemaCompilesWithAjvInStrictMode) {
    const QString dir = tl::test::sourceDir() + QStringLiteral("/tests/services/capability_tools");
    if (!QFileInfo::exists(dir + QStringLiteral("/node_modules/ajv")))
        TL_PEER_MISSING() << "the npm packages of tests/services/capability_tools are not installed (run scripts/install-deps.sh)";
    Json schemas = Json::object();
    const auto registry = registryOf(a);
    for (const AiToolPtr &tool : registry->tools()) {
        const Json schema = tool->parametersSchema();
        // The default is true, so a schema that leaves the key out fails here just like one that
        // allows extra properties.
        EXPECT_EQ(schema.value("additionalProperties", Json(true)), false) << tool->name().toStdString();
        // These three tools can be called with no arguments at all, so their schemas must have no
        // "required" key; the other ten must have one. An empty "required" list on a query tool
        // would fail too.
        const bool optionalOnly = tool->name() == u"g_inventory_query" || tool->name() == u"g_episode_query" || tool->name() == u"g_schedule_list";
        EXPECT_EQ(!schema.contains("required"), optionalOnly) << tool->name().toStdString();
        schemas[toStd(tool->name())] = schema;
    }
    // The object is keyed by tool name, so two tools sharing a name would collapse into one entry
    // and make the count fall short of 13.
    ASSERT_EQ(schemas.size(), 13u);
    QTemporaryDir tmp;
    QFile file(tmp.filePath("schemas.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(schemas.dump()));
    // Closing flushes the buffered bytes; node opens the file by name and could otherwise read a
    // truncated document.
    file.close();
    QProcess node;
    node.setWorkingDirectory(dir);
    node.start(QStringLiteral("node"), {dir + QStringLiteral("/compile_schemas.mjs"), file.fileName()});
    // Also false when node cannot be started, so the test stops here instead of reading an exit
    // code that means nothing.
    ASSERT_TRUE(node.waitForFinished(30000));
    EXPECT_EQ(node.exitCode(), 0) << node.readAllStandardError().toStdString();
    // Success needs both a zero exit code and an empty JSON object on standard output; anything
    // else printed there fails the test.
    EXPECT_EQ(node.readAllStandardOutput().trimmed(), QByteArray("{}"));
}

TEST_F(CapabilityToolsTest, DisplayNamesUseMessagesCardsAndConfirmationCards) {
    const auto registry = registryOf(a);
    auto tool = [&](const char *name) { return registry->lookup(QString::fromUtf8(name)); };
    // The rows pin down some uneven details. The search texts are trimmed, but the id of
    // g_inventory_update is shown with its spaces. A title of 51 characters is cut to 50 plus an
    // ellipsis, while one of exactly 50 stays whole. g_schedule_list shows no message even when it
    // is given an associatedId.
    const struct {
        const char *tool;
        Json input;
        QString family;
        QString message;  // empty: no use message
    } cases[] = {
        {"g_inventory_add", Json{{"name", "海天生抽"}, {"quantity", 2}}, "Inventory", "海天生抽, x2"},
        {"g_inventory_query", Json{{"keyword", "生抽"}, {"category", "condiment"}}, "Inventory", R"(q: "生抽", category: "condiment")"},
        {"g_inventory_query", Json::object(), "Inventory", ""},
        {"g_inventory_update", Json{{"id", " i1 "}}, "Inventory", " i1 "},
        {"g_inventory_delete", Json{{"ids", {"i1"}}, {"names", {"x"}}}, "Inventory", ""},
        {"g_photo_delete", Json{{"photo_id", "p1"}}, "Photo", "p1"},
        {"g_photo_delete_all", Json{{"tree_id", "t1"}}, "Photo", "tree: t1"},
        {"g_episode_save", Json{{"title", toStd(QString(51, QChar(u'咸')))}}, "Episodes", QString(50, QChar(u'咸')) + "…"},
        {"g_episode_save", Json{{"title", toStd(QString(50, QChar(u'咸')))}}, "Episodes", QString(50, QChar(u'咸'))},
        {"g_episode_query", Json{{"search_query", " 红烧肉 "}}, "Episodes", R"(q: "红烧肉")"},
        {"g_episode_delete", Json{{"episode_id", "e1"}}, "Episodes", "e1"},
        {"g_schedule_create", Json{{"title", "浇水"}, {"dueDate", "2026-07-05"}}, "Schedule", "浇水, due: 2026-07-05"},
        {"g_schedule_list", Json{{"associatedId", "t1"}}, "Schedule", ""},
        {"g_schedule_complete", Json{{"sourceId", "s1"}}, "Schedule", "s1"},
        {"g_schedule_archive", Json{{"id", "s1"}}, "Schedule", "s1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        EXPECT_EQ(tool(c.tool)->userFacingName(c.input), c.family);
        // An absent message and an empty one both turn into an empty string here, so the table
        // does not tell them apart.
        EXPECT_EQ(tool(c.tool)->renderToolUseMessage(c.input, true).value_or(QString()), c.message);
    }
    QStringList readOnly, destructive;
    for (const AiToolPtr &t : registry->tools()) {
        if (t->isReadOnlyTool()) readOnly << t->name();
        if (t->isDestructive()) destructive << t->name();
    }
    // Both lists are compared in registration order. Archiving a schedule counts as neither
    // read-only nor destructive.
    EXPECT_EQ(readOnly, QStringList({"g_inventory_query", "g_episode_query", "g_schedule_list"}));
    EXPECT_EQ(destructive, QStringList({"g_inventory_delete", "g_photo_delete", "g_photo_delete_all", "g_episode_delete"}));
    EXPECT_EQ(tool("g_inventory_delete")->buildPermissionTitle(Json{{"ids", {"i1"}}}), QStringLiteral("Inventory"));

    // Result cards: singular for one, plural for none or several.
    EXPECT_EQ(tool("g_episode_query")->buildToolResultCard(Json{{"episodes", Json::array({Json::object()})}}, false)->summary, "Found 1 episode");
    // A result without its list counts as zero entries and is still a card, not an error.
    EXPECT_EQ(tool("g_episode_query")->buildToolResultCard(Json::object(), false)->summary, "Found 0 episodes");
    EXPECT_EQ(tool("g_inventory_query")->buildToolResultCard(Json{{"items", Json::array({1, 2})}}, false)->summary, "Found 2 items");
    EXPECT_EQ(tool("g_schedule_list")->buildToolResultCard(Json::object(), false)->summary, "Found 0 tasks");
    EXPECT_FALSE(tool("g_schedule_list")->buildToolResultCard(Json::object(), false)->isError);
    // Creating a schedule gives no result card, so the returned value must test as false.
    EXPECT_FALSE(tool("g_schedule_create")->buildToolResultCard(Json::object(), false));

    // Confirmation cards: only the boolean true lets a destructive call through unasked.
    const struct {
        const char *tool;
        Json input;
        QString title;  // empty: allowed
        QString message;
    } asks[] = {
        {"g_inventory_delete", Json{{"ids", {"i1", " i2 "}}, {"names", {"生抽", "老抽", "蚝油", "醋"}}}, "批量删除库存",
         R"(确认批量删除 2 项库存记录（包括 "生抽", "老抽", "蚝油"等）?)"},
        {"g_inventory_delete", Json{{"ids", {"i1", "i2"}}, {"names", {"生抽"}}}, "批量删除库存", R"(确认批量删除 2 项库存记录（包括 "生抽"）?)"},
        {"g_inventory_delete", Json{{"ids", {"i1"}}, {"names", {" 生抽 "}}}, "删除一项库存", R"(确认删除库存项 "生抽" (i1)?)"},
        {"g_inventory_delete", Json{{"ids", {"i1"}}}, "删除一项库存", "确认删除库存项 i1?"},
        {"g_inventory_delete", Json::object(), "删除一项库存", "确认删除这条库存记录?"},
        {"g_inventory_delete", Json{{"ids", {"i1", "i2"}}, {"confirmed", "true"}}, "批量删除库存", "确认批量删除 2 项库存记录（包括 ）?"},
        {"g_inventory_delete", Json{{"ids", {"i1", "i2"}}, {"confirmed", true}}, "", ""},
        {"g_photo_delete", Json{{"photo_id", "p1"}}, "删除这张照片", "即将永久删除这张照片,操作不可恢复。"},
        {"g_photo_delete_all", Json{{"tree_id", "t1"}}, "清空这棵植物的相册", "即将永久删除这棵植物的全部照片,操作不可恢复。"},
        {"g_photo_delete_all", Json{{"tree_id", "t1"}, {"confirmed", true}}, "", ""},
        {"g_episode_delete", Json{{"episode_id", "e1"}}, "", ""},
    };
    // The inventory wording depends on the number of ids, not of names. Two ids with four names
    // give a bulk card that counts 2, quotes the first three names and adds "等". One id uses the
    // single-item wording, with the name if there is one, trimmed. No ids falls back to a text
    // without an id. The string "true" still asks, since it is not the boolean.
    for (const auto &c : asks) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
        const PermissionDecision decision = tool(c.tool)->checkPermissions(c.input);
        // An empty title in the table stands for a call that is allowed. The loop must go on at
        // once, as such a decision holds no card to inspect. g_episode_delete takes this path
        // although it is flagged destructive: it needs no confirmation.
        if (c.title.isEmpty()) {
            EXPECT_TRUE(isAllow(decision));
            continue;
        }
        const auto *ask = std::get_if<PermissionAskConfirm>(&decision);
        // Has to be an ASSERT, because the pointer is null when the decision is of another kind
        // and is dereferenced right below.
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->title, c.title);
        EXPECT_EQ(ask->message, c.message);
        EXPECT_EQ(ask->confirmLabel, QStringLiteral("确认"));
        EXPECT_EQ(ask->cancelLabel, QStringLiteral("取消"));
        EXPECT_TRUE(ask->destructive);
        EXPECT_TRUE(ask->extraApprovals.isEmpty());
    }
}

TEST_F(CapabilityToolsTest, DispatchGivesArgumentErrorsTypeErrorsAndRefusalsTheirEnvelopes) {
    const auto registry = registryOf(a);
    // Deleting inventory rows and deleting one photo share this text word for word; the album wipe
    // has its own.
    const std::string refusal =
        "STOP. The user has not confirmed this deletion. Wait for their reply via the confirmation card — do NOT call this tool "
        "again in the same turn.";
    const struct {
        const char *tool;
        Json input;
        const char *error;  // "" for a successful envelope
        std::string message;  // "" when not checked
    } cases[] = {
        {"g_inventory_add", Json{{"category", "tool"}, {"description", "x"}}, "ArgumentError", "name is required"},
        {"g_inventory_add", Json{{"name", "剪刀"}, {"category", "Tool"}, {"description", "x"}}, "ArgumentError", "unknown category: Tool"},
        {"g_inventory_add", Json{{"name", "剪刀"}, {"category", " tool "}, {"description", " "}}, "ArgumentError", "description is required"},
        {"g_inventory_add", Json{{"name", 5}, {"category", "tool"}, {"description", "x"}}, "ExecutionError", ""},
        {"g_inventory_update", Json{{"id", " "}}, "ArgumentError", "id is required"},
        {"g_inventory_delete", Json{{"ids", {"i1"}}, {"names", {"x"}}}, "AwaitingUserConfirmation", refusal},
        {"g_inventory_delete", Json{{"ids", {"i1"}}, {"names", {"x"}}, {"confirmed", "true"}}, "ExecutionError", ""},
        {"g_inventory_delete", Json{{"ids", "i1"}, {"confirmed", true}}, "ExecutionError", ""},
        {"g_photo_delete", Json::object(), "ArgumentError", "photo_id is required"},
        {"g_photo_delete", Json{{"photo_id", "p1"}}, "AwaitingUserConfirmation", refusal},
        {"g_photo_delete", Json{{"photo_id", "no-such-photo"}, {"confirmed", true}}, "PhotoNotFound", ""},
        {"g_photo_delete_all", Json{{"acknowledgement", "清空相册"}}, "ArgumentError", "tree_id is required"},
        {"g_photo_delete_all", Json{{"tree_id", "t1"}, {"acknowledgement", "清空相册"}}, "AwaitingUserConfirmation",
         "STOP. The user has not confirmed this album wipe. Wait for their reply via the confirmation card — do NOT call this "
         "tool again in the same turn."},
        {"g_episode_save", Json{{"title", " "}, {"occurred_at", "2026-07-05"}, {"attrs", Json::object()}}, "ArgumentError",
         "`title` is required and cannot be empty."},
        {"g_episode_save", Json{{"title", "x"}, {"attrs", Json::object()}}, "ArgumentError", "`occurred_at` is required and cannot be empty."},
        {"g_episode_save", Json{{"title", "x"}, {"occurred_at", "5 July 2026"}}, "ArgumentError",
         "`occurred_at` must be a valid ISO 8601 timestamp."},
        {"g_episode_save", Json{{"title", "x"}, {"occurred_at", "2026-07-05"}, {"attrs", "咸"}}, "ExecutionError", ""},
        {"g_episode_delete", Json{{"episode_id", ""}}, "ArgumentError", "`episode_id` is required."},
        {"g_schedule_create", Json{{"title", "x"}, {"dueDate", "2026-07-05"}, {"repeatEveryDays", 7.5}}, "ExecutionError", ""},
        {"g_schedule_create", Json{{"title", "x"}, {"dueDate", "July 5th, 2026"}}, "ExecutionError", ""},
        {"g_schedule_complete", Json{{"sourceId", "s1"}, {"status", "done"}}, "ExecutionError", ""},
    };
    // Missing, blank or unknown values give ArgumentError, while values of the wrong JSON type
    // give ExecutionError. The rows also show the order of checks. " tool " gets past the category
    // check and fails on the blank description, so categories are trimmed, yet "Tool" is unknown,
    // so case counts. The album wipe asks for its tree_id first, then for confirmation, even when
    // the phrase is already right. A repeat of 7.5 days is refused, not cut to 7.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
        const Json envelope = dispatch(*registry, c.tool, c.input);
        // The default is null, which differs from false, so an envelope without "ok" fails too.
        EXPECT_EQ(envelope.value("ok", Json()), false) << envelope.dump();
        EXPECT_EQ(envelope.value("error", std::string()), c.error) << envelope.dump();
        // The braces keep the macro's inner if/else from pairing with the outer if.
        if (!c.message.empty()) { EXPECT_EQ(envelope.value("message", std::string()), c.message); }
        // A thrown error carries its stack in the envelope, on top of the error name.
        if (std::string(c.error) == "ExecutionError") { EXPECT_TRUE(envelope.contains("stack")) << envelope.dump(); }
    }
    // Not found is an answer, not a failure.
    const Json missing = dispatch(*registry, "g_inventory_update", Json{{"id", " nope "}});
    EXPECT_EQ(missing, (Json{{"ok", true}, {"data", {{"error", "not_found_or_no_change"}, {"id", "nope"}}}}));
    // Nobody signed in: the call fails before any argument is looked at.
    const auto signedOut = registryOf(a, []() -> QString { throw StateError("No authenticated user — cannot execute AI tools."); });
    const Json noUser = dispatch(*signedOut, "g_inventory_add", Json::object());
    EXPECT_EQ(noUser["error"], "ExecutionError");
    EXPECT_EQ(noUser["message"], "Bad state: No authenticated user — cannot execute AI tools.");
}

TEST_F(CapabilityToolsTest, EpisodesConvergeOnTheirEventKeyAndSearchTheWholeAttributes) {
    const auto registry = registryOf(a);
    // Both saves below send these same attributes, and the shared event_key is what makes the
    // second one find the first.
    const Json attrs{{"event_key", "cooking:recipe:hong_shao_rou:2026-07-05"}, {"feedback", "Salty"}};
    const Json first = dispatch(*registry, "g_episode_save", Json{{"title", " 做红烧肉 "}, {"occurred_at", "2026-07-05T20:00:00+08:00"}, {"attrs", attrs}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    const std::string id = first["data"]["episode_id"];
    EXPECT_EQ(first["data"]["event_key"], "cooking:recipe:hong_shao_rou:2026-07-05");
    // The creation time is taken from the local row, because the check after the second save needs
    // the stored value and not one from an envelope.
    const QDateTime created = runTask(a.db->getGenericRow(fromStd(id), kEpisodeTable))->createdAt;
    // Lets the clock move on. If both saves fell in the same millisecond, a rewritten creation
    // time could equal the old one and the check below would prove nothing.
    spin(20);
    const Json second = dispatch(*registry, "g_episode_save", Json{{"title", "红烧肉做咸了"}, {"occurred_at", "2026-07-05"}, {"attrs", attrs}});
    EXPECT_EQ(second["data"]["episode_id"], id) << "the same event key overwrites the episode";
    const QList<LocalGenericRow> rows = runTask(a.db->listGenericRows(kEpisodeTable, a.userId()));
    // An ASSERT, since rows[0] is read next and would be out of range on an empty list.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].createdAt, created) << "an overwrite keeps the first save's creation time";
    // The title and the date live in the JSON text of the row, not in columns of their own, so the
    // text has to be parsed first.
    const Json stored = *parseJson(rows[0].entityJson);
    EXPECT_EQ(stored["title"], "红烧肉做咸了");
    // A date alone is that day's local midnight, stored in UTC.
    EXPECT_EQ(Timestamp::parseIso8601(fromStd(stored["occurred_at"].get<std::string>()))->toDateTime(),
              QDateTime(QDate(2026, 7, 5), QTime(0, 0)).toUTC());
    // The local save is visible at once, but the backend row is awaited: the query is repeated for
    // up to 5 seconds until exactly one row has the new title.
    ASSERT_TRUE(spinUntil([&] {
        const Json backend = runTask(QueryBuilder(a.client.get(), "g_user_episodes").select().execute());
        return backend.size() == 1 && backend[0]["title"] == "红烧肉做咸了";
    }, 5000)) << "one row on the backend too";

    // An id that matches nothing is saved under exactly that id; the query is case-blind and
    // searches the attributes' whole text, key names included.
    const Json byId = dispatch(*registry, "g_episode_save", Json{{"title", "柠檬树重度剪枝"}, {"occurred_at", "2026-03-01T09:00:00Z"},
                                                               {"attrs", Json{{"tree_id", "t1"}}}, {"episode_id", "e-given"}});
    EXPECT_EQ(byId["data"]["episode_id"], "e-given");
    // The key has to be present and null. Reading an absent key with [] from a const Json is
    // undefined, so this envelope must spell out "no event key".
    EXPECT_EQ(byId["data"]["event_key"], nullptr);
    // Runs a query through the tool and returns the titles in the order of the answer.
    auto found = [&](const char *query) {
        QStringList titles;
        const Json answer = dispatch(*registry, "g_episode_query", Json{{"search_query", query}});
        for (const Json &e : answer["data"]["episodes"]) titles << fromStd(e["title"].get<std::string>());
        return titles;
    };
    EXPECT_EQ(found("SALTY"), QStringList({"红烧肉做咸了"}));
    // The second episode has only a tree_id among its attributes, so a search for this key name
    // matches the first one alone.
    EXPECT_EQ(found("event_key"), QStringList({"红烧肉做咸了"}));
    // An empty search text returns every episode. The titles are sorted because this check is
    // about which ones come back, not their order.
    QStringList all = found("");
    all.sort();
    EXPECT_EQ(all, QStringList({"柠檬树重度剪枝", "红烧肉做咸了"}));

    // Deleting an unknown id reports success with the id echoed, so a repeated delete does no harm
    // and gives no hint that nothing was there.
    EXPECT_EQ(dispatch(*registry, "g_episode_delete", Json{{"episode_id", "no-such"}}),
              (Json{{"ok", true}, {"data", {{"deleted", true}, {"episode_id", "no-such"}}}}));
    dispatch(*registry, "g_episode_delete", Json{{"episode_id", id}});
    EXPECT_EQ(found(""), QStringList({"柠檬树重度剪枝"}));
}

TEST_F(CapabilityToolsTest, SchedulesKeepOneCompletionPerOccurrence) {
    const auto registry = registryOf(a);
    const Json weekly = dispatch(*registry, "g_schedule_create",
                                 Json{{"title", "清洁冰箱"}, {"dueDate", "2026-07-05"}, {"repeatEveryDays", 7}, {"associatedId", "fridge"}});
    ASSERT_EQ(weekly["ok"], true) << weekly.dump();
    const Json task = weekly["data"]["task"];
    EXPECT_EQ(task["repeatEveryDays"], 7);
    // A due date without a time is treated as an episode date is: midnight in the local zone,
    // returned in UTC. The expected value is computed the same way, so the test holds in any time
    // zone.
    EXPECT_EQ(QDateTime::fromString(fromStd(task["dueDate"].get<std::string>()), Qt::ISODateWithMs),
              QDateTime(QDate(2026, 7, 5), QTime(0, 0)).toUTC());
    const Json once = dispatch(*registry, "g_schedule_create", Json{{"title", "买盐"}, {"dueDate", "2026-07-06T10:00:00Z"}});
    // Options that were not given come back as explicit nulls, not as missing keys.
    EXPECT_EQ(once["data"]["task"]["repeatEveryDays"], nullptr);
    EXPECT_EQ(once["data"]["task"]["associatedId"], nullptr);

    // Both rounds mark the same occurrence, 2026-07-12, which is the due date 2026-07-05 plus the
    // 7-day interval. The second round must overwrite "done" with "skipped".
    for (const char *status : {"done", "skipped"}) {
        const Json marked = dispatch(*registry, "g_schedule_complete",
                                     Json{{"sourceId", task["id"]}, {"occurrenceKey", "2026-07-12"}, {"status", status}, {"associatedId", "fridge"}});
        ASSERT_EQ(marked["ok"], true) << marked.dump();
        EXPECT_EQ(marked["data"]["completion"]["status"], status);
    }
    // Filtering by "fridge" leaves out the one-off task, which has no associated id: one task here
    // against two in the unfiltered list below.
    const Json listed = dispatch(*registry, "g_schedule_list", Json{{"associatedId", "fridge"}})["data"];
    ASSERT_EQ(listed["tasks"].size(), 1u) << listed.dump();
    ASSERT_EQ(listed["completions"].size(), 1u) << "marking an occurrence again replaces the mark";
    EXPECT_EQ(listed["completions"][0]["status"], "skipped");
    EXPECT_EQ(listed["completions"][0]["notes"], nullptr);
    EXPECT_EQ(dispatch(*registry, "g_schedule_list", Json::object())["data"]["tasks"].size(), 2u);
    // Reads the backend table directly, to rule out that the local list hides a second row for the
    // same occurrence.
    EXPECT_EQ(runTask(QueryBuilder(a.client.get(), "g_user_schedule_completions").select().execute()).size(), 1u);

    // The archived one-off task then leaves the list, which drops from two tasks to one.
    EXPECT_EQ(dispatch(*registry, "g_schedule_archive", Json{{"id", once["data"]["task"]["id"]}}),
              (Json{{"ok", true}, {"data", {{"success", true}}}}));
    EXPECT_EQ(dispatch(*registry, "g_schedule_list", Json::object())["data"]["tasks"].size(), 1u);
}

TEST_F(CapabilityToolsTest, PhotoDeletesReachOnlyTheUsersOwnPhotosOfOneTree) {
    const auto registry = registryOf(a);
    // A second repository over the same database as the registry's, used to set up photos and to
    // look at what the tools leave.
    PhotoRepository photos(a.db.get(), a.generic.get(), a.client.get());
    const QString me = a.userId();
    // Four photos separate the two parts of the filter: two belong to tree t1, one to tree t2, and
    // one to a recipe whose id is also t1. A wipe that matched on the owner id alone would take
    // three photos, not two.
    runTask(photos.insertPhoto(me, "tree", "t1", me + "/1.jpg", "http://x/1.jpg", std::nullopt));
    runTask(photos.insertPhoto(me, "tree", "t1", me + "/2.jpg", "http://x/2.jpg", std::nullopt));
    const PhotoEntity t2 = runTask(photos.insertPhoto(me, "tree", "t2", me + "/3.jpg", "http://x/3.jpg", std::nullopt));
    const PhotoEntity recipe = runTask(photos.insertPhoto(me, "recipe", "t1", me + "/4.jpg", "http://x/4.jpg", std::nullopt));

    // Confirmation is given, so only the phrase can stop the call. "clear album" in lower case
    // does not match, so the comparison is case-sensitive.
    const Json wrongPhrase = dispatch(*registry, "g_photo_delete_all", Json{{"tree_id", "t1"}, {"confirmed", true}, {"acknowledgement", "clear album"}});
    EXPECT_EQ(wrongPhrase, (Json{{"ok", false},
                                 {"error", "AcknowledgementMismatch"},
                                 {"message", "acknowledgement must be exactly \"CLEAR ALBUM\" or \"清空相册\"."}}));
    EXPECT_EQ(runTask(photos.listAllForUser()).size(), 4);
    // Spaces around the phrase are accepted, unlike a difference in case.
    const Json wiped = dispatch(*registry, "g_photo_delete_all", Json{{"tree_id", "t1"}, {"confirmed", true}, {"acknowledgement", " 清空相册 "}});
    EXPECT_EQ(wiped, (Json{{"ok", true}, {"data", {{"deleted", 2}, {"failed_ids", Json::array()}, {"tree_id", "t1"}}}}));
    // Ids are compared as sorted lists, because the order of the listing plays no part here and
    // the ids are not known in advance.
    QStringList left;
    for (const PhotoEntity &p : runTask(photos.listAllForUser())) left << p.id;
    left.sort();
    QStringList expected{t2.id, recipe.id};
    expected.sort();
    EXPECT_EQ(left, expected) << "another tree's photo and a recipe photo with the same owner id stay";
    // A tree without photos is a success with a count of 0 and a message, and its data has no
    // "failed_ids" key, unlike a real wipe.
    EXPECT_EQ(dispatch(*registry, "g_photo_delete_all", Json{{"tree_id", "t0"}, {"confirmed", true}, {"acknowledgement", "CLEAR ALBUM"}})["data"],
              (Json{{"deleted", 0}, {"tree_id", "t0"}, {"message", "No photos were attached to this tree."}}));

    // The envelope names the tree and the capture time of the deleted photo, so a caller can tell
    // which one went without a second lookup.
    const Json one = dispatch(*registry, "g_photo_delete", Json{{"photo_id", toStd(t2.id)}, {"confirmed", true}});
    ASSERT_EQ(one["ok"], true) << one.dump();
    EXPECT_EQ(one["data"]["tree_id"], "t2");
    EXPECT_EQ(one["data"]["captured_at"], toStd(t2.capturedAt.toUTC().toString(Qt::ISODateWithMs)));

    // Another user's photo whose row reached this device is not this user's to delete.
    PhotoRepository theirs(b.db.get(), b.generic.get(), b.client.get());
    const PhotoEntity foreign = runTask(theirs.insertPhoto(b.userId(), "tree", "t9", b.userId() + "/9.jpg", "http://x/9.jpg", std::nullopt));
    // Writes the other user's row straight into this device's local table, owner id included. The
    // photo can then be found locally, so the refusal must come from comparing owners and not from
    // a missing row.
    LocalPhotosCompanion copy = LocalPhotosCompanion::insert(foreign.id, foreign.userId, fromStd(foreign.toJson().dump()),
                                                             foreign.capturedAt, foreign.createdAt, foreign.updatedAt);
    runTask(a.db->upsertPhoto(copy));
    // The answer is the same PhotoNotFound as for an id that does not exist, so it does not reveal
    // that the photo belongs to someone else.
    EXPECT_EQ(dispatch(*registry, "g_photo_delete", Json{{"photo_id", toStd(foreign.id)}, {"confirmed", true}}),
              (Json{{"ok", false}, {"error", "PhotoNotFound"}, {"photo_id", toStd(foreign.id)}}));
    EXPECT_TRUE(runTask(theirs.getById(foreign.id)).has_value()) << "the owner still has it";
}

TEST_F(CapabilityToolsTest, InventoryRowsAreAddedQueriedAndDeletedOnlyWhenConfirmed) {
    const auto registry = registryOf(a);
    // Name and category are stored trimmed, and notes made only of spaces count as no notes.
    const Json added = dispatch(*registry, "g_inventory_add",
                                Json{{"name", " 海天生抽 "}, {"category", " condiment "}, {"description", "一瓶 500ml"}, {"notes", "  "}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    EXPECT_EQ(added["data"]["name"], "海天生抽");
    EXPECT_EQ(added["data"]["category"], "condiment");
    // True because the fixture's normalizer has no model to work with; the row is stored all the
    // same and the call succeeds.
    EXPECT_EQ(added["data"]["normalize_failed"], true);
    dispatch(*registry, "g_inventory_add", Json{{"name", "剪刀"}, {"category", "tool"}, {"description", "一把"}, {"notes", "保修一年"}});
    // Adding with an unknown category is an error, but querying with one drops the filter, so both
    // rows come back.
    const Json all = dispatch(*registry, "g_inventory_query", Json{{"category", "no-such"}})["data"];
    ASSERT_EQ(all["returned"], 2) << "an unknown category searches every category";
    EXPECT_EQ(all["items"][0]["name"], "剪刀");  // newest first
    EXPECT_EQ(all["items"][0]["notes"], "保修一年");
    EXPECT_FALSE(all["items"][1].contains("notes")) << "blank notes are not stored";

    // The ids are collected in query order, newest first, and the names below follow the same
    // order.
    const Json ids = Json::array({all["items"][0]["id"], all["items"][1]["id"]});
    // The refusal envelope is ignored here; what counts is the query that follows, which must
    // still find both rows.
    dispatch(*registry, "g_inventory_delete", Json{{"ids", ids}, {"names", {"剪刀", "海天生抽"}}});
    EXPECT_EQ(dispatch(*registry, "g_inventory_query", Json::object())["data"]["returned"], 2) << "unconfirmed: nothing changes";
    // The data gives the number of ids asked for and the number of rows deleted as separate
    // counts; here both are 2.
    EXPECT_EQ(dispatch(*registry, "g_inventory_delete", Json{{"ids", ids}, {"names", {"剪刀", "海天生抽"}}, {"confirmed", true}})["data"],
              (Json{{"requested_count", 2}, {"deleted_count", 2}}));
    EXPECT_EQ(dispatch(*registry, "g_inventory_query", Json::object())["data"]["returned"], 0);
    // The tool's own query now returns nothing, so the backend table is read directly to see the
    // rows that it filters out.
    const Json rows = runTask(QueryBuilder(a.client.get(), "g_user_inventory").select().execute());
    ASSERT_EQ(rows.size(), 2u);
    for (const Json &row : rows) EXPECT_FALSE(row["deleted_at"].is_null()) << "soft-deleted: the rows stay, marked";
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
