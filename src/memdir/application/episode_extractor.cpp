#include "memdir/application/episode_extractor.h"

#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/domain_data/episodes.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "types/timestamp.h"
#include "utils/log.h"

namespace tl {

namespace {

const QString kEpisodeTool = QStringLiteral("g_episode_save");

const char *const kEpisodeOpener =
    "You are now acting as the episode extraction subagent. Analyze the most\n"
    "recent %MSG_COUNT% messages above and decide whether any new universal daily notes\n"
    "(episodes) or temporal truth corrections should be saved.\n"
    "\n"
    "You may ONLY call this tool:\n"
    "  * g_episode_save \xe2\x80\x94 to persist a universal daily note (episode).\n"
    "\n"
    "Do NOT call any other tool. Do NOT generate a user-facing reply \xe2\x80\x94 your\n"
    "final text will not be shown to the user. Output 0+ tool calls then end\n"
    "the turn.\n";

const char *const kEpisodeWhenToSave =
    "## When to save an episode\n"
    "\n"
    "Save an episode only when the user mentions:\n"
    "  1. Practical actions or observations with physical results (e.g. \"\xe9\x87\x8d\xe5\xba\xa6\xe5\x89\xaa\xe6\x9e\x9d\xe4\xba\x86\", "
    "\"\xe7\x9b\x90\xe6\x94\xbe\xe5\xa4\x9a\xe4\xba\x86\xe8\xbf\x87\xe5\x92\xb8\", \"\xe7\xba\xa2\xe7\x83\xa7\xe8\x82\x89\xe5\x81\x9a\xe5\x92\xb8\xe4\xba\x86\", "
    "\"\xe6\x9f\xa0\xe6\xaa\xac\xe6\xa0\x91\xe7\x94\x9f\xe8\x99\xab\xe4\xba\x86\").\n"
    "  2. Cooking practices, gardening practices, daily practices with observed feedback.\n"
    "  3. Stable episodic daily events with date/time.\n"
    "\n"
    "## Exclusion Contract (VERY IMPORTANT)\n"
    "  * Do NOT extract static, long-term user preferences (e.g. \"\xe4\xb8\x8d\xe5\x96\x9c\xe6\xac\xa2\xe5\x90\x83\xe8\xbe\xa3\", "
    "\"\xe5\x8f\xaa\xe5\x96\x9d\xe7\xba\xaf\xe5\x87\x80\xe6\xb0\xb4\", \"\xe4\xb9\xa0\xe6\x83\xaf\xe6\x99\x9a\xe4\xb8\x8a\xe6\xb5\x87\xe6\xb0\xb4\"). "
    "These are STATIC preferences and MUST be ignored here because they are handled exclusively by the MemoryExtractor.\n"
    "  * Only extract episodic PRACTICES and temporal events with physical outcomes (e.g. "
    "\"\xe7\xba\xa2\xe7\x83\xa7\xe8\x82\x89\xe5\x81\x9a\xe5\x92\xb8\xe4\xba\x86\" is an episode; \"\xe4\xb8\x8d\xe5\x90\x83\xe8\xbe\xa3\" is a static "
    "preference).\n"
    "\n"
    "## Event Key Generation\n"
    "For each episode, you MUST automatically infer and generate a stable, identifiable `event_key` in the `attrs` "
    "parameter. Examples:\n"
    "  * Cooking red-cooked pork on 2026-07-05: \"domain:recipe:hong_shao_rou:2026-07-05\"\n"
    "  * Gardening actions on lemon tree on 2026-07-05: \"domain:orchard:lemon_tree:pruning:2026-07-05\"\n"
    "This allows future overwrites of the same event for truth correction and convergence.\n"
    "  * DO NOT include dynamic, transient descriptors of the event's outcome or state (such as \"salt_over\", "
    "\"success\", \"failed\", \"salty\") in the `event_key`. The `event_key` MUST only contain the stable category, "
    "topic/subject, and date (e.g. \"domain:recipe:hong_shao_rou:2026-07-05\") so that subsequent corrections of the "
    "outcome can find and overwrite the same event row.\n"
    "\n"
    "## Persona Classification\n"
    "For each episode, you MUST automatically identify the correct `persona` classification based on the domain prefix "
    "(e.g., [Domain: cooking] or [Domain: orchard]) of the message, and save it in the `attrs` parameter as \"persona\" "
    "(e.g. \"cooking\", \"orchard\").\n"
    "\n"
    "If no clear episodic event has occurred, output ZERO tool calls. The default is to NOT save.\n";

QString episodePersonaPrefixed(const Message &message, const QString &text) {
    return message.personaId ? QStringLiteral("[Persona: ") + *message.personaId + QStringLiteral("] ") + text : text;
}

bool episodeCarriesToolResult(const MessagePtr &m) {
    const auto *user = m->as<UserMessage>();
    return user && user->toolCallId;
}

}  // namespace

Json episodeSaveToolSchema() {
    Json properties = Json::object();
    properties["title"] = Json{{"type", "string"},
                               {"description", "Short descriptive title of the episode (e.g. \"\xe5\x81\x9a\xe7\xba\xa2\xe7\x83\xa7\xe8\x82\x89\xe5\x92\xb8\xe4\xba\x86\", "
                                               "\"\xe6\x9f\xa0\xe6\xaa\xac\xe6\xa0\x91\xe9\x87\x8d\xe5\xba\xa6\xe5\x89\xaa\xe6\x9e\x9d\")."}};
    properties["occurred_at"] = Json{{"type", "string"}, {"description", "ISO 8601 formatted datetime of when the event occurred."}};
    Json attrsProperties = Json::object();
    attrsProperties["event_key"] =
        Json{{"type", "string"},
             {"description", "Stable and unique string identifier for this specific event to support temporal correction (e.g. "
                             "\"domain:recipe:hong_shao_rou:2026-07-05\")."}};
    attrsProperties["persona"] = Json{{"type", "string"},
                                      {"description", "The classification of this episode, matching the domain of the message "
                                                      "(e.g., \"cooking\", \"orchard\")."}};
    properties["attrs"] = Json{{"type", "object"},
                               {"properties", attrsProperties},
                               {"required", Json::array({"event_key", "persona"})},
                               {"description", "Map containing custom details and metadata (e.g. recipe_id, tree_id, feedback, "
                                               "and MUST include stable event_key and persona)."}};
    properties["episode_id"] = Json{{"type", "string"}, {"description", "Optional UUID of an existing episode to overwrite."}};
    Json parameters{{"type", "object"}, {"properties", properties}, {"required", Json::array({"title", "occurred_at", "attrs"})}};
    return Json{{"type", "function"},
                {"function",
                 {{"name", toStd(kEpisodeTool)},
                  {"description", "Save or update a universal daily note (episode). Use this tool to record actions, observed "
                                  "physical results, kitchen culinary practice details (recipe results, seasoning observations), "
                                  "orchard activities, or any other daily events."},
                  {"parameters", parameters}}}};
}

QString buildEpisodeUserPrompt(int messageCount) {
    QString opener = QString::fromUtf8(kEpisodeOpener);
    opener.replace(QStringLiteral("%MSG_COUNT%"), QString::number(messageCount));
    return QStringList{opener, QString(), QString::fromUtf8(kEpisodeWhenToSave)}.join(QLatin1Char('\n'));
}

Json sanitizeEpisodeTailVaravavav(const MessageList &tail) {
    Json out = Json::array();
    for (const MessagePtr &m : tail) {
        if (episodeCarriesToolResult(m)) continue;
        QString text;
        if (m->kind() == MessageKind::assistant || m->kind() == MessageKind::user || m->kind() == MessageKind::system)
            text = m->content().value_or(QString()).trimmed();
        if (text.isEmpty()) continue;
        const char *role = m->kind() == MessageKind::user ? "user" : "assistant";
        out.push_back(Json{{"role", role},
                           {"content", Json::array({Json{{"type", "text"}, {"text", toStd(episodePersonaPrefixed(*m, text))}}})}});
    }
    return out;
}

Json sanitizeEpisodeTailOpenAi(const MessageList &tail) {
    Json out = Json::array();
    for (const MessagePtr &m : tail) {
        if (episodeCarriesToolResult(m)) continue;
        if (m->kind() == MessageKind::assistant) {
            const QString text = m->content().value_or(QString()).trimmed();
            if (!text.isEmpty()) out.push_back(Json{{"role", "assistant"}, {"content", toStd(episodePersonaPrefixed(*m, text))}});
        } else if (m->kind() == MessageKind::user) {
            Json form = m->toOpenAiJson();
            if (m->personaId && form.contains("content") && form["content"].is_string())
                form["content"] = toStd(episodePersonaPrefixed(*m, fromStd(form["content"].get<std::string>())));
            out.push_back(std::move(form));
        }
    }
    return out;
}

QCoro::Task<void> EpisodeExtractor::extract(MessageList messages) {
    for (const MessagePtr &m : messages) {
        const auto *assistant = m->as<AssistantMessage>();
        if (!assistant) continue;
        if (const auto calls = assistant->toolCalls())
            for (const ToolCall &call : *calls)
                if (call.name == kEpisodeTool) co_return;  // the main agent saved episodes itself
    }
    try {
        auto running = runOnce(std::move(messages), buildEpisodeUserPrompt(_config.messageCount));
        co_await std::move(running);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[episodes] extraction skipped: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> EpisodeExtractor::runOnce(MessageList messages, QString prompt) {
    if (!_config.openAiClient && !_config.varavavavClient) co_return;
    QStringList blocks;
    if (_config.prefixBuilder) {
        auto building = _config.prefixBuilder();
        blocks = co_await std::move(building);
    }
    const size_t keep = size_t(std::max(0, _config.messageCount));
    const MessageList tail(messages.size() > keep ? messages.end() - qsizetype(keep) : messages.begin(), messages.end());
    ChatCallOptions options;
    options.tools = Json::array({episodeSaveToolSchema()});
    options.cost = _config.cost.get();
    options.sessionId = _config.conversationId;
    LlmResponse response;
    if (_config.openAiClient) {
        Json request = Json::array();
        for (const QString &block : blocks)
            if (!block.isEmpty()) request.push_back(Json{{"role", "system"}, {"content", toStd(block)}});
        for (const Json &m : sanitizeEpisodeTailOpenAi(tail)) request.push_back(m);
        request.push_back(Json{{"role", "user"}, {"content", toStd(prompt)}});
        auto calling = _config.openAiClient->chatCompletionRaw(request, options);
        response = co_await std::move(calling);
    } else {
        VaravavavPack pack;
        pack.messages = sanitizeEpisodeTailVaravavav(tail);
        pack.messages.push_back(Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", toStd(prompt)}}})}});
        options.cacheableSystemBlocks = blocks;
        auto calling = _config.varavavavClient->chatCompletion(pack, options);
        response = co_await std::move(calling);
    }
    auto executing = executeToolCalls(response.toolCalls);
    co_await std::move(executing);
}

QCoro::Task<void> EpisodeExtractor::executeToolCalls(std::vector<ToolCall> calls) {
    const QString userId = _config.userId ? _config.userId() : QString();
    for (const ToolCall &call : calls) {
        if (call.name != kEpisodeTool) continue;
        try {
            auto saving = saveEpisode(call, userId);
            co_await std::move(saving);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[episodes] call skipped: ") + QString::fromUtf8(e.what()));
        }
    }
}

QCoro::Task<void> EpisodeExtractor::saveEpisode(ToolCall call, QString userId) {
    if (!_config.database || userId.isEmpty()) co_return;
    Json args = Json::object();
    if (!call.arguments.trimmed().isEmpty()) {
        const std::optional<Json> decoded = parseJson(call.arguments);
        if (!decoded || !decoded->is_object()) co_return;
        args = *decoded;
    }
    auto textArg = [&](const char *key) -> std::optional<QString> {
        if (!args.contains(key) || args[key].is_null()) return QString();
        if (!args[key].is_string()) return std::nullopt;
        return fromStd(args[key].get<std::string>()).trimmed();
    };
    const std::optional<QString> title = textArg("title");
    const std::optional<QString> occurredText = textArg("occurred_at");
    if (!title || !occurredText || title->isEmpty() || occurredText->isEmpty()) co_return;
    Json attrs = Json::object();
    if (args.contains("attrs") && !args["attrs"].is_null()) {
        if (!args["attrs"].is_object()) co_return;
        attrs = args["attrs"];
    }
    std::optional<QString> episodeId;
    if (args.contains("episode_id") && !args["episode_id"].is_null()) {
        if (!args["episode_id"].is_string()) co_return;
        episodeId = fromStd(args["episode_id"].get<std::string>());
    }
    const std::optional<Timestamp> occurredAt = Timestamp::parseIso8601(*occurredText);
    if (!occurredAt) co_return;

    EpisodeRepository episodes(_config.database, _config.sync);  // outlives the save below
    auto saving = episodes.save(EpisodeSave{userId, *title, *occurredAt, attrs, episodeId});
    co_await std::move(saving);
}

}  // namespace tl
