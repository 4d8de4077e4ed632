/*
 * Checks plant groups and their members: how a group is read from and written to JSON, how edits
 * travel, and who may see them. A group is written to the local database first, shows up in the
 * watches from there and is pushed to the backend afterwards, while members are read from and
 * written to the backend directly. That is why the tests wait for a group's push with backendGroup
 * before they add members to it. The tests without a backend use a local HTTP server or a client
 * that is not meant to connect. The others let two clients of one user, or two users, act on the
 * same group and compare what each of them sees.
 */
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QAbstractHttpServer>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUuid>

#include "services/orchard/orchard_views.h"
#include "services/orchard/plant_group_repository.h"
#include "services/sync/sync_client_fixture.h"
#include "support/peer_required.h"
#include "support/qt_gtest_printers.h"
#include "support/test_helpers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

TEST(PlantGroupEntity, ReadsAnyNumberAsTheSortOrderAndWritesEveryKey) {
    // The row has what a backend row can bring: a fractional order and two keys, user_seq and
    // deleted_at, that the entity does not write back.
    const Json row{{"id", "g1"}, {"user_id", "u1"}, {"name", "阳台"}, {"sort_order", 2.9}, {"created_at", "2026-01-01T00:00:00Z"},
                   {"updated_at", "2026-01-02T00:00:00Z"}, {"user_seq", 4}, {"deleted_at", nullptr}};
    const PlantGroupEntity g = PlantGroupEntity::fromJson(row);
    // The fraction is cut off, not rounded: 2.9 becomes 2.
    EXPECT_EQ(g.sortOrder, 2);
    // The text is compared as a whole, so the order of the keys counts as well. Times are written
    // with milliseconds even where the input had none.
    EXPECT_EQ(g.toJson().dump(), R"({"id":"g1","user_id":"u1","name":"阳台","sort_order":2,"created_at":"2026-01-01T00:00:00.000Z",)"
                                 R"("updated_at":"2026-01-02T00:00:00.000Z"})");
    EXPECT_EQ(PlantGroupEntity::fromJson(g.toJson()), g);
    Json noOrder = row;
    noOrder.erase("sort_order");
    // A missing order is read as 0, whereas a missing name, tested below, makes the row
    // unreadable.
    EXPECT_EQ(PlantGroupEntity::fromJson(noOrder).sortOrder, 0);
    EXPECT_TRUE(g.toString().startsWith(QStringLiteral("PlantGroupEntity(id: g1, userId: u1, name: 阳台, sortOrder: 2")));
    Json noName = row;
    noName.erase("name");
    EXPECT_ANY_THROW(PlantGroupEntity::fromJson(noName));
}

// A backend that does not know the members table (an older installation): every group is empty
// and the member stream ends after its one list.
class UnknownTableServer : public QAbstractHttpServer {
public:
    // Counts the requests so that the test can tell a watch that has given up from one that keeps
    // asking.
    int requests = 0;
    bool start() { return listen(QHostAddress::LocalHost, 0) != 0; }
    QString url() { return QStringLiteral("http://127.0.0.1:%1").arg(serverPorts().first()); }

protected:
    bool handleRequest(const QHttpServerRequest &, QTcpSocket *socket) override {
        ++requests;
        // PGRST205 is PostgREST's code for a table that is missing from its schema cache. The
        // repository has to tell this answer from other failures, which are not to be shown as an
        // empty group.
        const QByteArray body = R"({"code":"PGRST205","message":"Could not find the table 'public.orchard_plant_group_members' in the schema cache"})";
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->flush();
        socket->disconnectFromHost();
        return true;
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}
};

