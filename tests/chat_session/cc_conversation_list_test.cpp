// The conversation list over a real session store: which conversation leaves memory when an
// eleventh is touched, the sweep of never-used conversations, creating, pinning and deleting,
// finding the conversation to resume (on the backend's clock), and the rows an upload re-dates.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <algorithm>

#include "bootstrap/chat_composition.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_conversation_list.h"
#include "chat_session/cc_session_store_repository.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/test_helpers.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

/// The fixture's repository, whose reads of the list can be held once they have read the store
/// (a read slow on a busy machine): they answer what they read when let go. Its renames can be
/// held before they are stored.
class HeldListRepository : public DurevudChatRepository {
public:
    explicit HeldListRepository(std::shared_ptr<DurevudChatRepository> inner) : _inner(std::move(inner)) {}
    bool hold = false;
    int holding = 0;  // reads that have read the store and wait to answer
    bool holdRenames = false;

    QCoro::Task<std::vector<ConversationEntity>> listForUser() override {
        std::vector<ConversationEntity> read = co_await _inner->listForUser();
        ++holding;
        while (hold) {
            QTimer tick;
            tick.setSingleShot(true);
            tick.start(5);
            co_await tick;
        }
        --holding;
        co_return read;
    }
    QCoro::Task<ConversationEntity> create(std::optional<QString> projectId, QString userId) override {
        return _inner->create(std::move(projectId), std::move(userId));
    }
    QCoro::Task<MessageList> listMessages(QString sessionId, int limit) override { return _inner->listMessages(std::move(sessionId), limit); }
    QCoro::Task<void> appendMessages(QString sessionId, MessageList messages) override {
        return _inner->appendMessages(std::move(sessionId), std::move(messages));
    }
    QCoro::Task<void> patchMessage(QString sessionId, std::shared_ptr<const AssistantMessage> message) override {
        return _inner->patchMessage(std::move(sessionId), std::move(message));
    }
    QCoro::Task<void> rename(QString sessionId, QString title) override {
        while (holdRenames) {
            QTimer tick;
            tick.setSingleShot(true);
            tick.start(5);
            co_await tick;
        }
        co_await _inner->rename(std::move(sessionId), std::move(title));
    }
    QCoro::Task<void> setPinned(QString sessionId, bool pinned) override { return _inner->setPinned(std::move(sessionId), pinned); }
    QCoro::Task<void> deleteConversation(QString sessionId) override { return _inner->deleteConversation(std::move(sessionId)); }

private:
    std::shared_ptr<DurevudChatRepository> _inner;
};

class ConversationListTest : public ::testing::Test {
public:  // the case table's lambdas set the protections up
    test::SessionFixture fixture;
    std::shared_ptr<BackendClock> clock = std::make_shared<BackendClock>();  // this device's own until it learns
    std::shared_ptr<SessionStore> store{fixture.store(nullptr, "user-1", clock)};
    std::shared_ptr<SessionStoreDurevudChatRepository> repo =
        std::make_shared<SessionStoreDurevudChatRepository>(store, nullptr, "user-1");
    std::optional<QString> user = QString("user-1");
    QString activeProject = "default-sandbox";
    QStringList evicted;
    QSet<QString> withTasks;
    std::unique_ptr<DurevudChatProviders> chats;
    std::unique_ptr<DurevudChatsNotifier> list;

