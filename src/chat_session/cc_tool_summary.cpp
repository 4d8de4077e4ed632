/*
 * Turns a tool call's name, JSON arguments and result into what the transcript shows: a verb, a
 * category, a count label and the card's header and result. Two lookup tables, built on first use
 * and then just read, are the only state kept here; the functions otherwise work from their
 * arguments, a feature flag and the registry passed in. toolCategory tries the memory predicates
 * before the Bash classifier and the category table, and isMemoryTool relies on its answer. For
 * cards, tryResolveToolResult picks the source of the result and hands structured data to
 * resolveToolCardResult, which treats failures before asking the tool for a card.
 */
#include "chat_session/cc_tool_summary.h"

#include <QHash>
#include <QStringList>

#include "feature_flags.h"
#include "tool.h"
#include "tool_registry.h"
#include "tools/file_delete_tool_core.h"
#include "utils/permissions/bash_classifier.h"

namespace tl {

namespace {

// The lambda runs once, on the first call, and later calls share the finished table. A tool
// missing here is shown under its own name, because userFacingToolName uses the name as the
// lookup's default.
const QHash<QString, QString> &toolVerbTable() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        const struct {
            const char *verb;
            std::initializer_list<const char *> names;
        } rows[] = {
            {"searched", {"Grep", "Glob", "g_inventory_query"}},
            {"read", {"Read"}},
            {"wrote", {"Write"}},
            {"edited", {"Edit"}},
            {"ran", {"Bash"}},
            {"fetched", {"WebFetch"}},
            {"queried", {"orchard_query_trees", "orchard_query_growth_history", "orchard_query_care_logs", "g_episode_query"}},
            {"summarised", {"orchard_summarize"}},
            {"registered", {"orchard_register_tree"}},
            {"updated", {"orchard_update_tree_info", "orchard_bulk_register_trees", "g_inventory_update", "TaskUpdate"}},
            {"deleted",
             {"orchard_delete_tree", "orchard_delete_all_trees", "g_episode_delete", "g_inventory_delete", "g_photo_delete",
              "g_photo_delete_all", "CronDelete"}},
            {"logged", {"orchard_log_care", "orchard_log_pest"}},
            {"found", {"cooking_query_recipes", "cooking_get_recipe"}},
            {"added", {"cooking_add_recipe", "g_inventory_add"}},
            {"saved", {"g_episode_save"}},
            {"scheduled", {"g_schedule_create", "CronCreate"}},
            {"checked", {"g_schedule_list", "TaskGet", "TaskOutput", "TaskList", "CronList"}},
            {"completed", {"g_schedule_complete"}},
            {"archived", {"g_schedule_archive"}},
            {"read MCP", {"read_mcp_resource"}},
            {"listed MCP", {"list_mcp_resources"}},
            {"used", {"Skill"}},
            {"created", {"TaskCreate"}},
            {"stopped", {"TaskStop"}},
            {"spawned", {"Agent"}},
            {"messaged", {"SendMessage"}},
            {"switched", {"switch_project_tool"}},
            {"asked", {"AskUserQuestion"}},
            {"snipped", {"snip_tool"}},
        };
        // Flattens verb-to-names rows into a name-to-verb hash. A name listed in two rows would
        // keep the later verb, since insert replaces an existing entry, so each name belongs in
        // one row.
        for (const auto &row : rows)
            for (const char *name : row.names) t.insert(QString::fromLatin1(name), QString::fromLatin1(row.verb));
        return t;
    }();
    return table;
}

