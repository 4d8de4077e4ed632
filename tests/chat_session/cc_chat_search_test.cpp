// Chat search over real transcript files: title hits, hits in the text of user and assistant
// messages with that text as the snippet (cut at 80 UTF-16 units), nothing found in the JSON
// around the text or in hidden entries, case-insensitive matching, and the debounced query.
#include <gtest/gtest.h>

#include "chat_session/cc_chat_search.h"
#include "chat_session/cc_session_store_repository.h"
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

    // The oldest of 51 sessions is never read.
    const QString oldest = conversation("", {test::userMsg("mango", -100)});
    for (int i = 0; i < 50; ++i) conversation(QStringLiteral("filler %1").arg(i), {test::userMsg("filler", i + 1)});
    EXPECT_TRUE(runTask(searchFullText(store, "mango")).empty());
    (void)oldest;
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
    test::spin(200);  // a pause: a search, were one wrongly started, would begin in it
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
