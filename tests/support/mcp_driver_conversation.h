#pragma once
// A whole conversation through the agent driver (a subprocess) with MCP servers configured: the
// scripted model calls the given tools one turn each and then ends; what the driver printed is
// kept for the test to read.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <utility>
#include <vector>

#include "support/child_reports.h"
#include "support/coro_test.h"
#include "support/scripted_model_server.h"
#include "utils/json.h"

namespace tl::test {

struct McpDriverRun {
    int exitCode = -1;
    std::vector<Json> events;  // one per line the driver printed
    QString stderrText;

    std::vector<Json> withEvent(const char *name) const {
        std::vector<Json> out;
        for (const Json &e : events)
            if (e.value("event", "") == name) out.push_back(e);
        return out;
    }
};

struct McpDriverConversation {
    QTemporaryDir work;
    QTemporaryDir appData;
    ScriptedModelServer model;
    QString configPath = appData.filePath(QStringLiteral("mcp.json"));

    McpDriverConversation() { model.start(); }

    /// Writes the configuration the driver is given; `servers` is its "mcpServers" object.
    void configure(const Json &servers) {
        QFile file(configPath);
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(Json{{"mcpServers", servers}}.dump()));
    }

    /// Runs the driver once; the model makes `calls` (tool name and arguments), one turn each.
    McpDriverRun run(const std::vector<std::pair<QString, Json>> &calls, const QString &permissionMode,
                     const QStringList &extra = {},
                     const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) {
        int n = 0;
        for (const auto &[tool, arguments] : calls) {
            ScriptedTurn turn;
            turn.toolCalls = {ScriptedToolCall{QStringLiteral("call-%1").arg(++n), tool, {fromStd(arguments.dump())}}};
            model.enqueue(turn);
        }
        model.enqueue(ScriptedTurn::okText());
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(tl::test::agentDriverExe(),
                      QStringList{"--protocol", "openai", "--base-url", model.baseUrl(), "--model", "m1", "--cwd", work.path(),
                                  "--app-data", appData.path(), "--permission-mode", permissionMode, "--prompt", "go",
                                  "--session-id", "s1", "--mcp-config", configPath, "--answer-asks", "allow"} +
                          extra);
        EXPECT_TRUE(process.waitForStarted(10000));
        // The model server lives in this process: keep its event loop turning while the driver runs.
        spinUntil([&] { return process.state() == QProcess::NotRunning; }, 90000);
        McpDriverRun out;
        out.exitCode = process.exitCode();
        const QByteArray errorOutput = process.readAllStandardError();
        expectCleanChild(QStringLiteral("agent-driver"), errorOutput);
        out.stderrText = QString::fromUtf8(errorOutput);
        for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty()) out.events.push_back(Json::parse(line.toStdString(), nullptr, false));
        return out;
    }
};

}  // namespace tl::test
