#include "tools/snip_tool.h"

#include <QStringList>

namespace tl {

QString SnipTool::description() const {
    return QStringLiteral(
        "Prune obsolete messages from your own context. Pass the short ids (`[id:xxxxxxxx]`) of user messages whose "
        "attached work is no longer relevant — failed search attempts, resolved sub-discussions, stale tool results "
        "you have already extracted what you need from. The original entries stay on disk for the user; only your "
        "LLM view is filtered. Use sparingly — only when you are confident the content will not be referenced "
        "again.");
}

Json SnipTool::parametersSchema() const {
    static const Json schema = Json{
        {"type", "object"},
        {"properties",
         Json{{"message_ids",
               Json{{"type", "array"},
                    {"items", Json{{"type", "string"}}},
                    {"description", "Short ids taken from the `[id:xxx]` tags at the end of earlier user messages."}}},
              {"reason", Json{{"type", "string"},
                              {"description", "One-line rationale for the snip — preserved in the boundary record for "
                                              "transcript audit. Optional but recommended."}}}}},
        {"required", Json::array({"message_ids"})},
        {"additionalProperties", false}};
    return schema;
}

std::optional<QString> SnipTool::getActivityDescription(const Json &input) const {
    qint64 n = 0;
    if (input.is_object()) {
        const auto it = input.find("message_ids");
        if (it != input.end() && it->is_array()) n = qint64(it->size());
    }
    return QStringLiteral("Pruning ") + QString::number(n) + QStringLiteral(" message") +
           (n == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" from context");
}

QCoro::Task<ToolValidation> SnipTool::validateInput(const Json &input) {
    const auto it = input.is_object() ? input.find("message_ids") : input.end();
    if (!input.is_object() || it == input.end() || !it->is_array() || it->empty())
        co_return ToolValidation::invalid(QStringLiteral("message_ids must be a non-empty array of short ids"));
    for (const Json &id : *it)
        if (!id.is_string() || id.get<std::string>().empty())
            co_return ToolValidation::invalid(QStringLiteral("each message_ids entry must be a non-empty string"));
    co_return ToolValidation::valid();
}

QCoro::Task<ToolOutcome> SnipTool::execute(Json input) {
    // Both are replaced wholesale by the binds, so holding them keeps this call consistent.
    const auto lookupHolder = _lookup;
    const QHash<QString, QString> &lookup = lookupHolder->table();
    const auto currentTurn = _currentTurn;
    Json removed = Json::array();
    Json skipped = Json::array();
    QStringList uuids;
    QSet<QString> seen;
    const Json ids = input.value("message_ids", Json::array());
    for (const Json &entry : ids) {
        if (!entry.is_string()) continue;
        const QString id = QString::fromStdString(entry.get<std::string>());
        if (seen.contains(id)) continue;
        seen.insert(id);
        const auto found = lookup.constFind(id);
        if (found == lookup.constEnd()) {
            skipped.push_back(Json{{"id", id}, {"reason", "unknown short id"}});
        } else if (currentTurn->contains(*found)) {
            skipped.push_back(Json{{"id", id}, {"reason", "cannot snip current turn"}});
        } else {
            uuids << *found;
            removed.push_back(id);
        }
    }
    ToolOutcome outcome;
    outcome.data = Json{{"ok", true}, {"removed", removed}};
    if (!skipped.empty()) outcome.data["skipped"] = skipped;
    if (!uuids.isEmpty()) outcome.snipRemovedUuids = uuids;
    const auto reason = input.find("reason");
    if (reason != input.end() && reason->is_string()) outcome.snipReason = QString::fromStdString(reason->get<std::string>());
    co_return outcome;
}

void SnipTool::bindLookup(std::function<QHash<QString, QString>()> build) {
    auto lookup = std::make_shared<Lookup>();
    lookup->build = std::move(build);
    _lookup = std::move(lookup);
}

void SnipTool::bindCurrentTurnUuids() { _currentTurn = std::make_shared<const QSet<QString>>(); }

}  // namespace tl