TEST(PlantGroupMembers, ABackendWithoutTheMembersTableShowsEmptyGroups) {
    UnknownTableServer server;
    ASSERT_TRUE(server.start());
    BackendClient client(BackendConfig{server.url(), QStringLiteral("key")}, QString());
    QTemporaryDir folder;
    auto db = LocalDatabase::atPath(folder.filePath(QStringLiteral("local.db")), QStringLiteral("u1"));
    GenericSyncService sync(QStringLiteral("u1"), db.get(), &client, {}, {}, {});
    PlantGroupRepositoryImpl repo(&client, db.get(), &sync, [] { return std::optional<QString>(QStringLiteral("u1")); });

    // This is the first of the three requests counted below.
    EXPECT_EQ(runTask(repo.getMembers(QStringLiteral("g1"))), QStringList());
    QList<QStringList> lists;
    QStringList errors;
    // The returned handle keeps the watch going and has to be held in a variable; dropping it ends
    // the deliveries.
    auto watch = repo.watchMembers(QStringLiteral("g1"), [&](const QStringList &ids) { lists << ids; },
                                   [&](const QString &e) { errors << e; });
    ASSERT_TRUE(spinUntil([&] { return server.requests >= 3; }));  // the watch's list, then its probe
    // A repeated request or a second delivery would come late, so the counts are compared after a
    // pause. One read, one list and one probe make three requests, and a watch that tried again
    // would push the number higher.
    spin(200);
    EXPECT_EQ(lists, QList<QStringList>{QStringList()});
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(server.requests, 3);
    // Member edits are not accepted.
    EXPECT_ANY_THROW(runTask(repo.addMember(QStringLiteral("g1"), QStringLiteral("t1"))));
}

TEST(PlantGroupRepository, NeedsASignedInUser) {
    QTemporaryDir folder;
    auto db = LocalDatabase::atPath(folder.filePath(QStringLiteral("local.db")), QStringLiteral("u1"));
    BackendClient client(BackendConfig{QStringLiteral("http://127.0.0.1:9"), QStringLiteral("key")}, QString());
    GenericSyncService sync(QStringLiteral("u1"), db.get(), &client, {}, {}, {});
    // The database is null here, which the constructor itself refuses, so a repository cannot
    // exist in that state.
    EXPECT_EQ(refusalOf<StateError>([&] { PlantGroupRepositoryImpl(&client, nullptr, &sync, {}); }),
              "plantGroupRepositoryProvider read before sign-in.");
    PlantGroupRepositoryImpl signedOut(&client, db.get(), &sync, [] { return std::optional<QString>(); });
    // Signed out, the calls differ: creating throws because a new group needs an owner, renaming
    // returns without doing anything, and watching gives back an empty handle.
    EXPECT_EQ(refusalOf<StateError>([&] { runTask(signedOut.createGroup(QStringLiteral("x"))); }), "Not authenticated");
    EXPECT_NO_THROW(runTask(signedOut.updateGroup(QStringLiteral("g"), QStringLiteral("y"))));
    EXPECT_FALSE(signedOut.watchAllGroups([](const QList<PlantGroupEntity> &) {}));
}

#ifdef TL_TEST_HAS_BACKEND

/// Records the order of the member writes that `setMembers` makes.
class RecordingGroups : public PlantGroupRepositoryImpl {
public:
    using PlantGroupRepositoryImpl::PlantGroupRepositoryImpl;
    // Mutable because the overridden methods are const.
    mutable QStringList writes;
    // The call is noted before the base class starts its work, so the list shows the order in
    // which writes begin, even if one of them fails. This works because setMembers reaches
    // addMember and removeMember through virtual calls.
    QCoro::Task<void> addMember(QString groupId, QString treeId) const override {
        writes << QStringLiteral("add ") + treeId;
        co_await PlantGroupRepositoryImpl::addMember(groupId, treeId);
    }
    QCoro::Task<void> removeMember(QString groupId, QString treeId) const override {
        writes << QStringLiteral("remove ") + treeId;
        co_await PlantGroupRepositoryImpl::removeMember(groupId, treeId);
    }
};

