#pragma once
// The arguments of a tool call arrive as the text the model wrote. They are decoded once, where
// the call is received, and every road that looks at the call (validation, hooks, permissions,
// dispatch) takes that one decoded value as it is.
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

/// A call's arguments: the text they came as, and the object it decodes to or the decoder's
/// error text.
struct DecodedToolArguments {
    std::optional<Json> input;
    QString error;
    QString text;

    /// The decoded object, or {} when the text did not decode to one.
    Json inputOrEmpty() const { return input.value_or(Json::object()); }
};
/// Blank text → {}; otherwise the JSON text, which must be an object.
DecodedToolArguments decodeToolArguments(const QString &arguments);
/// Arguments given as a value (a hook's rewritten input): nothing to parse; a value that is
/// not an object fails as its text would.
DecodedToolArguments toolArgumentsFromValue(const Json &value);

/// The kind name of a JSON value as argument errors show it ("string", "integer", "object"...).
QString jsonKindName(const Json &value);

}  // namespace tl
