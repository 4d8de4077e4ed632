/*
 * Carries out a forget request: resolve the path, ask the path gate, ask the content gate, delete,
 * then run the hook. validateInput applies the first two steps and reports failures as codes;
 * executeData repeats them and throws ToolArgumentError, so it does not depend on an earlier
 * validation. A file that is already gone still yields a normal result map.
 */
#include "tools/file_delete_tool.h"

#include "services/agent_memory/agent_memory.h"

namespace tl {

// _resolver must stay declared before _deletePathGate: members are initialised in declaration
// order, and the default gate takes the user id from _resolver. The gate captures that id by
// value, so it does not refer back to the tool.
FileDeleteTool::FileDeleteTool(ToolPathResolver resolver, FilePathGate deletePathGate,
                               DeleteContentGate deleteContentGate, FilePathHook postDeleteHook)
    : _resolver(std::move(resolver)),
      // Agent memory by where the path leads, inside the user's own folders, not by its shape.
      _deletePathGate(deletePathGate ? std::move(deletePathGate) : FilePathGate([userId = _resolver.userId()](const QString &path) {
          return isMemoryNotePath(path) || isOwnAgentMemoryPath(path, userId);
      })),
      _deleteContentGate(std::move(deleteContentGate)),
      _postDeleteHook(std::move(postDeleteHook)) {}

QString FileDeleteTool::name() const { return QStringLiteral("Delete"); }

QString FileDeleteTool::description() const {
    return QStringLiteral(
        "Forget a saved memory. Deletes a memory note file and keeps the memory index and cloud state in sync. Use "
        "this only for memory notes; delete ordinary files with the shell instead.");
}

std::optional<QString> FileDeleteTool::searchHint() const { return QStringLiteral("forget a memory"); }

Json FileDeleteTool::parametersSchema() const {
    Json properties = Json::object();
    properties["file_path"] = {{"type", "string"},
                               {"description", "The path of the memory note file to forget. Relative paths resolve "
                                               "against the working directory; absolute paths are used as-is."}};
    return {{"type", "object"},
            {"properties", properties},
            {"required", Json::array({"file_path"})},
            {"additionalProperties", false}};
}

// Failures come in order: first the argument check with its own code, then 103 for a path that the
// resolver or the gate refuses. Whether the file exists is not checked, since deleting an absent
// file is a normal result.
QCoro::Task<ToolValidation> FileDeleteTool::validateInput(const Json &input) {
    if (const auto failure = validateDeleteArguments(input))
        co_return ToolValidation::invalid(failure->message, failure->code);
    SandboxedPath resolved;
    try {
        resolved = _resolver.resolveWrite(filePathArgument(input));
    } catch (const SandboxViolation &violation) {
        co_return ToolValidation::invalid(violation.message(), 103);
    }
    if (!_deletePathGate(resolved.absolutePath))
        co_return ToolValidation::invalid(deleteOutsideScopeMessage(resolved.path), 103);
    co_return ToolValidation::valid();
}

QCoro::Task<Json> FileDeleteTool::executeData(Json input) {
    // Copies taken before the first suspension: the tool may be unregistered while the call runs.
    const FilePathHook hook = _postDeleteHook;
    SandboxedPath resolved;
    try {
        resolved = _resolver.resolveWrite(filePathArgument(input));
    } catch (const SandboxViolation &violation) {
        throw ToolArgumentError(violation.message());
    }
    // The gate judges the absolute path, while the message and the result carry resolved.path, the
    // form meant for display.
    if (!_deletePathGate(resolved.absolutePath)) throw ToolArgumentError(deleteOutsideScopeMessage(resolved.path));
    bool deleted = false;
    try {
        deleted = deleteFileChecked(resolved.absolutePath, _deleteContentGate);
    } catch (const FileToolRefusal &refusal) {
        throw ToolArgumentError(refusal.message());
    }
    // The hook runs only when a file was really removed. Its QString result is dropped, but an
    // exception from it still ends the call, after the deletion has happened.
    if (deleted && hook) {
        QCoro::Task<QString> running = hook(resolved.absolutePath);
        co_await std::move(running);
    }
    Json result = deleteResultMap(deleted, resolved.path);
    co_return result;
}

QString FileDeleteTool::userFacingName(const Json &) const { return QStringLiteral("Forget a memory"); }

std::optional<QString> FileDeleteTool::toAutoClassifierInput(const Json &input) const { return filePathArgument(input); }

}  // namespace tl
