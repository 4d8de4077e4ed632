// One user's two devices writing into one conversation, on virtual X displays: shell harnesses,
// each with its own app-data folder and the application's sync wiring, signed in to one local
// backend that both reach through a relay the test can cut, each with its own custom model on
// the scripted model server (a model's key stays on the device that saved it).
// Both devices write while the backend cannot be reached and both upload the moment it is back:
// every line reaches both devices and the backend, without a manual sync. A conversation deleted
// on one device while the other streams an answer into it comes back with that answer and the
// next turn, everywhere. A question one device is still answering when the other asks its own
// is answered on its own device only, and both end with each question by its answer; so is a
// turn that waits for the user's answer while the other device writes, whether the backend is
// away for that answer or not. And a
// soak: both devices write at random moments for two minutes while the backend goes away and
// comes back three times, and end with the same lines as the backend.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <QDirIterator>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include "services/supabase/backend_client.h"
#include "services/sync/data/session_remote_data_source.h"
#include "support/harness_device.h"
#include "support/scripted_model_server.h"
#include "support/tcp_relay.h"
#include "support/two_devices_suite.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// The conversation's messages in a transcript: the uuids of its user and assistant lines.
QSet<QString> messageIds(const QString &jsonl) {
    QSet<QString> out;
    for (const QString &line : jsonl.split(u'\n', Qt::SkipEmptyParts)) {
        const std::optional<tl::Json> object = tl::parseJson(line.toUtf8());
        if (!object || !object->is_object()) continue;
        const std::string type = object->value("type", std::string());
        if ((type == "user" || type == "assistant") && object->contains("uuid") && (*object)["uuid"].is_string())
            out.insert(QString::fromStdString((*object)["uuid"].get<std::string>()));
    }
    return out;
}

/// Every prompt in the text, each as a quoted JSON string.
bool holdsAll(const QString &text, const QStringList &prompts) {
    for (const QString &p : prompts)
        if (!text.contains("\"" + p + "\"")) return false;
    return true;
}

struct Device : tl::test::HarnessDevice {
    QString model;  // the custom model this device holds the key of
    using HarnessDevice::askAndWait;

    /// The open conversation talks to this device's own model from here on.
    void useOwnModel(const QString &id) { ASSERT_EQ(ask("pickmodel " + model + " " + id), "OK") << x.output.right(2000).toStdString(); }
    /// Asks one question on this device's model and waits for its whole answer.
    void askAndWait(tl::test::ScriptedModelServer &models, const QString &id, const QString &prompt, const QString &answer) {
        if (!id.isEmpty()) { ASSERT_NO_FATAL_FAILURE(useOwnModel(id)); }
        ASSERT_NO_FATAL_FAILURE(HarnessDevice::askAndWait(models, prompt, answer));
    }
    /// The texts of the questions and answers the open conversation shows, in their order.
    QStringList chatFlow() {
        QStringList shown;
        for (const QJsonValue &v : askObject(QStringLiteral("chat")).value("rows").toArray()) {
            const QString kind = v.toObject().value("kind").toString();
            if (kind == QLatin1String("userBubble") || kind == QLatin1String("text")) shown << v.toObject().value("text").toString();
        }
        return shown;
    }
};

class ConversationsAcrossDevicesTest : public tl::test::TwoDevicesSuite<Device> {
protected:
    std::unique_ptr<tl::test::TcpRelay> relay;  // the backend as both devices reach it: cut = unreachable
    tl::test::ScriptedModelServer models;

