/*
 * Turns a tool call's arguments, given as text or as a JSON value, into one record. On success
 * input holds an object and error is empty; otherwise input is empty and error carries the reason.
 * The text is filled in either way.
 */
#include "utils/tool_arguments.h"

#include "utils/json_parse.h"

namespace tl {

QString jsonKindName(const Json &v) {
    if (v.is_null()) return QStringLiteral("null");
    if (v.is_string()) return QStringLiteral("string");
    if (v.is_boolean()) return QStringLiteral("boolean");
    // Must come before the is_number test, which is true for integers as well: 3 is "integer", 3.0
    // is "number".
    if (v.is_number_integer()) return QStringLiteral("integer");
    if (v.is_number()) return QStringLiteral("number");
    if (v.is_array()) return QStringLiteral("array");
    if (v.is_object()) return QStringLiteral("object");
    return QString::fromUtf8(v.type_name());
}

namespace {

QString notAnObject(const Json &value) { return QStringLiteral("Expected a JSON object but got ") + jsonKindName(value); }

}  // namespace

DecodedToolArguments decodeToolArguments(const QString &arguments) {
    if (arguments.trimmed().isEmpty()) return {Json::object(), {}, arguments};
    QString error;
    std::optional<Json> parsed = parseJson(arguments, &error);
    if (!parsed) return {std::nullopt, error, arguments};
    if (!parsed->is_object()) return {std::nullopt, notAnObject(*parsed), arguments};
    return {std::move(*parsed), {}, arguments};
}

DecodedToolArguments toolArgumentsFromValue(const Json &value) {
    // The value came without text, so its compact dump fills that field.
    const QString text = QString::fromStdString(value.dump());
    if (!value.is_object()) return {std::nullopt, notAnObject(value), text};
    return {std::optional<Json>(value), {}, text};
}

}  // namespace tl
