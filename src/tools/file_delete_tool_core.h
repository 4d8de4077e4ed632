#pragma once
// What the Delete tool does below its tool interface. The tool only forgets memory notes (and,
// in the main conversation, agent-memory files); the path recognisers below are what its path
// gate admits, so a memory folder's index and every ordinary file stay out of its reach.
#include <QString>

#include <functional>
#include <optional>

#include "memdir/data/memory_paths.h"  // isMemoryNotePath
#include "tools/file_tool_common.h"
#include "utils/json.h"

namespace tl {

/// A path inside an agent's memory folder ("agent-memory" or "agent-memory-local") of a project,
/// or "agent-memory" directly below a "user_" folder (that of `userId` when given).
bool isAgentMemoryPath(const QString &path, const std::optional<QString> &userId = std::nullopt);
/// The main conversation's path gate: a memory note or an agent-memory file.
bool isDeletableMemoryPath(const QString &absolutePath);

/// "delete rejected — path outside the permitted scope: " + display path.
QString deleteOutsideScopeMessage(const QString &displayPath);

/// (absolute path, current content) → a reason to refuse, or none.
using DeleteContentGate = std::function<std::optional<QString>(const QString &absolutePath, const QString &content)>;

/// "file_path is required" (code 100) when the input has no non-empty "file_path".
std::optional<FileToolCheckFailure> validateDeleteArguments(const Json &input);

/// Deletes the file at the (already admitted) path after asking the content gate. Returns
/// whether a file was deleted (false: it was already absent; a folder counts as absent).
/// Throws FileToolRefusal "delete rejected — " + reason and leaves the file; read or delete
/// failures throw StateError.
bool deleteFileChecked(const QString &absolutePath, const DeleteContentGate &contentGate);

/// {"deleted","filePath","output"}.
Json deleteResultMap(bool deleted, const QString &displayPath);

}  // namespace tl