    void SetUp() override {
        relay = std::make_unique<tl::test::TcpRelay>(QUrl(config.url));
        ASSERT_NO_FATAL_FAILURE(setUpDevices({640, 740, QStringLiteral("across"), [this](Device &) { return relay->url(); }, true}));
        if (IsSkipped()) return;
        ASSERT_TRUE(models.start());
        models.answerAfterTurnRequests();
        a.model = QStringLiteral("ScriptedA");
        b.model = QStringLiteral("ScriptedB");
    }
    std::optional<tl::RemoteSessionRow> stored(const QString &id) {
        return tl::test::runTask(tl::SupabaseSessionRemoteDataSource(*reader).fetch(id, uid));
    }
    /// Both devices up, each with its model; A's first turn opens a conversation B shows too.
    QString startConversation(const QString &prompt, const QString &answer) {
        EXPECT_TRUE(a.launch()) << logs(a);
        EXPECT_TRUE(b.launch()) << logs(b);
        EXPECT_EQ(a.ask("custommodel " + models.baseUrl() + " " + a.model), "OK") << logs(a);
        a.askAndWait(models, QString(), prompt, answer);
        const QString id = a.askObject("chat").value("conversation").toString();
        EXPECT_FALSE(id.isEmpty());
        spin(1500);  // the automatic title asks the model next (and finds no scripted turn)
        EXPECT_EQ(b.ask("custommodel " + models.baseUrl() + " " + b.model), "OK") << logs(b);
        EXPECT_TRUE(spinUntil([&] { return b.lists(id); }, 20000)) << b.ask("conversations").toStdString() << logs(b);
        EXPECT_EQ(b.ask("open " + id), "OK");
        EXPECT_TRUE(spinUntil([&] { return b.rowTexts("userBubble").contains(prompt); }, 10000)) << b.ask("chat").toStdString();
        return id;
    }
    /// Both devices and the backend hold the same messages, every prompt among them, and the
    /// latest prompts are on both screens.
    bool inStep(const QString &id, const QStringList &prompts) {
        const std::optional<tl::RemoteSessionRow> row = stored(id);
        if (!row || row->deleted || !holdsAll(row->body, prompts)) return false;
        const QSet<QString> backend = messageIds(row->body);
        for (Device *d : {&a, &b}) {
            const QString file = d->transcript(id);
            if (!holdsAll(file, prompts) || messageIds(file) != backend) return false;
            // A long conversation shows its latest turns: those must be on screen.
            const QStringList shown = d->rowTexts("userBubble");
            for (const QString &p : prompts.mid(std::max<qsizetype>(0, prompts.size() - 5)))
                if (!shown.contains(p)) return false;
        }
        return true;
    }
    void playAnswerAfterAHeldAsk(bool backendAwayForTheAnswer, bool renameWhileAsking = false);
    std::string state(const QString &id) {
        const std::optional<tl::RemoteSessionRow> row = stored(id);
        return ("backend " + (row ? row->body : QString("none")) + "\nA " + a.transcript(id) + "\nB " + b.transcript(id) +
                "\nA shows " + a.rowTexts("userBubble").join(" | ") + "\nB shows " + b.rowTexts("userBubble").join(" | "))
            .toStdString();
    }
};

}  // namespace

TEST_F(ConversationsAcrossDevicesTest, BothDevicesWritingWhileTheBackendIsAwayKeepEveryLineOnceBothUploadAtItsReturn) {
    const QString id = startConversation("opening question", "开场的回答");
    ASSERT_FALSE(id.isEmpty());
    QStringList prompts{"opening question"};
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        relay->cut();
        const QString fromA = QStringLiteral("A wrote offline %1").arg(round), fromB = QStringLiteral("B wrote offline %1").arg(round);
        ASSERT_NO_FATAL_FAILURE(a.askAndWait(models, id, fromA, QStringLiteral("给 A 的回答 %1").arg(round)));
        ASSERT_NO_FATAL_FAILURE(b.askAndWait(models, id, fromB, QStringLiteral("给 B 的回答 %1").arg(round)));
        prompts << fromA << fromB;
        spin(1500);  // both flush timers have fired and failed: the uploads wait for the backend
        relay->restore();  // both devices upload the moment they reach it again
        QElapsedTimer back;
        back.start();
        EXPECT_TRUE(spinUntil([&] { return inStep(id, prompts); }, 10000)) << state(id) << logs(a) << logs(b);
        EXPECT_LT(back.elapsed(), 10000);
    }
}

