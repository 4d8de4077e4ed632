// The tree repository against the real local backend: local-first writes that reach
// `orchard_trees` whole once the network returns, soft deletes, updates of deleted trees.
#include <gtest/gtest.h>

#include <QUuid>

#include "services/orchard/tree_repository.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class TreeRepositoryTest : public BackendSuite {
protected:
    void SetUp() override {
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        a.start(relay->url(), config.publishableKey, uniqueEmail("trees"), true);
        repo = std::make_unique<TreeRepository>(
            a.db.get(), a.generic.get(), [this] { return a.client->currentUserId(); },
            [this](QString table) { return a.controller->ensureTableReady(table); });
    }

    TreeEntity newTree(const QString &cultivar, QDateTime createdAt = QDateTime::currentDateTimeUtc()) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.plantDate = QDateTime(QDate(2024, 3, 15), QTime(0, 0), Qt::UTC);
        t.cultivarName = cultivar;
        t.createdAt = t.updatedAt = createdAt;
        return t;
    }
    Json backendRow(const QString &id) {
        const Json rows = runTask(a.client->from("orchard_trees").select("*").eq("id", id).execute());
        return rows.empty() ? Json() : rows[0];
    }

    std::unique_ptr<TcpRelay> relay;
    SyncDevice a;
    std::unique_ptr<TreeRepository> repo;
};

// The tree as written, but for the time of the change, which the backend stamps on every push.
TreeEntity stampedLike(TreeEntity tree, const TreeEntity &stamped) {
    EXPECT_GE(stamped.updatedAt, tree.updatedAt);
    tree.updatedAt = stamped.updatedAt;
    return tree;
}

TEST_F(TreeRepositoryTest, ATreeCreatedOfflineListsAtOnceAndReachesTheBackendWhole) {
    QList<TreeEntity> watched;
    auto watch = repo->watchAllTrees([&](const QList<TreeEntity> &trees) { watched = trees; });
    const TreeEntity older = runTask(repo->createTree(newTree("富士", QDateTime::currentDateTimeUtc().addDays(-1))));
    // Its push ends once the answer is kept: a cut before that would queue this tree too.
    ASSERT_TRUE(spinUntil([&] { return runTask(a.db->getTree(older.id))->userSeq.has_value(); }));

    relay->cut();
    TreeEntity tree = newTree("红富士");
    tree.potMetadata = PotMetadata{};
    tree.growthStageOverride = GrowthStage::firstFruit;
    tree.graftingInfo = GraftingInfo{GraftingKind::grafted, QStringLiteral("毛桃"), {}, {}}.encodeToColumn();
    EXPECT_EQ(runTask(repo->createTree(tree)), tree);
    ASSERT_TRUE(spinUntil([&] { return watched.size() == 2; }));
    EXPECT_EQ(watched[0], tree);  // newest created first
    EXPECT_EQ(watched[1], stampedLike(older, watched[1]));
    ASSERT_TRUE(spinUntil([&] {
        return runTask(a.db->readPendingForKinds(a.userId(), {GenericSyncService::opUpsert("orchard_trees")})).size() == 1;
    }, 15000));

    relay->restore();
    EXPECT_EQ(runTask(a.generic->drainPending()), 1);
    const Json row = backendRow(tree.id);
    ASSERT_TRUE(row.is_object());
    const Json pushed = tree.toJson();
    for (auto it = pushed.begin(); it != pushed.end(); ++it) {
        SCOPED_TRACE(it.key());
        ASSERT_TRUE(row.contains(it.key()));
    }
    // The backend's copy decodes to the same tree.
    const TreeEntity backendTree = TreeEntity::fromJson(row);
    EXPECT_EQ(backendTree, stampedLike(tree, backendTree));
    const QList<TreeEntity> listed = runTask(repo->getAllTrees());
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0], stampedLike(tree, listed[0]));
    EXPECT_EQ(listed[1], stampedLike(older, listed[1]));
}

