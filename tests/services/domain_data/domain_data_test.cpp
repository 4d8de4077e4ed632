// The shared domain data against the real local backend: the inventory's queries with hostile
// keywords and targets, the summary line, the normaliser's fallbacks; schedules written to the
// backend first and mirrored; photos local first with offline pushes and owner moves.
#include <gtest/gtest.h>

#include <QTimeZone>

#include "services/domain_data/inventory.h"
#include "services/domain_data/photo_store.h"
#include "services/domain_data/schedule.h"
#include "services/supabase/query_builder.h"
#include "services/supabase/realtime_client.h"
#include "services/sync/application/sync_table_sinks.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "support/tcp_relay.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

TEST(InventoryText, SummaryLineSchemaTextAndCategories) {
    // The total is the sum of the counts, 2 + 5 = 7, and the parts follow with their display
    // names.
    EXPECT_EQ(inventorySummaryLine({{InventoryCategory::pesticide, 2}, {InventoryCategory::container, 5}}),
              QStringLiteral("用户库存: 7 项 (农药 2 / 容器 5)"));
    // No counts give no line at all, not a line that says zero.
    EXPECT_EQ(inventorySummaryLine({}), std::nullopt);
    EXPECT_EQ(inventoryCategoryFromDbValue("Pesticide"), std::nullopt);  // exact names only
    EXPECT_EQ(inventoryCategoryFromDbValue("condiment"), InventoryCategory::condiment);

    // Only the start and the end of the text are pinned, so fields in the middle can change
    // without touching this test.
    const QString substrate = InventorySchemaRegistry::renderForPrompt(InventoryCategory::substrate);
    EXPECT_TRUE(substrate.startsWith("Required: category (must equal \"substrate\")\nOptional fields (omit if not mentioned in description):\n"
                                     "  - subcategory: 介质类型 (e.g. 营养土 / 椰糠 / 珍珠岩 / 蛭石 / 赤玉土)\n"));
    EXPECT_TRUE(substrate.endsWith("Example:\n  description: 剩 20L 椰糠, pH 大概 5.5 到 6.5\n"
                                   "  json: {\"category\":\"substrate\",\"subcategory\":\"椰糠\",\"ph_min\":5.5,\"ph_max\":6.5,"
                                   "\"quantity\":20,\"unit\":\"L\"}\n"))
        << substrate.toStdString();
    EXPECT_TRUE(InventorySchemaRegistry::renderForPrompt(InventoryCategory::pesticide).contains("\"targets\":[\"红蜘蛛\"]"));
    // The catch-all category has no example, so the text must not carry an empty heading for one.
    EXPECT_FALSE(InventorySchemaRegistry::renderForPrompt(InventoryCategory::other).contains("Example:"));

    // Decoding: the category from attrs, else the row, else other; a capital letter is other.
    const Json base{{"id", "i1"}, {"user_id", "u"}, {"name", "x"}, {"created_at", "2026-01-01T00:00:00Z"},
                    {"updated_at", "2026-01-01T00:00:00.123456+00:00"}};
    // Each case starts from a fresh copy of the base row, which has neither attrs nor a category,
    // so no case inherits a field from the one before.
    Json row = base;
    row["attrs"] = Json{{"category", "Pesticide"}, {"quantity", 3}, {"low_stock_threshold", 3}};
    InventoryItemEntity item = InventoryItemEntity::fromSupabaseRow(row);
    EXPECT_EQ(item.category, InventoryCategory::other);
    EXPECT_FALSE(item.isLowStock());  // equal is not low
    row = base;
    // With no attrs in the row, the category column decides.
    row["category"] = "tool";
    EXPECT_EQ(InventoryItemEntity::fromSupabaseRow(row).category, InventoryCategory::tool);
    row = base;
    // Unlike an unknown category, which falls back to other, an absent name is an error.
    row.erase("name");
    EXPECT_THROW(InventoryItemEntity::fromSupabaseRow(row), ArgumentError);
}