TEST_F(ConversationsAcrossDevicesTest, AConversationDeletedWhileTheOtherDeviceStreamsComesBackWithWhatWasWrittenAfter) {
    const QString id = startConversation("first question", "第一个回答");
    ASSERT_FALSE(id.isEmpty());
    ASSERT_NO_FATAL_FAILURE(a.useOwnModel(id));
    tl::test::ScriptedTurn slow;
    slow.textChunks = {"慢慢", "地", "回答", "这个", "问题", "。"};
    slow.eventDelayMs = 700;
    models.enqueue(slow);
    ASSERT_NO_FATAL_FAILURE(a.send("a long question"));
    ASSERT_TRUE(spinUntil([&] { return a.ask("visibletext 慢慢") == "YES"; }, 15000)) << a.ask("chat").toStdString();
    // The question is on the backend before B deletes the conversation.
    ASSERT_TRUE(spinUntil([&] { const auto row = stored(id); return row && row->body.contains("a long question"); }, 10000));
    EXPECT_EQ(b.ask("delete " + id), "OK");
    EXPECT_TRUE(spinUntil([&] { return !b.lists(id); }, 10000));
    EXPECT_TRUE(spinUntil([&] { return !a.lists(id); }, 10000)) << "the deletion reaches A while it streams";

    // A's answer ends and the user asks once more: the conversation is back on both devices,
    // with the answer and the new turn, and nothing of it is lost.
    ASSERT_TRUE(spinUntil([&] { return a.rowTexts("text").contains("慢慢地回答这个问题。") && a.idle(); }, 30000))
        << a.ask("chat").toStdString();
    ASSERT_NO_FATAL_FAILURE(a.askAndWait(models, id, "asked after the deletion", "删除之后的回答"));
    EXPECT_TRUE(spinUntil([&] { return a.lists(id) && !a.titleOf(id).isEmpty(); }, 10000)) << a.ask("conversations").toStdString();
    EXPECT_TRUE(spinUntil([&] { return b.lists(id); }, 15000)) << b.ask("conversations").toStdString() << logs(b);
    EXPECT_EQ(b.ask("open " + id), "OK");
    const QStringList prompts{"first question", "a long question", "asked after the deletion"};
    EXPECT_TRUE(spinUntil([&] { return inStep(id, prompts); }, 15000)) << state(id);
    EXPECT_TRUE(b.rowTexts("text").contains("慢慢地回答这个问题。")) << b.ask("chat").toStdString();
    EXPECT_TRUE(b.rowTexts("text").contains("删除之后的回答")) << b.ask("chat").toStdString();
}