// Categories that depend on the name alone. Bash is absent because toolCategory decides it from
// the command, and a name not listed here counts as a write. The grouping is separate from the
// verbs: WebFetch reads "fetched" but is counted as a search.
const QHash<QString, ToolCategory> &toolCategoryTable() {
    static const QHash<QString, ToolCategory> table = [] {
        QHash<QString, ToolCategory> t;
        const struct {
            ToolCategory category;
            std::initializer_list<const char *> names;
        } rows[] = {
            {ToolCategory::search, {"Grep", "Glob", "WebFetch", "orchard_search_recipes"}},
            {ToolCategory::lsp, {"LSP"}},
            {ToolCategory::read,
             {"Read", "orchard_query_trees", "orchard_query_growth_history", "orchard_query_care_logs", "orchard_summarize",
              "orchard_get_recipe", "cooking_query_recipes", "cooking_get_recipe", "read_mcp_resource", "TaskGet",
              "TaskOutput", "CronList", "g_episode_query", "g_inventory_query"}},
            {ToolCategory::list,
             {"list_mcp_resources", "TaskList", "orchard_list_species", "orchard_list_cultivars", "orchard_list_my_recipes",
              "orchard_list_tree_selections", "orchard_list_my_bundles", "g_schedule_list"}},
            {ToolCategory::meta, {"snip_tool", "Skill"}},
        };
        for (const auto &row : rows)
            for (const char *name : row.names) t.insert(QString::fromLatin1(name), row.category);
        return t;
    }();
    return table;
}

/// An argument as text: absent or null gives the empty text, a non-text value its JSON form.
QString summaryArgText(const Json &arguments, const char *key) {
    if (!arguments.is_object()) return {};
    auto it = arguments.find(key);
    if (it == arguments.end() || it->is_null()) return {};
    if (it->is_string()) return fromStd(it->get<std::string>());
    // Numbers, booleans, arrays and objects become their JSON form, so 7 gives "7" and true gives
    // "true".
    return fromStd(it->dump());
}

/// "file_path" when present, else "path".
QString summaryFileOrPathArg(const Json &arguments) {
    // An absent or null "file_path" falls through to "path". An empty text does not: it is
    // returned as it is, and summaryIsMemoryFile then answers false.
    if (arguments.is_object() && arguments.contains("file_path") && !arguments.at("file_path").is_null())
        return summaryArgText(arguments, "file_path");
    return summaryArgText(arguments, "path");
}

bool summaryIsMemoryFile(const QString &path) {
    return !path.isEmpty() && (isMemoryNotePath(path) || isAgentMemoryPath(path));
}

// The singular is a whole phrase of its own; other counts are put between prefix and suffix. With
// 3, "read " and " files" the result is "read 3 files".
QString summaryCountLabel(int count, const char *one, const char *prefix, const char *suffix) {
    if (count == 1) return QString::fromUtf8(one);
    return QString::fromUtf8(prefix) + QString::number(count) + QString::fromUtf8(suffix);
}

// Leaves the other fields at their defaults; callers that need isRejection or isError set it
// afterwards.
ToolCardResult summaryOnlyCard(const QString &summary) {
    ToolCardResult r;
    r.summary = summary;
    return r;
}

}  // namespace

QString userFacingToolName(const QString &name) { return toolVerbTable().value(name, name); }

// The memory checks must come first: a Read of a memory file would otherwise get the plain read
// category from the table. Their order among themselves does not matter, as each accepts different
// tool names. While the memory detail UI is enabled all four answer false, and such calls fall
// into the ordinary categories.
ToolCategory toolCategory(const QString &name, const Json &arguments) {
    if (isMemoryWriteOrEdit(name, arguments)) return ToolCategory::memoryWrite;
    if (isMemoryRead(name, arguments)) return ToolCategory::memoryRead;
    if (isMemorySearch(name, arguments)) return ToolCategory::memorySearch;
    if (isMemoryDelete(name, arguments)) return ToolCategory::memoryDelete;
    if (name == QLatin1String("Bash")) {
        QString command;
        // A missing or non-text command is classified as an empty one instead of throwing.
        if (arguments.is_object() && arguments.contains("command") && arguments.at("command").is_string())
            command = fromStd(arguments.at("command").get<std::string>());
        const BashCommandKind kind = categorizeBashCommand(command);
        // When the classifier sets several flags, search wins over read and read over list. A
        // command with none of them stays a bash call.
        if (kind.isSearch) return ToolCategory::search;
        if (kind.isRead) return ToolCategory::read;
        if (kind.isList) return ToolCategory::list;
        return ToolCategory::bash;
    }
    // Unlisted tools are counted as writes, for example TaskCreate, and so is any tool name this
    // table does not know.
    return toolCategoryTable().value(name, ToolCategory::write);
}

