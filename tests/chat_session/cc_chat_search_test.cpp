// Chat search over real transcript files: title hits, hits in the text of user and assistant
// messages with that text as the snippet (cut at 80 UTF-16 units), nothing found in the JSON
// around the text or in hidden entries, case-insensitive matching (texts that match only once
// lower-cased included), the fifty newest sessions with or without the local database, and the
// debounced query.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>

#include "chat_session/cc_chat_search.h"
#include "chat_session/cc_session_store_repository.h"
#include "services/sync/local_database.h"
#include "services/sync/session_store/local_database_session_metadata_cache.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

class ChatSearchTest : public ::testing::Test {
protected:
    test::SessionFixture fixture;
    std::shared_ptr<SessionStore> store{fixture.store()};
    SessionStoreDurevudChatRepository repo{store, nullptr, "user-1"};

    QString conversation(const QString &title, const MessageList &messages) {
        const QString id = runTask(repo.create(std::nullopt, "user-1")).id;
        runTask(repo.appendMessages(id, messages));
        if (!title.isEmpty()) runTask(repo.rename(id, title));
        return id;
    }
};

}  // namespace

TEST_F(ChatSearchTest, FindsWordsInTitlesAndMessagesWithTheMessageTextAsSnippet) {
    const QString lemon = conversation("柠檬黄叶诊断", {test::userMsg("my Lemon tree has yellow leaves")});
    const QString apple = conversation("Apple care", {test::userMsg("how often should I water the lemon?")});
    const QString longLine = conversation("Long", {test::userMsg(QString(150, 'x') + " needle " + QString(50, 'y'))});
    conversation("Other", {test::userMsg("nothing to see")});

    // A message hit: the text of the first matching message, whatever the case.
    auto hits = runTask(searchFullText(store, "  LEMON "));
    ASSERT_EQ(hits.size(), 2u);
    QHash<QString, DurevudChatSearchHit> byId;
    for (const auto &h : hits) byId.insert(h.sessionId, h);
    ASSERT_TRUE(byId.contains(lemon) && byId.contains(apple));
    EXPECT_EQ(byId[lemon].snippet, QString("my Lemon tree has yellow leaves"));
    EXPECT_EQ(byId[lemon].title, QString("柠檬黄叶诊断"));

    // A title hit spares the transcript: the snippet is the title.
    hits = runTask(searchFullText(store, "apple"));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0], (DurevudChatSearchHit{apple, "Apple care", "Apple care"}));
    hits = runTask(searchFullText(store, "黄叶"));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].snippet, QString("柠檬黄叶诊断"));

    hits = runTask(searchFullText(store, "needle"));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].sessionId, longLine);
    EXPECT_EQ(hits[0].snippet, QString(80, 'x') + "…");

    EXPECT_TRUE(runTask(searchFullText(store, "   ")).empty());
    EXPECT_TRUE(runTask(searchFullText(store, "absent-word")).empty());
}

TEST_F(ChatSearchTest, OnlyTheTextTheChatShowsIsSearched) {
    auto meta = test::userMsg("hidden system prompt about quinces");
    meta->isMeta = true;
    auto result = test::toolResult("call-1");
    result->content = "tool output mentions quinces";
    const QString shown = conversation("Orchard", {test::userMsg("what about figs?\n\nand   pears"), meta,
                                            test::assistantMsg("Figs like sun; quinces too", {"call-1"}), result});
    // Keys and values of the JSON around the text, and hidden entries, find nothing.
    for (const QString query : {"uuid", "\"type\"", "assistant", "call-1", "hidden system", "tool output", "Bash"})
        EXPECT_TRUE(runTask(searchFullText(store, query)).empty()) << query.toStdString();
    // The assistant's text is found and shown; line breaks and runs of spaces read as one space.
    auto hits = runTask(searchFullText(store, "QUINCES"));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0], (DurevudChatSearchHit{shown, "Orchard", "Figs like sun; quinces too"}));
    hits = runTask(searchFullText(store, "pears"));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].snippet, QString("what about figs? and pears"));
}

TEST_F(ChatSearchTest, ATextOfExactlyEightyUnitsStaysWholeAndOnlyFiftySessionsAreSearched) {
    const QString text = "kiwi" + QString(76, 'k');
    conversation("Fruit", {test::userMsg(text)});
    auto hits = runTask(searchFullText(store, "kiwi"));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].snippet, text);
}