TEST_F(ConversationsAcrossDevicesTest, AQuestionTheOtherDeviceIsStillAnsweringIsAnsweredThereOnlyAndKeepsItsPlace) {
    // Two machines: each device has an installation id of its own.
    a.args << "--installation-id" << "installation-a";
    b.args << "--installation-id" << "installation-b";
    const QString id = startConversation("first question", "第一个回答");
    ASSERT_FALSE(id.isEmpty());
    const QString questionA = QStringLiteral("question A asked on A"), questionB = QStringLiteral("question B asked on B");
    const QString answerA = QStringLiteral("A 的回答来得很慢。"), answerB = QStringLiteral("B 的回答");
    ASSERT_NO_FATAL_FAILURE(a.useOwnModel(id));
    tl::test::ScriptedTurn slow;
    slow.textChunks = {"A 的", "回答", "来得", "很慢", "。"};
    slow.eventDelayMs = 2500;
    models.enqueue(slow);
    ASSERT_NO_FATAL_FAILURE(a.send(questionA));
    // B shows the question while A is still answering it.
    ASSERT_TRUE(spinUntil([&] { return b.rowTexts("userBubble").contains(questionA); }, 15000))
        << b.ask("chat").toStdString() << state(id) << logs(a) << logs(b);
    ASSERT_FALSE(a.idle()) << "A's answer ended before B could ask: the answer must be slower";

    // B asks its own question meanwhile: B's model is asked that one, not A's as well.
    models.clearRequests();
    ASSERT_NO_FATAL_FAILURE(b.askAndWait(models, id, questionB, answerB));
    QStringList asked;  // the request's messages besides the system prompt
    for (const tl::test::RecordedRequest &r : models.requests()) {
        if (!r.body.contains(questionB.toUtf8())) continue;
        for (const tl::Json &m : r.json["messages"])
            if (m.value("role", "") != "system") asked << QString::fromStdString(m.dump());
    }
    ASSERT_FALSE(asked.isEmpty()) << "B's question was not asked";
    EXPECT_FALSE(asked.join('\n').contains(questionA)) << asked.join('\n').toStdString() << "\nB " << b.transcript(id).toStdString();
    EXPECT_TRUE(asked.join('\n').contains("first question")) << "the answered history goes along";

    // The backend goes away while A still answers, and comes back after the answer.
    relay->cut();
    ASSERT_TRUE(spinUntil([&] { return a.rowTexts("text").contains(answerA) && a.idle(); }, 40000)) << a.ask("chat").toStdString();
    spin(1500);  // the uploads of both devices have failed and wait for the backend
    relay->restore();

    // Both devices end with every question once, each followed by its own answer.
    const QStringList prompts{"first question", questionA, questionB};
    EXPECT_TRUE(spinUntil([&] { return inStep(id, prompts); }, 20000)) << state(id) << logs(a) << logs(b);
    const QStringList flow{"first question", "第一个回答", questionA, answerA, questionB, answerB};
    for (Device *d : {&a, &b}) {
        SCOPED_TRACE(d == &a ? "device A" : "device B");
        QStringList shown;
        EXPECT_TRUE(spinUntil([&] { return (shown = d->chatFlow()) == flow; }, 15000)) << shown.join(" | ").toStdString();
        EXPECT_EQ(d->transcript(id).count(answerA), 1) << d->transcript(id).toStdString();
    }
}