QString categoryToolLabel(int count, ToolCategory category, bool inProgress) {
    // Without this, a zero count would produce texts such as "read 0 files".
    if (count == 0) return {};
    const bool run = inProgress;
    switch (category) {
    case ToolCategory::search:
        return run ? summaryCountLabel(count, "Searching for 1 pattern", "Searching for ", " patterns")
                   : summaryCountLabel(count, "searched for 1 pattern", "searched for ", " patterns");
    case ToolCategory::read:
        return run ? summaryCountLabel(count, "Reading 1 file", "Reading ", " files") : summaryCountLabel(count, "read 1 file", "read ", " files");
    case ToolCategory::lsp:
        return run ? summaryCountLabel(count, "Inspecting 1 symbol", "Inspecting ", " symbols")
                   : summaryCountLabel(count, "inspected 1 symbol", "inspected ", " symbols");
    case ToolCategory::list:
        return run ? summaryCountLabel(count, "Listing 1 directory", "Listing ", " directories")
                   : summaryCountLabel(count, "listed 1 directory", "listed ", " directories");
    case ToolCategory::bash:
        return run ? summaryCountLabel(count, "Running 1 bash command", "Running ", " bash commands")
                   : summaryCountLabel(count, "ran 1 bash command", "ran ", " bash commands");
    case ToolCategory::write:
        // The one label that reads the same during and after the call.
        return summaryCountLabel(count, "1 write", "", " writes");
    case ToolCategory::memoryWrite:
        return run ? summaryCountLabel(count, "Writing 1 memory", "Writing ", " memories")
                   : summaryCountLabel(count, "wrote 1 memory", "wrote ", " memories");
    case ToolCategory::memoryRead:
        return run ? summaryCountLabel(count, "Recalling 1 memory", "Recalling ", " memories")
                   : summaryCountLabel(count, "recalled 1 memory", "recalled ", " memories");
    case ToolCategory::memorySearch:
        return run ? summaryCountLabel(count, "Searching 1 memory", "Searching ", " memories")
                   : summaryCountLabel(count, "searched 1 memory", "searched ", " memories");
    case ToolCategory::memoryDelete:
        return run ? summaryCountLabel(count, "Forgetting 1 memory", "Forgetting ", " memories")
                   : summaryCountLabel(count, "forgot 1 memory", "forgot ", " memories");
    case ToolCategory::meta:
        // Meta calls have no label at any count, so callers must be ready for an empty text.
        return {};
    }
    return {};
}

bool isInMemoryDir(const QString &path) {
    QString posix = path;
    posix.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Skipping empty parts drops the leading slash, so "/memory/a.md" has "memory" as its first
    // segment just like "memory/a.md".
    const QStringList segs = posix.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < segs.size(); ++i) {
        if (segs.at(i) != QLatin1String("memory")) continue;
        // "x/projects/app/memory/a.md" matches: "memory" is at index 3 and "projects" at index 1.
        // "src/memory/a.md" does not, and neither does "projects/memory", which lacks the segment
        // between. A segment that fails does not end the search, as a later "memory" may still
        // qualify.
        if (i == 0 || (i >= 2 && segs.at(i - 2) == QLatin1String("projects"))) return true;
    }
    return false;
}

bool isMemoryWriteOrEdit(const QString &name, const Json &arguments) {
    if (isMemoryDetailUiEnabled()) return false;
    if (name != QLatin1String("Write") && name != QLatin1String("Edit")) return false;
    return summaryIsMemoryFile(summaryFileOrPathArg(arguments));
}

