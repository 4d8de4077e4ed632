#pragma once
// The arguments of a tool call arrive as the text the model wrote; every road that looks at a
// call (permissions, hooks, dispatch) decodes them the same way.
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

/// The argument text decoded: an object, or the decoder's error text.
struct DecodedToolArguments {
    std::optional<Json> input;
    QString error;
};
/// Blank text → {}; otherwise the JSON text, which must be an object.
DecodedToolArguments decodeToolArguments(const QString &arguments);

/// The kind name of a JSON value as argument errors show it ("string", "integer", "object"...).
QString jsonKindName(const Json &value);

}  // namespace tl
