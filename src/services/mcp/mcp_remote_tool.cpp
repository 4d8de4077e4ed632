/*
 * Presents one tool of an MCP server as a tool of the program: its names, schema and cards for
 * display, and its execution. A call runs from execute through _runWithAttachments, which owns
 * cancelling, progress, the running log and one retry after a lost session, then
 * _callWithUrlElicitationRetry, which has the user open a URL when the server asks for it, and
 * _callToolOnce. The answer is packed into a JSON envelope whose "model_text" has passed the
 * large-output policy; formatToolResult and buildToolResultCard later read that envelope. Errors
 * reported by the tool come back as data, while failures of the connection or protocol are thrown.
 */
#include "services/mcp/mcp_remote_tool.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>

#include "services/mcp/mcp_result_content.h"
#include "services/mcp/normalization.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "tool_registry.h"
#include "utils/log.h"

namespace tl {

namespace {

// Counted in QString's UTF-16 units; the truncation mark is added on top, so a cut description is
// slightly longer than this.
constexpr qint64 kRemoteDescriptionCap = 2048;
constexpr qint64 kRemoteTokenLimit = 25000;
constexpr int kRemoteTextCap = 100000;
// In milliseconds: 1,800,000 is 30 minutes, used when the options set no timeout.
constexpr std::chrono::milliseconds kRemoteDefaultTimeout{1800000};

// Strings come out bare and other values as JSON, so "a" gives a and [1] gives [1].
QString remoteValueText(const Json &value) {
    if (value.is_string()) return fromStd(value.get<std::string>());
    return fromStd(value.dump());
}

/// A member that must be a text when present ("the call fails with a type error" otherwise).
std::optional<QString> remoteStrictText(const Json &data, const char *key) {
    const auto it = data.find(key);
    if (it == data.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw McpTypeError(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    return fromStd(it->get<std::string>());
}

}  // namespace

McpRemoteTool::McpRemoteTool(McpRemoteToolOptions options)
    : _o(std::move(options)), _reporter(_o.progressReporter), _name(buildMcpToolName(_o.serverName, _o.toolName)) {}

// Only a real JSON true counts: a missing hint, the string "true" or the number 1 are all read as
// false.
bool McpRemoteTool::_annotationTrue(const char *key) const {
    const Json &a = _o.descriptor.annotations;
    if (!a.is_object()) return false;
    const auto it = a.find(key);
    return it != a.end() && it->is_boolean() && it->get<bool>();
}

QString McpRemoteTool::description() const {
    const QString d = _o.descriptor.description;
    if (d.size() <= kRemoteDescriptionCap) return d;
    return d.left(kRemoteDescriptionCap) + QStringLiteral("… [truncated]");
}

// A missing or empty schema becomes an object schema without properties, so callers always receive
// a JSON object.
Json McpRemoteTool::parametersSchema() const {
    const Json &schema = _o.descriptor.inputSchema;
    if (!schema.is_object() || schema.empty()) return Json{{"type", "object"}, {"properties", Json::object()}};
    return schema;
}

// Runs of whitespace, line breaks included, become one space, so "read \n files " gives "read
// files". A hint with nothing left counts as absent.
std::optional<QString> McpRemoteTool::searchHint() const {
    const Json &meta = _o.descriptor.meta;
    if (!meta.is_object()) return std::nullopt;
    const auto it = meta.find("varavavav/searchHint");
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    static const QRegularExpression runs(QStringLiteral("\\s+"));
    const QString hint = fromStd(it->get<std::string>()).replace(runs, QStringLiteral(" ")).trimmed();
    if (hint.isEmpty()) return std::nullopt;
    return hint;
}

ToolDisplayKind McpRemoteTool::displayKind() const {
    return _annotationTrue("readOnlyHint") ? ToolDisplayKind::read : ToolDisplayKind::normal;
}

QString McpRemoteTool::userFacingName(const Json &) const {
    // The server and the tool are always named: a title is the server's own text and could
    // pass the call off as a built-in tool ("Read"), so it only stands beside them.
    const QString name = _o.serverName + QStringLiteral(" · ") + _o.toolName;
    const Json &a = _o.descriptor.annotations;
    if (!a.is_object()) return name;
    const auto it = a.find("title");
    if (it == a.end() || !it->is_string()) return name;
    // Simplifying folds line breaks and repeated spaces, so the server's title cannot spread over
    // several lines. Server "files", tool "read" and title "Read file" give "files · read — Read
    // file".
    const QString title = fromStd(it->get<std::string>()).simplified();
    if (title.isEmpty() || title == _o.toolName) return name;
    return name + QStringLiteral(" — ") + title;
}

// Arguments become key=value pairs joined by spaces: {"n": 2, "path": "a b"} gives "n=2 path=a b".
// Without arguments the bare tool name stands in.
std::optional<QString> McpRemoteTool::toAutoClassifierInput(const Json &input) const {
    if (!input.is_object() || input.empty()) return _o.toolName;
    QStringList parts;
    for (auto it = input.begin(); it != input.end(); ++it) parts << fromStd(it.key()) + u'=' + remoteValueText(it.value());
    return parts.join(u' ');
}

std::optional<QString> McpRemoteTool::renderToolUseMessage(const Json &input, bool verbose) const {
    if (!input.is_object() || input.empty()) return QString();
    QStringList parts;
    for (auto it = input.begin(); it != input.end(); ++it) {
        QString encoded = fromStd(it.value().dump());
        // The limit applies to each value's JSON text, quotes included, not to the whole line. A
        // string of 100 letters is 102 characters encoded and is cut to the opening quote, 79
        // letters and the ellipsis.
        if (!verbose && encoded.size() > 80) {
            encoded = encoded.left(80);
            while (!encoded.isEmpty() && encoded.back().isSpace()) encoded.chop(1);
            encoded += QStringLiteral("…");
        }
        parts << fromStd(it.key()) + QStringLiteral(": ") + encoded;
    }
    return parts.join(QStringLiteral(", "));
}

// Prefers the "model_text" that _envelopeWithAttachments stored. Error envelopes, and results
// whose blocks gave no text, have none and fall back to a summary of the content blocks.
QString McpRemoteTool::formatToolResult(const Json &data) const {
    if (data.is_object()) {
        const auto text = data.find("model_text");
        if (text != data.end() && text->is_string() && !text->get<std::string>().empty()) return fromStd(text->get<std::string>());
        const auto content = data.find("content");
        if (content != data.end() && content->is_array()) return summarizeMcpContent(mcpObjectElements(*content), kRemoteTextCap);
    }
    return QString();
}

std::optional<ToolCardResult> McpRemoteTool::buildToolResultCard(const Json &data, bool verbose) const {
    ToolCardResult card;
    if (!data.is_object()) {
        card.summary = QStringLiteral("Result received");
        return card;
    }
    // Tested before the content, because an error envelope carries both. The card shows only the
    // first line of the message, or the error's name when the message is missing or empty.
    if (const auto error = data.find("error"); error != data.end() && error->is_string()) {
        const auto message = data.find("message");
        QString title;
        if (message != data.end() && message->is_string() && !message->get<std::string>().empty())
            title = fromStd(message->get<std::string>()).section(u'\n', 0, 0);
        else
            title = QStringLiteral("Error: ") + fromStd(error->get<std::string>());
        card.summary = title;
        card.isError = true;
        return card;
    }
    const auto content = data.find("content");
    if (content == data.end() || !content->is_array()) {
        card.summary = QStringLiteral("Result received");
        return card;
    }
    const std::vector<Json> blocks = mcpObjectElements(*content);
    // The compact form for a sent message is tried only on non-verbose cards; verbose ones go on
    // to the full text.
    if (!verbose) {
        if (const auto sent = tryMcpSlackSendCompact(blocks)) {
            card.summary = QStringLiteral("Sent a message to ") + sent->first;
            card.body = sent->second;
            card.expandable = true;
            return card;
        }
    }
    const QString display = formatMcpDisplayText(blocks);
    if (display.isEmpty()) {
        card.summary = QStringLiteral("(No content)");
        return card;
    }
    card.summary = mcpUnwrapExtrasSummary(blocks);
    card.body = display;
    card.expandable = true;
    // Verbose cards show the whole body: a height no transcript reaches stands for no limit.
    card.maxBodyHeight = verbose ? std::numeric_limits<int>::max() / 2 : 400;
    card.estimatedTokens = estimateMcpContentTokens(blocks);
    return card;
}

QCoro::Task<ToolOutcome> McpRemoteTool::execute(Json input) {
    // Read before the first suspension: the dispatch's context is current only until then.
    AbortSignalPtr parent = currentToolCallAbortSignal();
    if (!parent) parent = currentToolAbortSignal();
    auto validating = validateInput(input);
    const ToolValidation validation = co_await validating;
    // Thrown before a client is asked for, so rejected arguments never reach the server.
    if (!validation.ok) throw ToolArgumentError(validation.message.value_or(QStringLiteral("validateInput failed")));
    auto running = _runWithAttachments(std::move(input), std::move(parent));
    ToolOutcome outcome = co_await running;
    co_return outcome;
}

// Tells failures that a fresh session may cure from the rest, by rethrowing and matching the type.
// Code -32000 counts only on streamable HTTP and only with "Connection closed" in the message,
// while -32001 counts on any transport. HTTP failures count only with status 401.
bool McpRemoteTool::_isSessionFailure(const std::exception_ptr &error) const {
    try {
        std::rethrow_exception(error);
    } catch (const JsonRpcError &e) {
        if (e.code() == -32001) return true;
        return _o.isStreamableHttp && e.code() == -32000 && e.message().contains(QStringLiteral("Connection closed"));
    } catch (const McpHttpException &e) {
        return e.statusCode() == 401;
    } catch (const McpSseAuthException &) {
        return true;
    } catch (...) {
        return false;
    }
}

QCoro::Task<ToolOutcome> McpRemoteTool::_runWithAttachments(Json input, AbortSignalPtr parentSignal) {
    std::optional<QString> id;
    Json arguments = input.is_object() ? input : Json::object();
    // The id travels inside the arguments, so it is taken out before they are sent; _callToolOnce
    // passes it on as request metadata instead. An id that is not a string is removed too, and the
    // call then runs without progress reports.
    if (const auto it = arguments.find("_tool_use_id"); it != arguments.end()) {
        if (it->is_string()) id = fromStd(it->get<std::string>());
        arguments.erase(it);
    }
    // The call gets its own signal because it can be aborted from two sides: the parent signal and
    // the reporter's cancel. Both listeners hold it weakly, so a listener that outlives the call
    // neither keeps the signal alive nor touches a destroyed one.
    const AbortSignalPtr signal = makeAbortSignal();
    if (parentSignal) {
        std::weak_ptr<AbortSignal> weak = signal;
        parentSignal->addAbortListener([weak] {
            if (auto s = weak.lock()) s->abort();
        });
    }
    QPointer<McpProgressReporter> reporter = _reporter;
    if (reporter && id) {
        reporter->start(*id);
        std::weak_ptr<AbortSignal> weak = signal;
        reporter->registerCancel(*id, [weak] {
            if (auto s = weak.lock()) s->abort();
        });
    }
    const QString server = _o.serverName;
    const QString tool = _o.toolName;
    auto timer = std::make_unique<QTimer>();
    QElapsedTimer elapsed;
    elapsed.start();
    // The elapsed timer is captured by value after it was started, so the copy keeps measuring
    // from the beginning of the call.
    QObject::connect(timer.get(), &QTimer::timeout, [server, tool, elapsed] {
        logLine(QStringLiteral("[mcp/") + server + QStringLiteral("] Tool '") + tool + QStringLiteral("' still running (") +
                QString::number(elapsed.elapsed() / 1000) + QStringLiteral(" elapsed)"));
    });
    timer->start(30000);
    // Called on each way out of the loop, but not before the retry, so the log timer and the
    // progress entry cover both attempts.
    auto finish = [&timer, reporter, id] {
        timer->stop();
        if (reporter && id) reporter->clear(*id);
    };

    int retries = 0;
    while (true) {
        std::exception_ptr failure;
        try {
            // Asked for again on each attempt, so the retry does not reuse the client pointer of
            // the failed one.
            auto connecting = _connectedClient();
            std::shared_ptr<McpClient> client = co_await connecting;
            auto calling = _callWithUrlElicitationRetry(client, arguments, signal, id);
            const McpToolCallResult result = co_await calling;
            ToolOutcome outcome = _envelopeWithAttachments(result);
            finish();
            co_return outcome;
        } catch (...) {
            failure = std::current_exception();
        }
        const bool sessionFailure = _isSessionFailure(failure);
        // Only the first session failure is retried. The owner is told before the loop starts
        // over, so that it can act on the broken connection before a client is requested again.
        // The tool call is sent anew with the same arguments.
        if (sessionFailure && retries == 0) {
            logLine(QStringLiteral("[mcp/") + server + QStringLiteral("] Retrying tool '") + tool +
                    QStringLiteral("' after session recovery"));
            if (_o.onFailure) _o.onFailure(server, failure);
            ++retries;
            continue;
        }
        bool cancelled = false;
        bool transportClosed = false;
        // Rethrown just to learn its type; the exception itself stays in failure for logging and
        // for the final throw.
        try {
            std::rethrow_exception(failure);
        } catch (const McpRequestCancelled &) {
            cancelled = true;
        } catch (const McpTransportClosedError &) {
            transportClosed = true;
        } catch (...) {
        }
        if (cancelled) {
            finish();
            // A cancelled call ends as an ordinary result with empty content, so neither an
            // exception nor onFailure reports it.
            co_return ToolOutcome::fromData(Json{{"content", Json::array()}});
        }
        // A second session failure is reported again here, and a closed transport is reported
        // without a retry. Other failures leave the connection's owner uninformed.
        if ((sessionFailure || transportClosed) && _o.onFailure) _o.onFailure(server, failure);
        logLine(QStringLiteral("[mcp/") + server + u'/' + tool + QStringLiteral("] call failed: ") + mcpErrorText(failure));
        finish();
        std::rethrow_exception(failure);
    }
}

// Prefers the getter that may establish the connection over the plain one. No getter and a null
// client end in the same "not connected" error, so callers get a non-null client or an exception.
QCoro::Task<std::shared_ptr<McpClient>> McpRemoteTool::_connectedClient() {
    const McpClientGetter getter = _o.ensureConnected ? _o.ensureConnected : _o.clientGetter;
    if (!getter) throw StateError(QStringLiteral("server ") + _o.serverName + QStringLiteral(" not connected"));
    auto getting = getter();
    std::shared_ptr<McpClient> client = co_await getting;
    if (!client) throw StateError(QStringLiteral("server ") + _o.serverName + QStringLiteral(" not connected"));
    co_return client;
}

QCoro::Task<McpToolCallResult> McpRemoteTool::_callToolOnce(std::shared_ptr<McpClient> client, Json arguments,
                                                            AbortSignalPtr signal, std::optional<QString> id) {
    McpCallToolOptions options;
    options.abortSignal = signal;
    options.arguments = std::move(arguments);
    if (id) options.meta = Json{{"ruvorizava/toolUseId", toStd(*id)}};
    QPointer<McpProgressReporter> reporter = _reporter;
    if (reporter && id) {
        const QString key = *id;
        // Progress may arrive after the reporter is gone, so the pointer is tested on each report.
        options.onProgress = [reporter, key](const McpProgress &p) {
            if (reporter) reporter->report(key, p.message, p.progress, p.total);
        };
    }
    options.timeout = _o.timeout.value_or(kRemoteDefaultTimeout);
    auto calling = client->callTool(_o.toolName, std::move(options));
    McpToolCallResult result = co_await calling;
    co_return result;
}

// Error -32042 means that the user must complete a step at a URL before the tool can go on. Each
// round waits for all the steps the server named and then repeats the call with the same
// arguments.
QCoro::Task<McpToolCallResult> McpRemoteTool::_callWithUrlElicitationRetry(std::shared_ptr<McpClient> client, Json arguments,
                                                                           AbortSignalPtr signal, std::optional<QString> id) {
    int count = 0;
    while (true) {
        // Copied out of the handler because C++ allows no co_await inside a catch block, and the
        // steps below must wait for the user.
        std::optional<JsonRpcError> refusal;
        try {
            auto once = _callToolOnce(client, arguments, signal, id);
            McpToolCallResult result = co_await once;
            co_return result;
        } catch (const JsonRpcError &error) {
            // With count at 0, 1 and 2 the user is asked and the call repeated; the refusal of the
            // fourth call is thrown on.
            if (error.code() != -32042 || count >= 3) throw;
            refusal = error;
        }
        const std::vector<McpUrlElicitation> steps = parseUrlElicitations(*refusal, _o.serverName);
        if (steps.empty()) {
            logLine(QStringLiteral("[mcp/") + _o.serverName + u'/' + _o.toolName + QStringLiteral("] Tool \"") + _o.toolName +
                    QStringLiteral("\" returned -32042 but no valid elicitations in error data"));
            throw JsonRpcError(*refusal);
        }
        if (!_o.urlCompletionWaiter) throw JsonRpcError(*refusal);
        for (const McpUrlElicitation &step : steps) {
            auto waiting = _o.urlCompletionWaiter(_o.serverName, step.message, step.url, step.elicitationId);
            const QString action = co_await waiting;
            // The first step that is not accepted ends the call, and later steps are not shown.
            // The answer is a normal text result without the error flag, so the model reads the
            // reason.
            if (action != QStringLiteral("accept")) {
                McpToolCallResult declined;
                const QString verb = action == QStringLiteral("decline") ? QStringLiteral("declined") : QStringLiteral("canceled");
                declined.content.push_back(Json{
                    {"type", "text"},
                    {"text", toStd(QStringLiteral("URL elicitation was ") + verb + QStringLiteral(" by the user. The tool \"") +
                                   _o.toolName +
                                   QStringLiteral("\" could not complete because it requires the user to open a URL."))}});
                co_return declined;
            }
            logLine(QStringLiteral("[mcp/") + _o.serverName + QStringLiteral("] Elicitation ") + step.elicitationId +
                    QStringLiteral(" completed, retrying tool call"));
        }
        ++count;
    }
}

// Reads the "elicitations" list first and skips entries that are not in "url" mode or lack a
// string member. If no entry is usable, a single "url" beside it is tried.
std::vector<McpUrlElicitation> McpRemoteTool::parseUrlElicitations(const JsonRpcError &error, const QString &serverName) {
    const Json data = error.data() && error.data()->is_object() ? *error.data() : Json::object();
    std::vector<McpUrlElicitation> out;
    if (const auto list = data.find("elicitations"); list != data.end() && list->is_array()) {
        for (const Json &e : *list) {
            if (!e.is_object() || e.value("mode", Json()) != Json("url")) continue;
            const auto url = e.find("url");
            const auto eid = e.find("elicitationId");
            const auto message = e.find("message");
            if (url == e.end() || !url->is_string() || eid == e.end() || !eid->is_string() || message == e.end() ||
                !message->is_string())
                continue;
            out.push_back({fromStd(eid->get<std::string>()), fromStd(message->get<std::string>()), fromStd(url->get<std::string>())});
        }
        if (!out.empty()) return out;
    }
    // The single form is strict where the list is lenient: a member of the wrong type throws
    // McpTypeError. A missing or blank URL gives no steps, a blank message gets a default text,
    // and a missing id stays empty.
    const QString url = remoteStrictText(data, "url").value_or(QString()).trimmed();
    if (url.isEmpty()) return {};
    QString message = remoteStrictText(data, "message").value_or(QString()).trimmed();
    if (message.isEmpty())
        message = QStringLiteral("Server \"") + serverName +
                  QStringLiteral("\" needs you to complete a step in the browser before this call can continue.");
    const QString eid = remoteStrictText(data, "elicitationId").value_or(QString());
    return {McpUrlElicitation{eid, message, url}};
}

QString McpRemoteTool::truncateMcpText(const QString &text) {
    if (text.size() <= kRemoteTextCap) return text;
    static const QString notice = QStringLiteral(
        "\n\n[OUTPUT TRUNCATED - exceeded 25000 token limit]\n\nThe tool output was truncated. If this MCP server provides "
        "pagination or filtering tools, use them to retrieve specific portions of the data. If pagination is not available, "
        "inform the user that you are working with truncated output and results may be incomplete.");
    // The notice is counted within the cap, so a cut text is exactly kRemoteTextCap characters
    // long.
    return text.left(kRemoteTextCap - notice.size()) + notice;
}

// Image blocks count, and so do embedded resources with blob data of an attachable image type.
// Resources without a string MIME type do not.
bool McpRemoteTool::_contentContainsImages(const std::vector<Json> &content) {
    for (const Json &block : content) {
        if (block.value("type", Json()) == Json("image")) return true;
        const auto r = block.find("resource");
        if (r == block.end() || !r->is_object()) continue;
        const auto blob = r->find("blob");
        const auto mime = r->find("mimeType");
        if (blob != r->end() && blob->is_string() && mime != r->end() && mime->is_string() &&
            isAttachableMcpImageMime(fromStd(mime->get<std::string>())))
            return true;
    }
    return false;
}

Json McpRemoteTool::_resultEnvelope(const McpToolCallResult &result) const {
    Json content = Json::array();
    // Binary payloads are stripped before the blocks enter the envelope. The unstripped blocks in
    // result.content are what transformMcpResultBlocks works on later.
    for (const Json &block : result.content) content.push_back(stripMcpBinaryPayload(block));
    Json data = Json::object();
    if (result.isError) {
        QString message = QStringLiteral("Unknown error");
        // The message comes from the first block if that is text, or from the result's own error
        // when there are no blocks. Anything else stays "Unknown error".
        if (result.content.empty()) {
            if (result.error) message = *result.error;
        } else {
            const Json &first = result.content.front();
            const auto text = first.find("text");
            if (first.value("type", Json()) == Json("text") && text != first.end()) message = remoteValueText(*text);
        }
        logLine(QStringLiteral("[mcp/") + _o.serverName + QStringLiteral("] ") + message);
        data["ok"] = false;
        data["error"] = "McpToolError";
        data["message"] = toStd(message);
    }
    data["content"] = std::move(content);
    if (result.structuredContent) data["structured"] = *result.structuredContent;
    if (result.meta) data["meta"] = *result.meta;
    return data;
}

// One source supplies the model's text, in the order toolResult, structuredContent, content
// blocks. Images are attached only in the last case. An error envelope returns early without
// "model_text".
ToolOutcome McpRemoteTool::_envelopeWithAttachments(const McpToolCallResult &result) const {
    ToolOutcome outcome;
    outcome.data = _resultEnvelope(result);
    if (result.isError) return outcome;
    if (result.toolResult) {
        outcome.data["model_text"] = toStd(_applyLargeOutputPolicy(*result.toolResult, std::nullopt, McpResultType::toolResult));
    } else if (result.structuredContent) {
        const QString text = fromStd(result.structuredContent->dump());
        outcome.data["model_text"] = toStd(_applyLargeOutputPolicy(text, inferCompactSchema(*result.structuredContent),
                                                                   McpResultType::structuredContent));
    } else {
        const McpTransformedBlocks transformed = transformMcpResultBlocks(result.content, _o.contentSaver, _o.serverName);
        if (!transformed.text.isEmpty()) {
            Json blocks = Json::array();
            for (const Json &b : transformed.blocks) blocks.push_back(b);
            outcome.data["model_text"] = toStd(_applyLargeOutputPolicy(
                transformed.text, inferCompactSchema(blocks), McpResultType::contentArray, blocks,
                int(transformed.photoRefs.size()), _contentContainsImages(result.content)));
        }
        // Images travel in an extra user message marked as meta, beside the result's text. This
        // happens even when the blocks gave no text.
        if (!transformed.photoRefs.empty()) {
            ExtraMessage message;
            message.role = QStringLiteral("user");
            message.text = QStringLiteral("<image: mcp ") + _o.serverName + u'/' + _o.toolName + u'>';
            message.isMeta = true;
            message.isToolDelivery = false;
            message.photoRefs = transformed.photoRefs;
            outcome.extraMessages.push_back(std::move(message));
        }
    }
    return outcome;
}

QString McpRemoteTool::_applyLargeOutputPolicy(const QString &text, const std::optional<QString> &schema, McpResultType type,
                                               const std::optional<Json> &persistPayloadBlocks, int imageCount,
                                               bool hasImages) const {
    // Estimates a token per four characters and 1,600 per image, with integer division. Text alone
    // passes up to 100,003 characters (100,003 / 4 = 25,000); with two images it passes up to
    // 87,203 (21,800 + 3,200 = 25,000).
    const qint64 estimate = text.size() / 4 + 1600 * qint64(imageCount);
    if (estimate <= kRemoteTokenLimit) return text;
    // Results with images are cut in place and never saved to a file.
    if (hasImages) return truncateMcpText(text);
    // Content arrays are saved as indented JSON blocks and the other kinds as the text itself. The
    // length given to the model is that of this payload, which can differ from the text that was
    // measured.
    const QString payload = persistPayloadBlocks ? fromStd(persistPayloadBlocks->dump(2)) : text;
    // The time in milliseconds sets results of the same tool apart, because saving under an
    // existing name replaces the file.
    const QString baseName = QStringLiteral("mcp-") + normalizeNameForMcp(_o.serverName) + u'-' +
                             normalizeNameForMcp(_o.toolName) + u'-' + QString::number(QDateTime::currentMSecsSinceEpoch());
    const std::optional<McpSavedFile> saved =
        _o.contentSaver ? _o.contentSaver(payload.toUtf8(), QStringLiteral("text/plain"), baseName) : std::nullopt;
    // Covers both a missing saver and a failed write. The output itself is not passed on; the
    // model gets only its size and advice to fetch smaller portions.
    if (!saved)
        return QStringLiteral("Error: result (") + withThousands(payload.size()) +
               QStringLiteral(" characters) exceeds maximum allowed tokens. Failed to save output to file: write failed. If "
                              "this MCP server provides pagination or filtering tools, use them to retrieve specific portions "
                              "of the data.");
    return getLargeOutputInstructions(saved->filepath, payload.size(), getFormatDescription(type, schema));
}

}  // namespace tl