bool isMemoryRead(const QString &name, const Json &arguments) {
    if (isMemoryDetailUiEnabled()) return false;
    if (name != QLatin1String("Read")) return false;
    return summaryIsMemoryFile(summaryFileOrPathArg(arguments));
}

bool isMemoryDelete(const QString &name, const Json &arguments) {
    if (isMemoryDetailUiEnabled()) return false;
    if (name != QLatin1String("Delete")) return false;
    // Looks at "file_path" alone, with no fallback to "path" as in the read and write checks.
    return summaryIsMemoryFile(summaryArgText(arguments, "file_path"));
}

bool isMemorySearch(const QString &name, const Json &arguments) {
    if (isMemoryDetailUiEnabled()) return false;
    if (name != QLatin1String("Grep") && name != QLatin1String("Glob")) return false;
    // A search without a path is not a memory search, even if it would reach memory files. The
    // path is tested with the folder rule of isInMemoryDir, not the file rule the other three
    // predicates use.
    const QString path = summaryArgText(arguments, "path");
    return !path.isEmpty() && (isInMemoryDir(path) || isAgentMemoryPath(path));
}

bool isMemoryTool(const QString &name, const Json &arguments) {
    // Goes through toolCategory so that this answer and the category used for labels cannot
    // disagree.
    switch (toolCategory(name, arguments)) {
    case ToolCategory::memoryWrite:
    case ToolCategory::memoryRead:
    case ToolCategory::memorySearch:
    case ToolCategory::memoryDelete:
        return true;
    default:
        return false;
    }
}

// A tool's card hooks may throw on arguments they do not expect; a card must still be drawn,
// so such a throw counts as "the tool has nothing to say" and the generic form takes over.

std::optional<ToolCardHeader> resolveToolCardHeader(const ToolRegistry *registry, const QString &name,
                                                    const Json &arguments, bool verbose) {
    // A null registry and an unknown name are handled alike: the card gets the verb as its title
    // and no subtitle.
    const AiToolPtr tool = registry ? registry->lookup(name) : nullptr;
    if (!tool) return ToolCardHeader{userFacingToolName(name), std::nullopt};
    QString title;
    std::optional<QString> subtitle;
    try {
        title = tool->userFacingName(arguments);
        // An empty title is how a tool hides its card for these arguments.
        if (title.isEmpty()) return std::nullopt;
        subtitle = tool->renderToolUseMessage(arguments, verbose);
    } catch (...) {
        // A throw from the second hook also discards the title already obtained, so the header is
        // never half the tool's and half generic.
        return ToolCardHeader{userFacingToolName(name), std::nullopt};
    }
    // An absent subtitle hides the whole card, while an empty one keeps the card and shows just
    // the title.
    if (!subtitle) return std::nullopt;
    if (subtitle->isEmpty()) return ToolCardHeader{title, std::nullopt};
    return ToolCardHeader{title, subtitle};
}