TEST_F(TreeRepositoryTest, ADeletedTreeLeavesEveryViewAndKeepsItsRow) {
    QList<TreeEntity> watched;
    auto watch = repo->watchAllTrees([&](const QList<TreeEntity> &trees) { watched = trees; });
    const TreeEntity tree = runTask(repo->createTree(newTree("蓝丰")));
    ASSERT_TRUE(spinUntil([&] { return backendRow(tree.id).is_object(); }));
    ASSERT_TRUE(spinUntil([&] { return watched.size() == 1; }));

    runTask(repo->deleteTree(tree.id));
    EXPECT_TRUE(spinUntil([&] { return watched.isEmpty(); }));
    EXPECT_TRUE(runTask(repo->getAllTrees()).isEmpty());
    EXPECT_EQ(runTask(repo->getTreeById(tree.id)), std::nullopt);
    EXPECT_TRUE(runTask(a.db->getTree(tree.id))->deletedAt);
    EXPECT_TRUE(spinUntil([&] { return !backendRow(tree.id)["deleted_at"].is_null(); }));

    // An update of the deleted tree writes its record but does not bring it back.
    TreeEntity renamed = tree;
    renamed.cultivarName = QStringLiteral("北陆");
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const TreeEntity stamped = runTask(repo->updateTree(renamed));
    EXPECT_GE(stamped.updatedAt, before);
    EXPECT_EQ(stamped.updatedAt.timeSpec(), Qt::UTC);
    EXPECT_EQ(stamped.createdAt, tree.createdAt);
    EXPECT_EQ(TreeEntity::fromJson(*parseJson(runTask(a.db->getTree(tree.id))->entityJson)).cultivarName, renamed.cultivarName);
    // The update's push follows, and its answer (stamped with the backend's time of the change)
    // takes the local row's place: the row is judged once the answer is there, not while it is
    // on its way.
    ASSERT_TRUE(spinUntil([&] { return backendRow(tree.id).value("cultivar_name", std::string()) == "北陆"; }, 15000));
    const TreeEntity backendCopy = TreeEntity::fromJson(backendRow(tree.id));
    std::optional<LocalTree> row;
    ASSERT_TRUE(spinUntil([&] {
        row = runTask(a.db->getTree(tree.id));
        return row && TreeEntity::fromJson(*parseJson(row->entityJson)).updatedAt == backendCopy.updatedAt;
    }, 15000));
    EXPECT_TRUE(row->deletedAt);
    EXPECT_EQ(TreeEntity::fromJson(*parseJson(row->entityJson)), stampedLike(stamped, backendCopy));
    EXPECT_EQ(runTask(repo->getTreeById(tree.id)), std::nullopt);
}

TEST_F(TreeRepositoryTest, ARowThatDoesNotDecodeIsSkippedAndTheRestList) {
    const TreeEntity kept = runTask(repo->createTree(newTree("a")));
    // One row lacks a required field, one is not JSON at all.
    for (const auto &[id, json] : {std::pair{"broken", R"({"id":"broken"})"}, std::pair{"garbled", "not json"}})
        runTask(a.db->upsertTree(LocalTreesCompanion::insert(QString::fromLatin1(id), a.userId(), QString::fromLatin1(json),
                                                             QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc())));
    const QList<TreeEntity> listed = runTask(repo->getAllTrees());
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.front().id, kept.id);
    QString error;
    QList<TreeEntity> watched;
    auto watch = repo->watchAllTrees([&](const QList<TreeEntity> &trees) { watched = trees; }, [&](const QString &e) { error = e; });
    EXPECT_TRUE(spinUntil([&] { return watched.size() == 1; }));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();

    TreeRepository signedOut(a.db.get(), a.generic.get(), [] { return std::optional<QString>(); },
                             [](QString) -> QCoro::Task<void> { co_return; });
    EXPECT_THROW(runTask(signedOut.getAllTrees()), StateError);
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