    void SetUp() override {
        ChatSessionServices s;
        s.repository = repo;
        s.sessionStore = store;
        s.signedInUserId = [this] { return user; };
        chats = std::make_unique<DurevudChatProviders>(std::move(s));
        list = std::make_unique<DurevudChatsNotifier>(services(), chats.get());
    }
    ConversationListServices services() {
        ConversationListServices s;
        s.repository = repo;
        s.sessionStore = store;
        s.signedInUserId = [this] { return user; };
        s.activeProjectId = [this]() -> QCoro::Task<QString> { co_return QString(activeProject); };  // a copy: co_return of a member moves it out
        s.currentProjectId = [this] { return activeProject; };
        s.evictConversationScope = [this](const QString &id) {
            evicted << id;
            chats->evict(id);
        };
        s.hasRunningTasks = [this](const QString &id) { return withTasks.contains(id); };
        return s;
    }
    /// The list as the signed-in scope composes it over this fixture's store.
    ConversationListServices composedServices() {
        ChatScopeInputs in;
        in.sessionStore = store;
        in.activeProjectId = [this] { return activeProject; };
        in.alive = [] { return true; };
        in.evictConversationScope = [](const QString &) {};
        ChatSessionServices chat;
        chat.repository = repo;
        chat.sessionStore = store;
        chat.signedInUserId = [this] { return user; };
        return composeConversationListServices(in, chat);
    }
    /// The conversation went up and reached the backend at `arrivedAt`.
    void uploaded(const QString &id, const QDateTime &arrivedAt) {
        const qint64 bytes = runTask(store->readRawJsonl(id)).toUtf8().size();
        runTask(store->dateUploaded(id, bytes, arrivedAt));
    }
    /// The list built again over a repository whose reads and renames the test can hold.
    std::shared_ptr<HeldListRepository> listOverHeldRepository() {
        const auto held = std::make_shared<HeldListRepository>(repo);
        ConversationListServices s = services();
        s.repository = held;
        list = std::make_unique<DurevudChatsNotifier>(s, chats.get());
        runTask(list->build());
        return held;
    }
    QString listedTitleOf(const QString &id) {
        for (const ConversationEntity &e : *list->value())
            if (e.id == id) return e.title;
        return QString();
    }
    /// A used conversation: its user message and the answer.
    QString conversationWith(const QString &text, const std::optional<QString> &project = std::nullopt) {
        const QString id = runTask(repo->create(project, "user-1")).id;
        runTask(repo->appendMessages(id, {test::userMsg(text), test::assistantMsg("ok")}));
        return id;
    }
};

}  // namespace

