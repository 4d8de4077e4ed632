/*
 * Handles a server's request for user input: checks the parameters, asks the responder and builds
 * the JSON reply. handleElicitationCreate drives this, parsing with fromParams first so that a
 * malformed request fails before the responder is called. Form answers are checked against the
 * schema that came with the request, while url mode carries no content back. buildPending turns
 * the same parsed request into a flat list of fields.
 */
#include "services/mcp/elicitation.h"

#include "services/mcp/mcp_json_rpc.h"
#include "services/mcp/mcp_json_schema.h"

namespace tl {

namespace {

// Null counts as absent; any other value that is not a string is an error.
std::optional<QString> elicitOptText(const Json &params, const char *key) {
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw McpElicitationFormatError(QStringLiteral("elicitation/create \"%1\" must be a string").arg(QLatin1String(key)));
    return fromStd(it->get<std::string>());
}

// Strings are taken as they are, because dump() would put quotes around them; 3 becomes "3" and
// true becomes "true".
QString elicitValueText(const Json &value) {
    if (value.is_string()) return fromStd(value.get<std::string>());
    return fromStd(value.dump());
}

}  // namespace

QString mcpElicitationModeName(McpElicitationMode mode) {
    return mode == McpElicitationMode::url ? QStringLiteral("url") : QStringLiteral("form");
}

namespace {

/// Checks a form's schema: an object type, an object of properties, and a schema that compiles.
void _validateRequestedSchema(const Json &schema) {
    // The object test must come first, since value() throws on other kinds of JSON.
    if (!schema.is_object() || schema.value("type", Json()) != Json("object"))
        throw McpElicitationFormatError(QStringLiteral("requestedSchema.type must be object"));
    const auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object())
        throw McpElicitationFormatError(QStringLiteral("requestedSchema.properties must be an object"));
    // Nothing is kept from this call; the answer is later validated against the schema itself.
    compileMcpSchema(schema);
}

}  // namespace

McpElicitationRequest McpElicitationRequest::fromParams(const Json &params) {
    if (!params.is_object()) throw McpElicitationFormatError(QStringLiteral("elicitation/create missing message"));
    McpElicitationRequest request;
    request.message = elicitOptText(params, "message").value_or(QString()).trimmed();
    // The text is already trimmed, so a message of blanks fails like a missing one.
    if (request.message.isEmpty()) throw McpElicitationFormatError(QStringLiteral("elicitation/create missing message"));
    const auto mode = params.find("mode");
    // Only the exact text "url" selects url mode; a missing or unknown mode is handled as a form.
    request.mode = mode != params.end() && *mode == Json("url") ? McpElicitationMode::url : McpElicitationMode::form;
    // Returns before the schema is looked at, so a url request needs none and one sent along is
    // ignored.
    if (request.mode == McpElicitationMode::url) {
        const QString url = elicitOptText(params, "url").value_or(QString()).trimmed();
        if (url.isEmpty()) throw McpElicitationFormatError(QStringLiteral("elicitation/create (url mode) missing url"));
        request.url = url;
        request.elicitationId = elicitOptText(params, "elicitationId");
        return request;
    }
    const auto schema = params.find("requestedSchema");
    if (schema != params.end() && !schema->is_null() && !schema->is_object())
        throw McpElicitationFormatError(QStringLiteral("elicitation/create \"requestedSchema\" must be an object"));
    // A missing or null schema becomes an empty object, which the next check rejects for lacking a
    // type. A form therefore always needs a schema.
    request.requestedSchema = schema != params.end() && schema->is_object() ? *schema : Json::object();
    _validateRequestedSchema(request.requestedSchema);
    return request;
}