// Failure envelopes are handled first and mostly give a card even without a known tool; a success
// needs the tool to build one. Within the failures the order of the checks decides, since each one
// returns.
std::optional<ToolCardResult> resolveToolCardResult(const ToolRegistry *registry, const QString &name,
                                                    const Json &result, const Json &arguments, bool verbose) {
    const AiToolPtr tool = registry ? registry->lookup(name) : nullptr;
    // Points into `result` without copying; it moves to the inner "data" object when a successful
    // envelope carries one.
    const Json *effective = &result;
    if (result.is_object() && result.contains("ok")) {
        const Json &ok = result.at("ok");
        // Only a boolean false marks a failure. Any other "ok" value continues on the success
        // path.
        if (ok.is_boolean() && !ok.get<bool>()) {
            const QString code = jsonString(result, "error");
            if (code == QLatin1String("AwaitingUserConfirmation")) return std::nullopt;
            if (code == QLatin1String("AskDenied")) {
                const auto message = jsonOptString(result, "message");
                return summaryOnlyCard(message ? *message : QStringLiteral("Denied"));
            }
            // Must stay ahead of the general UserCancelled case below, which would show a declined
            // question as an interruption.
            if (code == QLatin1String("UserCancelled") && name == QLatin1String("AskUserQuestion"))
                return summaryOnlyCard(QStringLiteral("User declined to answer questions"));
            if (code == QLatin1String("UserCancelled") || code == QLatin1String("PermissionDenied")
                || code == QLatin1String("HookDenied")) {
                if (tool) {
                    try {
                        // The tool's own wording wins; if it returns nothing or throws, the
                        // generic interruption card follows.
                        if (auto own = tool->buildToolUseRejectedMessage(arguments, verbose)) return own;
                    } catch (...) {
                    }
                }
                ToolCardResult r = summaryOnlyCard(QStringLiteral("Interrupted · What should the app do instead?"));
                r.isRejection = true;
                return r;
            }
            if (tool) {
                try {
                    // The tool receives the whole envelope here, not its "data", so it can read
                    // the error code and message.
                    if (auto own = tool->buildToolUseErrorMessage(result, verbose)) return own;
                } catch (...) {
                }
            }
            // The short text replaces the details in compact mode. In verbose mode the code falls
            // through and shows the actual message.
            if (!verbose && code == QLatin1String("InputValidationError")) {
                ToolCardResult r = summaryOnlyCard(QStringLiteral("Invalid tool parameters"));
                r.isError = true;
                return r;
            }
            QString message = jsonOptString(result, "message").value_or(QString());
            if (message.isEmpty()) message = code;
            // A message that already carries one of these prefixes is left alone. With no message
            // and the code "NotFound", the summary becomes "Error: NotFound".
            if (!message.startsWith(QLatin1String("Error: ")) && !message.startsWith(QLatin1String("Cancelled: ")))
                message.prepend(QLatin1String("Error: "));
            ToolCardResult r;
            r.isError = true;
            // The first line becomes the summary and the rest the body: "Error: a\nb\n" gives
            // "Error: a" and "b".
            const qsizetype lineBreak = message.indexOf(QLatin1Char('\n'));
            if (lineBreak < 0) {
                r.summary = message;
            } else {
                r.summary = message.left(lineBreak);
                const QString detail = message.mid(lineBreak + 1).trimmed();
                // The remainder is dropped when it is blank or starts with "String: ", leaving a
                // card with a summary alone.
                if (!detail.startsWith(QLatin1String("String: ")) && !detail.isEmpty()) r.body = detail;
            }
            return r;
        }
        // If "data" is missing or not an object, the tool is given the whole envelope instead.
        if (result.contains("data") && result.at("data").is_object()) effective = &result.at("data");
    }
    if (!tool) return std::nullopt;
    try {
        return tool->buildToolResultCard(*effective, verbose);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<ToolCardResult> tryResolveToolResult(const ToolRegistry *registry, const QString &name,
                                                   const std::optional<QString> &content, const Json &arguments,
                                                   bool isError, const std::optional<Json> &toolUseResult,
                                                   bool verbose) {
    // The structured result takes precedence over the text. An empty object or array counts as
    // absent, so the text is still tried.
    if (toolUseResult && !toolUseResult->is_null() && !toolUseResult->empty())
        return resolveToolCardResult(registry, name, *toolUseResult, arguments, verbose);
    if (!content || content->isEmpty()) return std::nullopt;
    // Only a JSON object is treated as a result. Text such as "42" or "[1]" parses but is shown as
    // plain text below. On both structured paths `isError` is not consulted; the envelope's own
    // "ok" decides.
    if (const auto decoded = parseJson(*content); decoded && decoded->is_object())
        return resolveToolCardResult(registry, name, *decoded, arguments, verbose);
    ToolCardResult r;
    // The output of these three goes to the body with the summary left unset; other tools' text
    // becomes the summary, line breaks included.
    if (name == QLatin1String("Read") || name == QLatin1String("Grep") || name == QLatin1String("Glob"))
        r.body = *content;
    else
        r.summary = *content;
    r.isError = isError;
    return r;
}

}  // namespace tl
