#pragma once
// The tags of a task notification and the escaping of its values.
#include <QString>

namespace tl::task_xml {

inline constexpr const char *kTaskIdTag = "task-id";
inline constexpr const char *kTaskTypeTag = "task-type";
inline constexpr const char *kToolUseIdTag = "tool-use-id";
inline constexpr const char *kOutputFileTag = "output-file";
inline constexpr const char *kStatusTag = "status";
inline constexpr const char *kSummaryTag = "summary";
inline constexpr const char *kResultTag = "result";

/// Escapes "&", "<", ">", the double quote and the apostrophe (in that order, so the entities
/// it makes are not escaped again).
QString escapeXml(const QString &text);

}  // namespace tl::task_xml