TEST(ChatSearchSessionsTest, OnlyTheFiftyNewestSessionsWithLinesAreSearchedWithOrWithoutTheLocalDatabase) {
    for (const bool database : {false, true}) {
        SCOPED_TRACE(database ? "summaries in the local database" : "summaries read from the transcripts");
        test::SessionFixture fixture;
        std::unique_ptr<LocalDatabase> db;
        std::shared_ptr<SessionMetadataCache> cache;
        if (database) {
            db = LocalDatabase::atPath(fixture.root.filePath("local.db"), "user-1");
            cache = std::make_shared<LocalDatabaseSessionMetadataCache>(db.get(), "user-1");
        }
        std::shared_ptr<SessionStore> store = fixture.store(cache);
        SessionStoreDurevudChatRepository repo{store, nullptr, "user-1"};
        const auto conversation = [&](const QString &title, const MessageList &messages) {
            const QString id = runTask(repo.create(std::nullopt, "user-1")).id;
            if (!messages.empty()) runTask(repo.appendMessages(id, messages));
            if (!title.isEmpty()) runTask(repo.rename(id, title));
            return id;
        };
        // The oldest of 50 sessions with lines is read; a newer one without lines takes no place.
        const QString oldest = conversation("", {test::userMsg("mango", -100)});
        for (int i = 0; i < 49; ++i) conversation(QStringLiteral("filler %1").arg(i), {test::userMsg("filler", i + 1)});
        conversation("", {});
        auto hits = runTask(searchFullText(store, "mango"));
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].sessionId, oldest);
        // One more makes it the 51st: never read. A session's age is when its file last changed,
        // and sessions written in one second share a date in the local database: the two whose
        // places are tested are dated apart, and the cache takes in the dates as a sync would.
        const QString newest = conversation("filler 49", {test::userMsg("filler", 60)});
        const auto date = [&](const QString &id, qint64 secondsFromNow) {
            QFile file(runTask(store->sessionFileOf(id)));
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(secondsFromNow), QFileDevice::FileModificationTime));
        };
        date(oldest, -100);
        date(newest, 60);
        runTask(store->reconcileMetadataCache());
        EXPECT_TRUE(runTask(searchFullText(store, "mango")).empty());
    }
}

TEST_F(ChatSearchTest, TextsThatOnlyLowerCasingMakesMatchAreFound) {
    // Transcripts are passed over on their bytes before they are lower-cased: none of these may be.
    struct Case {
        QString text;
        QString query;
    };
    const std::vector<Case> cases{
        {"Plant it in FULL SUN", "full sun"},
        {"a cold room at 5\u212A", "5k"},                 // the Kelvin sign lower-cases to "k"
        {"trip to \u0130stanbul", "\u0130stanbul"},       // to "i" and a combining dot
        {"GRO\u1E9EE Blätter", "gro\u00DFe"},             // capital sharp s to "ß"
        {"Kapitel \u216B", "\u217B"},                     // a Roman numeral to its small form
        {"柠檬树的叶子发黄", "叶子"},
        {"AI助手真好用", "ai助手"},
    };
    std::vector<QString> ids;
    for (const Case &c : cases) ids.push_back(conversation(QStringLiteral("note %1").arg(ids.size()), {test::userMsg(c.text)}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto hits = runTask(searchFullText(store, cases[i].query));
        const bool found = std::any_of(hits.begin(), hits.end(), [&](const DurevudChatSearchHit &h) { return h.sessionId == ids[i]; });
        EXPECT_TRUE(found) << cases[i].query.toStdString();
    }
    EXPECT_TRUE(runTask(searchFullText(store, "plum")).empty());
}

TEST_F(ChatSearchTest, TypingQuicklyStartsOneSearchForTheLastText) {
    conversation("Banana bread", {test::userMsg("recipe")});
    DurevudChatSearchController search([this](QString q) { return searchFullText(store, q); }, nullptr, 100);
    search.setQuery("b");
    search.setQuery("ba");
    search.setQuery("ban ");
    EXPECT_EQ(search.query(), QString("ban"));
    EXPECT_EQ(search.status(), DurevudChatSearchController::Status::loading);
    ASSERT_TRUE(test::spinUntil([&] { return search.status() == DurevudChatSearchController::Status::ready; }));
    EXPECT_EQ(search.searchesStarted(), 1);
    ASSERT_EQ(search.results().size(), 1u);
    EXPECT_EQ(search.results()[0].title, QString("Banana bread"));

    search.setQuery("   ");
    EXPECT_EQ(search.status(), DurevudChatSearchController::Status::idle);
    EXPECT_TRUE(search.results().empty());
    // A search asked for now with twice the delay begins after one the blank query would have.
    DurevudChatSearchController later([this](QString q) { return searchFullText(store, q); }, nullptr, 200);
    later.setQuery("bread");
    ASSERT_TRUE(test::spinUntil([&] { return later.status() == DurevudChatSearchController::Status::ready; }));
    EXPECT_EQ(later.searchesStarted(), 1);
    EXPECT_EQ(search.searchesStarted(), 1) << "a blank query reads nothing";

    // A failing store shows as an error.
    DurevudChatSearchController failing([](QString) -> QCoro::Task<std::vector<DurevudChatSearchHit>> {
        throw std::runtime_error("disk gone");
        co_return {};
    }, nullptr, 10);
    failing.setQuery("x");
    ASSERT_TRUE(test::spinUntil([&] { return failing.status() == DurevudChatSearchController::Status::error; }));
    EXPECT_EQ(failing.errorText(), QString("disk gone"));
}

}  // namespace TL_UNITY_ID