TEST_F(ConversationListTest, TheEleventhTouchEvictsTheOldestUnprotectedConversation) {
    QStringList ids;
    for (int i = 0; i < 11; ++i) ids << QStringLiteral("c%1").arg(i);
    const struct {
        const char *name;
        std::function<void(ConversationListTest &)> protect;
        std::optional<QString> victim;
    } cases[] = {
        {"nothing protected", [](ConversationListTest &) {}, QString("c0")},
        {"the oldest is current", [](ConversationListTest &t) { t.chats->setCurrentConversationId("c0"); }, QString("c1")},
        {"a turn, a remote watcher and a background task",
         [](ConversationListTest &t) {
             t.chats->markTurnActive("c0");
             t.list->setAttachedRemoteSessions({"c1"});
             t.withTasks.insert("c2");
         },
         QString("c3")},
        {"all ten older ones protected",
         [&ids](ConversationListTest &t) {
             QSet<QString> attached(ids.begin(), ids.begin() + 10);
             t.list->setAttachedRemoteSessions(attached);
         },
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        list = std::make_unique<DurevudChatsNotifier>(services(), chats.get());
        chats->setCurrentConversationId(QString());
        for (const QString &id : ids) chats->clearTurnActive(id);
        withTasks.clear();
        evicted.clear();
        c.protect(*this);
        for (int i = 0; i < 10; ++i) list->touchConversation(ids[i]);
        EXPECT_TRUE(evicted.isEmpty()) << "ten fit";
        list->touchConversation(ids[10]);
        if (c.victim) {
            EXPECT_EQ(evicted, QStringList{*c.victim});
            EXPECT_EQ(list->lru().size(), 10);
            EXPECT_FALSE(list->lru().contains(*c.victim));
        } else {
            EXPECT_TRUE(evicted.isEmpty());
            EXPECT_EQ(list->lru().size(), 11) << "the list stays longer than ten";
        }
        EXPECT_EQ(list->lru().first(), ids[10]);
    }

    // Touching a known id moves it to the front without a duplicate; an empty id does nothing.
    list = std::make_unique<DurevudChatsNotifier>(services(), chats.get());
    list->touchConversation("a");
    list->touchConversation("b");
    list->touchConversation("a");
    list->touchConversation("");
    EXPECT_EQ(list->lru(), QStringList({"a", "b"}));
}

TEST_F(ConversationListTest, AConversationHeldInMemoryWithoutAnAskIsEvicted) {
    // A conversation with state in memory but no ask goes; the walk does not stop at the first.
    list->touchConversation("loaded");
    ASSERT_TRUE(chats->controller("loaded"));
    for (int i = 0; i < 10; ++i) list->touchConversation(QStringLiteral("n%1").arg(i));
    EXPECT_EQ(evicted, QStringList{"loaded"});
    EXPECT_FALSE(chats->hasController("loaded"));
}

TEST_F(ConversationListTest, BuildSweepsNeverUsedProjectConversationsAndSignedOutListsNothing) {
    const QString used = conversationWith("hello", QString("p1"));
    const QString shell = runTask(repo->create(QString("p1"), "user-1")).id;
    const QString sandboxShell = runTask(repo->create(std::nullopt, "user-1")).id;
    runTask(list->build());
    ASSERT_EQ(list->status(), DurevudChatsNotifier::Status::ready);
    QStringList listed;
    for (const ConversationEntity &e : *list->value()) listed << e.id;
    EXPECT_TRUE(listed.contains(used));
    EXPECT_FALSE(listed.contains(shell)) << "a project conversation holding only its project line";
    EXPECT_FALSE(listed.contains(sandboxShell)) << "an empty file is never listed";
    EXPECT_TRUE(list->isRefreshTimerActive());

    // Only the active project's conversations in the project view.
    const QString sandbox = conversationWith("in the sandbox");
    runTask(list->refreshFromStore());
    activeProject = "p1";
    ASSERT_EQ(list->projectConversations().size(), 1u);
    EXPECT_EQ(list->projectConversations()[0].id, used);
    activeProject = "default-sandbox";
    ASSERT_EQ(list->projectConversations().size(), 1u);
    EXPECT_EQ(list->projectConversations()[0].id, sandbox);

    // One the list made stays through the next build, its first message on the way.
    activeProject = "p1";
    const QString made = runTask(list->createNew()).id;
    runTask(list->build());
    listed.clear();
    for (const ConversationEntity &e : *list->value()) listed << e.id;
    EXPECT_TRUE(listed.contains(made)) << "the conversation the user just made was swept";

    user.reset();
    DurevudChatsNotifier signedOut(services(), chats.get());
    runTask(signedOut.build());
    EXPECT_TRUE(signedOut.value() && signedOut.value()->empty());
    EXPECT_FALSE(signedOut.isRefreshTimerActive());
    EXPECT_EQ(test::refusalOf<StateError>([&] { runTask(signedOut.createNew()); }),
              "Not authenticated — cannot create conversation.");
}

TEST_F(ConversationListTest, CreatePinRenameAndDeleteKeepTheListAndTheCurrentConversation) {
    const QString older = conversationWith("older");
    runTask(list->build());
    const ConversationEntity created = runTask(list->createNew());
    EXPECT_EQ(list->value()->front().id, created.id) << "a new entry goes in front";
    EXPECT_EQ(chats->currentConversationId(), created.id);
    EXPECT_TRUE(list->lru().isEmpty()) << "creating does not touch";

    runTask(list->togglePin(older));
    auto entry = [&](const QString &id) {
        for (const ConversationEntity &e : *list->value())
            if (e.id == id) return e;
        return ConversationEntity{};
    };
    EXPECT_TRUE(entry(older).pinned);
    runTask(list->togglePin(older));
    EXPECT_FALSE(entry(older).pinned);
    EXPECT_EQ(test::refusalOf<StateError>([&] { runTask(list->togglePin("nope")); }), "Conversation nope not found");

    runTask(list->rename(older, "重命名"));
    EXPECT_EQ(entry(older).title, QString("重命名"));

    // Deleting the current conversation falls back to the project's newest usable one.
    list->select(older);
    runTask(list->deleteConversation(created.id));
    EXPECT_EQ(chats->currentConversationId(), older) << "still current: another was deleted";
    runTask(list->deleteConversation(older));
    EXPECT_EQ(chats->currentConversationId(), QString()) << "nothing usable left";
    EXPECT_TRUE(evicted.contains(older));
    EXPECT_TRUE(list->value()->empty());
}

// A change made here while a background read of the list is on its way stays: the read, made
// before the change, is read again rather than put back what the change replaced (a rename seen
// in the list, then gone from it until the next periodic read).
TEST_F(ConversationListTest, AChangeMadeWhileTheListIsReadIsNotUndoneByThatRead) {
    const QString id = conversationWith("Apple pruning");
    const auto held = listOverHeldRepository();
    const auto titleOf = [&] { return listedTitleOf(id); };
    held->hold = true;
    QCoro::Task<void> refresh = list->refreshFromStore();
    ASSERT_TRUE(test::spinUntil([&] { return held->holding == 1; }));
    runTask(list->rename(id, "Lemon watering"));
    EXPECT_EQ(titleOf(), QString("Lemon watering"));
    held->hold = false;
    runTask(std::move(refresh));
    EXPECT_EQ(titleOf(), QString("Lemon watering")) << "the read made before the rename put the old title back";
}

// A name given is listed at once, while it is being stored: whoever reads the list meanwhile (the
// automatic title, deciding whether the conversation still has no name) sees it.
TEST_F(ConversationListTest, ANameIsListedAtOnceWhileItIsBeingStored) {
    const QString id = conversationWith("Apple pruning");
    const auto held = listOverHeldRepository();
    const auto titleOf = [&] { return listedTitleOf(id); };
    held->holdRenames = true;
    QCoro::Task<void> renaming = list->rename(id, "Lemon watering");
    EXPECT_EQ(titleOf(), QString("Lemon watering"));
    held->holdRenames = false;
    runTask(std::move(renaming));
    EXPECT_EQ(titleOf(), QString("Lemon watering"));
    EXPECT_EQ(runTask(store->getMetadata(id))->title, QString("Lemon watering"));
}

TEST_F(ConversationListTest, ResumeTakesOnlyRecentUsedConversationsOfThisDevice) {
    const QString a = conversationWith("a");
    runTask(list->build());
    EXPECT_EQ(runTask(list->mostRecentForProjectOrNull("default-sandbox")), a);
    EXPECT_EQ(runTask(list->mostRecentForProjectOrNull("p1")), std::nullopt);

    // Half an hour later nothing is recent enough to resume.
    const QDateTime last = list->value()->front().lastMessageAt;
    ConversationListServices late = services();
    late.nowUtc = [last] { return last.addSecs(1801); };
    DurevudChatsNotifier later(late, chats.get());
    runTask(later.build());
    EXPECT_EQ(runTask(later.resumeRecentOrNull("default-sandbox")), std::nullopt);
    late.nowUtc = [last] { return last.addSecs(1700); };
    DurevudChatsNotifier soon(late, chats.get());
    runTask(soon.build());
    EXPECT_EQ(runTask(soon.resumeRecentOrNull("default-sandbox")), a);

    // A fork made elsewhere belongs to that device: opening it offers the fork.
    const QString forkId = runTask(store->forkSession(a));
    EXPECT_EQ(runTask(list->selectOrPromptFork(forkId)), std::nullopt) << "this device's fork is simply selected";
    EXPECT_EQ(chats->currentConversationId(), forkId);
}

TEST_F(ConversationListTest, ResumeCountsTheHalfHourOnTheBackendsClockNotTheDevices) {
    const struct {
        const char *name;
        int deviceAheadSecs;
        int uploadedSecsAgo;  // by the backend's clock
        bool resumed;
    } cases[] = {
        {"an hour ahead, up a minute ago", 3600, 60, true},
        {"an hour ahead, up 40 minutes ago", 3600, 2400, false},
        {"an hour behind, up a minute ago", -3600, 60, true},
        {"an hour behind, up 40 minutes ago", -3600, 2400, false},
    };
    int project = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString projectId = QStringLiteral("p%1").arg(++project);
        // This device's clock is the system's: the backend's is off it the other way.
        const QDateTime backendNow = QDateTime::currentDateTimeUtc().addSecs(-c.deviceAheadSecs);
        clock->learn(backendNow);
        const QString id = conversationWith("recipe", projectId);
        uploaded(id, backendNow.addSecs(-c.uploadedSecsAgo));
        DurevudChatsNotifier started(composedServices(), chats.get());
        runTask(started.build());
        EXPECT_EQ(runTask(started.resumeRecentOrNull(projectId)), c.resumed ? std::optional<QString>(id) : std::nullopt);
    }
}

