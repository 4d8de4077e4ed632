/*
 * Searches file contents by regular expression: executeData resolves one root, translates the
 * model's flags into a GrepRequest, awaits the engine and stores text and counts in a JSON object.
 * The result methods read that object afterwards, so a key left out there has a meaning here, such
 * as no limit having been applied. Whether the engine is ripgrep is decided once in the
 * constructor and steers both the description and the schema, which must agree on the syntax and
 * parameters they offer. The label and classifier methods work from the raw input and need no
 * search.
 */
#include "tools/grep_tool.h"

#include "tool_registry.h"
#include "tools/glob_tool.h"
#include "utils/fs_paths.h"

#include <QFileInfo>

namespace tl {

// _usesRipgrep reads the member _engine, because the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so _engine has to stay declared
// before _usesRipgrep. A null engine counts as not being ripgrep.
GrepTool::GrepTool(SearchEnginePtr engine, ToolPathResolver resolver, SearchUserIdProvider currentUserId,
                   OrphanCacheGlobsProvider orphanCacheGlobs)
    : _engine(std::move(engine)), _resolver(std::move(resolver)), _currentUserId(std::move(currentUserId)),
      _orphanCacheGlobs(std::move(orphanCacheGlobs)), _usesRipgrep(_engine && _engine->usesRipgrep()) {}

// The text is assembled from shared lines and from pairs that depend on the engine. A change to
// one half of a pair usually needs a matching look at the other half and at parametersSchema,
// which branches on the same flag.
QString GrepTool::description() const {
    QStringList lines;
    if (_usesRipgrep) {
        lines << QStringLiteral("A powerful search tool built on ripgrep") << QString() << QStringLiteral("Usage:")
              << QStringLiteral("- ALWAYS use Grep for search tasks. NEVER invoke `grep` or `rg` as a Bash command. The "
                                "Grep has been optimized for correct permissions and access.");
    } else {
        lines << QStringLiteral("A powerful search tool for local files.") << QString() << QStringLiteral("Usage:")
              << QStringLiteral("- ALWAYS use Grep for search tasks. NEVER invoke `grep` or `rg` as a Bash command.");
    }
    lines << QStringLiteral("- For questions about past conversations, use session_search_tool instead — it parses "
                            "history structurally and returns only genuine user/assistant text.")
          << QStringLiteral("- Supports full regex syntax (e.g. \"log.*Error\", \"function\\s+\\w+\").");
    // The type parameter is mentioned just for ripgrep, because parametersSchema leaves it out
    // otherwise and the model would be told to use a key the schema does not allow.
    if (_usesRipgrep)
        lines << QStringLiteral("- Filter files with glob parameter (e.g. \"*.js\", \"**/*.tsx\") or type parameter (e.g. "
                                "\"js\", \"py\", \"rust\").");
    else
        lines << QStringLiteral("- Filter files with the `glob` parameter (e.g. \"*.jsonl\", \"*.md\").");
    lines << QStringLiteral("- Output modes: \"content\" shows matching lines, \"files_with_matches\" shows only file "
                            "paths (default), \"count\" shows match counts.")
          << QStringLiteral("- Use Agent for open-ended searches requiring multiple rounds.");
    // The two engines read the same pattern differently, literal braces being the example given,
    // so the model has to be told which syntax applies before it writes one.
    if (_usesRipgrep) {
        lines << QStringLiteral("- Pattern syntax: Uses ripgrep (not grep) — literal braces need escaping (use "
                                "`interface\\{\\}` to find `interface{}` in Go code). Case-sensitive by default; pass -i: "
                                "true to fold case.")
              << QStringLiteral("- Multiline matching: By default patterns match within single lines only. For "
                                "cross-line patterns like `struct \\{[\\s\\S]*?field`, use `multiline: true`.");
    } else {
        lines << QStringLiteral("- Pattern syntax: Uses JavaScript-style (ECMAScript) regular expressions (not ripgrep), "
                                "tested against one line at a time. Case-sensitive by default; pass -i: true to fold case.")
              << QStringLiteral("- Multiline matching: by default patterns match within a single line. For cross-line "
                                "patterns like `struct \\{[\\s\\S]*?field`, set `multiline: true`.");
    }
    return lines.join(u'\n');
}

Json GrepTool::parametersSchema() const {
    // Builds the two keys shared by all properties; anything more, such as the enum of
    // output_mode, is added to the finished entry afterwards.
    const auto prop = [](const char *type, const QString &description) {
        return Json{{"type", type}, {"description", description}};
    };
    Json props = Json::object();
    props["pattern"] = prop(
        "string", _usesRipgrep
                      ? QStringLiteral("The regular expression pattern to search for in file contents. Uses ripgrep syntax.")
                      : QStringLiteral("The regular expression pattern to search for in file contents. Uses JavaScript-style "
                                       "(ECMAScript) regular expression syntax."));
    props["path"] = prop("string", QStringLiteral("File or directory to search in (rg PATH). Defaults to current working directory."));
    props["glob"] = prop("string", QStringLiteral("Glob pattern to filter files (e.g. \"*.js\", \"*.{ts,tsx}\") - maps to rg "
                                                  "--glob. Bare patterns without `/` match against file basenames."));
    // Because additionalProperties is false below, leaving type out here means the schema does not
    // admit it at all without ripgrep.
    if (_usesRipgrep)
        props["type"] = prop("string", QStringLiteral("File type to search (rg --type). Common types: js, py, rust, go, java, "
                                                      "etc. More efficient than include for standard file types."));
    props["output_mode"] = prop(
        "string", QStringLiteral("Output mode: \"content\" shows matching lines (supports -A/-B/-C context, -n line numbers, "
                                 "head_limit), \"files_with_matches\" shows file paths (default, supports head_limit), "
                                 "\"count\" shows match counts (supports head_limit)."));
    // These three names are also the modes buildToolResultCard tells apart, with "content" as its
    // fallback branch.
    props["output_mode"]["enum"] = Json::array({"content", "files_with_matches", "count"});
    props["-B"] = prop("integer", QStringLiteral("Number of lines to show before each match (rg -B). Requires output_mode: \"content\"."));
    props["-A"] = prop("integer", QStringLiteral("Number of lines to show after each match (rg -A). Requires output_mode: \"content\"."));
    props["-C"] = prop("integer", QStringLiteral("Alias for context."));
    props["context"] = prop("integer", QStringLiteral("Number of lines to show before and after each match (rg -C). Requires "
                                                      "output_mode: \"content\", ignored otherwise."));
    props["-n"] = prop("boolean", QStringLiteral("Show line numbers in output. Defaults to true. Requires output_mode: \"content\"."));
    props["-i"] = prop("boolean", QStringLiteral("Case insensitive search. Defaults to false (for questions about past "
                                                 "conversations use session_search_tool instead)."));
    props["head_limit"] = prop("integer", QStringLiteral("Limit output to first N lines/entries (default 250). Pass 0 for "
                                                         "unlimited (use sparingly)."));
    props["offset"] = prop("integer", QStringLiteral("Skip first N entries before applying head_limit. Default 0."));
    props["multiline"] = prop("boolean", QStringLiteral("Enable multiline mode where . matches newlines and patterns can span "
                                                        "lines (rg -U --multiline-dotall). Default: false."));
    props["time_range_days"] = prop("integer", QStringLiteral("Only search files modified in the last N days. Defers to "
                                                              "filesystem mtime. Default unlimited."));
    return Json{{"type", "object"}, {"properties", props}, {"required", Json::array({"pattern"})}, {"additionalProperties", false}};
}

// Unlike the glob tool, no folder test follows the shared check, since path may name a single file
// here. A missing refusal becomes a valid answer.
QCoro::Task<ToolValidation> GrepTool::validateInput(const Json &input) {
    const SearchPathCheck check = checkSearchPath(_resolver, jsonString(input, "path"), QStringLiteral("Path"), true, true);
    co_return check.refusal.value_or(ToolValidation::valid());
}

// Problems with the input, the sandbox and the engine leave this method as ToolArgumentError, so
// the caller sees one kind of error with a readable message.
QCoro::Task<Json> GrepTool::executeData(Json input) {
    const QString pattern = jsonString(input, "pattern");
    // The schema asks for the key but not for a non-empty value, so the empty pattern is refused
    // here before any path is resolved.
    if (pattern.isEmpty()) throw ToolArgumentError(QStringLiteral("pattern is required"));
    const QString path = jsonString(input, "path");
    ReadPathResolution resolved;
    try {
        // An empty path is turned into none, which asks the resolver for its default root. There
        // is one root in either case, where the glob tool may search several.
        resolved = _resolver.resolveRead(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
    } catch (const SandboxViolation &v) {
        throw ToolArgumentError(v.message());
    }
    const GrepOutputMode mode = parseGrepOutputMode(jsonOptString(input, "output_mode"));

    GrepRequest request;
    request.cwd = resolved.baseDir;
    request.path = resolved.absolutePath;
    request.pattern = pattern;
    request.outputMode = mode;
    // An absent -B or -A means no context lines on that side.
    request.contextBefore = int(optionalInt(input, "-B").value_or(0));
    request.contextAfter = int(optionalInt(input, "-A").value_or(0));
    // The long name wins over its alias -C, and either one replaces both sides, even when its
    // value is 0. With -B 2, -A 5 and context 3 the request asks for 3 lines before and 3 after;
    // with -A 5 and context 0 it asks for none.
    std::optional<qint64> context = optionalInt(input, "context");
    if (!context) context = optionalInt(input, "-C");
    if (context) request.contextBefore = request.contextAfter = int(*context);
    request.caseInsensitive = jsonBool(input, "-i", false);
    // Line numbers are the one flag that is on by default, as the schema promises; -i and
    // multiline are off unless given.
    request.showLineNumbers = jsonBool(input, "-n", true);
    request.multiline = jsonBool(input, "multiline", false);
    // Kept optional so that the engine can tell an absent limit from 0: the schema promises a
    // default of 250 for the first and no limit for the second. The offset needs no such
    // distinction and becomes 0.
    request.headLimit = optionalInt(input, "head_limit");
    request.offset = optionalInt(input, "offset").value_or(0);
    // The window is handed over in hours, so 7 days become 168. Without the key the field is not
    // touched.
    if (const auto days = optionalInt(input, "time_range_days")) request.modifiedWithin = std::chrono::hours(24 * *days);
    request.glob = jsonOptString(input, "glob");
    // Copied whichever engine is in use, although the schema offers the key for ripgrep alone.
    request.type = jsonOptString(input, "type");
    request.signal = currentToolAbortSignal();

    GrepResult result;
    try {
        // Built inside the try block so that a standard exception from the user id or cache glob
        // providers is reported in the same way as a failed search.
        request.excludeGlobs = searchExcludeGlobs(_currentUserId ? _currentUserId() : QString(), _orphanCacheGlobs);
        result = co_await _engine->grep(request);
    } catch (const std::exception &e) {
        throw ToolArgumentError(exceptionText(e));
    }

    Json data = Json::object();
    data["output"] = formatGrepResult(result);
    // The mode is taken from the result, not from the request, so the card describes what the
    // engine actually delivered.
    data["mode"] = grepOutputModeWireName(result.mode);
    data["num_files"] = result.numFiles;
    // Optional values are written just when the engine set them. isResultTruncated relies on this
    // for applied_limit, and buildToolResultCard uses the presence of num_lines to choose its
    // count.
    if (result.numLines) data["num_lines"] = *result.numLines;
    if (result.numMatches) data["num_matches"] = *result.numMatches;
    if (result.appliedLimit) data["applied_limit"] = *result.appliedLimit;
    if (result.appliedOffset) data["applied_offset"] = *result.appliedOffset;
    if (!result.filenames.isEmpty()) {
        Json hits = Json::array();
        for (const QString &f : result.filenames)
            hits.push_back(Json{{"abs", FsPaths::isAbsolute(f) ? FsPaths::normalize(f) : FsPaths::join(resolved.baseDir, f)},
                                {"rel", f}});
        data["search_files"] = std::move(hits);
    }
    co_return data;
}

QString GrepTool::formatToolResult(const Json &data) const {
    return jsonOptString(data, "output").value_or(QStringLiteral("No matches found"));
}

bool GrepTool::isResultTruncated(const Json &envelope) const {
    const Json &data = envelopeData(envelope);
    // The result counts as truncated when a limit was recorded; its size does not matter. An
    // explicit null is treated like a missing key.
    return data.is_object() && data.contains("applied_limit") && !data["applied_limit"].is_null();
}

std::optional<QString> GrepTool::getPath(const Json &input) const {
    const QString path = jsonString(input, "path");
    // None stands for the resolver's default root, as in executeData, so the reported path and the
    // searched one start from the same input.
    return _resolver.resolveSync(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
}

std::optional<QString> GrepTool::renderToolUseMessage(const Json &input, bool verbose) const {
    // An empty pattern is shown as a pair of quotes, so this label always has text, unlike the one
    // of the glob tool.
    QString text = QStringLiteral("pattern: \"") + jsonString(input, "pattern") + u'"';
    const QString path = jsonString(input, "path");
    if (!path.isEmpty())
        text += QStringLiteral(", path: \"") + (verbose ? path : FsPaths::getDisplayPath(path, _resolver.displaySearchDirs())) + u'"';
    return text;
}

std::optional<QString> GrepTool::getToolUseSummary(const Json &input) const {
    const QString pattern = jsonString(input, "pattern");
    // None tells getActivityDescription to fall back to the plain "Searching".
    if (pattern.isEmpty()) return std::nullopt;
    return shortenSearchSummary(pattern);
}

std::optional<QString> GrepTool::getActivityDescription(const Json &input) const {
    const auto summary = getToolUseSummary(input);
    return summary ? QStringLiteral("Searching for ") + *summary : QStringLiteral("Searching");
}

// The headline counts a different thing in each mode: files, matches with files, or lines. A
// result without a mode is treated as "content".
std::optional<ToolCardResult> GrepTool::buildToolResultCard(const Json &data, bool) const {
    const QString mode = jsonString(data, "mode", QStringLiteral("content"));
    const qint64 files = jsonInt(data, "num_files");
    const auto plural = [](qint64 n, const char *one, const char *many) { return QString::fromLatin1(n == 1 ? one : many); };
    ToolCardResult card;
    if (mode == QLatin1String("files_with_matches")) {
        card.summary = QStringLiteral("Found ") + QString::number(files) + u' ' + plural(files, "file", "files");
        // The list of files is attached in this mode alone; in the other two the body text is what
        // the user expands.
        card.searchFiles = searchFileHitsOf(data);
    } else if (mode == QLatin1String("count")) {
        // Each number picks its own plural: 12 matches in 1 file read "Found 12 matches across 1
        // file".
        const qint64 m = jsonInt(data, "num_matches");
        card.summary = QStringLiteral("Found ") + QString::number(m) + u' ' + plural(m, "match", "matches") +
                       QStringLiteral(" across ") + QString::number(files) + u' ' + plural(files, "file", "files");
    } else {
        // Lines are preferred as the count; num_matches stands in when the engine gave no line
        // count.
        const qint64 l = data.contains("num_lines") ? jsonInt(data, "num_lines") : jsonInt(data, "num_matches");
        card.summary = QStringLiteral("Found ") + QString::number(l) + u' ' + plural(l, "line", "lines");
    }
    card.body = jsonString(data, "output");
    card.expandable = true;
    return card;
}

std::optional<ToolCardResult> GrepTool::buildToolUseErrorMessage(const Json &envelope, bool verbose) const {
    const QString message = jsonString(envelope, "message");
    if (verbose || message.isEmpty()) return std::nullopt;
    ToolCardResult card;
    card.isError = true;
    // The test looks for "Path" where the glob tool looks for "Directory", the same words the two
    // tools hand to checkSearchPath as labels. Other messages get the general summary.
    card.summary = message.contains(QLatin1String("Path does not exist")) ? QStringLiteral("File not found")
                                                                          : QStringLiteral("Error searching files");
    return card;
}

std::optional<QString> GrepTool::toAutoClassifierInput(const Json &input) const {
    const auto pattern = jsonOptString(input, "pattern");
    if (!pattern) return std::nullopt;
    const QString path = jsonString(input, "path");
    if (path.isEmpty()) return *pattern;
    return *pattern + QStringLiteral(" in ") + path;
}

}  // namespace tl
