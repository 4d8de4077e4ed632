/*
 * Reads tool arguments from JSON and builds the answers, cards and schemas that capability tools
 * share. The readers go through present(), which treats a missing key and an explicit null alike,
 * and report a wrong type by throwing instead of converting. Confirmation works differently:
 * anything but a true boolean leads to a question, not an error.
 */
#include "services/capability_tools/capability_tool_kit.h"

#include <stdexcept>

namespace tl::capability {
namespace {

// Must not return: the readers go on to use the value as the type they have just checked. A number
// where text belongs gives: TypeError: "name" must be a string, not number.
[[noreturn]] void typeError(const char *key, const char *expected, const Json &value) {
    throw std::runtime_error(std::string("TypeError: \"") + key + "\" must be " + expected + ", not " + value.type_name());
}

// The pointer refers into `input`, so it holds only while that object lives unchanged. Input that
// isn't an object counts as having no keys.
const Json *present(const Json &input, const char *key) {
    if (!input.is_object()) return nullptr;
    const auto it = input.find(key);
    return it == input.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::optional<QString> optionalText(const Json &input, const char *key) {
    const Json *value = present(input, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) typeError(key, "a string", *value);
    return fromStd(value->get<std::string>());
}

QString requiredText(const Json &input, const char *key) {
    const Json *value = present(input, key);
    // For an absent key an empty Json takes the value's place, so the message ends in "not null".
    if (!value || !value->is_string()) typeError(key, "a string", value ? *value : Json());
    return fromStd(value->get<std::string>());
}

bool boolean(const Json &input, const char *key, bool fallback) {
    const Json *value = present(input, key);
    if (!value) return fallback;
    if (!value->is_boolean()) typeError(key, "a boolean", *value);
    return value->get<bool>();
}

std::optional<Json> optionalObject(const Json &input, const char *key) {
    const Json *value = present(input, key);
    if (!value) return std::nullopt;
    if (!value->is_object()) typeError(key, "an object", *value);
    // in_place builds the contained Json directly from the object, keeping Json's own broad
    // conversions out of the choice of constructor.
    return std::optional<Json>(std::in_place, *value);
}

QStringList trimmedTextList(const Json &input, const char *key) {
    const Json *value = present(input, key);
    if (!value) return {};
    if (!value->is_array()) typeError(key, "an array", *value);
    QStringList out;
    for (const Json &element : *value)
        out << (element.is_string() ? fromStd(element.get<std::string>()) : fromStd(element.dump())).trimmed();
    return out;
}

Json awaitingConfirmation(const QString &what) {
    return Json{{"ok", false},
                {"error", "AwaitingUserConfirmation"},
                {"message", toStd(QStringLiteral("STOP. The user has not confirmed this ") + what +
                                  QStringLiteral(". Wait for their reply via the confirmation card — do NOT call this tool "
                                                 "again in the same turn."))}};
}

PermissionDecision confirmOrAsk(const Json &input, const QString &title, const QString &message) {
    // The string "true" or the number 1 doesn't count as consent; both lead to the card.
    if (input.is_object())
        if (const auto it = input.find("confirmed"); it != input.end() && it->is_boolean() && it->get<bool>()) return PermissionAllow{};
    PermissionAskConfirm ask;
    ask.title = title;
    ask.message = message;
    ask.confirmLabel = QStringLiteral("确认");
    ask.cancelLabel = QStringLiteral("取消");
    ask.destructive = true;
    return ask;
}

ToolCardResult foundCard(qint64 count, const QString &noun) {
    ToolCardResult card;
    // The second arg() fills %2 and %3 in one pass, so a "%3" inside the noun isn't replaced. The
    // plural is a plain "s", also for 0, so the noun must suit that.
    card.summary = QStringLiteral("Found %1 %2%3").arg(count).arg(noun, count == 1 ? QString() : QStringLiteral("s"));
    return card;
}

std::optional<QString> CapabilityTool::renderToolUseMessage(const Json &input, bool) const {
    const QString text = useMessage(input);
    if (text.isEmpty()) return std::nullopt;
    return text;
}

Json objectSchema(Json properties, const std::vector<const char *> &required) {
    Json schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) {
        Json names = Json::array();
        for (const char *name : required) names.push_back(name);
        schema["required"] = names;
    }
    // Closes the schema: an argument the tool accepts must be listed in `properties`.
    schema["additionalProperties"] = false;
    return schema;
}

Json property(const char *type, const char *description) {
    Json p{{"type", type}};
    if (description) p["description"] = description;
    return p;
}

}  // namespace tl::capability