TEST(PhotoOwnerKeys, BuildParseAndNormalise) {
    EXPECT_EQ(photoOwnerKey("recipe_avatar", "r1"), QStringLiteral("recipe_avatar::r1"));
    // The split is at the first separator, so an owner id may itself contain "::". Here the type
    // is "a" and the id is "b::c".
    EXPECT_EQ(parsePhotoOwnerKey("a::b::c"), std::make_pair(QStringLiteral("a"), QStringLiteral("b::c")));
    // An empty id, an empty type, no separator and an empty string. Both sides must be present and
    // non-empty.
    for (const char *bad : {"tree::", "::x", "plain", ""}) {
        SCOPED_TRACE(bad);
        try {
            parsePhotoOwnerKey(QString::fromUtf8(bad));
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid photo owner key: ") + QString::fromUtf8(bad));
        }
    }
    // A photo that carries just a tree id gets its owner from it: type tree, with the same id.
    EXPECT_EQ(normalizePhotoJson(Json{{"tree_id", "t1"}})["owner_type"], "tree");
    EXPECT_EQ(normalizePhotoJson(Json{{"tree_id", "t1"}})["owner_id"], "t1");
    // An empty owner id loses the owner type too.
    const Json lost = normalizePhotoJson(Json{{"owner_type", "recipe"}, {"owner_id", ""}});
    EXPECT_EQ(lost["owner_type"], "library");
    EXPECT_EQ(lost["owner_id"], "library:default");
}

TEST(InventoryNormalizer, BlankNoModelAndNonJsonAnswers) {
    InventoryNormalizer noModel([]() -> QCoro::Task<std::optional<AiModel>> { co_return std::nullopt; });
    // Blank text gives the bare category without the failure flag, even though no model is
    // available: there was nothing to normalise.
    EXPECT_EQ(runTask(noModel.normalize(InventoryCategory::condiment, "   ", nullptr)), (Json{{"category", "condiment"}}));
    // Without a model the trimmed description is kept and flagged, so the user's words are not
    // lost.
    EXPECT_EQ(runTask(noModel.normalize(InventoryCategory::condiment, " 一瓶生抽 ", nullptr)),
              (Json{{"category", "condiment"}, {"raw_description", "一瓶生抽"}, {"normalize_failed", true}}));

    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    // Three prose answers are queued so that up to three requests find a reply that is not JSON.
    // The result must still be the flagged fallback, not an exception.
    for (int i = 0; i < 3; ++i) {
        ScriptedTurn prose;
        prose.textChunks = {QStringLiteral("我觉得这是一瓶酱油")};
        server.enqueue(prose);
    }
    const AiModel model = scriptedCustomModel(server.baseUrl());
    InventoryNormalizer scripted([model]() -> QCoro::Task<std::optional<AiModel>> { co_return model; });
    const Json fallback = runTask(scripted.normalize(InventoryCategory::condiment, "一瓶生抽", nullptr));
    EXPECT_EQ(fallback.value("normalize_failed", false), true);
    EXPECT_EQ(fallback.value("raw_description", ""), "一瓶生抽");

    ScriptedModelServer jsonServer;
    ASSERT_TRUE(jsonServer.start());
    ScriptedTurn json;
    // The model answers with a different category from the one asked for. The caller's category
    // must win, while brand and quantity are taken over.
    json.textChunks = {QStringLiteral("{\"category\":\"other\",\"brand\":\"海天\",\"quantity\":500}")};
    jsonServer.enqueue(json);
    const AiModel jsonModel = scriptedCustomModel(jsonServer.baseUrl());
    InventoryNormalizer answering([jsonModel]() -> QCoro::Task<std::optional<AiModel>> { co_return jsonModel; });
    const Json normalised = runTask(answering.normalize(InventoryCategory::condiment, "一瓶 500ml 海天生抽", nullptr));
    EXPECT_EQ(normalised, (Json{{"category", "condiment"}, {"brand", "海天"}, {"quantity", 500}}));
    ASSERT_FALSE(jsonServer.requests().isEmpty());
    const RecordedRequest &last = jsonServer.requests().back();
    EXPECT_TRUE(fromStd(last.json.dump()).contains("# Schema for category=condiment")) << last.json.dump();
    // An exception while choosing the model passes through to the caller and is not turned into
    // the fallback. The co_return after the throw is never reached, but it makes the lambda a
    // coroutine, so the exception travels inside the task.
    EXPECT_THROW(runTask(InventoryNormalizer([]() -> QCoro::Task<std::optional<AiModel>> {
                             throw StateError(QStringLiteral("no helper model"));
                             co_return std::nullopt;
                         }).normalize(InventoryCategory::other, "x", nullptr)),
                 StateError);
}

