#pragma once
// The text the model reads for a result envelope: a success's data, a failure's error block.
#include <QString>

#include <functional>
#include <optional>

#include "utils/json.h"

namespace tl {

/// The compact JSON text of `map`. When encoding fails, top-level values that are not a
/// number, string, boolean or null are replaced by their text form first. Never throws.
QString encodeToolResult(const Json &map);
/// A success envelope's "data" object when "ok" is true and "data" is an object; otherwise
/// the envelope itself.
Json unwrapResultData(const Json &envelope);
/// "<tool_use_error>" + head [+ ": " + message] [+ "\n" + hint] [+ "\n" + details]
/// [+ "\nraw: " + raw] + "</tool_use_error>".
QString encodeToolError(const Json &envelope, const QString &toolName);

using ToolResultFormatter = std::function<std::optional<QString>(const Json &data)>;
/// The model's text for a dispatched call: the error block for a failure; for a success the
/// formatter's text of the unwrapped data (the encoded envelope without one), and
/// "(" + tool name + " completed with no output)" when that is blank.
QString formatDispatchedToolResult(const QString &toolName, const Json &envelope,
                                   const ToolResultFormatter &formatter = {});

}  // namespace tl
