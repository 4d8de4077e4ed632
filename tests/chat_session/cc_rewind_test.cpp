// Rewinding a conversation to just before one of the user's messages and redoing it: the view,
// the transcript's active tail and the permission mode come back as they were, the files the
// agent changed are restored through the file history, and the composer gets the message back.
#include <algorithm>

#include <gtest/gtest.h>

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_rewind.h"
#include "services/api/custom_model_key_store.h"
#include "services/state/session_scope.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "utils/file_history.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Replaces the whole content on each call because of Truncate. It returns void since the ASSERT
// macros need that, and a failed open ends just this helper: the calling test carries on with the
// failure recorded.
void rewindWrite(const QString &path, const QByteArray &text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}
// A file that can't be opened reads as "<missing>", so a failed comparison tells a deleted file
// apart from an empty one.
QByteArray rewindRead(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class RewindTest : public ::testing::Test {
protected:
    // Builds a signed-in scope around a scripted model server and an in-memory settings object,
    // then opens one session in it. The settings go in by pointer, so they have to outlive the
    // scope.
    void SetUp() override {
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        // The server has to be running before its base URL is put into the model catalogue below.
        ASSERT_TRUE(server.start());
        SignedInScopeConfig config;
        config.userId = QStringLiteral("user-1");
        config.settings = &settings;
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{test::scriptedCustomModel(server.baseUrl())});
        // The argument is ignored: whatever id is asked about gets the same temporary folder,
        // which is why the tests build their file paths from project.path().
        config.projectRootFor = [this](const QString &) { return project.path(); };
        config.sessionStore = store;
        scope = std::make_unique<SignedInScope>(config);
        id = runTask(store->createSession(std::nullopt));
        chats = scope->chats();
        controller = chats->controller(id);
        // Waits for the initial load to end, so that no test sends a message into a conversation
        // that is still being read.
        ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); }));
        // Taken for the same id as the controller, so a permission mode set on it here is the one
        // recorded on the next message sent.
        session = scope->sessionScope(id);
    }
    // Runs the asynchronous disposal to its end before the scope object is destroyed. The store,
    // server and settings it was given are still alive at that point.
    void TearDown() override {
        runTask(scope->dispose());
        scope.reset();
    }
    // Plays one full turn: say("first") is answered with "answer to first". On return the message
    // is on show and its file snapshot exists, so the caller may change files straight away.
    void say(const QString &text) {
        test::ScriptedTurn turn;
        turn.textChunks = {QStringLiteral("answer to ") + text};
        // The reply is queued before the send, because runTask finishes the send before it returns
        // and the turn needs an answer by then.
        server.enqueue(turn);
        runTask(controller->send(text));
        // The file-history snapshot of the message is taken in the background.
        const MessagePtr sent = shown(text);
        ASSERT_TRUE(sent) << text.toStdString();
        // Without this wait a test could overwrite a file before the snapshot had recorded it, and
        // a later rewind would restore the wrong content. The snapshot is matched by message uuid,
        // since earlier messages have snapshots too.
        ASSERT_TRUE(test::spinUntil([&] {
            const auto &snapshots = session->fileHistory->snapshots;
            return std::any_of(snapshots.begin(), snapshots.end(),
                               [&](const FileHistorySnapshot &s) { return s.messageId == sent->uuid; });
        })) << "the snapshot of " << text.toStdString();
    }
    // Returns the first message whose content matches exactly, or null. Texts within one test
    // therefore need to differ, and a message that was rewound away is not found.
    MessagePtr shown(const QString &content) const {
        for (const MessagePtr &m : controller->state().messages)
            if (m->content() == content) return m;
        return nullptr;
    }
    // Reduces a list to its ids in order, so two views can be compared without relying on both
    // holding the same message objects.
    QStringList uuids(const MessageList &list) const {
        QStringList out;
        for (const MessagePtr &m : list) out << m->uuid;
        return out;
    }

    test::SessionFixture fixture;
    QTemporaryDir project;
    // Built from the fixture, so it must be declared after it: members are initialised in the
    // order they are declared.
    std::shared_ptr<SessionStore> store{fixture.store(std::make_shared<test::MemoryMetadataCache>())};
    test::ScriptedModelServer server;
    InMemoryAiSettings settings;
    // Declared after the store, server and settings, so it would be destroyed before them even
    // without TearDown.
    std::unique_ptr<SignedInScope> scope;
    QString id;
    // These two are plain pointers obtained through the scope, set in SetUp. They own nothing and
    // must not be used once TearDown has reset the scope.
    DurevudChatProviders *chats = nullptr;
    DurevudChatSessionController *controller = nullptr;
    std::shared_ptr<SessionScope> session;
};

}  // namespace