#ifdef TL_TEST_HAS_BACKEND

// Gives each test two signed-in devices with separate accounts. The first reaches the backend
// through a relay that a test can cut to go offline; the second connects directly and plays the
// other user.
class DomainDataTest : public BackendSuite {
protected:
    void SetUp() override {
        // Must exist before the first device starts, since that device is given the relay's
        // address.
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        a.start(relay->url(), config.publishableKey, uniqueEmail("domain-a"), true);
        b.start(config.url, config.publishableKey, uniqueEmail("domain-b"), true);
    }
    // Declared before the devices and therefore destroyed after them, so the relay is still there
    // while the first device shuts down.
    std::unique_ptr<TcpRelay> relay;
    SyncDevice a, b;
};

// Keeps the order of the result, so comparing with a list of names checks the sorting as well as
// the matching.
QStringList names(const std::vector<InventoryItemEntity> &items) {
    QStringList out;
    for (const auto &item : items) out << item.name;
    return out;
}

TEST_F(DomainDataTest, InventoryQueriesMatchLiterallyAndOnlyTheCallersRows) {
    InventoryRepository repo(a.client.get());
    const QString me = a.userId();
    // Inserts for the first user. Creation order matters below, because the queries are expected
    // to return the newest item first.
    const auto add = [&](const QString &name, Json attrs) { return runTask(repo.insert(std::move(attrs), name, std::nullopt, me)); };
    add("克螨特 73%", Json{{"category", "pesticide"}, {"active_ingredient", "炔螨特 73%"}, {"targets", Json::array({"红蜘蛛"})}});
    // Commas, parentheses, quotes and backslashes have a meaning in the backend's filter or array
    // syntax, so they must be escaped to match as plain text. This is also the one item below its
    // threshold, 1 against 2.
    add("杀虫剂 (a,b)", Json{{"category", "pesticide"}, {"targets", Json::array({"白粉\"虱", "a\\b"})}, {"quantity", 1},
                             {"low_stock_threshold", 2}});
    add("加仑盆", Json{{"category", "container"}, {"subcategory", "加仑盆.20cm"}, {"quantity", 5}});
    const InventoryItemEntity gone = add("旧盆", Json{{"category", "container"}});
    add("无类别", Json{{"colour", "red"}});
    // Another user's item with the same words is never seen.
    runTask(InventoryRepository(b.client.get()).insert(Json{{"category", "pesticide"}, {"targets", Json::array({"红蜘蛛"})}},
                                                      "别人的克螨特", std::nullopt, b.userId()));
    EXPECT_TRUE(runTask(repo.softDelete(gone.id, me)));

    // The query fields are, in order, category, keyword, targets, low stock only and limit.
    // Keywords are trimmed and also search attributes: ".20cm" occurs in a subcategory, not in a
    // name. The keyword "a),id.neq.(x" would close a filter group and add a condition if pasted in
    // raw, so it must find nothing. Targets match whole entries and any one suffices: "红" does not
    // find "红蜘蛛", while two targets find both pesticides.
    const struct {
        InventoryRepository::Query query;
        QStringList expected;
    } cases[] = {
        {{InventoryCategory::pesticide}, {"杀虫剂 (a,b)", "克螨特 73%"}},
        {{std::nullopt, QStringLiteral(" 73% ")}, {"克螨特 73%"}},
        {{std::nullopt, QStringLiteral("%")}, {"克螨特 73%"}},  // a literal percent sign
        {{std::nullopt, QStringLiteral("(a,b)")}, {"杀虫剂 (a,b)"}},
        {{std::nullopt, QStringLiteral(".20cm")}, {"加仑盆"}},
        {{std::nullopt, QStringLiteral("a),id.neq.(x")}, {}},
        {{std::nullopt, std::nullopt, QStringList{"红蜘蛛", "白粉\"虱"}}, {"杀虫剂 (a,b)", "克螨特 73%"}},
        {{std::nullopt, std::nullopt, QStringList{"a\\b"}}, {"杀虫剂 (a,b)"}},
        {{std::nullopt, std::nullopt, QStringList{"红"}}, {}},
        {{std::nullopt, std::nullopt, std::nullopt, true}, {"杀虫剂 (a,b)"}},
        {{std::nullopt, std::nullopt, std::nullopt, false, 2}, {"无类别", "加仑盆"}},
    };
    // The limit of 2 returns the uncategorised item and the pot. The soft-deleted item was created
    // between them, so it must be filtered out before the limit is applied.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected.join(" | ").toStdString());
        EXPECT_EQ(names(runTask(repo.query(me, c.query))), c.expected);
    }

    // A patch keeps the other attributes; nothing to change, or another user's row, gives none.
    const InventoryItemEntity pot = runTask(repo.query(me, {InventoryCategory::container})).front();
    const auto patched = runTask(repo.update(pot.id, me, Json{{"quantity", 50}}, std::nullopt, std::nullopt));
    ASSERT_TRUE(patched);
    // The patch is merged into the stored attributes: quantity goes from 5 to 50, and the category
    // and subcategory stay.
    EXPECT_EQ(patched->attrs, (Json{{"category", "container"}, {"subcategory", "加仑盆.20cm"}, {"quantity", 50}}));
    EXPECT_EQ(runTask(repo.update(pot.id, me, Json::object(), std::nullopt, std::nullopt)), std::nullopt);
    EXPECT_EQ(runTask(InventoryRepository(b.client.get()).update(pot.id, b.userId(), Json{{"quantity", 0}}, "x", std::nullopt)),
              std::nullopt);
    // The result is the number of rows changed, so a row of another user counts as 0 and raises no
    // error.
    EXPECT_EQ(runTask(InventoryRepository(b.client.get()).softDeleteMultiple({pot.id}, b.userId())), 0);

    // Four items are live, but the total is 3, because the one without a category is in no count.
    // Counts are of rows, so the pot's quantity of 50 plays no part.
    const InventoryCounts counts = runTask(repo.categoryCounts(me));
    EXPECT_EQ(inventorySummaryLine(counts), QStringLiteral("用户库存: 3 项 (农药 2 / 容器 1)"));

    // The summary follows rows another client writes, through the realtime channel.
    InventorySummary summary(a.client.get(), a.client->realtime(), me);
    ASSERT_TRUE(spinUntil([&] { return summary.line() == QStringLiteral("用户库存: 3 项 (农药 2 / 容器 1)"); }, 5000));
    // The insert below must wait until the channel is joined. A row written earlier might not be
    // announced, and the summary would then stay at 3.
    ASSERT_TRUE(spinUntil([&] {
        return a.client->realtime()->channel(QStringLiteral("inventory-") + me)->state() == RealtimeChannelState::Joined;
    }, 10000));
    add("生抽", Json{{"category", "condiment"}});
    EXPECT_TRUE(spinUntil([&] { return summary.line() == QStringLiteral("用户库存: 4 项 (农药 2 / 容器 1 / 调料 1)"); }, 5000))
        << summary.line().value_or("none").toStdString();
}

