/*
 * Reads one file per call and turns it into result data for the model, with further methods that
 * describe the call and its result for display. execute resolves the path, checks the target, and
 * hands the file to the image, PDF, notebook or text reader according to its kind. The record a
 * reader returns goes into the read ledger, obtained from a provider at the start of the call.
 * Path violations and file refusals leave execute as ToolArgumentError. The display methods work
 * later from the stored input and data, choosing their wording by fields such as "kind".
 */
#include "tools/file_read_tool.h"

#include <QRegularExpression>
#include <QUrl>

#include "tools/file_read_tool_image.h"
#include "tools/file_read_tool_notebook.h"
#include "tools/file_read_tool_pdf.h"
#include "tools/file_read_tool_text.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/text.h"

namespace tl {

namespace {

// The model reads this text, so its wording is part of the tool's behaviour. The page maximum
// appears again in the schema's description of pages, and the two must agree.
const char *const kReadDescription =
    "Reads a file from the local filesystem. You can access any file directly by using this tool.\n"
    "Assume this tool is able to read all files on the machine. If the User provides a path to a file assume "
    "that path is valid. It is okay to read a file that does not exist; an error will be returned.\n"
    "\n"
    "Usage:\n"
    "- The file_path parameter must be an absolute path, not a relative path\n"
    "- By default, it reads up to 2000 lines starting from the beginning of the file\n"
    "- You can optionally specify a line offset and limit (especially handy for long files), but it's "
    "recommended to read the whole file by not providing these parameters\n"
    "- Results are returned using cat -n format, with line numbers starting at 1\n"
    "- This tool allows reading images (eg PNG, JPG, etc). When reading an image file the contents are "
    "presented visually: the image is attached to the conversation as a multimodal message.\n"
    "- This tool can read PDF files (.pdf). For large PDFs (more than 10 pages), you MUST provide the pages "
    "parameter to read specific page ranges (e.g., pages: \"1-5\"). Reading a large PDF without the pages "
    "parameter will fail. Maximum 20 pages per request.\n"
    "- This tool can read Jupyter notebooks (.ipynb files) and returns all cells with their outputs.\n"
    "- This tool can only read files, not directories. To read a directory, use an ls command via the Bash "
    "tool.\n"
    "- You will regularly be asked to read screenshots. If the user provides a path to a screenshot, ALWAYS "
    "use this tool to view the file at the path. This tool will work with all temporary file paths.\n"
    "- If you read a file that exists but has empty contents you will receive a system reminder warning in "
    "place of file contents.";

// Adds a plain "s" for every number but 1: "1 line", "0 lines", "3 cells". It suits only words
// with a regular plural.
QString plural(qint64 n, const QString &word) {
    return QString::number(n) + QLatin1Char(' ') + word + (n == 1 ? QString() : QStringLiteral("s"));
}

// A missing field and one of another type both give the fallback. A floating-point 3.0 is not an
// integer here and gives the fallback too.
qint64 intField(const Json &data, const char *key, qint64 fallback) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_number_integer()) return fallback;
    return it->get<qint64>();
}

}  // namespace

// The two providers and the activator may be empty, as they are tested before each call. A
// resolver given here is used for every path instead of one built for the current user.
FileReadTool::FileReadTool(ReadFileStateProvider readFileStateProvider, CurrentUserIdProvider currentUserIdProvider,
                           ConditionalSkillActivator conditionalSkillActivator, std::optional<ToolPathResolver> resolver)
    : _readFileStateProvider(std::move(readFileStateProvider)),
      _currentUserIdProvider(std::move(currentUserIdProvider)),
      _conditionalSkillActivator(std::move(conditionalSkillActivator)),
      _resolver(std::move(resolver)) {}

QString FileReadTool::name() const { return QStringLiteral("Read"); }
QString FileReadTool::description() const { return QString::fromUtf8(kReadDescription); }
std::optional<QString> FileReadTool::searchHint() const { return QStringLiteral("read files, images, PDFs, notebooks"); }

// Only file_path is required. execute uses offset and limit for text files alone and pages for
// PDFs alone, so for other kinds they have no effect.
Json FileReadTool::parametersSchema() const {
    Json properties = Json::object();
    properties["file_path"] = {{"type", "string"}, {"description", "The absolute path to the file to read"}};
    properties["offset"] = {
        {"type", "integer"},
        {"description", "The line number to start reading from. Only provide if the file is too large to read at once."}};
    properties["limit"] = {
        {"type", "integer"},
        {"description", "The number of lines to read. Only provide if the file is too large to read at once."}};
    properties["pages"] = {{"type", "string"},
                           {"description", "Page range for PDF files (e.g., \"1-5\", \"3\", \"10-20\"). Only applicable "
                                           "to PDF files. Maximum 20 pages per request."}};
    return {{"type", "object"},
            {"properties", properties},
            {"required", Json::array({"file_path"})},
            {"additionalProperties", false}};
}

