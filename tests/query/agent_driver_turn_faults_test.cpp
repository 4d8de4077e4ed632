// Faults in a real turn, driven through the agent driver against the scripted model server: a
// disk that fills up or an app-data folder that cannot be written ends the turn with its reason
// instead of leaving it waiting, and the conversation goes on once the disk is usable again; a
// multi-line edit of a CRLF file, the context of a slow SessionStart hook and the output of a
// background command read with a blocking TaskOutput all reach the model.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <iostream>

#include <unistd.h>

#include "../support/coro_test.h"
#include "../support/scripted_model_server.h"
#include "../support/small_disk.h"
#include "types/message.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace turn_faults_test {

struct DriverRun {
    int exitCode = -1;
    bool finished = false;
    qint64 elapsedMs = 0;
    std::vector<Json> events;
    QString stderrText;
    Json last() const { return events.empty() ? Json() : events.back(); }
    /// Every event but the streamed deltas, one short line each (for failure messages).
    std::string outline() const {
        std::string text;
        for (const Json &e : events)
            if (e.value("event", std::string()).find("Delta") == std::string::npos) text += e.dump().substr(0, 300) + "\n";
        return text;
    }
    Json resultOf(const char *callId) const {
        for (const Json &e : events)
            if (e.value("event", std::string()) == "AgentToolResultEvent" && e.value("toolCallId", std::string()) == callId)
                return e["result"];
        return nullptr;
    }
};

/// Runs the driver (behind `prefix`, a program and its arguments, when given); a run still going
/// after 60 s is killed and reported unfinished.
DriverRun runDriver(const QStringList &arguments, const QStringList &prefix = {}) {
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    if (prefix.isEmpty()) process.start(tl::test::agentDriverExe(), arguments);
    else process.start(prefix.front(), prefix.mid(1) + QStringList{tl::test::agentDriverExe()} + arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    DriverRun run;
    // The model server lives in this process: keep its event loop turning while the driver runs.
    run.finished = test::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.elapsedMs = clock.elapsed();
    run.exitCode = process.exitCode();
    run.stderrText = QString::fromUtf8(process.readAllStandardError());
    for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) run.events.push_back(Json::parse(line.toStdString(), nullptr, false));
    return run;
}

QStringList driverArguments(const test::ScriptedModelServer &server, const QString &work, const QString &appData,
                            const QString &prompt, const QStringList &more = {}) {
    return QStringList{"--protocol", "openai", "--base-url", server.baseUrl(), "--model", "m1", "--cwd", work,
                       "--app-data", appData, "--prompt", prompt, "--session-id", "s1"} +
           more;
}

void enqueueCall(test::ScriptedModelServer &server, const QString &id, const QString &tool, const Json &arguments) {
    test::ScriptedTurn turn;
    turn.toolCalls = {test::ScriptedToolCall{id, tool, {QString::fromStdString(arguments.dump())}}};
    server.enqueue(turn);
}

void enqueueText(test::ScriptedModelServer &server, const QString &text) {
    test::ScriptedTurn turn;
    turn.textChunks = {text};
    server.enqueue(turn);
}

QByteArray readBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString transcriptPathIn(const QString &appData) {
    return QDir(appData).filePath(QStringLiteral("user_local/projects/default/sessions/s1.jsonl"));
}

/// Every line of the transcript is a whole message line (none cut short); their contents.
QStringList wholeTranscriptContents(const QString &path) {
    const QByteArray bytes = readBytes(path);
    EXPECT_TRUE(bytes.isEmpty() || bytes.endsWith('\n')) << "the transcript ends with a whole line";
    QStringList contents;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.isEmpty()) continue;
        const Json json = Json::parse(line.toStdString(), nullptr, false);
        EXPECT_TRUE(json.is_object()) << line.left(200).toStdString();
    }
    for (const MessagePtr &message : readTranscriptLines(bytes))
        if (message->content()) contents << *message->content();
    return contents;
}

}  // namespace turn_faults_test

using namespace turn_faults_test;