// The file goes v1, v2, v3 while the mode goes to plan and then acceptEdits. Rewinding to "second"
// should give v2 and plan, and redoing should give v3 and acceptEdits again.
TEST_F(RewindTest, RewindThenRedoRestoresViewTailAndModeWithTheFilesRestored) {
    const QString file = project.path() + QStringLiteral("/notes.txt");
    rewindWrite(file, "v1\n");
    say(QStringLiteral("first"));
    // The agent edits the file during the first turn (the edit tools track it first).
    runTask(fileHistoryTrackEdit(*session->fileHistory, file));
    // v2 is on disk when "second" is sent, so it is the version that message's snapshot stands
    // for.
    rewindWrite(file, "v2\n");

    // Set before the send, because the message records the mode in force when it is sent.
    session->permissionMode = PermissionMode::plan;
    say(QStringLiteral("second"));
    runTask(fileHistoryTrackEdit(*session->fileHistory, file));
    rewindWrite(file, "v3\nmore\n");
    // ...and writes a new file, which the rewind takes away and its undo brings back.
    const QString created = project.path() + QStringLiteral("/created.txt");
    // Tracked while the file does not exist yet, so the history knows it was absent and the
    // restore removes it instead of writing old content.
    runTask(fileHistoryTrackEdit(*session->fileHistory, created));
    rewindWrite(created, "new\n");
    // Changed after the send, so the current mode differs from the one on the message and both the
    // rewind and the redo have a visible effect.
    session->permissionMode = PermissionMode::acceptEdits;

    const MessagePtr target = shown(QStringLiteral("second"));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->as<UserMessage>()->permissionMode, PermissionMode::plan);
    const MessageList before = controller->state().messages;
    const std::optional<DiffStats> stats = fileHistoryGetDiffStats(*session->fileHistory, target->uuid);
    ASSERT_TRUE(stats.has_value());
    // Compared as sets because the order of the changed files does not matter here. The extra
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(QSet<QString>(stats->filesChanged.begin(), stats->filesChanged.end()), (QSet<QString>{file, created}));

    std::vector<std::optional<PermissionMode>> modesShown;
    QObject::connect(controller, &DurevudChatSessionController::sessionModeRestored,
                     [&](std::optional<PermissionMode> mode) { modesShown.push_back(mode); });

    runTask(restoreRewind(controller, session->fileHistory, target, RewindOption::both));
    EXPECT_EQ(rewindRead(file), QByteArray("v2\n")) << "the file is as it was when the message was sent";
    EXPECT_FALSE(QFile::exists(created));
    const MessageList after = controller->state().messages;
    // The target was taken from this same list, so comparing pointers finds it. The list loaded
    // from the store further down is searched by uuid instead.
    const auto at = std::find(before.begin(), before.end(), target);
    EXPECT_EQ(uuids(after), uuids(MessageList(before.begin(), at))) << "the view ends before the message";
    ASSERT_TRUE(store->hasActiveTailOverride(id));
    const MessageList stored = runTask(store->loadSession(id));
    const auto storedAt = std::find_if(stored.begin(), stored.end(), [&](const MessagePtr &m) { return m->uuid == target->uuid; });
    // The second half guards the next check, which reads the element just before storedAt.
    ASSERT_TRUE(storedAt != stored.end() && storedAt != stored.begin());
    EXPECT_EQ(store->activeTailFor(id), (*(storedAt - 1))->uuid) << "the next message continues from the one before";
    EXPECT_EQ(session->permissionMode, PermissionMode::plan) << "the mode the message was sent in";
    const std::optional<PendingChatInput> composer = chats->takePendingInput(id);
    ASSERT_TRUE(composer.has_value());
    EXPECT_EQ(composer->text, QStringLiteral("second"));
    EXPECT_TRUE(controller->canRedoRewind());

    // Views that read canRedoRewind on the restored state no longer offer the undo.
    std::vector<bool> redoableWhenShown;
    // From here on this local hides the fixture's shown() method. The slot samples canRedoRewind
    // at the moment of each state change, which a check after the redo could not do.
    const QMetaObject::Connection shown = QObject::connect(controller, &DurevudChatSessionController::stateChanged, controller,
                                                           [&] { redoableWhenShown.push_back(controller->canRedoRewind()); });
    runTask(controller->redoRewind());
    QObject::disconnect(shown);
    ASSERT_FALSE(redoableWhenShown.empty());
    // The first notification matters: the redo must already be used up when the restored state is
    // announced, or a view would draw an undo that is gone.
    EXPECT_FALSE(redoableWhenShown.front());
    EXPECT_EQ(uuids(controller->state().messages), uuids(before));
    EXPECT_FALSE(store->hasActiveTailOverride(id)) << "there was no override before the rewind";
    EXPECT_EQ(session->permissionMode, PermissionMode::acceptEdits);
    // Exactly two announcements, one from the rewind and one from the redo, each with the mode it
    // restored.
    EXPECT_EQ(modesShown, (std::vector<std::optional<PermissionMode>>{PermissionMode::plan, PermissionMode::acceptEdits}));
    EXPECT_FALSE(chats->takePendingInput(id).has_value()) << "redo empties the composer";
    EXPECT_EQ(rewindRead(file), QByteArray("v3\nmore\n")) << "the undo puts back the files the rewind restored";
    EXPECT_EQ(rewindRead(created), QByteArray("new\n"));
    EXPECT_FALSE(controller->canRedoRewind());
    const MessageList beforeSecondRedo = controller->state().messages;
    runTask(controller->redoRewind());
    EXPECT_EQ(uuids(controller->state().messages), uuids(beforeSecondRedo)) << "a second redo does nothing";
}