TEST_F(ConversationListTest, AnUploadsBackendTimeShowsAndSortsInTheListAtOnce) {
    const QString older = conversationWith("older");
    const QString newer = conversationWith("newer");
    uploaded(newer, clock->now().addSecs(-120));
    uploaded(older, clock->now().addSecs(-60));
    runTask(list->build());
    ASSERT_EQ(list->value()->size(), 2u);
    ASSERT_EQ(list->value()->front().id, older);

    // The newer one goes up again after a turn: the backend's time of arrival puts it on top.
    runTask(repo->appendMessages(newer, {test::userMsg("again"), test::assistantMsg("ok")}));
    const QDateTime arrivedAt = clock->now().addSecs(5);
    uploaded(newer, arrivedAt);
    ASSERT_TRUE(test::spinUntil([&] { return list->value()->front().id == newer; }))
        << "the list was not read again after the upload";
    EXPECT_EQ(list->value()->front().lastMessageAt, arrivedAt);
    EXPECT_EQ(list->value()->back().id, older);
}

TEST_F(ConversationListTest, AnotherDevicesConversationOffersAForkOnlyWhenItsProjectIsHere) {
    const QString own = conversationWith("mine", QString("p1"));
    const QString foreign = runTask(store->forkSession(own));
    // The fork now names another device as its source.
    const QString file = fixture.file("p1", foreign);
    QByteArray bytes = test::SessionFixture::readFile(file);
    bytes.replace(runTask(store->deviceId()).toUtf8(), QByteArray("other-device-0000000000000000000"));
    test::SessionFixture::writeFile(file, bytes);

    QSet<QString> projectsHere;
    ConversationListServices s = services();
    s.hasProject = [&projectsHere](const QString &id) { return projectsHere.contains(id); };
    DurevudChatsNotifier withProjects(s, chats.get());
    EXPECT_EQ(runTask(withProjects.selectOrPromptFork(foreign)), std::nullopt) << "project p1 is not on this device";
    EXPECT_EQ(chats->currentConversationId(), foreign) << "shown, not continued";

    projectsHere.insert("p1");
    chats->setCurrentConversationId(QString());
    EXPECT_EQ(runTask(withProjects.selectOrPromptFork(foreign)), foreign);
    EXPECT_EQ(chats->currentConversationId(), QString()) << "nothing selected while the user decides";
    const QString forked = runTask(withProjects.forkAndSelect(foreign));
    EXPECT_EQ(chats->currentConversationId(), forked);
    EXPECT_EQ(runTask(withProjects.selectOrPromptFork(forked)), std::nullopt) << "the fork belongs to this device";
}