// Url mode returns with no fields. In form mode each schema property becomes one field, in the
// iteration order of the properties object.
McpPendingElicitation buildPending(const McpElicitationRequest &request, const QString &serverName) {
    McpPendingElicitation pending;
    pending.serverName = serverName;
    pending.message = request.message;
    pending.mode = request.mode;
    if (request.mode == McpElicitationMode::url) {
        pending.url = request.url;
        pending.elicitationId = request.elicitationId;
        return pending;
    }
    pending.requestedSchema = request.requestedSchema;
    QStringList required;
    // A name listed here without a matching property has no effect, because the list is only
    // consulted for properties that exist.
    if (const auto it = request.requestedSchema.find("required"); it != request.requestedSchema.end() && it->is_array())
        for (const Json &name : *it) required << elicitValueText(name);
    const Json properties = request.requestedSchema.value("properties", Json::object());
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        // A null property counts as an empty description: "city": null becomes a string field
        // titled "city". Other kinds that are not objects are rejected.
        const Json property = it->is_null() ? Json::object() : *it;
        if (!property.is_object())
            throw McpElicitationFormatError(QStringLiteral("requestedSchema property \"%1\" must be an object").arg(fromStd(it.key())));
        McpElicitationField field;
        field.name = fromStd(it.key());
        // Compared with single type names, so a missing type or a list such as ["number", "null"]
        // falls through to string.
        const Json type = property.value("type", Json());
        if (type == Json("boolean")) field.type = McpElicitationFieldType::boolean;
        else if (type == Json("number")) field.type = McpElicitationFieldType::number;
        else if (type == Json("integer")) field.type = McpElicitationFieldType::integer;
        else field.type = McpElicitationFieldType::string;
        const Json title = property.value("title", Json());
        // A title that is blank or not a string gives way to the property name.
        field.title = title.is_string() && !QString::fromStdString(title.get<std::string>()).trimmed().isEmpty()
                          ? fromStd(title.get<std::string>()).trimmed()
                          : field.name;
        field.required = required.contains(field.name);
        const Json description = property.value("description", Json());
        if (description.is_string()) field.description = fromStd(description.get<std::string>()).trimmed();
        if (const auto e = property.find("enum"); e != property.end() && e->is_array()) {
            QStringList values;
            // Choices are held as text: [1, "a", true] becomes "1", "a", "true".
            for (const Json &v : *e) values << elicitValueText(v);
            field.enumValues = values;
        }
        // Kept as raw JSON and not compared with the field's type.
        if (const auto d = property.find("default"); d != property.end()) field.defaultValue = *d;
        pending.fields.push_back(std::move(field));
    }
    return pending;
}

QCoro::Task<Json> handleElicitationCreate(Json params, McpElicitationResponder responder, QString serverName) {
    const McpElicitationRequest request = McpElicitationRequest::fromParams(params);
    std::optional<Json> answer;
    if (responder) {
        // `request` lives in this coroutine's frame, so it stays valid while the responder is
        // awaited.
        auto answering = responder(request, serverName);
        answer = co_await answering;
    }
    // Stands when there is no responder, no answer, an answer that is not an object, or an action
    // that is missing or null.
    QString action = QStringLiteral("decline");
    if (answer && answer->is_object()) {
        const auto it = answer->find("action");
        if (it != answer->end() && !it->is_null()) action = elicitValueText(*it);
    }
    // An action of another kind is turned into text first, so the number 1 fails here as "1".
    // -32602 is JSON-RPC's code for invalid params.
    if (action != QStringLiteral("accept") && action != QStringLiteral("decline") && action != QStringLiteral("cancel"))
        throw JsonRpcError(-32602, QStringLiteral("elicitation responder returned invalid action"));
    if (request.mode == McpElicitationMode::form && action == QStringLiteral("accept")) {
        // `answer` can be dereferenced without a test: the action becomes "accept" only when it
        // was read from an answer object.
        const auto content = answer->find("content");
        if (content == answer->end() || !content->is_object())
            throw JsonRpcError(-32602, QStringLiteral("elicitation accept requires content object"));
        const std::vector<McpSchemaIssue> issues = validateMcpSchema(*content, request.requestedSchema);
        if (!issues.empty()) {
            // All issues go into one message so that they are reported together. An issue with an
            // empty path and the message "x" reads "# (root): x".
            QStringList parts;
            for (const McpSchemaIssue &issue : issues)
                parts << (issue.instancePath.isEmpty() ? QStringLiteral("# (root)") : issue.instancePath) + QStringLiteral(": ") +
                             issue.message;
            throw JsonRpcError(-32602, QStringLiteral("elicitation content validation failed: ") + parts.join(QStringLiteral(", ")));
        }
        co_return Json{{"action", "accept"}, {"content", *content}};
    }
    // Reached by decline and cancel in both modes and by accept in url mode; any content in the
    // answer is dropped.
    co_return Json{{"action", toStd(action)}};
}

// Puts the path after the message, unlike the error text above: "/age" and "must be integer" give
// "• must be integer (路径: /age)". An empty path is shown as empty, with no "# (root)" in its
// place.
QString mcpSchemaIssueLine(const QString &instancePath, const QString &message) {
    return QStringLiteral("• ") + message + QStringLiteral(" (路径: ") + instancePath + u')';
}

}  // namespace tl