TEST_F(RewindTest, RewindingToTheFirstMessageAndRedoAfterANewMessage) {
    say(QStringLiteral("opening question"));
    const MessagePtr first = shown(QStringLiteral("opening question"));
    ASSERT_TRUE(first);
    // Calls the controller directly, so the conversation is rewound without going through
    // restoreRewind and its file handling.
    runTask(controller->rewindConversationTo(first));
    EXPECT_TRUE(controller->state().messages.empty());
    // An override that holds no tail is different from having no override, so both its presence
    // and its value are checked.
    EXPECT_TRUE(store->hasActiveTailOverride(id));
    EXPECT_EQ(store->activeTailFor(id), std::nullopt) << "a tail of none: the next message starts the chain";
    EXPECT_EQ(chats->takePendingInput(id)->text, QStringLiteral("opening question"));

    say(QStringLiteral("a new start"));
    EXPECT_FALSE(controller->canRedoRewind()) << "sending drops the redo snapshot";
    // The skill listing went with the rewound prompt, so the new start lists the skills again.
    int listings = 0;
    // The server keeps the requests of the whole test, so those without the new text, such as the
    // opening question's, are passed over. A count of 0 would mean the skills were not listed
    // again.
    for (const auto &request : server.requests()) {
        const QString body = QString::fromUtf8(request.body);
        if (body.contains(QStringLiteral("a new start")))
            listings += int(body.count(QStringLiteral("The following skills are available for use with the Skill tool:")));
    }
    EXPECT_EQ(listings, 1);
    const MessageList now = controller->state().messages;
    // With the snapshot dropped there is nothing to redo, so the view must stay as it is.
    runTask(controller->redoRewind());
    EXPECT_EQ(uuids(controller->state().messages), uuids(now));
    const MessageList stored = runTask(store->loadSession(id));
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.front()->content(), QStringLiteral("a new start")) << "the conversation branched at its start";

    // A message that is no longer on show leaves everything as it is.
    runTask(controller->rewindConversationTo(first));
    EXPECT_EQ(uuids(controller->state().messages), uuids(now));
}

