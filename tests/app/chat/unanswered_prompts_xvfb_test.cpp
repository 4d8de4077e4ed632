// Questions the model did not answer, in the window on a virtual display, through the
// application's own composition against the real local backend and the scripted model: an
// answer cut off by a dropped connection stays, marked, and 重试 asks its question again; a
// prompt sent while the model server is down is marked with 重试 instead of standing
// unanswered; a "!" command titles its conversation as it was typed; a dropped picture's chip
// reads the same in the sent bubble as in the composer; undoing a rewind of conversation and
// code puts the file back as the answer left it, and the rewind card leaves no blank strip; an
// answer made while the disk is full stays in view and is written once there is room again, or
// is marked as not saved, with 重试, at the next start.
// Grabs go to a temporary folder (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/small_disk.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class UnansweredPromptsTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    UnansweredPromptsTest() : ScriptedHarnessDisplayFixture(980) {}

    /// The texts of the transcript's rows of one kind, in order.
    QStringList rowTexts(const QString &kind) {
        QStringList out;
        for (const QJsonValue &v : askJson("chat").value("rows").toArray())
            if (v.toObject().value("kind").toString() == kind) out << v.toObject().value("text").toString();
        return out;
    }
    bool answered(const QString &text) { return rowTexts("text").contains(text) && !busy(); }
    QRect screenRect(const QString &command) {
        const QStringList g = ask(command).split(' ');
        return g.size() == 4 ? QRect(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt()) : QRect();
    }
    void moveTo(const QRect &r) {
        x.xdotool({"mousemove", "--sync", QString::number(r.center().x()), QString::number(r.center().y())});
    }
    static QByteArray contentOf(const QString &file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
    }

    /// An answer longer than a page, so that it cannot slip into the room the transcript's last
    /// page still has on a full disk, streamed in pieces slowly enough to fill the disk meanwhile.
    static QString longAnswer(const QString &head) { return head + QStringLiteral(" goes on and on.").repeated(400); }
    static tl::test::ScriptedTurn slowly(const QString &text) {
        tl::test::ScriptedTurn turn;
        for (qsizetype at = 0; at < text.size(); at += text.size() / 10 + 1) turn.textChunks << text.mid(at, text.size() / 10 + 1);
        turn.eventDelayMs = 400;
        return turn;
    }
    /// The transcript file of conversation `id` under the app-data folder ("" while there is none).
    QString transcriptOf(const QString &id) {
        QDirIterator it(dir.path(), {id + ".jsonl"}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    /// Sends the first question and fills the disk while its answer streams (without root, where
    /// nothing can be mounted, a transcript that may not be written stands in); returns once the
    /// answer is in, with the conversation's id and transcript.
    void answerOnAFullDisk(tl::test::SmallDisk &disk, const QString &answer, QString &id, QString &transcript) {
        model.enqueue(slowly(answer));
        send("first question");
        ASSERT_TRUE(spinUntil([&] { return ask("visibletext " + answer.left(16)) == "YES" && busy(); }, 30000)) << ask("chat").toStdString();
        id = askJson("chat").value("conversation").toString();
        ASSERT_TRUE(spinUntil([&] { return contentOf(transcript = transcriptOf(id)).contains("first question"); }, 10000));
        if (disk.mounted()) ASSERT_TRUE(disk.fill());
        else ASSERT_TRUE(QFile::setPermissions(transcript, QFileDevice::ReadOwner));
        ASSERT_TRUE(spinUntil([&] { return answered(answer); }, 30000)) << ask("chat").toStdString();
        ASSERT_FALSE(contentOf(transcript).contains("goes on and on")) << "the answer fit on the full disk";
    }
};

}  // namespace

