/*
 * Runs the client side of an MCP connection: requests go out through one JSON-RPC peer, and the
 * answers are checked and turned into plain structs. initialize() has to succeed first, because
 * the listing, calling, prompt and resource methods throw until it has; handlers for messages the
 * server starts can be registered earlier. Answers are read leniently where an optional member is
 * absent or null, and strictly where a member that is read as text, list or object has another
 * JSON kind, which mostly ends in McpTypeError. Abort listeners of running tool calls share the
 * peer through a weak pointer.
 */
#include "services/mcp/mcp_client.h"

#include <QRegularExpression>
#include <QUrl>

#include "services/mcp/unicode_sanitize.h"

namespace tl {

namespace {
// Limit of 30 seconds for the handshake, the lists, prompts and resource reads. Tool calls take
// theirs from McpCallToolOptions instead.
constexpr std::chrono::milliseconds kMcpRequestTimeout{30000};

// Being noreturn, it lets callers go straight on to read the value as the expected kind after the
// check.
[[noreturn]] void mcpWrongKind(const char *member, const char *expected) {
    throw McpTypeError(QStringLiteral("\"%1\" must be %2").arg(QLatin1String(member), QLatin1String(expected)));
}

// Null counts as absent: {} and {"name": null} both fail with "is required", while {"name": 5}
// fails with "must be a string". An empty text passes.
QString mcpRequiredText(const Json &json, const char *member) {
    const auto it = json.find(member);
    if (it == json.end() || it->is_null()) throw McpTypeError(QStringLiteral("\"%1\" is required").arg(QLatin1String(member)));
    if (!it->is_string()) mcpWrongKind(member, "a string");
    return fromStd(it->get<std::string>());
}

// Absent and null both give nullopt, but an empty text is a value, so the value_or() fallbacks of
// the callers do not replace "".
std::optional<QString> mcpOptText(const Json &json, const char *member) {
    const auto it = json.find(member);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) mcpWrongKind(member, "a string");
    return fromStd(it->get<std::string>());
}

// Absent and null become an empty object, so callers can search the result without testing it
// first.
Json mcpOptObject(const Json &json, const char *member) {
    const auto it = json.find(member);
    if (it == json.end() || it->is_null()) return Json::object();
    if (!it->is_object()) mcpWrongKind(member, "an object");
    return *it;
}

/// The text form of any JSON value: a text as itself, everything else as its JSON encoding.
QString mcpValueText(const Json &value) {
    // Taking the text directly avoids the quotes and escapes dump() would add: the JSON text "ok"
    // gives ok, while {"code":1} gives {"code":1}.
    if (value.is_string()) return fromStd(value.get<std::string>());
    return fromStd(value.dump());
}
}  // namespace

// Only the name is required. A tool without one throws, and since _list() does not catch that, the
// whole listing fails rather than losing one entry.
McpToolDescriptor McpToolDescriptor::fromJson(const Json &json) {
    McpToolDescriptor d;
    d.name = mcpRequiredText(json, "name");
    d.description = mcpOptText(json, "description").value_or(QString());
    d.inputSchema = mcpOptObject(json, "inputSchema");
    d.annotations = mcpOptObject(json, "annotations");
    d.meta = mcpOptObject(json, "_meta");
    return d;
}

McpPromptDescriptor McpPromptDescriptor::fromJson(const Json &json) {
    McpPromptDescriptor d;
    d.name = mcpRequiredText(json, "name");
    d.description = mcpOptText(json, "description").value_or(QString());
    if (const auto it = json.find("arguments"); it != json.end() && !it->is_null()) {
        if (!it->is_array()) mcpWrongKind("arguments", "a list");
        // Arguments stay raw JSON objects; other entries are dropped without an error, so
        // [{"name":"a"}, 3] yields one argument.
        for (const auto &a : *it)
            if (a.is_object()) d.arguments.push_back(a);
    }
    return d;
}

McpResourceDescriptor McpResourceDescriptor::fromJson(const Json &json) {
    McpResourceDescriptor d;
    d.uri = mcpRequiredText(json, "uri");
    // The uri must be read first, because it stands in for a missing name. A name given as "" is
    // kept as it is.
    d.name = mcpOptText(json, "name").value_or(d.uri);
    d.description = mcpOptText(json, "description").value_or(QString());
    d.mimeType = mcpOptText(json, "mimeType");
    return d;
}