// Without a fixed resolver, a new one is built on each call, so it follows whichever user is
// current at that moment. With no provider the user id is empty.
ToolPathResolver FileReadTool::resolver() const {
    if (_resolver) return *_resolver;
    return ToolPathResolver::confinedFor(_currentUserIdProvider ? _currentUserIdProvider() : QString());
}

QCoro::Task<ToolOutcome> FileReadTool::execute(Json input) {
    // Everything the call needs is taken before the first suspension.
    const std::optional<QString> filePath = filePathArgument(input);
    if (!filePath || filePath->isEmpty()) throw ToolArgumentError(QStringLiteral("file_path is required"));
    // Resolver and ledger are kept in locals so that the read stays tied to the user and
    // conversation it started with, even if the providers answer differently after a co_await.
    const ToolPathResolver pathResolver = resolver();
    const ReadFileStatePtr ledger = _readFileStateProvider ? _readFileStateProvider() : nullptr;

    // Declared outside the try because the steps below need the result. A path outside the
    // permitted area ends the call here, before the file itself is checked.
    ReadPathResolution resolution;
    try {
        resolution = pathResolver.resolveRead(*filePath);
    } catch (const SandboxViolation &violation) {
        throw ToolArgumentError(violation.message());
    }
    const QString absolutePath = resolution.absolutePath;
    const QString displayPath = resolution.path;

    try {
        checkReadTarget(resolution);
        // Runs after the target check, so a refused target activates nothing, but before the
        // extension check, so a file whose extension is then refused has already triggered it.
        if (_conditionalSkillActivator) _conditionalSkillActivator(absolutePath, resolution.baseDir);
        checkReadableExtension(absolutePath);

        switch (readKindFor(absolutePath)) {
        case FileReadKind::image: {
            const QString userId = _currentUserIdProvider ? _currentUserIdProvider() : QString();
            QCoro::Task<ImageReadOutcome> reading = readImageFile(absolutePath, displayPath, userId);
            const ImageReadOutcome outcome = co_await std::move(reading);
            // Reached only when the read succeeded; a reader that throws leaves the ledger without
            // a new entry. The PDF and notebook cases keep the same order.
            recordInLedger(ledger, absolutePath, outcome.record);
            ToolOutcome result = ToolOutcome::fromData(outcome.data);
            // The image does not travel in the result data: each follow-up becomes an extra
            // message marked as meta, with a photo reference only if the follow-up has one.
            for (const ImageFollowUp &followUp : outcome.followUps) {
                ExtraMessage message;
                message.text = followUp.content;
                message.isMeta = true;
                if (followUp.photo) message.photoRefs = std::vector<ChatImageRef>{*followUp.photo};
                result.extraMessages.push_back(std::move(message));
            }
            co_return result;
        }
        case FileReadKind::pdf: {
            std::optional<QString> pages;
            // A pages value that is not a string is treated as absent rather than refused here.
            if (const auto it = input.find("pages"); it != input.end() && it->is_string()) pages = it->get<QString>();
            QCoro::Task<PdfReadOutcome> reading = readPdfFile(absolutePath, displayPath, pages);
            const PdfReadOutcome outcome = co_await std::move(reading);
            recordInLedger(ledger, absolutePath, outcome.record);
            co_return ToolOutcome::fromData(outcome.data);
        }
        case FileReadKind::notebook: {
            // Unlike images and PDFs, notebooks and text files are read without suspending the
            // coroutine.
            const NotebookReadOutcome outcome = readNotebookFile(absolutePath, displayPath);
            recordInLedger(ledger, absolutePath, outcome.record);
            co_return ToolOutcome::fromData(outcome.data);
        }
        // Text is the one kind that leaves the switch and goes on below; the others return inside
        // their case.
        case FileReadKind::text:
            break;
        }
        const TextReadRequest request{absolutePath, displayPath, integerArgument(input, "offset"),
                                      integerArgument(input, "limit")};
        // The reader also receives what the ledger already holds for this path. It may return no
        // record, and then the existing entry is left as it stands.
        const TextReadOutcome outcome = readTextFile(request, recordedReadFor(ledger, absolutePath));
        if (outcome.record) recordInLedger(ledger, absolutePath, *outcome.record);
        co_return ToolOutcome::fromData(outcome.data);
    } catch (const FileToolRefusal &refusal) {
        throw ToolArgumentError(refusal.message());
    }
}