// Supplies the helpers that the tests share: a recording repository for a device, a wait for a
// group's row on the backend, and a way to put group rows straight into the local database.
class PlantGroupRepositoryTest : public BackendSuite {
protected:
    // The repository holds plain pointers into the device, so the device has to outlive it. The
    // user's id is copied and stays the same for the repository's life.
    static std::unique_ptr<RecordingGroups> groupsOf(SyncDevice &d) {
        const QString user = d.userId();
        return std::make_unique<RecordingGroups>(d.client.get(), d.db.get(), d.generic.get(),
                                                 [user] { return std::optional<QString>(user); });
    }
    /// The group's row on the backend once its push arrived.
    static Json backendGroup(SyncDevice &d, const QString &id) {
        // This returns as soon as any row with the id exists, so after a rename it may still show
        // the old name and the caller has to poll for the new one. If the wait runs out, the last
        // answer is returned although it is not an object.
        Json row;
        spinUntil([&] {
            row = runTask(d.client->from(QString::fromLatin1(kPlantGroupsTable)).select().eq(QStringLiteral("id"), toStd(id)).maybeSingle());
            return row.is_object();
        });
        return row;
    }
    static QStringList names(const QList<PlantGroupEntity> &groups) {
        QStringList out;
        for (const auto &g : groups) out << g.name;
        return out;
    }
    // Writes the local row alone and starts no push, so a test can choose ids, orders and creation
    // times that createGroup would not give.
    static void putLocal(SyncDevice &d, const char *id, const char *name, Json sortOrder, const char *created) {
        Json object{{"id", id}, {"user_id", toStd(d.userId())}, {"name", name}, {"created_at", created}, {"updated_at", created}};
        if (!sortOrder.is_null()) object["sort_order"] = sortOrder;
        runTask(d.db->upsertGenericRow(LocalGenericRowsCompanion::insert(QString::fromLatin1(kPlantGroupsTable), QString::fromLatin1(id),
                                                                         d.userId(), fromStd(object.dump()),
                                                                         QDateTime::fromString(QString::fromLatin1(created), Qt::ISODate))));
    }
};

