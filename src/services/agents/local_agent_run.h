#pragma once
// The state of one sub-agent run, shared by the runner's loop and its tool-call steps (which
// live in two source files).
#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <QStringList>

#include "services/agents/local_agent_runner.h"

namespace tl {

struct LocalAgentRunner::Run {
    QString agentId;
    QString prompt;
    QString systemPrompt;
    LocalAgentRunOptions options;
    MessageList history;
    QSet<QString> allowed;
    QSet<QString> alwaysAllow;
    QStringList registeredExtra;
    std::optional<Json> schemas;  // a JSON array, or none: calls go out without tools
    int turn = 0;
    bool hasResponse = false;
    std::optional<QString> lastText;
    std::optional<Json> lastUsage;
    bool stopHookActive = false;
    ProgressTracker tracker;
    QElapsedTimer stopwatch;
    QString sidechain;

    bool isFork() const { return options.forkContextMessages && options.forkedPromptMessages; }
    /// The tools the model was offered, by name; a call of any other tool is refused.
    QStringList offeredToolNames() const {
        QStringList names;
        if (!schemas) return names;
        for (const Json &schema : *schemas)
            if (auto name = LocalAgentRunner::openAiSchemaName(schema)) names << *name;
        return names;
    }
    void append(MessagePtr message) { history.push_back(std::move(message)); }
    void appendAndPersist(MessagePtr message) {
        LocalAgentRunner::persistEntry(sidechain, *message);
        history.push_back(std::move(message));
    }
    AgentToolResult result(QString text) const {
        return AgentToolResult{std::move(text), tracker.totalTokens(), tracker.toolUseCount, stopwatch.elapsed(), lastUsage};
    }
};

}  // namespace tl