QString FileReadTool::formatToolResult(const Json &data) const { return formatReadToolResult(data); }

// Accepts paths of the form root, user folder, "tasks", then a name of 1 to 20 letters, digits,
// "_" or "-" ending in ".out". So "tasks/ab_1.out" passes, while "tasks/x/ab_1.out" fails because
// the slash is not a permitted character.
bool FileReadTool::isAgentOutputFile(const QString &path) const {
    static const QRegularExpression taskId(QStringLiteral("^[a-zA-Z0-9_-]+$"));
    const QString root = FileToolsSandbox::appDataRootPathSync();
    if (root.isEmpty()) return false;
    const QString userId = _currentUserIdProvider ? _currentUserIdProvider() : QString();
    const QString prefix =
        FsPaths::join(FsPaths::join(root, FileToolsSandbox::userDirRelative(userId)), QStringLiteral("tasks")) +
        QLatin1Char('/');
    if (!path.startsWith(prefix) || !path.endsWith(QStringLiteral(".out"))) return false;
    // The 4 is the length of ".out". The prefix ends in "/" and the suffix contains none, so the
    // two cannot overlap and the length is never negative; a file named just ".out" gives 0 and is
    // rejected below.
    const QString middle = path.mid(prefix.size(), path.size() - prefix.size() - 4);
    return middle.size() >= 1 && middle.size() <= 20 && taskId.match(middle).hasMatch();
}

// An empty string, not none, is returned when there is no path or when the path is an agent output
// file. Otherwise verbose shows the path as sent, and the short form depends on the resolver's
// search folders.
std::optional<QString> FileReadTool::renderToolUseMessage(const Json &input, bool verbose) const {
    const QString path = filePathArgument(input).value_or(QString());
    if (path.isEmpty()) return QString();
    try {
        if (isAgentOutputFile(path)) return QString();
    } catch (const std::exception &) {
        // No signed-in user: the path cannot be an agent output file of theirs.
    }
    if (verbose) return path;
    return FsPaths::getDisplayPath(path, resolver().displaySearchDirs());
}

std::optional<QString> FileReadTool::getToolUseSummary(const Json &input) const { return filePathArgument(input); }

// Falls back to a general phrase when the input has no path.
std::optional<QString> FileReadTool::getActivityDescription(const Json &input) const {
    const auto summary = getToolUseSummary(input);
    return summary ? QStringLiteral("Reading ") + *summary : QStringLiteral("Reading file");
}

// Resolves the path through the same resolver that execute uses, so both follow the same rule for
// the current user.
std::optional<QString> FileReadTool::getPath(const Json &input) const {
    return resolver().resolveSync(filePathArgument(input));
}

std::optional<QString> FileReadTool::toAutoClassifierInput(const Json &input) const { return filePathArgument(input); }

bool FileReadTool::isResultTruncated(const Json &data) const { return isReadResultTruncated(data); }

// Kinds other than image and notebook, PDFs among them, are summed up by lines_returned. Missing
// counts show as 0, so a result without that field reads "Read 0 lines".
std::optional<ToolCardResult> FileReadTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    const QString kind = textArgument(data, "kind");
    if (kind == QStringLiteral("image")) {
        card.summary = QStringLiteral("Read image (") + formatByteSize(intField(data, "bytes", 0)) + QLatin1Char(')');
    } else if (kind == QStringLiteral("notebook")) {
        card.summary = QStringLiteral("Read ") + plural(intField(data, "cell_count", 0), QStringLiteral("cell"));
    } else {
        card.summary = QStringLiteral("Read ") + plural(intField(data, "lines_returned", 0), QStringLiteral("line"));
    }
    return card;
}

std::optional<ToolCardResult> FileReadTool::buildToolUseErrorMessage(const Json &envelope, bool verbose) const {
    const QString message = textArgument(envelope, "message");
    // The short card replaces one error only, recognised by the start of its text. The comparison
    // is case-sensitive, so rewording or capitalising that message would stop the card from
    // appearing. In verbose mode none is returned even for this error.
    if (verbose || message.isEmpty() || !message.startsWith(QStringLiteral("file does not exist"))) return std::nullopt;
    ToolCardResult card;
    card.summary = QStringLiteral("File not found");
    card.isError = true;
    return card;
}

}  // namespace tl