TEST_F(UnansweredPromptsTest, ACutOffAnswerStaysAndIsAskedAgainAndAPromptToAServerThatIsDownIsMarked) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("unanswered")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();

    // The connection drops after the first words: they stay, marked, with 重试.
    tl::test::ScriptedTurn cut;
    cut.textChunks = {"Once upon", " a time"};
    cut.cutAfterEvents = 4;  // right after the first text delta
    model.enqueue(cut);
    send("tell a story");
    ASSERT_TRUE(spinUntil([&] { return shown("interruptedAnswerMark") && !busy(); }, 30000))
        << "the cut-off answer vanished: " << ask("chat").toStdString() << notes().toStdString();
    const auto cutText = [&] {
        for (const QString &t : rowTexts("text"))
            if (t.startsWith("Once upon") && t != "Once upon a time, the end.") return true;
        return false;
    };
    EXPECT_TRUE(cutText()) << ask("chat").toStdString();
    ASSERT_TRUE(spinUntil([&] { return shown("retryAnswerButton"); }, 5000)) << "the cut-off answer offers no 重试";
    grab("cut-off-answer");

    // 重试 asks the same question once more; the full answer takes the cut one's place.
    tl::test::ScriptedTurn full;
    full.textChunks = {"Once upon a time, the end."};
    model.enqueue(full);
    ASSERT_TRUE(x.click("retryAnswerButton", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return answered("Once upon a time, the end."); }, 30000)) << ask("chat").toStdString();
    EXPECT_FALSE(cutText()) << "the cut answer stays beside the full one: " << ask("chat").toStdString();
    EXPECT_EQ(rowTexts("userBubble").count("tell a story"), 1) << ask("chat").toStdString();
    EXPECT_FALSE(shown("interruptedAnswerMark"));
    EXPECT_FALSE(shown("retryAnswerButton")) << "a full answer offers 重试";
    grab("asked-again");

    // The model server is down: the prompt is marked as unanswered, with 重试.
    model.goDown();
    send("second question");
    ASSERT_TRUE(spinUntil([&] { return shown("failedAnswerMark") && !busy(); }, 30000))
        << "the prompt stays without a mark: " << ask("chat").toStdString() << notes().toStdString();
    ASSERT_TRUE(spinUntil([&] { return shown("retryAnswerButton"); }, 5000));
    grab("server-down");

    // Back up: 重试 gets the answer, and the mark goes.
    ASSERT_TRUE(model.comeBack());
    tl::test::ScriptedTurn second;
    second.textChunks = {"second answer"};
    model.enqueue(second);
    ASSERT_TRUE(x.click("retryAnswerButton", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return answered("second answer"); }, 30000)) << ask("chat").toStdString();
    EXPECT_FALSE(shown("failedAnswerMark"));
    EXPECT_EQ(rowTexts("userBubble").count("second question"), 1) << ask("chat").toStdString();
}

TEST_F(UnansweredPromptsTest, QuittingMidAnswerKeepsWhatCameMarkedWithRetryAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("quitting")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();

    // The answer's first words come, then the model goes quiet with the connection open.
    tl::test::ScriptedTurn slow;
    slow.textChunks = {"The first line,", " and more to come"};
    slow.stallAfterEvents = 3;  // its role and two pieces of text: never its end
    model.enqueue(slow);
    send("a slow question");
    const auto partial = [&] {
        for (const QString &t : rowTexts("text"))
            if (t.startsWith("The first line,")) return true;
        return false;
    };
    // While it streams the words show beside the turn, not yet as a row of the transcript.
    ASSERT_TRUE(spinUntil([&] { return ask("visibletext The first line, and more to come") == "YES" && busy(); }, 30000))
        << ask("chat").toStdString();
    const QJsonArray listed = QJsonDocument::fromJson(ask("conversations").toUtf8()).array();
    ASSERT_EQ(listed.size(), 1) << ask("conversations").toStdString();
    const QString id = listed.first().toObject().value("id").toString();

    // Ctrl+Q while it streams: the application's own quit.
    ASSERT_FALSE(x.focusMainWindow().isEmpty());
    x.xdotool({"key", "--clearmodifiers", "ctrl+q"});
    ASSERT_NO_FATAL_FAILURE(relaunch());
    ASSERT_EQ(ask("open " + id), "OK");
    ASSERT_TRUE(spinUntil([&] { return partial(); }, 20000)) << "the streamed text is gone: " << ask("chat").toStdString();
    EXPECT_EQ(rowTexts("userBubble").count("a slow question"), 1) << ask("chat").toStdString();
    ASSERT_TRUE(spinUntil([&] { return shown("interruptedAnswerMark") && shown("retryAnswerButton"); }, 10000))
        << "the cut answer is not marked: " << ask("chat").toStdString();
    grab("quit-mid-answer-restarted");
}

