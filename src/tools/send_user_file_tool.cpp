/*
 * Checks a list of local paths and turns it into two results: JSON data describing each file, and
 * one extra message that carries the attachments. execute runs validateInput first, then resolves
 * and sorts the files into images and others, and builds both results only after the whole list
 * has passed. buildToolResultCard later counts the "files" array that execute put into the data,
 * so the two must agree on that key. The resolver is the only member and is set once in the
 * constructor.
 */
#include "tools/send_user_file_tool.h"

#include <QFileInfo>
#include <QUrl>

namespace tl {
namespace {

// The choice rests on the last suffix alone, in lower case; the content is not read. "Chart.PNG"
// counts as an image, "scan.png.zip" does not, and a suffix missing from the list, such as "svg",
// goes out as an ordinary file.
bool sendFileIsImage(const QString &path) {
    static const QStringList kImageSuffixes{"png", "jpg", "jpeg", "gif", "webp"};
    return kImageSuffixes.contains(QFileInfo(path).suffix().toLower());
}

// Shared by the delivery text and the result card so both count alike: 1 gives "1 file", 0 and 2
// give "0 files" and "2 files".
QString sentCountText(qsizetype n) {
    return QString::number(n) + QStringLiteral(" file") + (n == 1 ? QString() : QStringLiteral("s"));
}

}  // namespace

SendUserFileTool::SendUserFileTool(ToolPathResolver resolver) : _resolver(std::move(resolver)) {}

QString SendUserFileTool::description() const {
    return QStringLiteral(
        "Send files to the user. Use this for any file the user would want to see — a generated diagram, a report, a "
        "screenshot, a built artifact — that should be surfaced, not just mentioned.\n\n"
        "Send deliverables as they are produced, not batched at the end of the task: a complete draft or a meaningfully "
        "updated version is worth sending mid-task. Do NOT send routine working files (scratch files, debug output, partial "
        "fragments, every incremental save): each call renders a file card in the conversation. Re-send a file only when it "
        "has meaningfully changed since the last send. Paths may be absolute or relative to the current working directory.\n\n"
        "`caption`: add a one-liner when a bit of framing helps (\"the failing case is row 42\", \"before vs after\"); skip "
        "it when the file speaks for itself.\n\n"
        "`status`: Set `status` on every call: `proactive` when you are initiating and want this to reach the user even when "
        "away, `normal` when replying to something the user just said.\n\n"
        "`display`: `render` for inline viewing (a chart, a rendered HTML page, a diagram, an image); `attach` for files to be "
        "saved and opened elsewhere (source, spreadsheet, document). Leave it unset to let the client decide by file type.\n\n"
        "Files must already exist on the local filesystem — the tool sends files, it does not fetch URLs or render content. "
        "When unsure, verify with ls first.\n\n"
        "Example: SendUserFile({ files: [\"report.md\"], caption: \"Here's the report.\", status: \"normal\" })");
}

Json SendUserFileTool::parametersSchema() const {
    Json props = Json::object();
    // The key names here are the ones validateInput and execute read, so a rename has to be made
    // in all of them.
    props["files"] = Json{{"type", "array"},
                          {"items", Json{{"type", "string"}}},
                          {"description", "List of file paths to send. Each path must point to an existing file on the local "
                                          "filesystem (absolute, or relative to the current working directory)."}};
    props["caption"] = Json{{"type", "string"},
                            {"description", "Optional one-liner of context for the file(s). Add it when a bit of framing helps "
                                            "(\"the failing case is row 42\", \"before vs after\"); skip it if the file speaks for itself."}};
    props["status"] = Json{{"type", "string"},
                           {"enum", Json::array({"proactive", "normal"})},
                           {"description", "Set on every call. `proactive` = you are initiating and want this to reach the user even "
                                           "when away; `normal` = replying to something the user just said."}};
    props["display"] = Json{{"type", "string"},
                            {"enum", Json::array({"render", "attach"})},
                            {"description", "How the file is presented. `render` = inline preview (a chart, a rendered page, an image); "
                                            "`attach` = save-and-open-elsewhere (source, spreadsheet, document). Omit to let the "
                                            "client decide by file type."}};
    // Only "files" is required by the schema. The status text asks for a value on each call, yet a
    // call without one is accepted and its result simply has no "status" key.
    return Json{{"type", "object"}, {"properties", props}, {"required", Json::array({"files"})}, {"additionalProperties", false}};
}

QCoro::Task<ToolValidation> SendUserFileTool::validateInput(const Json &input) {
    const bool isList = input.is_object() && input.contains("files") && input["files"].is_array();
    // The order of the two tests matters: when isList is false, input["files"] may not exist and
    // must not be read.
    if (!isList || input["files"].empty()) co_return ToolValidation::invalid(QStringLiteral("files must be a non-empty array of paths"));
    // One bad entry refuses the whole list. A string of blanks counts as empty because it is
    // trimmed before the test.
    for (const Json &entry : input["files"])
        if (!entry.is_string() || fromStd(entry.get<std::string>()).trimmed().isEmpty())
            co_return ToolValidation::invalid(QStringLiteral("each files entry must be a non-empty string"));
    co_return ToolValidation::valid();
}

// All or nothing: an exception for one file leaves before the outcome is built, so no part of the
// list is delivered. The input is taken by value and lives in the coroutine frame, which keeps the
// reference given to validateInput valid while that task is awaited.
QCoro::Task<ToolOutcome> SendUserFileTool::execute(Json input) {
    // The loop validates first; a direct call still must not deliver from a bad list.
    auto validation = validateInput(input);
    const ToolValidation valid = co_await validation;
    if (!valid.ok) throw ToolArgumentError(valid.message.value_or(QStringLiteral("validateInput failed")));

    Json files = Json::array();
    std::vector<ChatImageRef> photos;
    std::vector<ChatFileRef> others;
    for (const Json &entry : input["files"]) {
        ReadPathResolution resolved;
        try {
            // A refusal by the resolver is passed on as an argument error with the resolver's own
            // message, the same exception type as the other bad-input cases here.
            resolved = _resolver.resolveRead(fromStd(entry.get<std::string>()));
        } catch (const SandboxViolation &violation) {
            throw ToolArgumentError(violation.message());
        }
        const QFileInfo info(resolved.absolutePath);
        // A directory exists but is not a file, so it is refused here too, with the same message.
        if (!info.exists() || !info.isFile()) throw ToolArgumentError(QStringLiteral("file does not exist: ") + resolved.path);
        const bool image = sendFileIsImage(resolved.absolutePath);
        // The two lists take different forms: an image is referenced by a file URL, another file
        // by its plain absolute path.
        if (image)
            photos.push_back(ChatImageRef{0, QUrl::fromLocalFile(resolved.absolutePath).toString(), std::nullopt});
        else
            others.push_back(ChatFileRef{resolved.absolutePath, std::nullopt, std::nullopt});
        Json item = Json::object();
        item["path"] = resolved.path;
        item["absolute_path"] = resolved.absolutePath;
        item["kind"] = image ? "image" : "file";
        item["size"] = qint64(info.size());
        files.push_back(item);
    }

    const QString caption = jsonString(input, "caption");
    Json data = Json::object();
    data["ok"] = true;
    // The array is copied, not moved, because its size is still needed for the delivery text
    // below.
    data["files"] = files;
    // Optional keys are written only when there is a value, so a reader of the data has to test
    // for them before use.
    if (!caption.isEmpty()) data["caption"] = caption;
    if (input.contains("status")) data["status"] = input["status"];
    if (input.contains("display")) data["display"] = input["display"];

    ExtraMessage delivery;
    delivery.role = QStringLiteral("user");
    // The caption replaces the count rather than joining it; without one, three files give "Sent 3
    // files".
    delivery.text = caption.isEmpty() ? QStringLiteral("Sent ") + sentCountText(qsizetype(files.size())) : caption;
    delivery.isToolDelivery = true;
    // A list without entries leaves its field unset, so a delivery of images alone has no
    // fileRefs.
    if (!photos.empty()) delivery.photoRefs = photos;
    if (!others.empty()) delivery.fileRefs = others;

    ToolOutcome outcome = ToolOutcome::fromData(std::move(data));
    outcome.extraMessages.push_back(std::move(delivery));
    co_return outcome;
}

std::optional<QString> SendUserFileTool::renderToolUseMessage(const Json &input, bool) const {
    // Input that does not have the expected shape gives an empty string, not an absent value.
    // Below, entries that are not strings are skipped, so this can run on input that has not been
    // validated.
    if (!input.is_object() || !input.contains("files") || !input["files"].is_array()) return QString();
    QStringList names;
    for (const Json &entry : input["files"])
        if (entry.is_string()) names << QFileInfo(fromStd(entry.get<std::string>())).fileName();
    return names.join(QStringLiteral(", "));
}

std::optional<ToolCardResult> SendUserFileTool::buildToolResultCard(const Json &data, bool) const {
    // Without a non-empty file list there is nothing to count, and no card is made.
    if (!data.is_object() || !data.contains("files") || !data["files"].is_array() || data["files"].empty()) return std::nullopt;
    ToolCardResult card;
    card.summary = sentCountText(qsizetype(data["files"].size())) + QStringLiteral(" delivered to user");
    return card;
}

}  // namespace tl