TEST_F(DomainDataTest, SchedulesGoToTheBackendFirstThenTheMirror) {
    GenericScheduleRepository repo(a.client.get(), a.db.get(), [](QString) -> QCoro::Task<void> { co_return; });
    // The callback replaces the whole list at each change, so the size checks below always look at
    // the latest state.
    QList<ScheduleTask> watched;
    auto watch = repo.watchAllTasks("cooking", [&](const QList<ScheduleTask> &tasks) { watched = tasks; });
    // 23:30 at UTC+8 is 15:30 UTC. QDateTime compares instants, so the equality below holds even
    // though the returned value uses another zone.
    const QDateTime due = QDateTime(QDate(2026, 3, 5), QTime(23, 30), QTimeZone(8 * 3600));
    // Created first but due two days after the other task, so the order seen by the watcher cannot
    // come from insertion order.
    const ScheduleTask later = runTask(repo.createTask(std::nullopt, "cooking", due.addDays(2), std::nullopt, 7, "腌萝卜"));
    const ScheduleTask task = runTask(repo.createTask(QStringLiteral("r1"), "cooking", due, QStringLiteral("少盐"), std::nullopt, "买菜"));
    EXPECT_EQ(task.dueDate, due);  // the same instant, written in UTC
    EXPECT_EQ(task.dueDate.toTimeZone(QTimeZone(8 * 3600)).date(), QDate(2026, 3, 5));
    ASSERT_TRUE(spinUntil([&] { return watched.size() == 2; }, 5000));
    EXPECT_EQ(watched.front().title, QStringLiteral("买菜"));  // earliest due first
    EXPECT_EQ(runTask(repo.tasksForDomain("cooking", QStringLiteral("r1"))).size(), 1);
    EXPECT_TRUE(runTask(repo.tasksForDomain("general", std::nullopt)).isEmpty());

    // One completion per occurrence, also for a task without an associated id.
    runTask(repo.upsertCompletion(std::nullopt, "cooking", "2026-03-07", later.id, "skipped", std::nullopt));
    // The same domain, date and task as the call before, so "done" replaces "skipped". The absent
    // associated id is the delicate case: in SQL, NULL does not equal NULL, so a plain unique key
    // would let a second row in.
    const ScheduleCompletion done = runTask(repo.upsertCompletion(std::nullopt, "cooking", "2026-03-07", later.id, "done", "ok"));
    EXPECT_EQ(done.status, QStringLiteral("done"));
    // Queries the backend directly, so a duplicate there cannot hide behind a correct local
    // mirror.
    const Json backendRows = runTask(QueryBuilder(a.client.get(), "g_user_schedule_completions").select().execute());
    EXPECT_EQ(backendRows.size(), 1u);
    EXPECT_EQ(runTask(repo.completionsForDomain("cooking", std::nullopt)).size(), 1);
    runTask(repo.clearCompletion(std::nullopt, "cooking", "2026-03-07", later.id));
    EXPECT_TRUE(runTask(repo.completionsForDomain("cooking", std::nullopt)).isEmpty());

    // Archiving another user's task fails and changes nothing; the owner's own archive hides it.
    GenericScheduleRepository other(b.client.get(), b.db.get(), {});
    EXPECT_ANY_THROW(runTask(other.archiveTask(task.id)));
    runTask(repo.archiveTask(task.id));
    ASSERT_TRUE(spinUntil([&] { return watched.size() == 1; }, 5000));

    // Backend out of reach: the write fails and nothing is written locally.
    relay->cut();
    EXPECT_ANY_THROW(runTask(repo.createTask(std::nullopt, "cooking", due, std::nullopt, std::nullopt, "离线")));
    // The two rows are the later task and the archived one, which stays in the table though the
    // watcher no longer lists it. The failed create would have made three.
    EXPECT_EQ(runTask(a.db->listGenericRows("g_user_schedules", a.userId())).size(), 2);

    // Nobody signed in: an empty list and "Not authenticated".
    BackendClient signedOut(BackendConfig{config.url, config.publishableKey}, QString());
    GenericScheduleRepository nobody(&signedOut, a.db.get(), {});
    // Starts with one element, so an empty list afterwards proves that the callback was called.
    QList<ScheduleTask> none{ScheduleTask{}};
    // With no user there is nothing to watch: the callback gets an empty list and the returned
    // handle is null.
    EXPECT_EQ(nobody.watchAllTasks("cooking", [&](const QList<ScheduleTask> &t) { none = t; }), nullptr);
    EXPECT_TRUE(none.isEmpty());
    try {
        runTask(nobody.createTask(std::nullopt, "cooking", due, std::nullopt, std::nullopt, "x"));
        ADD_FAILURE() << "created without a user";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Not authenticated"));
    }
}

