#pragma once
// Episodes are dated records of what the user did and saw in daily life (a dish that came out
// too salty, a tree pruned hard), kept as rows of the synced table "g_user_episodes". After a
// turn the extractor shows the small fast model the newest messages with one tool,
// "g_episode_save", and writes every call of its single answer into the local mirror, pushing
// each row. A call naming an existing episode (by id, else by its stable event key) overwrites it.
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "types/message.h"
#include "types/llm_response.h"
#include "utils/json.h"

namespace tl {

class GenericSyncService;
class LocalDatabase;
class OpenAiClient;
class SessionCostAccumulator;
class VaravavavChatClient;

struct EpisodeExtractorConfig {
    LocalDatabase *database = nullptr;
    GenericSyncService *sync = nullptr;
    std::function<QCoro::Task<QStringList>()> prefixBuilder;
    std::shared_ptr<OpenAiClient> openAiClient;
    std::shared_ptr<VaravavavChatClient> varavavavClient;  // used only without an OpenAI client
    std::function<QString()> userId;
    std::shared_ptr<SessionCostAccumulator> cost;
    QString conversationId;
    int messageCount = 12;
};

class EpisodeExtractor {
public:
    explicit EpisodeExtractor(EpisodeExtractorConfig config) : _config(std::move(config)) {}
    /// Never fails outward.
    QCoro::Task<void> extract(MessageList messages);
    /// Writes the episodes of one answer's tool calls (each call on its own).
    QCoro::Task<void> executeToolCalls(std::vector<ToolCall> calls);

private:
    QCoro::Task<void> runOnce(MessageList messages, QString prompt);
    QCoro::Task<void> saveEpisode(ToolCall call, QString userId);

    EpisodeExtractorConfig _config;
};

/// The single tool offered, in the OpenAI function form.
Json episodeSaveToolSchema();
/// The instruction that follows the message tail.
QString buildEpisodeUserPrompt(int messageCount);
/// The tail as chat messages: without tool results, persona-tagged.
Json sanitizeEpisodeTailOpenAi(const MessageList &tail);
Json sanitizeEpisodeTailVaravavav(const MessageList &tail);

}  // namespace tl