// Create, rename and delete write the local row first and reach the backend; the list is sorted
// by order, then oldest first; a rename keeps order and creation time.
TEST_F(PlantGroupRepositoryTest, GroupsAreLocalFirstAndReachTheBackend) {
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("groups"), true);
    auto repo = groupsOf(d);
    QList<PlantGroupEntity> latest;
    QStringList errors;
    // Each delivery replaces the whole list, so `latest` is the current view and not a history.
    auto watch = repo->watchAllGroups([&](const QList<PlantGroupEntity> &list) { latest = list; }, [&](const QString &e) { errors << e; });

    const PlantGroupEntity created = runTask(repo->createGroup(QStringLiteral("阳台")));
    EXPECT_EQ(created.sortOrder, 0);
    EXPECT_EQ(created.createdAt, created.updatedAt);
    EXPECT_EQ(created.userId, d.userId());
    // The id is a random UUID made on the device, so a group has its final id before the backend
    // knows of it.
    EXPECT_EQ(QUuid(created.id).version(), QUuid::Random);
    ASSERT_TRUE(spinUntil([&] { return latest.size() == 1; }));
    // As created, but for the time of the change the backend stamps once the push returns.
    PlantGroupEntity listed = latest[0];
    EXPECT_GE(listed.updatedAt, created.updatedAt);
    listed.updatedAt = created.updatedAt;
    EXPECT_EQ(listed, created);
    const Json pushed = backendGroup(d, created.id);
    EXPECT_EQ(jsonString(pushed, "name"), QStringLiteral("阳台"));
    // The order is sent even when it is 0, not left out as a default.
    EXPECT_EQ(pushed.value("sort_order", Json()), Json(0));

    putLocal(d, "older", "较早", 0, "2025-01-01T00:00:00Z");
    putLocal(d, "first", "置顶", -1, "2026-06-01T00:00:00Z");
    putLocal(d, "last", "最后", 5, "2024-01-01T00:00:00Z");
    ASSERT_TRUE(spinUntil([&] { return latest.size() == 4; }));
    // The order decides first: -1 leads and 5 comes last, although that group is the oldest. The
    // two groups with order 0 follow their creation time, so the one from 2025 stands before the
    // one just created.
    EXPECT_EQ(names(latest), (QStringList{"置顶", "较早", "阳台", "最后"}));

    // Times have a resolution of milliseconds, so a short pause is needed for the rename to get a
    // strictly later time than the creation.
    spin(5);
    runTask(repo->updateGroup(created.id, QStringLiteral("南阳台")));
    ASSERT_TRUE(spinUntil([&] { return names(latest).contains(QStringLiteral("南阳台")); }));
    // Index 2 is where the group stood before: order and creation time are unchanged, so the new
    // name does not move it.
    const PlantGroupEntity renamed = latest[2];
    EXPECT_EQ(renamed.createdAt, created.createdAt);
    EXPECT_EQ(renamed.sortOrder, 0);
    EXPECT_GT(renamed.updatedAt, created.updatedAt);
    // The condition reads the row again on each round, because the row exists from the creation on
    // and its presence alone says nothing about the rename.
    EXPECT_TRUE(spinUntil([&] { return jsonString(backendGroup(d, created.id), "name") == QStringLiteral("南阳台"); }));
    // A group that is not among the live local rows is refused, not written as a bare patch.
    EXPECT_EQ(refusalOf<StateError>([&] { runTask(repo->updateGroup(QStringLiteral("nowhere"), QStringLiteral("x"))); }),
              "Cannot rename unknown plant group nowhere");

    // Deleting leaves the member rows alone.
    runTask(repo->addMember(created.id, QStringLiteral("tree-1")));
    runTask(repo->deleteGroup(created.id));
    ASSERT_TRUE(spinUntil([&] { return latest.size() == 3; }));
    EXPECT_FALSE(names(latest).contains(QStringLiteral("南阳台")));
    // A deletion sets a time on the row and does not remove it, so the row can still be fetched
    // here.
    EXPECT_TRUE(spinUntil([&] { return !backendGroup(d, created.id).value("deleted_at", Json()).is_null(); }));
    EXPECT_EQ(runTask(repo->getMembers(created.id)), QStringList{"tree-1"});
    // A deleted group is no longer a live row, so renaming it is refused like a rename of an
    // unknown id.
    EXPECT_THROW(runTask(repo->updateGroup(created.id, QStringLiteral("y"))), StateError);

    // A row that does not decode is skipped: the other groups still list.
    const qsizetype errorsBefore = errors.size();
    // Empties the list first, so the three groups below must come from a new delivery, the one
    // that the unreadable row sets off.
    latest.clear();
    // The object has an id but no name, and reading it as a group throws. That has to stay within
    // this one row and must not reach the error callback.
    runTask(d.db->upsertGenericRow(LocalGenericRowsCompanion::insert(QString::fromLatin1(kPlantGroupsTable), QStringLiteral("broken"),
                                                                     d.userId(), QStringLiteral("{\"id\":\"broken\"}"),
                                                                     QDateTime::currentDateTimeUtc())));
    EXPECT_TRUE(spinUntil([&] { return latest.size() == 3; }));
    EXPECT_EQ(errors.size(), errorsBefore);
}

