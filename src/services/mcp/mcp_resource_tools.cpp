/*
 * Lists and reads resources on connected MCP servers and shapes the results as JSON for the agent,
 * with short texts for display. Both executeData coroutines clean their arguments through
 * resourceInputText, fetch the connection lookup afresh on each call and take a client from it by
 * name. A named server with no client yields the same error object in either tool. Listing
 * tolerates a server that fails, while reading lets the failure reach its caller. The card
 * builders work only from the JSON they are handed, so the keys written by executeData must match
 * those they look up.
 */
#include "services/mcp/mcp_resource_tools.h"

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_result_content.h"

namespace tl {

namespace {

/// The text form of a member, trimmed; empty when absent or null.
QString resourceInputText(const Json &input, const char *key) {
    // The checks come first because the callers pass model input unchecked. A string is used as is
    // and other values in their JSON form, so the number 42 becomes "42". Whitespace alone trims
    // to empty, which callers treat the same as an absent member.
    if (!input.is_object()) return {};
    const auto it = input.find(key);
    if (it == input.end() || it->is_null()) return {};
    return (it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump())).trimmed();
}

// The failure is returned as ordinary data rather than thrown, so the model gets a result it can
// read and act on.
Json resourceNotConnected(const QString &name) {
    return Json{{"ok", false},
                {"error", toStd(QStringLiteral("MCP server \"") + name +
                                QStringLiteral("\" is not connected. Check MCP settings and retry."))}};
}

}  // namespace

QString ListMcpResourcesTool::description() const {
    return QStringLiteral(
        "List resources exposed by connected MCP servers. Use this before reading a specific MCP resource URI. Useful when you "
        "need docs, files, or dataset-like resources advertised by those servers. Omit server_name to list resources across "
        "ALL connected servers.");
}

// There is no "required" entry, so an empty object is valid input and selects all live
// connections.
Json ListMcpResourcesTool::parametersSchema() const {
    return Json{{"type", "object"},
                {"properties",
                 {{"server_name",
                   {{"type", "string"},
                    {"description", "Optional MCP server name filter (e.g. \"notion\", \"time\"). Omit to aggregate every "
                                    "connected server."}}}}},
                {"additionalProperties", false}};
}

std::optional<QString> ListMcpResourcesTool::renderToolUseMessage(const Json &input, bool) const {
    // The contains test must precede the indexing, since operator[] on a const Json requires the
    // key to exist.
    if (input.is_object() && input.contains("server_name") && !input["server_name"].is_null())
        return QStringLiteral("server: \"") + resourceInputText(input, "server_name") + u'"';
    return QString();
}

// Unlike the display message, this takes only a real string and leaves it untrimmed; other input
// gives an empty string.
std::optional<QString> ListMcpResourcesTool::toAutoClassifierInput(const Json &input) const {
    if (input.is_object() && input.contains("server_name") && input["server_name"].is_string())
        return fromStd(input["server_name"].get<std::string>());
    return QString();
}

std::optional<ToolCardResult> ListMcpResourcesTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    // A missing count reads as 0 and shows the empty text; 1 gives "Found 1 resource" and 3 gives
    // "Found 3 resources".
    const qint64 count = data.is_object() ? jsonInt(data, "count", 0) : 0;
    card.summary = count == 0 ? QStringLiteral("(No resources found)")
                              : QStringLiteral("Found ") + QString::number(count) +
                                    (count == 1 ? QStringLiteral(" resource") : QStringLiteral(" resources"));
    return card;
}

QCoro::Task<Json> ListMcpResourcesTool::executeData(Json input) {
    const QString name = resourceInputText(input, "server_name");
    McpConnectionLookup *manager = _manager ? _manager() : nullptr;
    // Only an explicitly named server can produce the error. With no name and no manager, the
    // server list is empty and the answer is a count of 0.
    if (!name.isEmpty() && (!manager || !manager->tryGetClient(name))) co_return resourceNotConnected(name);
    const QStringList servers = !name.isEmpty() ? QStringList{name} : (manager ? manager->liveConnectionNames() : QStringList());
    Json resources = Json::array();
    for (const QString &server : servers) {
        // Looked up again for each server because the co_await below can suspend, and a connection
        // may be gone by the next turn. The shared_ptr keeps this client alive while its listing
        // is pending.
        const std::shared_ptr<McpClient> client = manager ? manager->tryGetClient(server) : nullptr;
        // A connected server without the resources capability is skipped without an error, even
        // when it was named in the filter.
        if (!client || !client->capabilities().resources) continue;
        std::vector<McpResourceDescriptor> listed;
        try {
            auto listing = client->listResources();
            listed = co_await listing;
        } catch (...) {
            continue;  // a server whose listing fails contributes nothing
        }
        for (const McpResourceDescriptor &r : listed) {
            Json entry = Json::object();
            entry["server"] = toStd(server);
            entry["uri"] = toStd(r.uri);
            entry["name"] = toStd(r.name);
            // Description and MIME type are left out when the server gave none, so readers must
            // treat both keys as optional.
            if (!r.description.isEmpty()) entry["description"] = toStd(r.description);
            if (r.mimeType) entry["mime_type"] = toStd(*r.mimeType);
            resources.push_back(std::move(entry));
        }
    }
    Json out = Json::object();
    if (!name.isEmpty()) out["server_name"] = toStd(name);
    // The size has to be read before the next line moves the array away.
    out["count"] = resources.size();
    out["resources"] = std::move(resources);
    co_return out;
}

