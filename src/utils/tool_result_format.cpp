/*
 * Turns a tool's result envelope into the text for the model. formatDispatchedToolResult is the
 * entry point: a failure goes to encodeToolError, a success to the formatter with the unwrapped
 * data, and encodeToolResult serves when no formatter text comes back.
 */
#include "utils/tool_result_format.h"

namespace tl {

namespace {

// Same compact layout as a plain dump(), but invalid UTF-8 is replaced by U+FFFD where dump()
// would throw.
std::string dumpLenient(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

QString encodeToolResult(const Json &map) {
    try {
        return QString::fromStdString(map.dump());
    } catch (const Json::exception &) {
    }
    // A value that cannot be encoded as it is (text that is not valid UTF-8): show the
    // offending top-level values by their text form instead.
    if (!map.is_object()) return QString::fromStdString(dumpLenient(map));
    Json copy = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        const Json &v = it.value();
        // Nested arrays and objects become strings holding their JSON, including those that would
        // have encoded: {"n":1,"list":[2]} turns into {"n":1,"list":"[2]"} once some other value
        // has failed.
        if (v.is_number() || v.is_string() || v.is_boolean() || v.is_null()) copy[it.key()] = v;
        else copy[it.key()] = dumpLenient(v);
    }
    return QString::fromStdString(dumpLenient(copy));
}

Json unwrapResultData(const Json &envelope) {
    if (envelope.is_object()) {
        auto ok = envelope.find("ok");
        auto data = envelope.find("data");
        // The type is checked before get<bool>(), which throws on a non-boolean; an "ok" of 1 or
        // "true" is therefore no success.
        if (ok != envelope.end() && ok->is_boolean() && ok->get<bool>() && data != envelope.end() && data->is_object())
            return *data;
    }
    return envelope;
}

QString encodeToolError(const Json &envelope, const QString &toolName) {
    // An envelope that is not an object is read as an empty one, which yields the plain "Tool
    // error" block.
    const Json &e = envelope.is_object() ? envelope : Json::object();
    const auto error = jsonOptString(e, "error");
    const auto message = jsonOptString(e, "message");
    const auto hint = jsonOptString(e, "hint");
    const auto details = jsonOptString(e, "details");
    const auto raw = jsonOptString(e, "raw");

    QString out = QStringLiteral("<tool_use_error>");
    if (!error || error->isEmpty()) {
        out += message && !message->isEmpty() ? *message : QStringLiteral("Tool error");
    } else {
        // With tool "Bash" and message "exit 1" the head reads "Error calling tool (Bash): exit
        // 1"; another error name is shown as it stands.
        if (*error == QLatin1String("ExecutionError")) {
            out += QStringLiteral("Error calling tool");
            if (!toolName.isEmpty()) out += QStringLiteral(" (") + toolName + QStringLiteral(")");
        } else {
            out += *error;
        }
        if (message && !message->isEmpty()) out += QStringLiteral(": ") + *message;
    }
    if (hint && !hint->isEmpty()) out += QStringLiteral("\n") + *hint;
    if (details && !details->isEmpty()) out += QStringLiteral("\n") + *details;
    if (raw && !raw->isEmpty()) out += QStringLiteral("\nraw: ") + *raw;
    out += QStringLiteral("</tool_use_error>");
    return out;
}

QString formatDispatchedToolResult(const QString &toolName, const Json &envelope, const ToolResultFormatter &formatter) {
    const bool ok = envelope.is_object() && envelope.contains("ok") && envelope["ok"].is_boolean() &&
                    envelope["ok"].get<bool>();
    if (!ok) return encodeToolError(envelope, toolName);
    std::optional<QString> text;
    if (formatter) text = formatter(unwrapResultData(envelope));
    // Reached without a formatter or when it returns nullopt. The whole envelope is encoded then,
    // "ok" included. An empty string from the formatter counts as text and leads to the
    // placeholder below.
    if (!text) text = encodeToolResult(envelope);
    if (text->trimmed().isEmpty()) return QStringLiteral("(") + toolName + QStringLiteral(" completed with no output)");
    return *text;
}

}  // namespace tl
