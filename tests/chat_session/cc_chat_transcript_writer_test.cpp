// A turn's transcript writes: they start at once and run beside the turn, the turn waits for
// them at its end, and the first failure is what the chat reports.
#include <gtest/gtest.h>

#include <QTimer>

#include <qcoro/qcorosignal.h>

#include "../support/coro_test.h"
#include "chat_session/cc_chat_transcript_writer.h"
#include "chat_session/cc_session_store_repository.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

/// Keeps what it was asked to write; a message whose text starts with "fail" fails its write.
/// Each write completes a little later, on the event loop.
class SlowRepository : public DurevudChatRepository {
public:
    QStringList started;
    QStringList written;

    QCoro::Task<ConversationEntity> create(std::optional<QString>, QString) override { co_return ConversationEntity{}; }
    QCoro::Task<std::vector<ConversationEntity>> listForUser() override { co_return {}; }
    QCoro::Task<MessageList> listMessages(QString, int) override { co_return {}; }
    QCoro::Task<void> appendMessages(QString sessionId, MessageList messages) override {
        QStringList texts;
        for (const MessagePtr &m : messages)
            if (const auto *user = m->as<UserMessage>()) texts << user->content;
        started << sessionId + u':' + texts.join(u',');
        co_await later();
        for (const QString &text : texts)
            if (text.startsWith(u"fail"_qs)) throw StateError(text + u" could not be written"_qs);
        written << texts;
    }
    QCoro::Task<void> patchMessage(QString, std::shared_ptr<const AssistantMessage> message) override {
        co_await later();
        written << u"patched:"_qs + message->content().value_or(QString());
    }
    QCoro::Task<void> rename(QString, QString) override { co_return; }
    QCoro::Task<void> setPinned(QString, bool) override { co_return; }
    QCoro::Task<void> deleteConversation(QString) override { co_return; }

private:
    static QCoro::Task<void> later() {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(20);
        co_await qCoro(&timer, &QTimer::timeout);
    }
};

MessageList users(std::initializer_list<const char *> texts) {
    MessageList list;
    for (const char *text : texts) list.push_back(std::make_shared<UserMessage>(QString::fromUtf8(text)));
    return list;
}

}  // namespace

TEST(ChatTranscriptWriter, WritesRunBesideTheTurnAndTheFirstFailureIsKept) {
    auto repository = std::make_shared<SlowRepository>();
    ChatTranscriptWriter writer(repository, u"c1"_qs);
    writer.append(users({"hello"}));
    writer.append(users({"fail one"}));
    writer.append({});  // nothing to write, nothing started
    writer.patch(std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{u"answer"_qs}}));
    writer.append(users({"fail two", "after"}));
    EXPECT_EQ(repository->started, QStringList({u"c1:hello"_qs, u"c1:fail one"_qs, u"c1:fail two,after"_qs}))
        << "every write starts at once";
    EXPECT_TRUE(repository->written.isEmpty());
    EXPECT_FALSE(writer.failure());

    test::runTask(writer.settle());
    EXPECT_EQ(repository->written, QStringList({u"hello"_qs, u"patched:answer"_qs}));
    ASSERT_TRUE(writer.failure());
    EXPECT_EQ(writer.failure()->text, u"fail one could not be written"_qs);

    // A write after the failure that succeeds does not clear it; one that is waited for is done.
    test::runTask(writer.appendNow(users({"later"})));
    EXPECT_EQ(repository->written.last(), u"later"_qs);
    EXPECT_EQ(writer.failure()->text, u"fail one could not be written"_qs);
}

TEST(ChatTranscriptWriter, WithoutARepositoryNothingIsWrittenAndNothingFails) {
    ChatTranscriptWriter writer(nullptr, u"c1"_qs);
    EXPECT_FALSE(writer.writes());
    writer.append(users({"fail"}));
    test::runTask(writer.appendNow(users({"fail"})));
    test::runTask(writer.settle());
    EXPECT_FALSE(writer.failure());
}

}  // namespace TL_UNITY_ID