QString ReadMcpResourceTool::description() const {
    return QStringLiteral(
        "Read one MCP resource by URI from a connected MCP server. Use after list_mcp_resources. Returns normalized content "
        "blocks plus a plain text summary for quick reasoning.");
}

Json ReadMcpResourceTool::parametersSchema() const {
    return Json{{"type", "object"},
                {"properties",
                 {{"server_name", {{"type", "string"}, {"description", "Configured MCP server name."}}},
                  {"uri", {{"type", "string"}, {"description", "Resource URI returned by list_mcp_resources."}}}}},
                {"required", {"server_name", "uri"}},
                {"additionalProperties", false}};
}

std::optional<QString> ReadMcpResourceTool::renderToolUseMessage(const Json &input, bool) const {
    const QString uri = resourceInputText(input, "uri");
    if (uri.isEmpty()) return QString();
    QString out = QStringLiteral("uri: \"") + uri + u'"';
    if (input.is_object() && input.contains("server_name") && input["server_name"].is_string() &&
        !input["server_name"].get<std::string>().empty())
        out += QStringLiteral(", server: \"") + fromStd(input["server_name"].get<std::string>()) + u'"';
    return out;
}

// Both parts are joined by one space, which stays even when either part is empty.
std::optional<QString> ReadMcpResourceTool::toAutoClassifierInput(const Json &input) const {
    return resourceInputText(input, "server_name") + u' ' + resourceInputText(input, "uri");
}

std::optional<ToolCardResult> ReadMcpResourceTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    const auto content = data.is_object() ? data.find("content") : data.end();
    // The object test comes first, so the iterator is examined only when it came from a real
    // lookup.
    if (!data.is_object() || content == data.end() || !content->is_array() || content->empty()) {
        card.summary = QStringLiteral("(No content)");
        return card;
    }
    QString title = QStringLiteral("Read ") + QString::number(content->size()) + QStringLiteral(" block(s)");
    // Only the first non-blank summary line joins the title: two blocks with the summary
    // "\nHello\nWorld" give "Read 2 block(s) — Hello".
    for (const QString &line : jsonString(data, "summary").split(u'\n')) {
        if (line.trimmed().isEmpty()) continue;
        title += QStringLiteral(" — ") + line;
        break;
    }
    card.summary = title;
    return card;
}

QCoro::Task<Json> ReadMcpResourceTool::executeData(Json input) {
    const QString server = resourceInputText(input, "server_name");
    const QString uri = resourceInputText(input, "uri");
    // The schema's string type still admits blank values, so both arguments are checked after
    // trimming. These errors are thrown before any connection is looked up, whereas a missing
    // connection is returned as data.
    if (server.isEmpty()) throw ToolArgumentError(QStringLiteral("server_name is required"));
    if (uri.isEmpty()) throw ToolArgumentError(QStringLiteral("uri is required"));
    McpConnectionLookup *manager = _manager ? _manager() : nullptr;
    const std::shared_ptr<McpClient> client = manager ? manager->tryGetClient(server) : nullptr;
    if (!client) co_return resourceNotConnected(server);
    auto reading = client->readResource(uri);
    // No try block surrounds this await, so an error from the read ends the coroutine and passes
    // to whoever awaits it.
    const Json answer = co_await reading;
    std::vector<Json> contents;
    // An answer without a "contents" array leaves the list empty, and entries that are not objects
    // are dropped. Binary payloads are stripped from each item before normalizing, so the content
    // and summary are both built from the reduced items.
    if (const auto it = answer.find("contents"); it != answer.end() && it->is_array())
        for (const Json &item : *it)
            if (item.is_object()) contents.push_back(stripMcpBinaryPayload(item));
    const Json content = normalizeMcpContent(contents);
    // The summary is made from the normalized blocks, copied into a vector, so it describes the
    // same content that is returned beside it.
    std::vector<Json> normal(content.begin(), content.end());
    Json out = Json::object();
    out["server_name"] = toStd(server);
    out["uri"] = toStd(uri);
    out["content"] = content;
    out["summary"] = toStd(summarizeMcpContent(normal));
    co_return out;
}

}  // namespace tl