// Members: newest first; setMembers reads and writes only the difference, removals first; adding
// a member twice changes nothing.
TEST_F(PlantGroupRepositoryTest, SetMembersRemovesBeforeItAdds) {
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("group-members"), true);
    auto repo = groupsOf(d);
    const PlantGroupEntity group = runTask(repo->createGroup(QStringLiteral("盆栽")));
    // Waits until the group is on the backend, since the members below are written there directly.
    backendGroup(d, group.id);

    // The pause gives the members different times, without which the newest-first order would be
    // left to chance.
    for (const char *tree : {"a", "b", "c"}) {
        runTask(repo->addMember(group.id, QString::fromLatin1(tree)));
        spin(5);
    }
    // If the second add renewed the member's time, "a" would move to the front. The list stays c,
    // b, a.
    runTask(repo->addMember(group.id, QStringLiteral("a")));
    EXPECT_EQ(runTask(repo->getMembers(group.id)), (QStringList{"c", "b", "a"}));

    repo->writes.clear();
    // The same three trees in another order: the lists are compared as sets, so there is nothing
    // to write.
    runTask(repo->setMembers(group.id, {QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("b")}));
    EXPECT_TRUE(repo->writes.isEmpty());

    runTask(repo->setMembers(group.id, {QStringLiteral("a"), QStringLiteral("d"), QStringLiteral("c")}));
    // From c, b, a to a, d, c just b has to go and d has to come, and the removal is called first.
    EXPECT_EQ(repo->writes, (QStringList{"remove b", "add d"}));
    // The result follows the time of adding and not the order of the argument: d is new, and c and
    // a keep their old times.
    EXPECT_EQ(runTask(repo->getMembers(group.id)), (QStringList{"d", "c", "a"}));

    runTask(repo->removeMember(group.id, QStringLiteral("c")));
    EXPECT_EQ(runTask(repo->getMembers(group.id)), (QStringList{"d", "a"}));
}