TEST(AgentDriverTurnFaults, AFullDiskEndsTheTurnWithItsReasonAndTheConversationGoesOnOnceSpaceIsFreed) {
    QTemporaryDir work;
    QTemporaryDir appData;
    test::SmallDisk disk(appData.path(), 200 * 1024);
    const QString transcript = transcriptPathIn(appData.path());
    if (!disk.mounted()) {
        // Without root no small disk can be mounted: the transcript is a device that is always full.
        std::cerr << "no tmpfs (" << disk.error().toStdString() << "): the transcript writes to /dev/full\n";
        ASSERT_TRUE(QDir().mkpath(QFileInfo(transcript).absolutePath()));
        ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), transcript));
    }
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    // An output of 400 KB: more than the whole disk, so it cannot be spilled nor kept in the transcript.
    enqueueCall(server, "b1", "Bash", Json{{"command", "head -c 400000 /dev/zero | tr '\\0' a"}});
    enqueueText(server, "Printed.");

    const DriverRun failed =
        runDriver(driverArguments(server, work.path(), appData.path(), "print a lot", {"--answer-asks", "allow"}));
    ASSERT_TRUE(failed.finished) << "the turn ends instead of waiting for good";
    EXPECT_LT(failed.elapsedMs, 20000);
    EXPECT_EQ(failed.exitCode, 1) << failed.stderrText.toStdString();
    EXPECT_EQ(failed.last().value("event", std::string()), "TurnFailed");
    EXPECT_TRUE(failed.last().value("error", QString()).contains(QStringLiteral("磁盘空间已满")))
        << failed.last().dump();

    // Space is freed: the same conversation goes on, and its transcript reads whole. The
    // answer the failed run did not get to ask for answers now.
    if (disk.mounted()) ASSERT_TRUE(disk.resize(16 * 1024 * 1024));
    else ASSERT_TRUE(QFile::remove(transcript));
    ASSERT_EQ(server.pendingTurns(), 1);
    const QStringList before = wholeTranscriptContents(transcript);
    const DriverRun resumed = runDriver(driverArguments(server, work.path(), appData.path(), "go on"));
    ASSERT_TRUE(resumed.finished);
    ASSERT_EQ(resumed.exitCode, 0) << resumed.stderrText.toStdString() << resumed.last().dump();
    EXPECT_EQ(resumed.last().value("result", QString()), QStringLiteral("Printed."));
    const QStringList after = wholeTranscriptContents(transcript);
    EXPECT_EQ(after.mid(0, before.size()), before) << "what was written before stays as it was";
    EXPECT_TRUE(after.contains(QStringLiteral("go on")));
    EXPECT_EQ(after.last(), QStringLiteral("Printed."));
}

TEST(AgentDriverTurnFaults, AReadOnlyAppDataFolderEndsTheTurnWithItsReason) {
    QTemporaryDir work;
    QTemporaryDir appData;
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    enqueueText(server, "Hello.");
    const DriverRun first = runDriver(driverArguments(server, work.path(), appData.path(), "hi"));
    ASSERT_EQ(first.exitCode, 0) << first.stderrText.toStdString();
    const QString transcript = transcriptPathIn(appData.path());
    const QStringList written = wholeTranscriptContents(transcript);

    // Nothing below app-data may be written any more; root, who may write anyway, gives up that
    // power for the run.
    const auto setWritable = [&](bool writable) {
        QProcess::execute("chmod", {"-R", writable ? "u+w" : "a-w", appData.path()});
    };
    setWritable(false);
    const QStringList withoutOverride =
        ::geteuid() == 0 ? QStringList{"setpriv", "--bounding-set=-dac_override,-dac_read_search"} : QStringList{};
    enqueueText(server, "Hello again.");
    const DriverRun refused = runDriver(driverArguments(server, work.path(), appData.path(), "hi again"), withoutOverride);
    setWritable(true);
    ASSERT_TRUE(refused.finished) << "the turn ends instead of waiting for good";
    EXPECT_LT(refused.elapsedMs, 20000);
    EXPECT_EQ(refused.exitCode, 1) << refused.stderrText.toStdString();
    EXPECT_EQ(refused.last().value("event", std::string()), "TurnFailed");
    EXPECT_TRUE(refused.last().value("error", QString()).contains(QStringLiteral("Permission denied"))) << refused.last().dump();
    EXPECT_EQ(wholeTranscriptContents(transcript), written);

    // Writable again: the conversation goes on (answered by the reply the refused run may not
    // have asked for).
    const QString answer = server.pendingTurns() > 0 ? QStringLiteral("Hello again.") : QStringLiteral("Back.");
    if (server.pendingTurns() == 0) enqueueText(server, answer);
    const DriverRun resumed = runDriver(driverArguments(server, work.path(), appData.path(), "back"));
    ASSERT_EQ(resumed.exitCode, 0) << resumed.stderrText.toStdString() << resumed.last().dump();
    const QStringList after = wholeTranscriptContents(transcript);
    EXPECT_EQ(after.mid(0, written.size()), written);
    EXPECT_EQ(after.last(), answer);
}