McpServerInfo McpServerInfo::fromJson(const Json &json) {
    McpServerInfo info;
    info.name = mcpOptText(json, "name").value_or(QStringLiteral("unknown"));
    mcpOptText(json, "version");  // must be a text when present; not kept
    return info;
}

McpServerCapabilities McpServerCapabilities::fromJson(const Json &json) {
    McpServerCapabilities c;
    // A capability counts only when its member is an object, even an empty one: {"tools": {}}
    // turns tools on, while "tools": true, null or no member leaves it off without throwing.
    auto flag = [&](const char *member) {
        const auto it = json.find(member);
        return it != json.end() && it->is_object();
    };
    c.tools = flag("tools");
    c.resources = flag("resources");
    c.prompts = flag("prompts");
    mcpOptObject(json, "experimental");  // must be an object when present; not kept
    return c;
}

// Each member is optional, so {} reads as an empty result that is not an error. The optional
// fields let a caller tell a missing structuredContent from an empty one.
McpToolCallResult McpToolCallResult::fromJson(const Json &json) {
    McpToolCallResult r;
    if (const auto it = json.find("content"); it != json.end() && !it->is_null()) {
        if (!it->is_array()) mcpWrongKind("content", "a list");
        for (const auto &c : *it)
            if (c.is_object()) r.content.push_back(c);
    }
    if (const auto it = json.find("isError"); it != json.end() && !it->is_null()) {
        if (!it->is_boolean()) mcpWrongKind("isError", "a boolean");
        r.isError = it->get<bool>();
    }
    if (const auto it = json.find("structuredContent"); it != json.end() && !it->is_null()) {
        if (!it->is_object()) mcpWrongKind("structuredContent", "an object");
        r.structuredContent = *it;
    }
    if (const auto it = json.find("_meta"); it != json.end() && !it->is_null()) {
        if (!it->is_object()) mcpWrongKind("_meta", "an object");
        r.meta = *it;
    }
    // These two accept any JSON kind and keep it as text; an explicit null is also present here
    // and becomes the text null.
    if (const auto it = json.find("toolResult"); it != json.end()) r.toolResult = mcpValueText(*it);
    if (const auto it = json.find("error"); it != json.end()) r.error = mcpValueText(*it);
    return r;
}