// Clearing a completion removes its row on the backend for good. A pull that read the row before
// (here after the user's other device changed its notes) must not bring the completion back.
TEST_F(DomainDataTest, AClearedCompletionStaysClearedAgainstACopyAPullReadBefore) {
    const QString table = QStringLiteral("g_user_schedule_completions");
    GenericScheduleRepository repo(a.client.get(), a.db.get(), {});
    const ScheduleCompletion done = runTask(repo.upsertCompletion(std::nullopt, "cooking", "2026-03-07", "task-1", "done", std::nullopt));
    // Changes the row on the backend without going through the repository, so the local mirror
    // does not know the new notes and the page read next differs from it.
    runTask(QueryBuilder(a.client.get(), table).update(Json{{"notes", "另一台设备写的"}}).eq("id", toStd(done.id)).execute());
    // Holds the row as a pull would have read it before the clear. Reading it after the clear
    // would give an empty page and test nothing.
    const Json page = runTask(QueryBuilder(a.client.get(), table).select().eq("id", toStd(done.id)).execute());
    ASSERT_EQ(page.size(), 1u);

    runTask(repo.clearCompletion(std::nullopt, "cooking", "2026-03-07", "task-1"));
    // Writes the old page after the clear, as a slow pull would. The row in it differs from the
    // one that was mirrored, and it must still be ignored.
    runTask(sinkFor(table)->writePage(*a.db, page.get<std::vector<Json>>()));
    EXPECT_TRUE(runTask(repo.completionsForDomain("cooking", std::nullopt)).isEmpty()) << "the older copy brought the completion back";
}

