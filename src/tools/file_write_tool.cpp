/*
 * Puts the whole-file write behind the tool interface: schema, validation, execution and the cards
 * shown for success, error and rejection. Validation checks the arguments, then the path, then the
 * ledger entry, and reports failures with codes. Execution prepares the target, applies the write
 * with the same ledger checks again, records the new content and awaits the follow-up steps before
 * building the result map. The card and the model's text are later derived from that map alone, so
 * its keys must stay in step with the readers here.
 */
#include "tools/file_write_tool.h"

#include "types/file_edit_diff.h"
#include "tools/file_write_tool_core.h"
#include "utils/fs_paths.h"

namespace tl {

namespace {

// The text contains non-ASCII dashes, which is why it is converted with fromUtf8 and not as
// Latin-1.
const char *const kWriteDescription =
    "Writes a file to the local filesystem.\n"
    "\n"
    "Usage:\n"
    "- This tool will overwrite the existing file if there is one at the provided path.\n"
    "- If this is an existing file, you MUST use the Read tool first to read the file's contents. This tool will "
    "fail if you did not read the file first.\n"
    "- Prefer the Edit tool for modifying existing files — it only sends the diff. Only use this tool to create "
    "new files or for complete rewrites.\n"
    "- NEVER create documentation files (*.md) or README files unless explicitly requested by the User.\n"
    "- Only use emojis if the user explicitly requests it. Avoid writing emojis to files unless asked.";

}  // namespace

FileWriteTool::FileWriteTool(ReadFileStateProvider readFileStateProvider, CurrentUserIdProvider currentUserIdProvider,
                             FileWriteSeams seams)
    : FileWritingTool(std::move(readFileStateProvider), std::move(currentUserIdProvider), std::move(seams)) {}

QString FileWriteTool::name() const { return QStringLiteral("Write"); }
QString FileWriteTool::description() const { return QString::fromUtf8(kWriteDescription); }
std::optional<QString> FileWriteTool::searchHint() const { return QStringLiteral("create or overwrite files"); }

Json FileWriteTool::parametersSchema() const {
    Json properties = Json::object();
    properties["file_path"] = {{"type", "string"},
                               {"description", "The absolute path to the file to write (must be absolute, not relative)"}};
    properties["content"] = {{"type", "string"}, {"description", "The content to write to the file"}};
    return {{"type", "object"},
            {"properties", properties},
            {"required", Json::array({"file_path", "content"})},
            {"additionalProperties", false}};
}

// The checks run from cheap to costly: arguments and secret scan first, then path resolution, then
// the file itself. The first failure ends the validation, and nothing is written or recorded.
QCoro::Task<ToolValidation> FileWriteTool::validateInput(const Json &input) {
    if (const auto failure = validateWriteArguments(input, _seams.secretScanner))
        co_return ToolValidation::invalid(failure->message, failure->code);
    const auto target = resolveForValidation(input);
    // The resolver step yields either a finished refusal or the resolved path; the refusal is
    // passed on as it is, and the get below relies on this early return.
    if (const auto *refused = std::get_if<ToolValidation>(&target)) co_return *refused;
    const SandboxedPath &resolved = std::get<SandboxedPath>(target);
    // Without a provider the ledger is null and no entry is found, so new files can be written but
    // an existing one is refused as not read.
    const ReadFileStatePtr ledger = _readFileStateProvider ? _readFileStateProvider() : nullptr;
    if (const auto failure = checkWriteTarget(resolved.absolutePath, recordedReadFor(ledger, resolved.absolutePath)))
        co_return ToolValidation::invalid(failure->message, failure->code);
    co_return ToolValidation::valid();
}

// Runs the write and its follow-ups in a fixed order: prepare, write, record, finish, build the
// result. The input is taken by value so that it outlives the suspensions.
QCoro::Task<Json> FileWriteTool::executeData(Json input) {
    // Copies taken before the first suspension: the tool may be unregistered while the call runs.
    const FileWriteSeams seams = _seams;
    const ToolPathResolver pathResolver = resolver();
    const ReadFileStatePtr ledger = _readFileStateProvider ? _readFileStateProvider() : nullptr;
    const QString content = textArgument(input, "content");

    auto preparing = prepareWrite(seams, pathResolver, filePathArgument(input));
    const PreparedWrite prepared = co_await std::move(preparing);
    const SandboxedPath &resolved = prepared.target;
    const QString &baseDir = prepared.baseDir;

    FileWriteOutcome outcome;
    try {
        // The ledger entry is looked up here, after the suspension, so the check uses its present
        // state and not the one seen during validation. The file may have changed in between as
        // well, which is why the staleness test is repeated inside.
        outcome = applyFileWrite(resolved.absolutePath, content, recordedReadFor(ledger, resolved.absolutePath),
                                 seams.writeContentGate);
    } catch (const FileToolRefusal &refusal) {
        // Refusals become argument errors the model can react to; a StateError from reading or
        // writing is not caught here and propagates.
        throw ToolArgumentError(refusal.message());
    }
    // Recorded before the follow-up steps suspend, with the time the file has after the write.
    // Without it the next write would compare the old time with the new one and be refused as
    // modified since read.
    recordInLedger(ledger, resolved.absolutePath, outcome.record);

    QCoro::Task<FinishedFileWrite> finishing =
        finishFileWrite(seams, baseDir, resolved.absolutePath, content, outcome.linesAdded, outcome.linesRemoved);
    const FinishedFileWrite finished = co_await std::move(finishing);
    // The map gets the resolver's path form for display, while the file work above used the
    // absolute path.
    Json result = writeResultMap(outcome, resolved.path, finished.gitDiff);
    addFileWriteNote(result, finished.note);
    co_return result;
}

QString FileWriteTool::formatToolResult(const Json &data) const { return textArgument(data, "output"); }

QString FileWriteTool::userFacingName(const Json &) const { return QStringLiteral("Write"); }

std::optional<QString> FileWriteTool::getActivityDescription(const Json &input) const {
    return activityDescription(QStringLiteral("Writing"), input);
}

// Gives the classifier the target and the full content as one text, such as "a.txt: hello";
// without a text path there is nothing to classify. Missing content leaves the part after the
// colon empty.
std::optional<QString> FileWriteTool::toAutoClassifierInput(const Json &input) const {
    const auto path = filePathArgument(input);
    if (!path) return std::nullopt;
    return *path + QStringLiteral(": ") + textArgument(input, "content");
}

std::optional<ToolCardResult> FileWriteTool::buildToolResultCard(const Json &data, bool verbose) const {
    const auto typeIt = data.find("type");
    // A missing or non-text type is treated as a creation, so the card then shows the whole
    // content as added.
    const QString type = typeIt != data.end() && typeIt->is_string() ? typeIt->get<QString>() : QStringLiteral("create");
    const QString content = textArgument(data, "content");
    const qint64 n = countLines(content);
    ToolCardResult card;
    card.expandable = true;
    card.maxBodyHeight = 600;
    if (type == QStringLiteral("update")) {
        Json patch = Json::array();
        if (const auto it = data.find("structuredPatch"); it != data.end() && it->is_array()) {
            // Entries that aren't objects are dropped, so the row and count helpers receive hunks
            // alone.
            for (const Json &hunk : *it)
                if (hunk.is_object()) patch.push_back(hunk);
        }
        const std::vector<DiffLine> rows = patchToDiffLines(patch);
        const auto [added, removed] = countPatchChanges(patch);
        card.summary = QStringLiteral("Updated ") + textArgument(data, "filePath") + QStringLiteral(" (") +
                       QString::number(n) + QStringLiteral(" line") + (n == 1 ? QString() : QStringLiteral("s")) +
                       QLatin1Char(')');
        // Rewriting a file with identical text can give no rows; the diff is then left unset
        // instead of being set to an empty list.
        if (!rows.empty()) card.diffLines = rows;
        card.addedLines = int(added);
        card.removedLines = int(removed);
        return withFileWriteNote(card, data);
    }
    if (n == 0)
        card.summary = QStringLiteral("Wrote empty file");
    else if (n == 1)
        card.summary = QStringLiteral("Wrote 1 line");
    else
        card.summary = QStringLiteral("Wrote ") + QString::number(n) + QStringLiteral(" lines");
    card.diffLines = createDiffLines(content, verbose);
    // A creation has no earlier text, so all lines count as added and the removed count keeps its
    // default.
    card.addedLines = int(n);
    return withFileWriteNote(card, data);
}

std::optional<ToolCardResult> FileWriteTool::buildToolUseErrorMessage(const Json &, bool verbose) const {
    // In verbose mode no card is supplied, which leaves the presentation to the caller.
    if (verbose) return std::nullopt;
    ToolCardResult card;
    card.summary = QStringLiteral("Error writing file");
    card.isError = true;
    return card;
}

// Builds the card for a write the user declined. The preview is capped unless verbose, and the
// diff against the file on disk is computed later, when the card's callback is invoked.
std::optional<ToolCardResult> FileWriteTool::buildToolUseRejectedMessage(const Json &input, bool verbose) const {
    const QString content = textArgument(input, "content");
    const QString path = textArgument(input, "file_path");
    const ToolPathResolver pathResolver = resolver();
    const QString displayPath = FsPaths::getDisplayPath(path, pathResolver.displaySearchDirs());
    QString pathToDiff = path;
    try {
        pathToDiff = pathResolver.resolveWrite(path).absolutePath;
    } catch (const std::exception &) {
        // A path the resolver refuses is diffed as typed; the card is still shown.
    }
    ToolCardResult card;
    card.summary = QStringLiteral("User rejected write to ") + displayPath;
    if (!content.isEmpty()) card.body = capRejectionPreview(content, verbose);
    card.expandable = true;
    card.maxBodyHeight = 600;
    card.isRejection = true;
    // Path and content are captured by value, so the callback does not depend on this tool or the
    // input still existing.
    card.rejectionDiff = [pathToDiff, content]() { return loadRejectionDiff(pathToDiff, content); };
    return card;
}

}  // namespace tl