TEST(AgentDriverTurnFaults, AMultiLineEditOfACrlfFileKeepsItsLineBreaksAndBom) {
    QTemporaryDir work;
    QTemporaryDir appData;
    const QString file = QDir(work.path()).filePath(QStringLiteral("notes.txt"));
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("\xEF\xBB\xBFone\r\ntwo\r\nthree\r\nfour\r\n");
    }
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    enqueueCall(server, "r1", "Read", Json{{"file_path", file.toStdString()}});
    // The model copies the lines as Read showed them: no "\r".
    enqueueCall(server, "e1", "Edit", Json{{"file_path", file.toStdString()}, {"old_string", "two\nthree"}, {"new_string", "2\n2.5\n3"}});
    enqueueText(server, "Edited.");

    const DriverRun run = runDriver(driverArguments(server, work.path(), appData.path(), "edit it", {"--answer-asks", "allow"}));
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    const Json edited = run.resultOf("e1");
    ASSERT_TRUE(edited.is_object()) << run.outline();
    EXPECT_EQ(edited.value("ok", false), true) << edited.dump();
    EXPECT_EQ(readBytes(file), QByteArray("\xEF\xBB\xBFone\r\n2\r\n2.5\r\n3\r\nfour\r\n"));
}

TEST(AgentDriverTurnFaults, ASlowSessionStartHooksContextIsInTheFirstRequest) {
    QTemporaryDir work;
    QTemporaryDir appData;
    const Json hookOutput{{"hookSpecificOutput", {{"hookEventName", "SessionStart"}, {"additionalContext", "SESSION-START-CONTEXT"}}}};
    const Json hooks{{"SessionStart",
                      Json::array({Json{{"hooks", Json::array({Json{{"type", "command"},
                                                                    {"command", "sleep 1; echo '" + hookOutput.dump() + "'"}}})}}})}};
    QFile hooksFile(QDir(appData.path()).filePath(QStringLiteral("hooks.json")));
    ASSERT_TRUE(hooksFile.open(QIODevice::WriteOnly));
    hooksFile.write(QByteArray::fromStdString(hooks.dump()));
    hooksFile.close();
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    enqueueText(server, "Hi.");

    const DriverRun run = runDriver(driverArguments(server, work.path(), appData.path(), "hi"));
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests().at(0).body.contains("SESSION-START-CONTEXT"));
}

namespace turn_faults_test {

/// Answers a background command's launch with a blocking TaskOutput for the task it started.
class TaskOutputModel : public test::ScriptedModelServer {
protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override {
        static const QRegularExpression taskId(QStringLiteral(R"(taskId\\?"\s*:\s*\\?"(b[0-9a-z]{8}))"));
        const QRegularExpressionMatch match = taskId.match(QString::fromUtf8(request.body()));
        if (match.hasMatch() && !asked) {
            asked = true;
            enqueueCall(*this, "t1", "TaskOutput", Json{{"task_id", match.captured(1)}, {"block", true}, {"timeout", 15000}});
            enqueueText(*this, "Read it.");
        }
        return test::ScriptedModelServer::handleRequest(request, socket);
    }
    bool asked = false;
};

}  // namespace turn_faults_test

TEST(AgentDriverTurnFaults, ABlockingTaskOutputWaitsForABackgroundCommand) {
    QTemporaryDir work;
    QTemporaryDir appData;
    TaskOutputModel server;
    ASSERT_TRUE(server.start());
    enqueueCall(server, "b1", "Bash", Json{{"command", "sleep 1; echo DONE"}, {"run_in_background", true}});

    const DriverRun run =
        runDriver(driverArguments(server, work.path(), appData.path(), "wait for it", {"--permission-mode", "bypassPermissions"}));
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    const Json output = run.resultOf("t1");
    ASSERT_TRUE(output.is_object()) << "the model read the task's output";
    EXPECT_EQ(output["data"].value("retrieval_status", std::string()), "success") << output.dump();
    EXPECT_EQ(QString::fromStdString(output["data"]["task"].value("output", std::string())).trimmed(), QStringLiteral("DONE"));
}

}  // namespace TL_UNITY_ID
