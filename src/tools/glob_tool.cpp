/*
 * Turns a glob pattern into a list of paths: executeData resolves one or more roots, asks the
 * engine about them in turn, merges the answers and stores them in one JSON object. The formatting
 * and card methods later read that object, while the label methods read the raw input, so the JSON
 * keys are the contract between them. validateInput checks just the optional path; an empty
 * pattern is refused in executeData. The members are set in the constructor and not reassigned
 * here, so the class keeps no result between calls.
 */
#include "tools/glob_tool.h"

#include "services/search/search_globs.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

namespace tl {

// The engine must be set, because executeData dereferences it without a test. The user id provider
// may be empty and then stands for an empty id.
GlobTool::GlobTool(SearchEnginePtr engine, ToolPathResolver resolver, SearchUserIdProvider currentUserId,
                   OrphanCacheGlobsProvider orphanCacheGlobs)
    : _engine(std::move(engine)), _resolver(std::move(resolver)), _currentUserId(std::move(currentUserId)),
      _orphanCacheGlobs(std::move(orphanCacheGlobs)) {}

QString GlobTool::description() const {
    return QStringList{
        QStringLiteral("- Fast file pattern matching tool that works with any codebase size"),
        QStringLiteral("- Supports glob patterns like \"**/*.js\" or \"src/**/*.ts\""),
        QStringLiteral("- Returns matching file paths sorted by modification time"),
        QStringLiteral("- Use this tool when you need to find files by name patterns"),
        QStringLiteral("- When you are doing an open ended search that may require multiple rounds of globbing and "
                       "grepping, use the Agent tool instead"),
    }
        .join(u'\n');
}

Json GlobTool::parametersSchema() const {
    Json props = Json::object();
    props["pattern"] = Json{{"type", "string"}, {"description", "The glob pattern to match files against"}};
    props["path"] = Json{
        {"type", "string"},
        {"description",
         "The directory to search in. If not specified, the current working directory will be used. IMPORTANT: Omit "
         "this field to use the default directory. DO NOT enter \"undefined\" or \"null\" - simply omit it for the "
         "default behavior. Must be a valid directory path if provided."}};
    // The schema demands that pattern is present, but an empty string still satisfies it, so
    // executeData tests for that itself.
    return Json{{"type", "object"}, {"properties", props}, {"required", Json::array({"pattern"})}, {"additionalProperties", false}};
}

// A refusal from the shared path check is passed on unchanged. What remains here is the rule that
// a glob root must be a folder: a path naming an existing plain file fails with code 2, and the
// message quotes the path as it was typed, not the resolved one.
QCoro::Task<ToolValidation> GlobTool::validateInput(const Json &input) {
    const QString path = jsonString(input, "path");
    const SearchPathCheck check = checkSearchPath(_resolver, path, QStringLiteral("Directory"), false, false);
    if (check.refusal) co_return *check.refusal;
    // An empty resolved path leaves nothing to test on disk and is accepted, so omitting the path
    // is valid.
    if (check.absolutePath.isEmpty() || QFileInfo(check.absolutePath).isDir()) co_return ToolValidation::valid();
    co_return ToolValidation::invalid(QStringLiteral("Path is not a directory: ") + path, 2);
}

QCoro::Task<Json> GlobTool::executeData(Json input) {
    const QString pattern = jsonString(input, "pattern");
    if (pattern.isEmpty()) throw ToolArgumentError(QStringLiteral("pattern is required"));
    QElapsedTimer clock;
    clock.start();
    const QString userId = _currentUserId ? _currentUserId() : QString();
    const QString path = jsonString(input, "path");

    // Three cases fill this list: a given path gives one root, an omitted path inside a project
    // gives the project's default root, and without a project the user's own roots are searched
    // one after another.
    QList<ReadPathResolution> roots;
    try {
        if (!path.isEmpty()) {
            roots << _resolver.resolveRead(path);
        } else if (_resolver.hasProjectRoot()) {
            roots << _resolver.resolveRead(std::nullopt);
        } else {
            const QString projectId = _resolver.projectId().value_or(QStringLiteral("default-sandbox"));
            for (const QString &root : FileToolsSandbox::userOwnedRoots(userId, projectId)) {
                // A refused root is skipped here instead of failing the call, since the user did
                // not name it. If all are refused the list stays empty, no search runs and the
                // answer is "No files found".
                try {
                    roots << _resolver.resolveRead(root);
                } catch (const SandboxViolation &) {
                }
            }
        }
        // An absolute pattern searches below its literal folder: that folder must pass the resolver too.
        if (FsPaths::isAbsolute(pattern)) {
            const QString base = extractGlobBaseDirectory(pattern).first;
            // The return value is dropped on purpose: the call matters for the SandboxViolation it
            // throws, which the outer catch turns into a refusal before any search starts.
            if (!base.isEmpty()) _resolver.resolveRead(base);
        }
    } catch (const SandboxViolation &v) {
        throw ToolArgumentError(v.message());
    }

    // Built once, so all roots are searched with the same exclusions and the same abort signal.
    const QStringList excludes = searchExcludeGlobs(userId, _orphanCacheGlobs);
    const AbortSignalPtr signal = currentToolAbortSignal();
    QStringList files;
    QStringList absolutes;
    QSet<QString> seen;
    bool truncated = false;
    for (const ReadPathResolution &root : roots) {
        GlobResult found;
        // A named request: GCC mishandles braced temporaries inside a co_await expression.
        GlobRequest request{root.baseDir, excludes, kGlobResultCap, pattern, root.absolutePath, signal};
        // A failure in one root ends the whole call, and files already collected from earlier
        // roots are not returned.
        try {
            found = co_await _engine->glob(std::move(request));
        } catch (const std::exception &e) {
            throw ToolArgumentError(exceptionText(e));
        }
        // Once one root reports a cut list, the merged result stays marked as truncated, whatever
        // the later roots report.
        truncated = truncated || found.truncated;
        for (const QString &f : found.files) {
            if (seen.contains(f)) continue;
            seen.insert(f);
            files << f;
            // files and absolutes must grow together: the hits below pair them by index, and the
            // cap cuts both at the same place.
            absolutes << (FsPaths::isAbsolute(f) ? FsPaths::normalize(f) : FsPaths::join(root.baseDir, f));
        }
    }
    // The engine's cap applies to one root, so the merged list needs its own. Two roots that each
    // deliver a full cap of different names give twice the cap; the first half is kept, which
    // favours the earlier roots.
    if (files.size() > kGlobResultCap) {
        files = files.mid(0, kGlobResultCap);
        absolutes = absolutes.mid(0, kGlobResultCap);
        truncated = true;
    }
    Json hits = Json::array();
    for (qsizetype i = 0; i < files.size(); ++i) hits.push_back(Json{{"abs", absolutes.at(i)}, {"rel", files.at(i)}});
    QString output = files.isEmpty() ? QStringLiteral("No files found") : files.join(u'\n');
    // The note belongs to the text output alone; the filenames list and search_files carry paths
    // and nothing else.
    if (!files.isEmpty() && truncated)
        output += QStringLiteral("\n(Results are truncated. Consider using a more specific path or pattern.)");
    Json data = Json::object();
    data["durationMs"] = clock.elapsed();
    data["numFiles"] = files.size();
    data["filenames"] = files;
    data["search_files"] = std::move(hits);
    data["truncated"] = truncated;
    data["output"] = output;
    co_return data;
}

QString GlobTool::formatToolResult(const Json &data) const {
    return jsonOptString(data, "output").value_or(QStringLiteral("No files found"));
}

bool GlobTool::isResultTruncated(const Json &envelope) const {
    const Json &data = envelopeData(envelope);
    // The key is tested before it is indexed because reading a missing key from a const JSON
    // object is undefined. A value other than the boolean true counts as not truncated.
    return data.is_object() && data.contains("truncated") && data["truncated"] == true;
}

std::optional<QString> GlobTool::getPath(const Json &input) const {
    const QString path = jsonString(input, "path");
    return _resolver.resolveSync(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
}

std::optional<QString> GlobTool::renderToolUseMessage(const Json &input, bool verbose) const {
    const QString pattern = jsonString(input, "pattern");
    // Without a pattern the label is an empty string, not none, unlike getToolUseSummary below.
    if (pattern.isEmpty()) return QString();
    QString text = QStringLiteral("pattern: \"") + pattern + u'"';
    const QString path = jsonString(input, "path");
    if (path.isEmpty()) return text;
    const QString shown = verbose ? path : FsPaths::getDisplayPath(path, _resolver.displaySearchDirs());
    return text + QStringLiteral(", path: \"") + shown + u'"';
}

std::optional<QString> GlobTool::getToolUseSummary(const Json &input) const {
    const QString pattern = jsonString(input, "pattern");
    if (pattern.isEmpty()) return std::nullopt;
    return shortenSearchSummary(pattern);
}

std::optional<QString> GlobTool::getActivityDescription(const Json &input) const {
    const auto summary = getToolUseSummary(input);
    return summary ? QStringLiteral("Finding ") + *summary : QStringLiteral("Finding files");
}

// Entries are checked one by one, so a malformed entry is left out without losing the others.
// GrepTool uses this function as well for its list of files, so both tools must write the same
// "abs" and "rel" keys.
std::optional<std::vector<SearchFileHit>> searchFileHitsOf(const Json &data) {
    if (!data.is_object() || !data.contains("search_files") || !data["search_files"].is_array()) return std::nullopt;
    std::vector<SearchFileHit> hits;
    for (const Json &entry : data["search_files"]) {
        if (!entry.is_object() || !entry.contains("abs") || !entry.contains("rel") || !entry["abs"].is_string() ||
            !entry["rel"].is_string())
            continue;
        hits.push_back(SearchFileHit{jsonString(entry, "abs"), jsonString(entry, "rel")});
    }
    if (hits.empty()) return std::nullopt;
    return hits;
}

std::optional<ToolCardResult> GlobTool::buildToolResultCard(const Json &data, bool) const {
    const qint64 n = jsonInt(data, "numFiles");
    ToolCardResult card;
    // The count comes from numFiles, not from the names collected below: 1 gives "Found 1 file", 0
    // gives "Found 0 files".
    card.summary = QStringLiteral("Found ") + QString::number(n) + (n == 1 ? QStringLiteral(" file") : QStringLiteral(" files"));
    QStringList names;
    if (data.is_object() && data.contains("filenames") && data["filenames"].is_array())
        for (const Json &f : data["filenames"])
            if (f.is_string()) names << QString::fromStdString(f.get<std::string>());
    // With no names the body is left as it was constructed, so "No files found" is not repeated in
    // the card.
    if (!names.isEmpty()) card.body = names.join(u'\n');
    card.expandable = true;
    card.searchFiles = searchFileHitsOf(data);
    return card;
}

std::optional<ToolCardResult> GlobTool::buildToolUseErrorMessage(const Json &envelope, bool verbose) const {
    const QString message = jsonString(envelope, "message");
    // None is returned when the short card would hide detail the user asked for, or when there is
    // no message to judge.
    if (verbose || message.isEmpty()) return std::nullopt;
    ToolCardResult card;
    card.isError = true;
    // The choice rests on the wording of the message, so changing that wording changes the card. A
    // message such as "Path is not a directory: x" lacks the phrase and gives "Error searching
    // files".
    card.summary = message.contains(QLatin1String("Directory does not exist")) ? QStringLiteral("File not found")
                                                                              : QStringLiteral("Error searching files");
    return card;
}

std::optional<QString> GlobTool::toAutoClassifierInput(const Json &input) const { return jsonOptString(input, "pattern"); }

}  // namespace tl