// A conversation whose transcript cannot be read still opens (its page then says why); whether it
// was recorded on another device is taken from its row in the list.
TEST_F(ConversationListTest, AConversationWhoseTranscriptCannotBeReadStillOpens) {
    const QString own = conversationWith("mine", QString("p1"));
    const QString foreign = conversationWith("theirs", QString("p1"));
    auto cache = std::make_shared<test::MemoryMetadataCache>();
    std::shared_ptr<SessionStore> withCache = fixture.store(cache);
    ASSERT_EQ(runTask(withCache->reconcileMetadataCache()), 2);
    cache->rows[foreign].deviceId = "other-device-0000000000000000000";
    for (const QString &id : {own, foreign}) {
        QFile f(fixture.file("p1", id));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("{\"type\":\"user\",\"content\":\"\xff\xfe\"}\n");
    }
    ConversationListServices s = services();
    s.sessionStore = withCache;
    s.hasProject = [](const QString &id) { return id == QStringLiteral("p1"); };
    DurevudChatsNotifier notifier(s, chats.get());
    EXPECT_EQ(runTask(notifier.selectOrPromptFork(own)), std::nullopt);
    EXPECT_EQ(chats->currentConversationId(), own);
    EXPECT_EQ(runTask(notifier.selectOrPromptFork(foreign)), foreign) << "recorded elsewhere, as its row says";
}