// Another user can neither see nor change this user's members, nor put a tree into this user's
// group; their own group of the same trees is theirs alone.
TEST_F(PlantGroupRepositoryTest, AnotherUserCannotReachTheGroup) {
    SyncDevice owner, other;
    owner.start(config.url, config.publishableKey, uniqueEmail("groups-owner"), true);
    other.start(config.url, config.publishableKey, uniqueEmail("groups-hostile"), true);
    auto mine = groupsOf(owner);
    auto theirs = groupsOf(other);
    const PlantGroupEntity group = runTask(mine->createGroup(QStringLiteral("我的")));
    backendGroup(owner, group.id);
    runTask(mine->addMember(group.id, QStringLiteral("my-tree")));

    // The other user gets an empty list and not an error, so the answer does not tell them that
    // the group exists.
    EXPECT_TRUE(runTask(theirs->getMembers(group.id)).isEmpty());
    // Caught by hand and not with EXPECT_THROW, because the code matters: 42501 is PostgreSQL's
    // code for insufficient privilege, so the refusal comes from the database and not from some
    // other failure.
    try {
        runTask(theirs->addMember(group.id, QStringLiteral("their-tree")));
        ADD_FAILURE() << "another user's tree went into the group";
    } catch (const BackendException &e) {
        EXPECT_EQ(e.error().code, QStringLiteral("42501"));
    }
    // The removal matches no row that this user may touch, so it ends without an error. That is
    // why the owner's list has to be read to see that nothing changed.
    runTask(theirs->removeMember(group.id, QStringLiteral("my-tree")));
    EXPECT_EQ(runTask(mine->getMembers(group.id)), QStringList{"my-tree"});
    // Nor a group of their own under the same id.
    const std::string now = toStd(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    runTask(other.generic->pushUpsert(Json{{"id", toStd(group.id)}, {"user_id", toStd(other.userId())}, {"name", "同名"}, {"sort_order", 0},
                                           {"created_at", now}, {"updated_at", now}},
                                      QString::fromLatin1(kPlantGroupsTable)));
    EXPECT_ANY_THROW(runTask(theirs->addMember(group.id, QStringLiteral("my-tree"))));
    // Read from both sides: the owner's member is untouched, and the other user has gained no
    // member under that id.
    EXPECT_EQ(runTask(mine->getMembers(group.id)), QStringList{"my-tree"});
    EXPECT_TRUE(runTask(theirs->getMembers(group.id)).isEmpty());
}

// The shared group list follows the backend: a group written by the user's other client arrives
// through the realtime watches while the plant library is on, and not while it is off.
TEST_F(PlantGroupRepositoryTest, TheGroupListFollowsTheOtherClientWhileThePlantLibraryIsOn) {
    const QString email = uniqueEmail("group-views");
    // Both devices sign in with the same address, so they are two clients of one user with
    // separate local databases.
    SyncDevice here, second;
    here.start(config.url, config.publishableKey, email, true);
    second.start(config.url, config.publishableKey, email, false);
    OrchardViews::Inputs in;
    in.db = here.db.get();
    in.sync = here.generic.get();
    in.client = here.client.get();
    in.engine = here.engine.get();
    const QString user = here.userId();
    in.currentUserId = [user] { return std::optional<QString>(user); };
    GlobalSyncController *controller = here.controller.get();
    in.ensureReady = [controller](QString table) -> QCoro::Task<void> { co_await controller->ensureTableReady(table); };
    // Signing in comes before the views are built and read, because their ensureReady goes through
    // this controller to get the table ready.
    runTask(here.controller->onSignedIn(user));
    OrchardViews views(in);
    // Takes what the cache holds at the moment without starting a load, so a change seen here was
    // brought in by the sync and not by the test's own reading. Before the first value it gives an
    // empty list.
    auto names = [&] {
        QStringList out;
        for (const auto &g : views.cache().current<QList<PlantGroupEntity>>(views::allGroups).value_or(QList<PlantGroupEntity>())) out << g.name;
        return out;
    };
    // The cache stores values of any type, and the cast has to name exactly the type that the view
    // holds, or it throws.
    EXPECT_TRUE(std::any_cast<QList<PlantGroupEntity>>(runTask(views.cache().read(views::allGroups))).isEmpty());
    // The list keeps the domain's realtime watches running.
    ASSERT_TRUE(spinUntil([&] {
        // The watcher may not exist yet, hence the null check. The test goes on once the channels
        // have joined, because realtime does not report a change made before that.
        LiveTableWatcher *watcher = here.engine->watcher(QStringLiteral("generic"));
        return watcher && watcher->joinedCount() == 8;
    }));

    const PlantGroupEntity first = runTask(groupsOf(second)->createGroup(QStringLiteral("第二台设备的分组")));
    EXPECT_TRUE(spinUntil([&] { return names() == QStringList{"第二台设备的分组"}; }, 15000));

    here.features.removeAll(QStringLiteral("plant_library"));
    const PlantGroupEntity hidden = runTask(groupsOf(second)->createGroup(QStringLiteral("关闭时的分组")));
    // The group must be on the backend first, or its absence on this device would prove nothing.
    backendGroup(second, hidden.id);
    // Tries both ways in while the feature is off: a pull by hand, and then time for a realtime
    // message to arrive.
    runTask(here.generic->pull());
    spin(1500);
    EXPECT_FALSE(runTask(here.db->getGenericRow(hidden.id, QString::fromLatin1(kPlantGroupsTable))));
    // The group that arrived earlier stays in the list; switching the feature off does not empty
    // it.
    EXPECT_EQ(names(), QStringList{"第二台设备的分组"});

    here.features << QStringLiteral("plant_library");
    // The pull after switching on has to bring the group that was left out, so the pulls made
    // while the feature was off must not have marked it as already fetched.
    runTask(here.generic->pull());
    EXPECT_TRUE(spinUntil([&] { return names().size() == 2; }));

    // The members of a group through the shared view.
    runTask(groupsOf(second)->addMember(first.id, QStringLiteral("tree-x")));
    EXPECT_EQ(std::any_cast<QStringList>(runTask(views.cache().read(views::groupMembers, first.id))), QStringList{"tree-x"});
}

// Built from the source folder, so the peer is found whatever the test's working directory is.
QString peerDir() { return tl::test::sourceDir() + QStringLiteral("/tests/services/orchard/group_peer"); }

// Member changes reach a watch of this device at once and another client's realtime
// subscription (the hosted service's JavaScript client).
TEST_F(PlantGroupRepositoryTest, MemberChangesArriveAtOtherClients) {
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty() ||
        !QFileInfo::exists(peerDir() + QStringLiteral("/node_modules/@supabase/supabase-js")))
        TL_PEER_MISSING() << "node or the group peer's npm packages (scripts/install-deps.sh) are missing";
    const QString email = uniqueEmail("group-watch");
    SyncDevice here, second;
    here.start(config.url, config.publishableKey, email, true);
    second.start(config.url, config.publishableKey, email, false);
    auto repo = groupsOf(here);
    auto secondRepo = groupsOf(second);
    const PlantGroupEntity group = runTask(repo->createGroup(QStringLiteral("果树")));
    backendGroup(here, group.id);
    runTask(repo->addMember(group.id, QStringLiteral("t0")));

    QList<QStringList> seen;
    auto watch = repo->watchMembers(group.id, [&](const QStringList &ids) { seen << ids; });
    // The second list tells that the channel has joined. Changes made before that could be missed
    // by the watch.
    ASSERT_TRUE(spinUntil([&] { return seen.size() >= 2; }));  // the first list, then the channel's join
    EXPECT_EQ(seen.first(), QStringList{"t0"});

    QProcess node;
    node.setWorkingDirectory(peerDir());
    node.start(QStandardPaths::findExecutable(QStringLiteral("node")),
               {peerDir() + QStringLiteral("/watch_group_members.mjs"), config.url, config.publishableKey, email,
                QStringLiteral("pw-sync-devices"), group.id, QStringLiteral("2")});
    QList<Json> lines;
    // Takes complete lines only and leaves a partial one for the next call. Lines that are not
    // JSON are passed over, so other output does not upset the count below.
    auto readLines = [&] {
        while (node.canReadLine())
            if (auto parsed = parseJson(node.readLine())) lines << *parsed;
    };
    // The peer reports when its subscription is ready, and the members must not change before
    // that. The long limit allows for the start of Node.
    ASSERT_TRUE(spinUntil([&] { readLines(); return !lines.isEmpty(); }, 30000));
    ASSERT_EQ(lines.first(), Json({{"ready", true}})) << lines.first().dump();

    // The second device of the same user changes the members.
    runTask(secondRepo->addMember(group.id, QStringLiteral("t1")));
    // The last list is compared and not the number of lists, since the watch may deliver the same
    // state more than once.
    EXPECT_TRUE(spinUntil([&] { return !seen.isEmpty() && seen.last() == QStringList{"t1", "t0"}; }));
    runTask(secondRepo->removeMember(group.id, QStringLiteral("t0")));
    EXPECT_TRUE(spinUntil([&] { return !seen.isEmpty() && seen.last() == QStringList{"t1"}; }));

    EXPECT_TRUE(spinUntil([&] { readLines(); return node.state() == QProcess::NotRunning; }, 30000));
    // Reads once more after the exit, because the peer may have written its last lines between the
    // previous read and its end.
    readLines();
    // Three lines are the ready message, one insertion and one deletion. If the number differs,
    // the peer's error output is shown to explain it.
    ASSERT_EQ(lines.size(), 3) << node.readAllStandardError().toStdString();
    EXPECT_EQ(lines[1], Json({{"type", "INSERT"}, {"tree_id", "t1"}}));
    EXPECT_EQ(jsonString(lines[2], "type"), QStringLiteral("DELETE"));

    // Once the watch is gone nothing more is delivered.
    watch.reset();
    // The count is taken after the watch has ended and before the next change, so a late delivery
    // of that change would raise it.
    const qsizetype count = seen.size();
    runTask(secondRepo->addMember(group.id, QStringLiteral("t2")));
    spin(500);
    EXPECT_EQ(seen.size(), count);
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
