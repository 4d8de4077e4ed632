/*
 * Replaces text in a file, or creates a file when old_string is empty, and describes the outcome
 * for display. validateInput checks the arguments, the path, the gate and the recorded read;
 * executeData prepares the write, applies the edit, updates the read ledger and then runs the
 * finishing step. The ledger ties calls together: an edit is judged against the read recorded for
 * the same absolute path and leaves its own record there. The returned Json feeds both
 * formatToolResult and buildToolResultCard, so its keys must match what they read.
 */
#include "tools/file_edit_tool.h"

#include "types/file_edit_diff.h"
#include "tools/file_edit_tool_core.h"

namespace tl {

namespace {

// Text for the model, returned by description(). It names old_string, new_string and replace_all
// as parametersSchema declares them, so renaming a parameter means changing this text, the schema
// and the code that reads the argument together.
const char *const kEditDescription =
    "Performs exact string replacements in files.\n"
    "\n"
    "Usage:\n"
    "- You must use your `Read` tool at least once in the conversation before editing. This tool will error if "
    "you attempt an edit without reading the file.\n"
    "- When editing text from Read tool output, ensure you preserve the exact indentation (tabs/spaces) as it "
    "appears AFTER the line number prefix. The line number prefix format is: line number + tab. Everything "
    "after that tab is the actual file content to match. Never include any part of the line number prefix in "
    "the old_string or new_string.\n"
    "- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless explicitly required.\n"
    "- Only use emojis if the user explicitly requests it. Avoid adding emojis to files unless asked.\n"
    "- The edit will FAIL if `old_string` is not unique in the file. Either provide a larger string with more "
    "surrounding context to make it unique or use `replace_all` to change every instance of `old_string`.\n"
    "- Use `replace_all` for replacing and renaming strings across the file. This parameter is useful if you "
    "want to rename a variable for instance.";

// Only a JSON true switches this on. The string "true", the number 1 and an absent key all mean
// false, which agrees with the default in the schema.
bool replaceAllArgument(const Json &input) {
    const auto it = input.find("replace_all");
    return it != input.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

FileEditTool::FileEditTool(ReadFileStateProvider readFileStateProvider, CurrentUserIdProvider currentUserIdProvider,
                           FileWriteSeams seams)
    : FileWritingTool(std::move(readFileStateProvider), std::move(currentUserIdProvider), std::move(seams)) {}

QString FileEditTool::name() const { return QStringLiteral("Edit"); }
QString FileEditTool::description() const { return QString::fromUtf8(kEditDescription); }
std::optional<QString> FileEditTool::searchHint() const { return QStringLiteral("modify file contents in place"); }

Json FileEditTool::parametersSchema() const {
    Json properties = Json::object();
    properties["file_path"] = {{"type", "string"}, {"description", "The absolute path to the file to modify"}};
    properties["old_string"] = {{"type", "string"}, {"description", "The text to replace"}};
    properties["new_string"] = {{"type", "string"},
                                {"description", "The text to replace it with (must be different from old_string)"}};
    properties["replace_all"] = {{"type", "boolean"},
                                 {"default", false},
                                 {"description", "Replace all occurrences of old_string (default false)"}};
    return {{"type", "object"},
            {"properties", properties},
            {"required", Json::array({"file_path", "old_string", "new_string"})},
            {"additionalProperties", false}};
}

// The first failure ends the check, so a path refused by the resolver or the gate is not looked up
// in the ledger or handed to checkEditTarget.
QCoro::Task<ToolValidation> FileEditTool::validateInput(const Json &input) {
    if (const auto failure = validateEditArguments(input, _seams.secretScanner))
        co_return ToolValidation::invalid(failure->message, failure->code);
    const auto target = resolveForValidation(input);
    if (const auto *refused = std::get_if<ToolValidation>(&target)) co_return *refused;
    const SandboxedPath &resolved = std::get<SandboxedPath>(target);
    if (_seams.writePathGate && !_seams.writePathGate(resolved.absolutePath))
        co_return ToolValidation::invalid(writeOutsideScopeMessage(resolved.path), 103);
    const ReadFileStatePtr ledger = _readFileStateProvider ? _readFileStateProvider() : nullptr;
    // An empty old_string marks the creation of a file, so checkEditTarget has to be told which
    // case it is judging.
    const bool oldStringEmpty = textArgument(input, "old_string").isEmpty();
    if (const auto failure = checkEditTarget(resolved.absolutePath, oldStringEmpty,
                                             recordedReadFor(ledger, resolved.absolutePath)))
        co_return ToolValidation::invalid(failure->message, failure->code);
    co_return ToolValidation::valid();
}

QCoro::Task<Json> FileEditTool::executeData(Json input) {
    // Copies taken before the first suspension: the tool may be unregistered while the call runs.
    const FileWriteSeams seams = _seams;
    const ToolPathResolver pathResolver = resolver();
    const ReadFileStatePtr ledger = _readFileStateProvider ? _readFileStateProvider() : nullptr;

    // The seams and the resolver go in as copies; the local seams are still needed for the content
    // gate and the finishing step.
    auto preparing = prepareWrite(seams, pathResolver, filePathArgument(input));
    const PreparedWrite prepared = co_await std::move(preparing);
    const QString &baseDir = prepared.baseDir;

    EditRequest request;
    request.oldString = textArgument(input, "old_string");
    request.newString = textArgument(input, "new_string");
    request.replaceAll = replaceAllArgument(input);
    request.absolutePath = prepared.target.absolutePath;
    request.displayPath = prepared.target.path;

    FileEditOutcome outcome;
    try {
        // The recorded read is looked up after the wait above, so a ledger change made meanwhile
        // is taken into account. A refusal leaves the function before the ledger is updated or the
        // finishing step starts.
        outcome = applyFileEdit(request, recordedReadFor(ledger, request.absolutePath), seams.writeContentGate);
    } catch (const FileToolRefusal &refusal) {
        throw ToolArgumentError(refusal.message());
    }
    // Recorded before the next wait, so code that runs while the finishing step is suspended
    // already finds the new record.
    recordInLedger(ledger, request.absolutePath, outcome.record);

    QCoro::Task<FinishedFileWrite> finishing = finishFileWrite(
        seams, baseDir, request.absolutePath, outcome.updatedContent, outcome.linesAdded, outcome.linesRemoved);
    const FinishedFileWrite finished = co_await std::move(finishing);
    Json result = editResultMap(outcome, request, finished.gitDiff);
    addFileWriteNote(result, finished.note);
    co_return result;
}

// Gives only the output text; the strings and the patch in the same data serve the card.
QString FileEditTool::formatToolResult(const Json &data) const { return textArgument(data, "output"); }

// Uses the same rule as buildToolResultCard: empty old text means a created file, anything else an
// update.
QString FileEditTool::userFacingName(const Json &input) const {
    return textArgument(input, "old_string").isEmpty() ? QStringLiteral("Create") : QStringLiteral("Update");
}

std::optional<QString> FileEditTool::getActivityDescription(const Json &input) const {
    return activityDescription(QStringLiteral("Editing"), input);
}

// The path "a.txt" with new_string "x" gives "a.txt: x". The text being replaced and replace_all
// are left out, and without a path there is no classifier input.
std::optional<QString> FileEditTool::toAutoClassifierInput(const Json &input) const {
    const auto path = filePathArgument(input);
    if (!path) return std::nullopt;
    return *path + QStringLiteral(": ") + textArgument(input, "new_string");
}

std::optional<ToolCardResult> FileEditTool::buildToolResultCard(const Json &data, bool verbose) const {
    const QString oldString = textArgument(data, "oldString");
    const QString newString = textArgument(data, "newString");
    Json patch = Json::array();
    if (const auto it = data.find("structuredPatch"); it != data.end() && it->is_array()) {
        // Entries that are not objects are dropped, and a missing or non-array patch leaves the
        // list empty, so the code below sees only hunks.
        for (const Json &hunk : *it)
            if (hunk.is_object()) patch.push_back(hunk);
    }
    ToolCardResult card;
    card.expandable = true;
    card.maxBodyHeight = 600;
    if (!oldString.isEmpty()) {
        const std::vector<DiffLine> rows = patchToDiffLines(patch);
        // Counted from the patch, not from oldString and newString, because with replace_all one
        // pair of strings can change many places.
        const auto [added, removed] = countPatchChanges(patch);
        card.summary = QStringLiteral("Updated ") + textArgument(data, "filePath");
        if (!rows.empty()) card.diffLines = rows;
        card.addedLines = int(added);
        card.removedLines = int(removed);
        return withFileWriteNote(card, data);
    }
    // The creation card is built from newString alone, without the patch: a count of 2 gives
    // "Wrote **2** lines" and addedLines 2. This is also the one branch where verbose has an
    // effect, through createDiffLines.
    const qint64 n = countLines(newString);
    if (n == 0)
        card.summary = QStringLiteral("Wrote empty file");
    else if (n == 1)
        card.summary = QStringLiteral("Wrote **1** line");
    else
        card.summary = QStringLiteral("Wrote **") + QString::number(n) + QStringLiteral("** lines");
    card.diffLines = createDiffLines(newString, verbose);
    card.addedLines = int(n);
    return withFileWriteNote(card, data);
}

// Picks a short summary by searching the message text, so the two phrases below must match the
// wording of the errors raised for an edit; any other message gets the general summary. Verbose
// mode or an empty message gives nullopt, so no card is built here.
std::optional<ToolCardResult> FileEditTool::buildToolUseErrorMessage(const Json &envelope, bool verbose) const {
    const QString message = textArgument(envelope, "message");
    if (verbose || message.isEmpty()) return std::nullopt;
    ToolCardResult card;
    if (message.contains(QStringLiteral("File has not been read yet"))) {
        card.summary = QStringLiteral("File must be read first");
        card.isError = true;  // the edit did not happen: the row must not read as a created file
    } else if (message.contains(QStringLiteral("File does not exist"))) {
        card.summary = QStringLiteral("File not found");
        card.isError = true;
    } else {
        card.summary = QStringLiteral("Error editing file");
        card.isError = true;
    }
    return card;
}

}  // namespace tl