TEST_F(ConversationListTest, ADamagedTranscriptWithoutARowIsListedAndOpensSayingWhy) {
    // Damaged before any row was written for it (a copy from another program, a disk error on
    // the first start): passed over, the conversation was not in the list at all.
    const QString damaged = conversationWith("lost words", QString("p1"));
    const QString fine = conversationWith("fine", QString("p1"));
    {
        QFile f(fixture.file("p1", damaged));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("{\"type\":\"user\",\"content\":\"\xff\xfe\"}\n");
    }
    const QDateTime written = QFileInfo(fixture.file("p1", damaged)).lastModified().toUTC();
    auto cache = std::make_shared<test::MemoryMetadataCache>();
    std::shared_ptr<SessionStore> withCache = fixture.store(cache);
    runTask(withCache->reconcileMetadataCache());
    ASSERT_TRUE(cache->rows.contains(damaged));
    EXPECT_EQ(cache->rows.value(damaged).projectId, QString("p1")) << "the project of its folder";

    const struct {
        const char *what;
        std::shared_ptr<SessionStore> store;
    } cases[] = {{"listed from the disk", store}, {"listed from its row", withCache}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ConversationListServices s = services();
        s.sessionStore = c.store;
        s.repository = std::make_shared<SessionStoreDurevudChatRepository>(c.store, nullptr, "user-1");
        DurevudChatsNotifier notifier(s, chats.get());
        runTask(notifier.build());
        ASSERT_TRUE(notifier.value());
        const auto row = std::find_if(notifier.value()->begin(), notifier.value()->end(),
                                      [&](const ConversationEntity &e) { return e.id == damaged; });
        ASSERT_NE(row, notifier.value()->end());
        EXPECT_EQ(row->title, SessionStore::fallbackTitle(damaged)) << "its content is not read for a title";
        EXPECT_EQ(row->lastMessageAt.toSecsSinceEpoch(), written.toSecsSinceEpoch());
        EXPECT_EQ(notifier.value()->size(), 2u) << "the readable one beside it";

        // Opened, its page says in the interface's language why it shows nothing.
        EXPECT_EQ(runTask(notifier.selectOrPromptFork(damaged)), std::nullopt);
        DurevudChatSessionController *page = chats->controller(damaged);
        ASSERT_TRUE(test::spinUntil([&] { return !page->loading(); }));
        ASSERT_TRUE(page->state().error.has_value());
        EXPECT_EQ(page->state().error->text, SessionStore::unreadableTranscriptText());
        chats->setCurrentConversationId(fine);
    }

    // Deleted from the list, it stays deleted: its row takes the tombstone the transcript cannot
    // be read for.
    ConversationListServices s = services();
    s.sessionStore = withCache;
    s.repository = std::make_shared<SessionStoreDurevudChatRepository>(withCache, nullptr, "user-1");
    DurevudChatsNotifier notifier(s, chats.get());
    runTask(notifier.build());
    runTask(notifier.deleteConversation(damaged));
    runTask(notifier.refreshFromStore());
    ASSERT_TRUE(notifier.value());
    ASSERT_EQ(notifier.value()->size(), 1u);
    EXPECT_EQ(notifier.value()->front().id, fine);
    EXPECT_TRUE(cache->rows.value(damaged).deleted);
    runTask(withCache->reconcileMetadataCache());
    EXPECT_TRUE(cache->rows.value(damaged).deleted) << "and the next reconciliation keeps it so";
}