/// A's model asks to run a command; B asks and gets its answer while A's user has still to
/// answer (and, when `renameWhileAsking`, renames the conversation on A meanwhile); then A's
/// user allows the call and A's model answers, with the backend away for that answer or
/// reachable throughout. Both devices then show A's turn whole, its answer included, and B's
/// turn after it, each line once on both devices and on the backend.
void ConversationsAcrossDevicesTest::playAnswerAfterAHeldAsk(bool backendAwayForTheAnswer, bool renameWhileAsking) {
    a.args << "--installation-id" << "installation-a";
    b.args << "--installation-id" << "installation-b";
    const QString id = startConversation("first question", "第一个回答");
    ASSERT_FALSE(id.isEmpty());
    const QString questionA = QStringLiteral("question A needs a command"), questionB = QStringLiteral("question B asked meanwhile");
    const QString replyA = QStringLiteral("命令跑完了"), answerB = QStringLiteral("B 在等待时的回答");
    ASSERT_NO_FATAL_FAILURE(a.useOwnModel(id));
    // A's model runs a command that writes a file: the user is asked first.
    tl::test::ScriptedTurn call;
    const QString input = QString::fromStdString(tl::Json{{"command", "touch answered.txt"}, {"description", "Write it"}}.dump());
    call.toolCalls = {{QStringLiteral("call_waiting_1"), "Bash", {input}}};
    models.enqueue(call);
    ASSERT_NO_FATAL_FAILURE(a.send(questionA));
    ASSERT_TRUE(spinUntil([&] { return a.askObject("chat").value("asking").toBool(); }, 30000)) << a.ask("chat").toStdString();
    // The question (and the call waiting for the answer) is on the backend and on B's screen.
    ASSERT_TRUE(spinUntil([&] { const auto row = stored(id); return row && row->body.contains("call_waiting_1"); }, 15000))
        << state(id) << logs(a);
    ASSERT_TRUE(spinUntil([&] { return b.rowTexts("userBubble").contains(questionA); }, 15000)) << b.ask("chat").toStdString();

    // B asks its own question while A's user still has to answer; B's copy reaches the backend
    // and A's pulls meet it.
    ASSERT_NO_FATAL_FAILURE(b.askAndWait(models, id, questionB, answerB));
    ASSERT_TRUE(spinUntil([&] { const auto row = stored(id); return row && row->body.contains(answerB); }, 15000)) << state(id);
    spin(2 * 4000);  // two of A's pulls come and go while the ask is on show
    ASSERT_TRUE(a.askObject("chat").value("asking").toBool()) << a.ask("chat").toStdString();
    if (renameWhileAsking) {
        ASSERT_EQ(a.ask("rename " + id + " 等待中改名"), "OK");
        ASSERT_TRUE(spinUntil([&] { const auto row = stored(id); return row && row->body.contains("等待中改名"); }, 15000)) << state(id);
    }

    // A's user allows the call and the turn goes on to its answer (the backend away meanwhile,
    // or not).
    if (backendAwayForTheAnswer) relay->cut();
    tl::test::ScriptedTurn reply;
    reply.textChunks = {replyA};
    reply.eventDelayMs = 2500;  // A's model takes a moment: A's uploads go on meanwhile
    models.enqueue(reply);
    ASSERT_TRUE(a.x.click("allowOnceButton", 1, 10000)) << a.ask("chat").toStdString();
    ASSERT_TRUE(spinUntil([&] { return a.rowTexts("text").contains(replyA) && a.idle(); }, 30000)) << a.ask("chat").toStdString();
    if (backendAwayForTheAnswer) {
        spin(1500);  // A's upload has failed and waits for the backend
        relay->restore();
    }

    // Both devices show the waiting turn whole, its answer included, and B's turn after it;
    // every line is there once, on both devices and on the backend.
    const QStringList prompts{"first question", questionA, questionB};
    EXPECT_TRUE(spinUntil([&] { return inStep(id, prompts); }, 20000)) << state(id) << logs(a) << logs(b);
    const QStringList flow{"first question", "第一个回答", questionA, replyA, questionB, answerB};
    for (Device *d : {&a, &b}) {
        SCOPED_TRACE(d == &a ? "device A" : "device B");
        QStringList shown;
        EXPECT_TRUE(spinUntil([&] { return (shown = d->chatFlow()) == flow; }, 15000)) << shown.join(" | ").toStdString() << "\n" << d->transcript(id).toStdString();
        EXPECT_FALSE(d->x.screenshot(QStringLiteral("answer-after-held-ask-%1-%2.png")
                                         .arg(backendAwayForTheAnswer ? "backend-away" : renameWhileAsking ? "renamed" : "online",
                                              d == &a ? "a" : "b"))
                         .isEmpty());
        const QString file = d->transcript(id);
        EXPECT_EQ(file.count(replyA), 1) << file.toStdString();
        EXPECT_EQ(file.count("\"" + questionB + "\""), 1) << file.toStdString();
        // The call ran once, with the answer, and its result stands right after it.
        EXPECT_LT(file.indexOf("call_waiting_1"), file.indexOf(replyA)) << file.toStdString();
        EXPECT_LT(file.indexOf(replyA), file.indexOf("\"" + questionB + "\"")) << file.toStdString();
    }
}

TEST_F(ConversationsAcrossDevicesTest, ATurnWaitingForAnAnswerWhileTheOtherDeviceWritesKeepsItsAnswerBeforeTheOtherDevicesLines) {
    playAnswerAfterAHeldAsk(true);
}