Json McpClient::rootsAnswer(const QStringList &paths) {
    static const QRegularExpression drivePath(QStringLiteral("^[A-Za-z]:[\\\\/]"));
    Json roots = Json::array();
    for (const QString &path : paths) {
        if (path.isEmpty()) continue;
        QString uri;
        if (drivePath.match(path).hasMatch()) {
            QUrl url;
            url.setScheme(QStringLiteral("file"));
            url.setPath(QLatin1Char('/') + QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')));
            uri = url.toString(QUrl::FullyEncoded);
        } else {
            uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
        }
        Json root = Json::object();
        root["uri"] = toStd(uri);
        // The name keeps the path exactly as given, with its own separators, while the uri holds
        // the encoded form.
        root["name"] = toStd(path);
        roots.push_back(std::move(root));
    }
    Json answer = Json::object();
    answer["roots"] = std::move(roots);
    return answer;
}

McpClient::McpClient(McpTransportConnection &transport, RootsFunction roots)
    : _rpc(std::make_unique<McpJsonRpc>(transport)), _roots(std::move(roots)) {
    _rpc->onRequest(QStringLiteral("ping"), [](Json) -> QCoro::Task<Json> { co_return Json::object(); });
    // The paths are asked for at each request, so a changed set of roots shows up in the next
    // answer. Without a roots function the answer is an empty list. The handler captures this, so
    // the client must stay at its address while the peer can still call it.
    _rpc->onRequest(QStringLiteral("roots/list"), [this](Json) -> QCoro::Task<Json> {
        const QStringList paths = _roots ? _roots() : QStringList();
        co_return rootsAnswer(paths);
    });
}

// Once it has succeeded, further calls return the stored capabilities without sending anything.
// The flag is set only at the very end, so await one call before making another.
QCoro::Task<McpServerCapabilities> McpClient::initialize() {
    if (_initialized) co_return _capabilities;
    Json params = Json::object();
    params["protocolVersion"] = kProtocolVersion;
    Json caps = Json::object();
    caps["roots"] = Json::object();
    // Elicitation is announced here, but its handler comes from onServerRequest(); register that
    // before the handshake so the server's first such request finds it.
    caps["elicitation"] = Json::object();
    params["capabilities"] = std::move(caps);
    Json info = Json::object();
    info["name"] = kClientName;
    info["version"] = kClientVersion;
    params["clientInfo"] = std::move(info);
    McpRequestOptions options;
    options.params = std::move(params);
    auto requesting = _rpc->request(QStringLiteral("initialize"), kMcpRequestTimeout, std::move(options));
    const Json result = co_await requesting;
    if (!result.is_object()) throw StateError(QStringLiteral("initialize response is not a JSON object: ") + mcpValueText(result));
    // Everything is parsed into locals before a member is assigned, so an answer with a member of
    // the wrong kind throws and leaves the client's state untouched.
    const McpServerCapabilities capabilities = McpServerCapabilities::fromJson(mcpOptObject(result, "capabilities"));
    std::optional<McpServerInfo> serverInfo;
    // A serverInfo that is not an object is ignored, unlike instructions and protocolVersion
    // below, which throw when they are not texts.
    if (const auto it = result.find("serverInfo"); it != result.end() && it->is_object()) serverInfo = McpServerInfo::fromJson(*it);
    const auto instructions = mcpOptText(result, "instructions");
    const auto protocolVersion = mcpOptText(result, "protocolVersion");
    _capabilities = capabilities;
    _serverInfo = serverInfo;
    _instructions = instructions;
    _protocolVersion = protocolVersion;
    // The flag follows the notification: if sending it fails, isInitialized() stays false, the
    // other methods keep refusing, and a new initialize() repeats the whole handshake.
    auto notifying = _rpc->notify(QStringLiteral("notifications/initialized"));
    co_await notifying;
    _initialized = true;
    co_return _capabilities;
}

void McpClient::_assertInitialized(const char *operation) const {
    if (!_initialized)
        throw StateError(QStringLiteral("Cannot call ") + QLatin1String(operation) + QStringLiteral(" before initialize() succeeds"));
}

/// One of the server's lists ("tools/list" answers {"tools": [...]}): each object entry read as a
/// `Descriptor`, anything else in the list passed over.
template <class Descriptor>
QCoro::Task<std::vector<Descriptor>> McpClient::_list(const char *operation, QString method, const char *member) {
    _assertInitialized(operation);
    auto requesting = _rpc->request(method, kMcpRequestTimeout);
    const Json result = co_await requesting;
    std::vector<Descriptor> out;
    // An answer that is no object, or lacks the list, counts as an empty list; only a list member
    // of the wrong kind is an error.
    if (!result.is_object()) co_return out;
    const auto it = result.find(member);
    if (it == result.end() || it->is_null()) co_return out;
    if (!it->is_array()) mcpWrongKind(member, "a list");
    // The whole list is sanitized before any entry is read, so names, descriptions and nested
    // schemas have all been through it when the descriptors are built.
    for (const auto &e : sanitizeUnicodeDeep(*it))
        if (e.is_object()) out.push_back(Descriptor::fromJson(e));
    co_return out;
}

// Not a coroutine itself: it hands back the task of _list(), so a missing handshake surfaces when
// that task is awaited. The same holds for the two lists below.
QCoro::Task<std::vector<McpToolDescriptor>> McpClient::listTools() {
    return _list<McpToolDescriptor>("listTools", QStringLiteral("tools/list"), "tools");
}

QCoro::Task<std::vector<McpPromptDescriptor>> McpClient::listPrompts() {
    return _list<McpPromptDescriptor>("listPrompts", QStringLiteral("prompts/list"), "prompts");
}

QCoro::Task<std::vector<McpResourceDescriptor>> McpClient::listResources() {
    return _list<McpResourceDescriptor>("listResources", QStringLiteral("resources/list"), "resources");
}

// Cancelling works from two sides that meet in requestId. If the signal fires after the id
// arrived, the listener cancels; if it fires earlier, the listener finds no id and onRequestId
// cancels as soon as it has one. Either way the request is still made, and its outcome arrives
// through the awaited task.
QCoro::Task<McpToolCallResult> McpClient::callTool(QString name, McpCallToolOptions options) {
    _assertInitialized("callTool");
    // The id is known only once the request is made; a signal that fires before that is
    // handled when the id arrives.
    auto requestId = std::make_shared<std::optional<qint64>>();
    // The listener can outlive both this call and the client, so it holds the peer weakly and does
    // nothing once the peer is gone.
    QPointer<McpJsonRpc> rpc(_rpc.get());
    const AbortSignalPtr signal = options.abortSignal;
    if (signal) {
        signal->addAbortListener([requestId, rpc] {
            if (*requestId && rpc) rpc->cancelRequest(**requestId);
        });
    }
    const Json meta = options.meta.is_object() ? options.meta : Json::object();
    Json params = Json::object();
    params["name"] = toStd(name);
    params["arguments"] = options.arguments;
    // Asking for progress sends "_meta" even when it is empty; with neither meta nor a progress
    // callback the member is left out.
    if (!meta.empty() || options.onProgress) params["_meta"] = meta;
    McpRequestOptions request;
    request.params = std::move(params);
    request.reportProgress = static_cast<bool>(options.onProgress);
    request.onProgress = options.onProgress;
    // The id is stored before the signal is tested. In the other order, an abort between the two
    // steps could be missed by both sides.
    request.onRequestId = [requestId, rpc, signal](qint64 id) {
        *requestId = id;
        if (signal && signal->aborted() && rpc) rpc->cancelRequest(id);
    };
    auto requesting = _rpc->request(QStringLiteral("tools/call"), options.timeout, std::move(request));
    const Json result = co_await requesting;
    if (!result.is_object()) throw StateError(QStringLiteral("tools/call response is not a JSON object: ") + mcpValueText(result));
    // A tool that reports failure comes back as a normal result with isError set, so callers have
    // to look at it; exceptions stand for failed requests and malformed answers.
    co_return McpToolCallResult::fromJson(result);
}

// Without arguments the member is left out; an empty object passed in is sent as one. The answer
// is returned as raw JSON, checked only for being an object.
QCoro::Task<Json> McpClient::getPrompt(QString name, std::optional<Json> arguments) {
    _assertInitialized("getPrompt");
    Json params = Json::object();
    params["name"] = toStd(name);
    if (arguments) params["arguments"] = *arguments;
    McpRequestOptions request;
    request.params = std::move(params);
    auto requesting = _rpc->request(QStringLiteral("prompts/get"), kMcpRequestTimeout, std::move(request));
    const Json result = co_await requesting;
    if (!result.is_object()) throw StateError(QStringLiteral("prompts/get response is not a JSON object: ") + mcpValueText(result));
    co_return result;
}

QCoro::Task<Json> McpClient::readResource(QString uri) {
    _assertInitialized("readResource");
    Json params = Json::object();
    params["uri"] = toStd(uri);
    McpRequestOptions request;
    request.params = std::move(params);
    auto requesting = _rpc->request(QStringLiteral("resources/read"), kMcpRequestTimeout, std::move(request));
    const Json result = co_await requesting;
    if (!result.is_object()) throw StateError(QStringLiteral("resources/read response is not a JSON object: ") + mcpValueText(result));
    co_return result;
}

// Needs no handshake, so a handler can be in place before the server's first notification.
void McpClient::onServerNotification(const QString &method, McpJsonRpc::NotificationHandler handler) {
    _rpc->onNotification(method, std::move(handler));
}

void McpClient::onServerRequest(McpJsonRpc::RequestHandler elicitationHandler) {
    _rpc->onRequest(QStringLiteral("elicitation/create"), std::move(elicitationHandler));
}

// Only the peer is closed. isInitialized() stays true afterwards, so ask isClosed() whether the
// connection can still be used.
QCoro::Task<void> McpClient::close() {
    auto closing = _rpc->close();
    co_await closing;
}

}  // namespace tl