TEST_F(ConversationListTest, ADamagedTranscriptTheReconciliationFindsWhileTheAppRunsIsListedAtOnce) {
    const QString fine = conversationWith("fine", QString("p1"));
    auto cache = std::make_shared<test::MemoryMetadataCache>();
    std::shared_ptr<SessionStore> withCache = fixture.store(cache);
    runTask(withCache->reconcileMetadataCache());
    ConversationListServices s = services();
    s.sessionStore = withCache;
    s.repository = std::make_shared<SessionStoreDurevudChatRepository>(withCache, nullptr, "user-1");
    s.refreshIntervalMs = 3600 * 1000;  // no periodic read comes to the rescue here
    DurevudChatsNotifier notifier(s, chats.get());
    runTask(notifier.build());
    ASSERT_EQ(notifier.value()->size(), 1u);

    // A transcript damaged before a row was written for it turns up while the list is shown.
    const QString damaged = conversationWith("lost words", QString("p1"));
    {
        QFile f(fixture.file("p1", damaged));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("{\"type\":\"user\",\"content\":\"\xff\xfe\"}\n");
    }
    int changes = 0;
    QObject::connect(&notifier, &DurevudChatsNotifier::listChanged, [&] { ++changes; });
    runTask(withCache->reconcileMetadataCache());
    ASSERT_TRUE(test::spinUntil([&] { return notifier.value()->size() == 2u; }));
    const auto row = std::find_if(notifier.value()->begin(), notifier.value()->end(),
                                  [&](const ConversationEntity &e) { return e.id == damaged; });
    ASSERT_NE(row, notifier.value()->end());
    EXPECT_EQ(row->title, SessionStore::fallbackTitle(damaged));

    // A reconciliation that finds nothing new leaves the list alone.
    changes = 0;
    runTask(withCache->reconcileMetadataCache());
    QCoreApplication::processEvents();
    EXPECT_EQ(changes, 0);
}

TEST_F(ConversationListTest, DeletingAProjectsConversationsCountsNoProjectAsTheSandbox) {
    const QString sandbox = conversationWith("no project");
    const QString named = conversationWith("named sandbox", QString("default-sandbox"));
    const QString other = conversationWith("elsewhere", QString("p2"));
    int flushes = 0;
    ConversationListServices s = services();
    s.flushNow = [&flushes]() -> QCoro::Task<void> {
        ++flushes;
        co_return;
    };
    DurevudChatsNotifier notifier(s, chats.get());
    runTask(notifier.build());
    ASSERT_EQ(notifier.value()->size(), 3u);
    runTask(notifier.deleteAllForProject("default-sandbox"));
    ASSERT_EQ(notifier.value()->size(), 1u);
    EXPECT_EQ(notifier.value()->front().id, other);
    EXPECT_TRUE(evicted.contains(sandbox) && evicted.contains(named));
    EXPECT_EQ(flushes, 1);
    runTask(notifier.refreshFromStore());
    EXPECT_EQ(notifier.value()->size(), 1u) << "gone from the store as well";
}

}  // namespace TL_UNITY_ID