TEST_F(ConversationsAcrossDevicesTest, AnAnswerGivenAfterAHeldAskWhileBothAreOnlineIsShownOnBothBeforeTheOtherDevicesTurn) {
    playAnswerAfterAHeldAsk(false);
}

TEST_F(ConversationsAcrossDevicesTest, AnAnswerGivenAfterAHeldAskAndARenameIsShownOnBothBeforeTheOtherDevicesTurn) {
    playAnswerAfterAHeldAsk(false, true);
}

TEST_F(ConversationsAcrossDevicesTest, TwoDevicesWritingAtRandomThroughThreeOutagesEndWithTheSameLinesAsTheBackend) {
    const QString id = startConversation("soak begins", "开始了");
    ASSERT_FALSE(id.isEmpty());
    QHash<Device *, QString> ownModel;
    for (Device *d : {&a, &b}) {
        ASSERT_NO_FATAL_FAILURE(d->useOwnModel(id));
        ownModel.insert(d, d->askObject(QStringLiteral("chat")).value("model").toString());
    }
    QRandomGenerator random(20261227);
    QStringList prompts{"soak begins"};
    // Two minutes: the backend goes away at 20 s, 55 s and 90 s, for 6 to 12 s each time.
    const QList<int> outages{20000, 55000, 90000};
    QList<int> outageEnds;
    for (int start : outages) outageEnds << start + 6000 + int(random.bounded(6000));
    QElapsedTimer clock;
    clock.start();
    bool cut = false;
    int sent = 0;
    QHash<Device *, QString> waiting;  // the prompt whose answer each device still streams
    while (clock.elapsed() < 120000) {
        const qint64 now = clock.elapsed();
        bool shouldCut = false;
        for (int i = 0; i < outages.size(); ++i) shouldCut = shouldCut || (now >= outages[i] && now < outageEnds[i]);
        if (shouldCut != cut) {
            cut = shouldCut;
            if (cut) relay->cut();
            else relay->restore();
        }
        for (Device *d : {&a, &b}) {
            // Answers go to whichever device asks first: a turn is over once its prompt shows
            // and the device is idle.
            if (waiting.contains(d) && d->rowTexts("userBubble").contains(waiting.value(d)) && d->idle()) waiting.remove(d);
            if (waiting.contains(d) || random.bounded(4) != 0) continue;
            // The device writes: its own model, then a prompt with an answer of its own.
            ++sent;
            const QString prompt = QStringLiteral("%1 says %2").arg(d == &a ? "A" : "B").arg(sent);
            const QString answer = QStringLiteral("第 %1 句的回答").arg(sent);
            // The other device's pick may have arrived with its copy: this one's own model again.
            if (d->askObject(QStringLiteral("chat")).value("model").toString() != ownModel.value(d)) {
                ASSERT_NO_FATAL_FAILURE(d->useOwnModel(id));
            }
            tl::test::ScriptedTurn turn;
            turn.textChunks = {answer};
            models.enqueue(turn);
            ASSERT_NO_FATAL_FAILURE(d->send(prompt));
            prompts << prompt;
            waiting.insert(d, prompt);
            std::fprintf(stderr, "[soak] %.1f s: %s%s\n", double(clock.elapsed()) / 1000, qPrintable(prompt), cut ? " (backend away)" : "");
        }
        spin(200 + int(random.bounded(800)));
    }
    if (cut) relay->restore();
    EXPECT_TRUE(spinUntil([&] { return a.idle() && b.idle(); }, 30000));
    EXPECT_GE(sent, 20) << "the devices wrote often enough to cross";
    EXPECT_TRUE(spinUntil([&] { return inStep(id, prompts); }, 30000)) << state(id) << logs(a) << logs(b);
}
#endif

}  // namespace TL_UNITY_ID
