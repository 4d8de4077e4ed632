// The episode tools: save (or overwrite, by id or event key), search and soft-delete the user's
// daily notes.
#include "services/capability_tools/capability_tool_kit.h"
#include "services/capability_tools/capability_tools.h"
#include "services/domain_data/episodes.h"
#include "types/timestamp.h"

namespace tl {
namespace {

using namespace capability;

// Turns JSON tool calls into repository operations on daily notes and turns the outcomes back into
// JSON. The builder at the end hands the three tools one shared repository and a user callback,
// which their common base keeps. A running call asks the callback for the user first, then checks
// its arguments, then starts a repository task and awaits it, so a rejected argument stops the
// call before storage is touched. Display messages take another path: they read the raw input
// through this helper, which turns a missing or non-string field into an empty string instead of
// throwing.
QString textOrEmpty(const Json &input, const char *key) {
    const auto it = input.find(key);
    return it != input.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

class EpisodeTool : public CapabilityTool {
public:
    EpisodeTool(QString name, QString description, Json schema, std::shared_ptr<EpisodeRepository> episodes, CapabilityUserFn user)
        : CapabilityTool(std::move(name), QStringLiteral("Episodes"), std::move(description), std::move(schema)),
          _episodes(std::move(episodes)), _user(std::move(user)) {}

protected:
    std::shared_ptr<EpisodeRepository> _episodes;
    // Called anew by executeData on each run instead of storing an id, so a tool built once
    // follows whatever user the callback names at that moment.
    CapabilityUserFn _user;
};

class SaveEpisodeTool : public EpisodeTool {
public:
    SaveEpisodeTool(std::shared_ptr<EpisodeRepository> episodes, CapabilityUserFn user)
        : EpisodeTool(
              QStringLiteral("g_episode_save"),
              QStringLiteral(
                  R"(Save or update a universal daily note (episode). Use this tool to record actions, observed physical results, kitchen culinary practice details (recipe results, seasoning observations), orchard activities, or any other daily events. TEMPORAL CORRECTION (Truth Convergence): when the user corrects previous statements or provides updated information about a past event, you MUST update/overwrite the existing episode — pass the existing `episode_id` if known, or reuse the SAME stable `event_key` inside `attrs` (e.g., "domain:recipe:hong_shao_rou:2026-07-05") so it converges automatically. Do NOT create a new episode for a correction, and NEVER use g_episode_delete for a correction — deletion is only for when the user explicitly asks to remove a note completely.)"),
              objectSchema(
                  Json{{"title", property("string", R"(Short descriptive title of the episode (e.g. "做红烧肉咸了", "柠檬树重度剪枝"). Required.)")},
                       {"occurred_at", property("string", "ISO 8601 formatted datetime of when the event occurred. Required.")},
                       {"attrs", property("object", R"(Map containing custom details and metadata (e.g., recipe_id, tree_id, feedback). MUST include `event_key` (stable and unique string, e.g., "domain:recipe:hong_shao_rou:2026-07-05") for temporal tracking and updates. Required.)")},
                       {"episode_id", property("string", "Optional UUID of an existing episode to overwrite.")}},
                  {"title", "occurred_at", "attrs"}),
              std::move(episodes), std::move(user)) {}

protected:
    QString useMessage(const Json &input) const override {
        const QString title = textOrEmpty(input, "title");
        // Length counts UTF-16 units, so a character such as 柠 counts as one. A title of 50 stays
        // whole; one of 60 becomes its first 50 plus the ellipsis, 51 in total.
        return title.size() > 50 ? title.left(50) + QStringLiteral("…") : title;
    }

    QCoro::Task<Json> executeData(Json input) override {
        const QString userId = _user();
        // Trimming comes before the emptiness test, so a title of three spaces is refused like a
        // missing one.
        const QString title = optionalText(input, "title").value_or(QString()).trimmed();
        const QString occurred = optionalText(input, "occurred_at").value_or(QString()).trimmed();
        // Missing attrs become an empty object, which the event_key lookup below relies on:
        // value() throws on JSON that is not an object.
        const Json attrs = optionalObject(input, "attrs").value_or(Json::object());
        const std::optional<QString> episodeId = optionalText(input, "episode_id");
        if (title.isEmpty()) throw ToolArgumentError(QStringLiteral("`title` is required and cannot be empty."));
        if (occurred.isEmpty()) throw ToolArgumentError(QStringLiteral("`occurred_at` is required and cannot be empty."));
        // The parser reports bad text as an empty optional, so a word such as "yesterday" ends in
        // ToolArgumentError on the next line. Dereferencing occurredAt further down is valid
        // because of that check.
        const std::optional<Timestamp> occurredAt = Timestamp::parseIso8601(occurred);
        if (!occurredAt) throw ToolArgumentError(QStringLiteral("`occurred_at` must be a valid ISO 8601 timestamp."));
        const Json eventKey = attrs.value("event_key", Json());
        // The EpisodeSave temporary dies at the end of this statement, before the await, so save
        // must own whatever it needs after a suspension. An unset episodeId tells it that the
        // caller named no row.
        auto pending = _episodes->save(EpisodeSave{userId, title, *occurredAt, attrs, episodeId});
        const QString id = co_await std::move(pending);
        // Reached only when the save did not throw. The key is echoed only as text: {"event_key":
        // 7} or no key at all gives null here, while attrs went to the repository as they came.
        co_return Json{{"saved", true}, {"episode_id", toStd(id)}, {"event_key", eventKey.is_string() ? eventKey : Json()}};
    }
};

class QueryEpisodesTool : public EpisodeTool {
public:
    QueryEpisodesTool(std::shared_ptr<EpisodeRepository> episodes, CapabilityUserFn user)
        : EpisodeTool(
              QStringLiteral("g_episode_query"),
              QStringLiteral(
                  R"(Query the user's daily notes (episodes) by search query. Returns a list of matching episodes. Use this when the user asks questions about their past actions, observations, recipe practices, or other custom daily observations (e.g. "红烧肉我做过几次?", "柠檬树什么时候剪枝的?").)"),
              objectSchema(Json{{"search_query", property("string", "Optional search text to filter titles and attribute fields (case-insensitive).")}}, {}),
              std::move(episodes), std::move(user)) {}

    bool isReadOnlyTool() const override { return true; }
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool) const override {
        const Json episodes = data.is_object() ? data.value("episodes", Json::array()) : Json::array();
        return foundCard(episodes.is_array() ? qint64(episodes.size()) : 0, QStringLiteral("episode"));
    }

protected:
    QString useMessage(const Json &input) const override {
        const QString query = textOrEmpty(input, "search_query").trimmed();
        return query.isEmpty() ? QString() : QStringLiteral("q: \"") + query + QLatin1Char('"');
    }

    // Filtering happens here in memory: the repository lists the user's rows without seeing the
    // query, so the work grows with the number of notes, not of matches.
    QCoro::Task<Json> executeData(Json input) override {
        const QString userId = _user();
        const QString query = optionalText(input, "search_query").value_or(QString()).trimmed().toLower();
        auto pending = _episodes->listRows(userId);
        const QList<LocalGenericRow> rows = co_await std::move(pending);
        Json kept = Json::array();
        for (const LocalGenericRow &row : rows) {
            const std::optional<Json> episode = parseJson(row.entityJson);
            // A row whose text does not parse to an object is skipped, so one unreadable row does
            // not fail the whole search.
            if (!episode || !episode->is_object()) continue;
            if (!query.isEmpty()) {
                const Json title = episode->value("title", Json());
                const QString titleText = title.is_string() ? fromStd(title.get<std::string>()).toLower() : QString();
                // The attributes are searched as serialized JSON, so key names match too: "recipe"
                // finds {"recipe_id":"r1"}. dump() leaves non-ASCII text unescaped by default,
                // which lets a Chinese query match directly; turning escaping on would break such
                // searches.
                const QString attrsText = fromStd(episode->value("attrs", Json::object()).dump()).toLower();
                if (!titleText.contains(query) && !attrsText.contains(query)) continue;
            }
            kept.push_back(*episode);
        }
        co_return Json{{"episodes", kept}};
    }
};

class DeleteEpisodeTool : public EpisodeTool {
public:
    DeleteEpisodeTool(std::shared_ptr<EpisodeRepository> episodes, CapabilityUserFn user)
        : EpisodeTool(QStringLiteral("g_episode_delete"),
                      QStringLiteral("Soft-delete an outdated or incorrect daily note (episode) by UUID. Use this to completely "
                                     "remove/obliterate a record at the user's explicit request."),
                      objectSchema(Json{{"episode_id", property("string", "The UUID of the episode to delete. Required.")}}, {"episode_id"}),
                      std::move(episodes), std::move(user)) {}

    bool isDestructive() const override { return true; }

protected:
    QString useMessage(const Json &input) const override { return textOrEmpty(input, "episode_id"); }

    QCoro::Task<Json> executeData(Json input) override {
        _user();  // fails without a signed-in user
        const QString id = optionalText(input, "episode_id").value_or(QString());
        // Checked after the user call, so a signed-out caller gets that failure first even when
        // the id is missing too.
        if (id.isEmpty()) throw ToolArgumentError(QStringLiteral("`episode_id` is required."));
        auto pending = _episodes->softDelete(id);
        co_await std::move(pending);
        co_return Json{{"deleted", true}, {"episode_id", toStd(id)}};
    }
};

}  // namespace

// Both arguments are copied, not moved, into the tools: after a move the next constructor would
// receive an empty pointer and callback.
std::vector<AiToolPtr> buildEpisodeTools(std::shared_ptr<EpisodeRepository> episodes, CapabilityUserFn currentUserId) {
    return {std::make_shared<SaveEpisodeTool>(episodes, currentUserId), std::make_shared<QueryEpisodesTool>(episodes, currentUserId),
            std::make_shared<DeleteEpisodeTool>(episodes, currentUserId)};
}

}  // namespace tl