TEST_F(DomainDataTest, PhotosAreLocalFirstAndTheirOfflineWritesArriveLater) {
    PhotoRepository repo(a.db.get(), a.generic.get(), a.client.get());
    const QString me = a.userId();
    // Cut before the first write, so the results checked until the restore can come from the local
    // database alone.
    relay->cut();
    // Both photos get the same hash, which sets up the choice between them in the lookup by hash.
    const PhotoEntity treePhoto = runTask(repo.insertPhoto(me, "tree", "t1", me + "/t.jpg", "http://x/t.jpg", QStringLiteral("h1")));
    const PhotoEntity library = runTask(repo.insertPhoto(me, "library", "library:default", me + "/l.jpg", "http://x/l.jpg", QStringLiteral("h1")));
    EXPECT_EQ(treePhoto.treeId, QStringLiteral("t1"));
    // The tree id is filled just for a photo owned by a tree; a library photo has none.
    EXPECT_EQ(library.treeId, std::nullopt);
    EXPECT_EQ(runTask(repo.listByTree("t1")).size(), 1);  // listed at once, offline
    EXPECT_EQ(runTask(repo.findByHash("h1", me))->id, library.id);  // a photo without a tree wins
    // Moved while its first push has not reached the backend, so the queue has to end up with the
    // new owner.
    const PhotoEntity moved = runTask(repo.reassignOwner(library.id, "recipe", "r9"));
    EXPECT_EQ(moved.ownerType, QStringLiteral("recipe"));
    EXPECT_EQ(runTask(repo.listByOwner("r9", "recipe")).size(), 1);

    // The pushes started offline end queued: the tree photo, and the library photo as moved.
    const auto queued = [&] { return runTask(a.db->readPendingForKinds(me, {GenericSyncService::opUpsert("g_photos")})).size(); };
    // Three writes were made but two entries are expected: the insert and the move of the library
    // photo end as one. The wait is needed because the pushes fail in the background.
    ASSERT_TRUE(spinUntil([&] { return queued() == 2; }, 5000)) << queued();
    relay->restore();
    EXPECT_GE(runTask(a.generic->drainPending()), 2);
    // Ordered by creation time, so the first row is the tree photo and the second the moved one,
    // whatever order the queue was sent in.
    const Json rows = runTask(QueryBuilder(a.client.get(), "g_photos").select().order("created_at").execute());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["owner_type"], "recipe");  // the offline owner move arrived
    EXPECT_EQ(rows[1]["owner_id"], "r9");
    EXPECT_EQ(rows[0]["tree_id"], "t1");

    // The other user's repository finds nothing of this user's, even by id.
    PhotoRepository other(b.db.get(), b.generic.get(), b.client.get());
    EXPECT_EQ(runTask(other.getById(library.id)), std::nullopt);

    runTask(repo.remove(library.id));
    EXPECT_TRUE(runTask(repo.listByOwner("r9", "recipe")).isEmpty());
    // The tree photo, which has the same hash as the removed one, must survive.
    EXPECT_TRUE(runTask(repo.listAllForUser()).size() == 1);
}
#endif

}  // namespace

}  // namespace TL_UNITY_ID