TEST_F(RewindTest, CodeOnlyRestoresTheFilesAndLeavesTheConversation) {
    const QString file = project.path() + QStringLiteral("/a.txt");
    rewindWrite(file, "original\n");
    say(QStringLiteral("edit it"));
    runTask(fileHistoryTrackEdit(*session->fileHistory, file));
    // The snapshot of "edit it" stands for "original" and that of "and again" for "edited", which
    // gives the two rewinds below different targets.
    rewindWrite(file, "edited\n");
    say(QStringLiteral("and again"));
    const MessageList before = controller->state().messages;

    // Goes back past "and again" to the earlier snapshot. The view, the stored tail and the
    // composer must all stay untouched.
    runTask(restoreRewind(controller, session->fileHistory, shown(QStringLiteral("edit it")), RewindOption::code));
    EXPECT_EQ(rewindRead(file), QByteArray("original\n"));
    EXPECT_EQ(uuids(controller->state().messages), uuids(before));
    EXPECT_FALSE(store->hasActiveTailOverride(id));
    EXPECT_FALSE(chats->takePendingInput(id).has_value());

    // Without changed files only the conversation is rewound, whatever was chosen.
    rewindWrite(file, "edited\n");  // as it was when "and again" was sent
    const MessagePtr again = shown(QStringLiteral("and again"));
    const auto at = std::find(before.begin(), before.end(), again);
    runTask(restoreRewind(controller, session->fileHistory, again, RewindOption::code));
    EXPECT_EQ(uuids(controller->state().messages), uuids(MessageList(before.begin(), at)));
    EXPECT_EQ(rewindRead(file), QByteArray("edited\n"));
}

TEST(RewindText, AMessageComesBackAsTheTextThatSendsItAgain) {
    // Resubmitting strips the wrapping tags and outer blanks but keeps inner line breaks. The
    // preview takes the first line and cuts it after 60 characters: the 61-character case loses
    // its X and gains an ellipsis, while the 60-character one stays whole.
    const struct {
        const char *content;
        const char *resubmit;
        const char *preview;
    } cases[] = {
        {"<bash-input>ls -la</bash-input>", "!ls -la", "!ls -la"},
        {"<command-message>review</command-message>\n<command-name>/review</command-name>\n<command-args> 12 </command-args>",
         "/review 12", "/review 12"},
        {"<command-message>cost</command-message>\n<command-name>/cost</command-name>", "/cost", "/cost"},
        {"  hello\nsecond line  ", "hello\nsecond line", "hello"},
        {"   ", "", "(empty)"},
        {"123456789012345678901234567890123456789012345678901234567890X", "123456789012345678901234567890123456789012345678901234567890X",
         "123456789012345678901234567890123456789012345678901234567890…"},
        {"123456789012345678901234567890123456789012345678901234567890", "123456789012345678901234567890123456789012345678901234567890",
         "123456789012345678901234567890123456789012345678901234567890"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        const UserMessage m(QString::fromUtf8(c.content));
        EXPECT_EQ(textForResubmit(m), QString::fromUtf8(c.resubmit));
        EXPECT_EQ(rewindPreviewText(m), QString::fromUtf8(c.preview));
    }
}

}  // namespace TL_UNITY_ID