TEST_F(UnansweredPromptsTest, AnAnswerMadeWhileTheDiskIsFullIsWrittenOnceThereIsRoomAndShownAfterARestart) {
    tl::test::SmallDisk disk(dir.path(), 64 << 20);
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("diskfull")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    const QString first = longAnswer("The first answer");
    QString id, transcript;
    ASSERT_NO_FATAL_FAILURE(answerOnAFullDisk(disk, first, id, transcript));
    // The bar says in plain words what happened and that nothing is lost yet.
    const QString error = askJson("chat").value("error").toString();
    EXPECT_TRUE(error.contains(disk.mounted() ? "磁盘空间已满" : "Permission denied")) << error.toStdString();
    EXPECT_FALSE(error.contains(".jsonl")) << "the bar shows the file's path: " << error.toStdString();
    grab("disk-full-answer-kept");

    // Room again: the next prompt writes the kept answer before itself.
    if (disk.mounted()) disk.free();
    else QFile::setPermissions(transcript, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    model.enqueue(slowly("The second answer."));
    send("second question");
    ASSERT_TRUE(spinUntil([&] { return answered("The second answer."); }, 30000)) << ask("chat").toStdString();
    EXPECT_TRUE(spinUntil([&] { return contentOf(transcript).contains("The second answer."); }, 10000));
    const QByteArray stored = contentOf(transcript);
    EXPECT_GT(stored.indexOf("second question"), stored.indexOf("The first answer")) << stored.toStdString();
    EXPECT_GE(stored.indexOf("The first answer"), 0) << "the answer the model was sent as history is not on disk";

    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(ask("open " + id), "OK");
    EXPECT_TRUE(spinUntil([&] { return answered(first) && answered("The second answer."); }, 20000)) << ask("chat").toStdString();
    EXPECT_FALSE(shown("unsavedAnswerMark"));
    grab("disk-full-answers-after-restart");
}

TEST_F(UnansweredPromptsTest, AnAnswerTheDiskNeverTookIsMarkedAsNotSavedWithRetryAtTheNextStart) {
    tl::test::SmallDisk disk(dir.path(), 64 << 20);
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("neverroom")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    QString id, transcript;
    ASSERT_NO_FATAL_FAILURE(answerOnAFullDisk(disk, longAnswer("The lost answer"), id, transcript));

    // Quit and start again with the disk still full.
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(ask("open " + id), "OK");
    ASSERT_TRUE(spinUntil([&] { return shown("unsavedAnswerMark") && shown("retryAnswerButton"); }, 20000))
        << "the lost answer is not marked: " << ask("chat").toStdString() << notes().toStdString();
    EXPECT_EQ(rowTexts("userBubble"), QStringList{"first question"}) << ask("chat").toStdString();
    EXPECT_EQ(ask("visibletext 回答未能保存"), "YES");
    grab("unsaved-answer-after-restart");

    // With room again 重试 asks the question once more.
    if (disk.mounted()) disk.free();
    else QFile::setPermissions(transcript, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    model.enqueue(slowly("The answer again."));
    ASSERT_TRUE(x.click("retryAnswerButton", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return answered("The answer again."); }, 30000)) << ask("chat").toStdString();
    EXPECT_FALSE(shown("unsavedAnswerMark"));
}

TEST_F(UnansweredPromptsTest, AnAnswerStoppedWithEscIsMarkedWithRetry) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("stopped")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();

    // Esc while the answer streams: its text stays, marked as cut off, with 重试.
    tl::test::ScriptedTurn story = slowly(longAnswer("A story"));
    story.eventDelayMs = 1500;
    model.enqueue(story);
    send("tell a long story");
    ASSERT_TRUE(spinUntil([&] { return ask("visibletext A story goes on") == "YES" && busy(); }, 30000)) << ask("chat").toStdString();
    ASSERT_TRUE(x.click("composer", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return ask("focused") == "composer"; }, 5000)) << ask("focused").toStdString();
    x.xdotool({"key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(spinUntil([&] { return shown("interruptedAnswerMark") && !busy(); }, 20000))
        << "the stopped answer is not marked: " << ask("chat").toStdString();
    EXPECT_TRUE(shown("retryAnswerButton"));
    const QStringList texts = rowTexts("text");
    ASSERT_EQ(texts.size(), 1) << ask("chat").toStdString();
    EXPECT_TRUE(texts.front().startsWith("A story") && texts.front().size() < longAnswer("A story").size()) << texts.front().toStdString();
    grab("stopped-answer");

    // A fetch the user refuses is the whole of its turn: that turn has no text to copy.
    tl::test::ScriptedTurn fetch;
    fetch.toolCalls = {{"call_fetch_0", "WebFetch",
                        {QString::fromStdString(tl::Json{{"url", "https://unknown.example.test/page"}, {"prompt", "sum up"}}.dump())}}};
    model.enqueue(fetch);
    send("fetch that page");
    QString deny;
    ASSERT_TRUE(spinUntil([&] {
        for (const char *button : {"denyButton", "cancelButton"})
            if (shown(button)) deny = button;
        return !deny.isEmpty();
    }, 30000)) << ask("chat").toStdString() << notes().toStdString();
    ASSERT_TRUE(x.click(deny, 1, 8000));
    const QString refusedRow = "findin chatList Interrupted · What should the app do instead?";
    ASSERT_TRUE(spinUntil([&] { return !busy() && ask(refusedRow) != "NONE"; }, 20000)) << ask("chat").toStdString();
    tl::test::ScriptedTurn done;
    done.textChunks = {"All done here."};
    model.enqueue(done);
    send("and now?");
    ASSERT_TRUE(spinUntil([&] { return answered("All done here."); }, 30000)) << ask("chat").toStdString();

    // The refused call's row, hovered, for a look at what its turn offers; the answer's row offers
    // its copy.
    const QRect list = screenRect("geometry chatList");
    ASSERT_TRUE(spinUntil([&] {
        const QRect refused = screenRect(refusedRow);
        if (!list.contains(refused.center())) return false;
        moveTo(screenRect("geometry composer"));
        moveTo(refused);
        return true;
    }, 20000)) << ask("layout").toStdString();
    grab("refused-call-hovered");
    moveTo(screenRect("findin chatList All done here."));
    EXPECT_TRUE(spinUntil([&] { return shown("turnCopyButton"); }, 5000)) << "the answer offers no copy";
}

TEST_F(UnansweredPromptsTest, AShellCommandTitlesItsConversationAsTypedAndAPicturesChipReadsTheSameInTheBubble) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("typed")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();

    // "!pwd" runs in the shell; the conversation is called what the user typed, not the
    // transcript's markup: in the top bar, and never the markup in the list the sidebar shows.
    send("!pwd");
    ASSERT_TRUE(spinUntil([&] { return !rowTexts("bashTerminal").isEmpty() && !busy(); }, 30000)) << ask("chat").toStdString();
    const QString id = askJson("chat").value("conversation").toString();
    // The list reads the entry again once the command is written: the title is the typed text.
    EXPECT_TRUE(spinUntil([&] { return ask("text chatTopBarTitle") == "TEXT !pwd"; }, 15000))
        << ask("text chatTopBarTitle").toStdString();
    bool listed = false;
    for (const QJsonValue &v : QJsonDocument::fromJson(ask("conversations").toUtf8()).array())
        if (v.toObject().value("id").toString() == id) {
            listed = true;
            EXPECT_FALSE(v.toObject().value("title").toString().contains("bash-input")) << ask("conversations").toStdString();
        }
    EXPECT_TRUE(listed) << ask("conversations").toStdString();
    grab("shell-command-title");

    // A picture dropped on the chat: the chip in the sent bubble reads as it did in the composer.
    QTemporaryDir desk;
    const QString pictureFile = desk.filePath("picture.png");
    QImage picture(24, 24, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    ASSERT_TRUE(picture.save(pictureFile));
    dropFiles({pictureFile}, "chatArea");
    ASSERT_TRUE(spinUntil([&] { return askJson("composer").value("images").toInt() == 1; }, 10000)) << ask("composer").toStdString();
    model.enqueue(tl::test::ScriptedTurn::okText());
    send("look at this");
    ASSERT_TRUE(spinUntil([&] { return answered("ok"); }, 30000)) << ask("chat").toStdString();
    EXPECT_EQ(ask("visibletext [Image #1]"), "YES") << "the bubble's chip does not read as the composer's";
    EXPECT_EQ(ask("visibletext 图片 #1"), "NO");
    grab("picture-chip-in-bubble");
}

TEST_F(UnansweredPromptsTest, UndoingARewindOfConversationAndCodePutsTheFileBackAndLeavesNoBlankStrip) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("rewind")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    // notes.txt in the conversation's own folder, read and then rewritten by the answer.
    send("!pwd");
    QString folder;
    ASSERT_TRUE(spinUntil([&] {
        for (const QJsonValue &v : askJson("chat").value("rows").toArray()) {
            const QString shown = v.toObject().value("bashOutput").toString();
            const qsizetype from = shown.indexOf("<bash-stdout>"), to = shown.indexOf("</bash-stdout>");
            if (from >= 0 && to > from) folder = shown.mid(from + 13, to - from - 13).trimmed();
        }
        return !folder.isEmpty() && !busy();
    }, 20000)) << ask("chat").toStdString();
    const QString notesFile = folder + "/notes.txt";
    {
        QFile f(notesFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << notesFile.toStdString();
        f.write("before\n");
    }
    tl::test::ScriptedTurn read;
    read.toolCalls = {{"call_rewind_0", "Read", {QString::fromStdString(tl::Json{{"file_path", notesFile.toStdString()}}.dump())}}};
    model.enqueue(read);

    // The answer writes notes.txt (allowed once) and says so.
    tl::test::ScriptedTurn write;
    write.toolCalls = {{"call_rewind_1", "Write",
                        {QString::fromStdString(tl::Json{{"file_path", notesFile.toStdString()}, {"content", "written by the answer\n"}}.dump())}}};
    model.enqueue(write);
    send("write the notes");
    // A file change is asked with the rich card (取消 / confirm), any other call with the plain one.
    QString allow;
    ASSERT_TRUE(spinUntil([&] {
        for (const char *button : {"allowOnceButton", "confirmButton"})
            if (shown(button)) allow = button;
        return !allow.isEmpty();
    }, 30000)) << ask("chat").toStdString() << notes().toStdString();
    tl::test::ScriptedTurn said;
    said.textChunks = {"notes written"};
    model.enqueue(said);
    ASSERT_TRUE(x.click(allow, 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return answered("notes written"); }, 30000)) << ask("chat").toStdString();
    ASSERT_EQ(contentOf(notesFile), "written by the answer\n");
    // The ask card went and the pin's spacer with it: the list is not left past its end.
    EXPECT_TRUE(spinUntil([&] { return askJson("layout").value("overscroll").toInt() == 0; }, 3000)) << ask("layout").toStdString();

    // The rewind button shows while the pointer is over the prompt; the card's default restores
    // conversation and code: the file goes back to what it held before the prompt.
    const QRect list = screenRect("geometry chatList");
    ASSERT_TRUE(spinUntil([&] {
        const QRect prompt = screenRect("findin chatList write the notes");
        if (!list.contains(prompt.center())) return false;
        moveTo(screenRect("geometry composer"));
        moveTo(prompt);
        return spinUntil([&] { return shown("rewindButton"); }, 3000);
    }, 40000)) << ask("layout").toStdString();
    ASSERT_TRUE(x.click("rewindButton", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return shown("rewindConfirm"); }, 8000)) << notes().toStdString();
    EXPECT_EQ(ask("visibletext Conversation and code"), "YES") << "the card offers no code restore";
    grab("rewind-card");
    ASSERT_TRUE(x.click("rewindConfirm", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return !rowTexts("text").contains("notes written"); }, 10000)) << ask("chat").toStdString();
    EXPECT_TRUE(spinUntil([&] { return contentOf(notesFile) == "before\n"; }, 10000)) << "the rewind left " << contentOf(notesFile).toStdString();

    // Undo: the conversation and the file come back together.
    ASSERT_TRUE(spinUntil([&] { return shown("undoButton"); }, 8000));
    ASSERT_TRUE(x.click("undoButton", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return rowTexts("text").contains("notes written"); }, 10000)) << ask("chat").toStdString();
    EXPECT_TRUE(spinUntil([&] { return contentOf(notesFile) == "written by the answer\n"; }, 10000))
        << "the undo left the file rewound: " << contentOf(notesFile).toStdString();
    // Where the card was, nothing is left standing above the composer.
    EXPECT_FALSE(shown("rewindCard"));
    EXPECT_TRUE(spinUntil([&] {
        const QStringList g = ask("geometry answerCards").split(' ');
        return g.size() == 4 && g[3].toInt() == 0;
    }, 5000)) << ask("geometry answerCards").toStdString();
    EXPECT_TRUE(spinUntil([&] { return askJson("layout").value("overscroll").toInt() == 0; }, 3000)) << ask("layout").toStdString();
    grab("rewind-undone");
}

#endif

}  // namespace TL_UNITY_ID
