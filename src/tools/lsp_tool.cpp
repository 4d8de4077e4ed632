/*
 * Turns one model call into a language-server request and its answer into a text report with
 * counts. A call passes validateInput, then executeData waits for the server manager, opens the
 * file on the server if needed, sends the request, drops git-ignored locations and formats the
 * rest. The outcome travels as one JSON object built by lspResult, which formatToolResult reads
 * for the report text and buildToolResultCard for the transcript card. Counts are present only
 * when a server answered, and the card relies on that to tell an answer from a plain message.
 */
#include "utils/shell/process_group.h"
#include "tools/lsp_tool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QUrl>

#include <qcoro/qcoroprocess.h>

#include <cmath>
#include <tuple>

#include "plugin_system/git_executable.h"
#include "services/lsp/lsp_server_manager.h"
#include "tools/lsp_formatters.h"
#include "tools/lsp_symbol_context.h"
#include "utils/log.h"

namespace tl {
namespace {

// Counted in decimal megabytes and inclusive: a file of exactly 10000000 bytes still goes to the
// server, one byte more is refused.
constexpr qint64 kLspMaxFileBytes = 10000000;

// Wording of the card's "Found N …" line. `operation` is the lookup key and has to match the
// operation name in the schema exactly, or the card falls back to "result" and "results".
struct LspOperationLabels {
    const char *operation;
    const char *plural;
    const char *singular;
};

const LspOperationLabels kLspLabels[] = {
    {"goToDefinition", "definitions", "definition"},
    {"findReferences", "references", "reference"},
    {"hover", "hover info", "hover info"},
    {"documentSymbol", "symbols", "symbol"},
    {"workspaceSymbol", "symbols", "symbol"},
    {"goToImplementation", "implementations", "implementation"},
    {"prepareCallHierarchy", "call items", "call item"},
    {"incomingCalls", "callers", "caller"},
    {"outgoingCalls", "callees", "callee"},
};

// The pointer refers to the static table, so it stays valid and nobody owns it. An unknown
// operation gives null, which the caller has to check.
const LspOperationLabels *lspLabelsFor(const QString &operation) {
    for (const auto &labels : kLspLabels)
        if (operation == QLatin1String(labels.operation)) return &labels;
    return nullptr;
}

// Reads a 1-based position value. A missing or non-numeric value becomes 1, the first line or
// column, and a fraction is cut toward zero, so 12.9 gives 12.
qint64 lspIntArg(const Json &input, const char *key) {
    if (!input.contains(key) || !input[key].is_number()) return 1;
    return static_cast<qint64>(std::trunc(input[key].get<double>()));
}

// A missing value and one of another type both come back as the empty text, so callers cannot tell
// them apart from an empty argument.
QString lspStringArg(const Json &input, const char *key) {
    return input.contains(key) && input[key].is_string() ? fromStd(input[key].get<std::string>()) : QString();
}

/// Distinct `uri` texts of the given maps.
qint64 lspDistinctUris(const std::vector<Json> &maps) {
    QSet<QString> uris;
    for (const Json &m : maps)
        if (m.is_object() && m.contains("uri") && m["uri"].is_string()) uris.insert(fromStd(m["uri"].get<std::string>()));
    return uris.size();
}

// Counts nested symbols as well as top-level ones, by recursion over "children". Two classes of
// which one holds three methods give 2 + 3 = 5.
qint64 lspCountSymbolTree(const Json &list) {
    qint64 count = static_cast<qint64>(list.size());
    for (const Json &node : list)
        if (node.is_object() && node.contains("children") && node["children"].is_array() && !node["children"].empty())
            count += lspCountSymbolTree(node["children"]);
    return count;
}

/// (report, resultCount, fileCount) of an answer.
std::tuple<QString, qint64, qint64> lspFormatAnswer(const QString &operation, const Json &answer, const QString &root) {
    // The server may answer with null, one object or an array. A single object is wrapped into a
    // one-element array below, so that one loop serves both shapes.
    if (operation == u"goToDefinition" || operation == u"goToImplementation") {
        const QString report = formatGoToDefinitionResult(answer, root);
        std::vector<Json> locations;
        if (!answer.is_null()) {
            const Json list = answer.is_array() ? answer : Json::array({answer});
            for (const Json &entry : list) {
                // toLocation brings the entry into the form with a "uri" field; entries that end
                // up without a text there are left out of both counts.
                Json location = toLocation(entry);
                if (location.contains("uri") && location["uri"].is_string()) locations.push_back(std::move(location));
            }
        }
        return {report, static_cast<qint64>(locations.size()), lspDistinctUris(locations)};
    }
    if (operation == u"findReferences") {
        std::vector<Json> refs;
        // Only references with a usable uri are counted. Five references spread over two files
        // give the counts 5 and 2.
        if (answer.is_array())
            for (const Json &e : answer)
                if (e.is_object() && e.contains("uri") && e["uri"].is_string()) refs.push_back(e);
        return {formatFindReferencesResult(answer, root), static_cast<qint64>(refs.size()), lspDistinctUris(refs)};
    }
    if (operation == u"hover") {
        // A hover answer is one block of text about one place, so both counts are 1, or 0 when the
        // server had nothing to say.
        const qint64 n = answer.is_null() ? 0 : 1;
        return {formatHoverResult(answer), n, n};
    }
    if (operation == u"documentSymbol") {
        qint64 count = 0;
        if (answer.is_array()) {
            // Servers answer in one of two shapes: a tree whose nodes carry "range" themselves, or
            // a flat list that keeps it inside "location". The first element decides for the whole
            // list, and only the tree needs the recursive count.
            const bool tree = !answer.empty() && answer[0].is_object() && answer[0].contains("range");
            count = tree ? lspCountSymbolTree(answer) : static_cast<qint64>(answer.size());
        }
        // The request names a single document, so the file count can only be 0 or 1.
        const qint64 files = answer.is_array() && !answer.empty() ? 1 : 0;
        return {formatDocumentSymbolResult(answer, root), count, files};
    }
    // Workspace symbols keep their uri one level down, in "location", so that part is collected
    // for the file count.
    if (operation == u"workspaceSymbol") {
        std::vector<Json> locations;
        if (answer.is_array())
            for (const Json &e : answer)
                if (e.is_object() && e.contains("location") && e["location"].is_object() && e["location"].contains("uri") &&
                    e["location"]["uri"].is_string())
                    locations.push_back(e["location"]);
        return {formatWorkspaceSymbolResult(answer, root), static_cast<qint64>(locations.size()), lspDistinctUris(locations)};
    }
    // For the call hierarchy the result count is the raw list length, while the file count looks
    // only at entries with a usable uri. Three callers in two files give 3 and 2.
    const qint64 length = answer.is_array() ? static_cast<qint64>(answer.size()) : 0;
    // Picks the call item out of each entry: the caller is under "from", the callee under "to".
    // Entries without the field are skipped.
    auto fieldMaps = [&answer](const char *field) {
        std::vector<Json> maps;
        if (answer.is_array())
            for (const Json &e : answer)
                if (e.is_object() && e.contains(field)) maps.push_back(e[field]);
        return maps;
    };
    if (operation == u"prepareCallHierarchy") {
        std::vector<Json> items;
        if (answer.is_array())
            for (const Json &e : answer) items.push_back(e);
        return {formatPrepareCallHierarchyResult(answer, root), length, lspDistinctUris(items)};
    }
    if (operation == u"incomingCalls") return {formatIncomingCallsResult(answer, root), length, lspDistinctUris(fieldMaps("from"))};
    if (operation == u"outgoingCalls") return {formatOutgoingCallsResult(answer, root), length, lspDistinctUris(fieldMaps("to"))};
    return {answer.is_null() ? QString() : fromStd(answer.dump()), 0, 0};
}

// Leaves out "resultCount" and "fileCount" on purpose of the caller: a result without them is
// shown by buildToolResultCard as a bare message. Callers with a real answer add both fields
// afterwards.
Json lspResult(const QString &operation, const QString &report, const QString &filePath) {
    Json data = Json::object();
    data["operation"] = toStd(operation);
    data["result"] = toStd(report);
    data["filePath"] = toStd(filePath);
    return data;
}

}  // namespace

// The function is kept rather than its answer, so the folder is asked for again at each use and a
// changed project folder takes effect without a new tool object.
LspTool::LspTool(std::function<QString()> root) : _root(std::move(root)) {}

QString LspTool::description() const {
    return QStringLiteral(
        "Interact with Language Server Protocol (LSP) servers to get code intelligence features.\n\n"
        "Supported operations:\n"
        "- goToDefinition: Find where a symbol is defined\n"
        "- findReferences: Find all references to a symbol\n"
        "- hover: Get hover information (documentation, type info) for a symbol\n"
        "- documentSymbol: Get all symbols (functions, classes, variables) in a document\n"
        "- workspaceSymbol: Search for symbols across the entire workspace\n"
        "- goToImplementation: Find implementations of an interface or abstract method\n"
        "- prepareCallHierarchy: Get call hierarchy item at a position (functions/methods)\n"
        "- incomingCalls: Find all functions/methods that call the function at a position\n"
        "- outgoingCalls: Find all functions/methods called by the function at a position\n\n"
        "All operations require:\n"
        "- filePath: The file to operate on\n"
        "- line: The line number (1-based, as shown in editors)\n"
        "- character: The character offset (1-based, as shown in editors)\n\n"
        "Note: LSP servers must be configured for the file type. If no server is available, an error will be returned.");
}

Json LspTool::parametersSchema() const {
    Json props = Json::object();
    // These names are matched as text in executeData, lspFormatAnswer and kLspLabels. A new
    // operation needs an entry in each of them: without a branch in executeData it throws, and
    // without one in lspFormatAnswer it shows raw JSON.
    props["operation"] = Json{{"type", "string"},
                              {"enum", Json::array({"goToDefinition", "findReferences", "hover", "documentSymbol", "workspaceSymbol",
                                                    "goToImplementation", "prepareCallHierarchy", "incomingCalls", "outgoingCalls"})},
                              {"description", "The LSP operation to perform"}};
    props["filePath"] = Json{{"type", "string"}, {"description", "The absolute or relative path to the file"}};
    props["line"] = Json{{"type", "integer"}, {"description", "The line number (1-based, as shown in editors)"}};
    props["character"] = Json{{"type", "integer"}, {"description", "The character offset (1-based, as shown in editors)"}};
    return Json{{"type", "object"},
                {"properties", props},
                {"required", Json::array({"operation", "filePath", "line", "character"})},
                {"additionalProperties", false}};
}

// Offered on desktop platforms only, and there only while a language server is connected for the
// current project folder.
bool LspTool::isEnabled(const CapabilityContext &capability) const {
    const bool desktop = capability.platform == CapabilityPlatform::linux || capability.platform == CapabilityPlatform::windows ||
                         capability.platform == CapabilityPlatform::macOS;
    return desktop && isLspConnected(root());
}

// Repeats the connection test without the platform test; the session context plays no part.
bool LspTool::isActive(const SessionToolContext &) const { return isLspConnected(root()); }

// A relative path is taken from the project folder and "." and ".." are folded away: with the root
// "/p", "src/../a.cpp" becomes "/p/a.cpp". With an empty root, QDir works from the process's
// current directory.
QString LspTool::_expandPath(const QString &path) const {
    if (QDir::isAbsolutePath(path)) return QDir::cleanPath(path);
    return QDir::cleanPath(QDir(root()).absoluteFilePath(path));
}

// Gives the expanded path, not the text the model sent, so that different spellings of one file
// come out alike.
std::optional<QString> LspTool::getPath(const Json &input) const {
    if (!input.contains("filePath") || !input["filePath"].is_string()) return std::nullopt;
    return _expandPath(fromStd(input["filePath"].get<std::string>()));
}

QCoro::Task<ToolValidation> LspTool::validateInput(const Json &input) {
    const QString filePath = lspStringArg(input, "filePath");
    // A missing or empty path passes this check; only a path that is really there is probed on
    // disk.
    if (filePath.isEmpty()) co_return ToolValidation::valid();
    const QString path = _expandPath(filePath);
    // Network paths are not probed (that could hang on an unreachable host).
    for (const QString &candidate : {filePath, path})
        if (candidate.startsWith(QLatin1String("\\\\")) || candidate.startsWith(QLatin1String("//"))) co_return ToolValidation::valid();
    // Messages quote the path as the model wrote it, while the probing uses the expanded one. The
    // codes 1, 2 and 4 keep a missing file, a folder and a failed access apart.
    try {
        const QFileInfo info(path);
        if (!info.exists()) co_return ToolValidation::invalid(QStringLiteral("File does not exist: ") + filePath, 1);
        if (info.isDir()) co_return ToolValidation::invalid(QStringLiteral("Path is not a file: ") + filePath, 2);
    } catch (const std::exception &e) {
        co_return ToolValidation::invalid(QStringLiteral("Cannot access file: ") + filePath + QStringLiteral(". ") + exceptionText(e), 4);
    }
    co_return ToolValidation::valid();
}

// The arguments are taken by value because a coroutine can outlive the caller's temporaries; the
// copies live in its frame across each suspension.
QCoro::Task<Json> LspTool::filterGitIgnored(Json list, QString operation, QString root) {
    const bool workspace = operation == u"workspaceSymbol";
    // Finds the uri where the operation puts it: under "location" for workspace symbols, directly
    // in the entry otherwise. An entry without one yields none and is therefore kept in the final
    // loop.
    auto entryUri = [workspace](const Json &entry) -> std::optional<QString> {
        const Json *m = &entry;
        if (workspace) {
            if (!entry.is_object() || !entry.contains("location") || !entry["location"].is_object()) return std::nullopt;
            m = &entry["location"];
        }
        if (!m->is_object() || !m->contains("uri") || !(*m)["uri"].is_string()) return std::nullopt;
        return fromStd((*m)["uri"].get<std::string>());
    };
    QStringList uris;
    for (const Json &entry : list)
        if (auto uri = entryUri(entry); uri && !uris.contains(*uri)) uris << *uri;
    // Without any uri there is nothing to ask git, so no process is started.
    if (uris.isEmpty()) co_return list;
    QStringList paths;
    QMap<QString, QString> pathOfUri;
    // git is asked about paths, but the final loop starts from uris again, hence the map from one
    // to the other. Two uris that decode to the same path are sent to git once.
    for (const QString &uri : uris) {
        const QString path = lspUriToFilePath(uri).value_or(uri);
        pathOfUri.insert(uri, path);
        if (!paths.contains(path)) paths << path;
    }
    if (paths.isEmpty()) co_return list;
    auto resolving = gitExecutable();
    const QString git = co_await resolving;
    QSet<QString> ignored;
    // Batches of 50 keep the command line short: 120 paths make three runs of 50, 50 and 20. A
    // batch that fails is skipped on its own, so its entries stay while the other batches still
    // filter.
    for (qsizetype at = 0; at < paths.size(); at += 50) {
        QProcess process;
        process.setWorkingDirectory(root);
        // The paths follow "--", so that none of them is read as an option of git.
        QStringList args{QStringLiteral("check-ignore"), QStringLiteral("--")};
        args += paths.mid(at, 50);
        process.start(git, args);
        auto starting = qCoro(process).waitForStarted();
        if (!co_await starting) continue;
        // Waits at most five seconds without blocking the event loop. After a timeout the process
        // is killed and given up to a second to end, so that the QProcess is not destroyed while
        // its child still runs.
        auto finishing = ProcessGroup::awaitFinished(process, std::chrono::milliseconds(5000));
        if (!co_await finishing) {
            process.kill();
            process.waitForFinished(1000);
            continue;
        }
        // git check-ignore exits with 0 when at least one path is ignored, 1 when none is, and 128
        // on an error such as a folder outside a repository. In the last two cases nothing is
        // marked as ignored.
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) continue;
        // git repeats each ignored path on its own line, spelled as it was passed in, and trimming
        // also removes a carriage return. That is why the paths can be compared as text below.
        for (const QString &line : QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const QString trimmed = line.trimmed();
            if (!trimmed.isEmpty()) ignored.insert(trimmed);
        }
    }
    if (ignored.isEmpty()) co_return list;
    Json kept = Json::array();
    for (const Json &entry : list) {
        const std::optional<QString> uri = entryUri(entry);
        // An entry goes only when git named its path; order and content of the others are
        // unchanged.
        if (uri && ignored.contains(pathOfUri.value(*uri))) continue;
        kept.push_back(entry);
    }
    co_return kept;
}

QCoro::Task<Json> LspTool::executeData(Json input) {
    const QString operation = lspStringArg(input, "operation");
    const QString filePath = lspStringArg(input, "filePath");
    const qint64 line = lspIntArg(input, "line");
    const qint64 character = lspIntArg(input, "character");
    const QString rootPath = root();
    const QString path = _expandPath(filePath);
    // While the servers are still starting, the manager may not be usable yet, so the call waits
    // for the start to end before it asks for one.
    if (getInitializationStatus(rootPath) == LspInitStatus::pending) {
        auto waiting = waitForInitialization(rootPath);
        co_await waiting;
    }
    const std::shared_ptr<LspServerManager> manager = getLspServerManager(rootPath);
    // Reported as an ordinary result text and logged, not thrown. It carries no counts, so the
    // card shows just the message.
    if (!manager) {
        logLine(QStringLiteral("LSP server manager not initialized when tool was called (operation=") + operation +
                QStringLiteral(", file=") + filePath + QLatin1Char(')'));
        co_return lspResult(operation, QStringLiteral("LSP server manager not initialized. This may indicate a startup issue."), filePath);
    }

    const Json textDocument = Json{{"uri", toStd(LspServerManager::fileUri(path))}};
    const Json position = Json{{"line", line - 1}, {"character", character - 1}};
    QString method;
    Json params = Json::object();
    if (operation == u"goToDefinition" || operation == u"hover" || operation == u"goToImplementation") {
        method = operation == u"goToDefinition" ? QStringLiteral("textDocument/definition")
                 : operation == u"hover"        ? QStringLiteral("textDocument/hover")
                                                : QStringLiteral("textDocument/implementation");
        params = Json{{"textDocument", textDocument}, {"position", position}};
    } else if (operation == u"findReferences") {
        method = QStringLiteral("textDocument/references");
        params = Json{{"textDocument", textDocument}, {"position", position}, {"context", Json{{"includeDeclaration", true}}}};
    } else if (operation == u"documentSymbol") {
        method = QStringLiteral("textDocument/documentSymbol");
        // This request and the workspace one below carry no position. The path still matters for
        // both, because sendRequest is given it along with the method.
        params = Json{{"textDocument", textDocument}};
    } else if (operation == u"workspaceSymbol") {
        method = QStringLiteral("workspace/symbol");
        params = Json{{"query", ""}};
    } else if (operation == u"prepareCallHierarchy" || operation == u"incomingCalls" || operation == u"outgoingCalls") {
        // Calls are asked for in two steps: this request turns the position into a call item, and
        // only with that item can the callers or callees be requested further down.
        method = QStringLiteral("textDocument/prepareCallHierarchy");
        params = Json{{"textDocument", textDocument}, {"position", position}};
    } else {
        // Thrown outside the try block below, so it reaches the caller as an exception instead of
        // becoming an "Error performing" text.
        throw ToolArgumentError(QStringLiteral("Unknown LSP operation: ") + operation);
    }

    std::exception_ptr failure;
    try {
        // A file already open on the server is neither measured nor read again. Otherwise its text
        // has to be handed over before the request, since the position refers to that text.
        if (!manager->isFileOpen(path)) {
            const qint64 size = QFileInfo(path).size();
            if (size > kLspMaxFileBytes) {
                // Rounded up so that the message never shows a size within the limit: 10000001
                // bytes read as 11MB, 12300000 as 13MB.
                const qint64 mb = static_cast<qint64>(std::ceil(static_cast<double>(size) / 1000000.0));
                co_return lspResult(operation,
                                    QStringLiteral("File too large for LSP analysis (") + QString::number(mb) +
                                        QStringLiteral("MB exceeds 10MB limit)"),
                                    filePath);
            }
            QFile file(path);
            // Also catches a file that has vanished: its size is reported as 0, which passes the
            // limit above. The exception ends in the catch block below and becomes the result
            // text.
            if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + file.errorString());
            const QString text = QString::fromUtf8(file.readAll());
            auto opening = manager->openFile(path, text);
            co_await opening;
        }
        auto requesting = manager->sendRequest(path, method, params);
        std::optional<Json> answer = co_await requesting;
        // No value at all means that no server takes this file. A server that found nothing gives
        // a value holding JSON null, which is formatted further down as zero results.
        if (!answer) {
            const QString name = QFileInfo(path).fileName();
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            // The test is for greater than 0, so a leading dot does not count as the start of an
            // extension: "a.tar.gz" gives ".gz", ".gitignore" gives nothing.
            const QString extension = dot > 0 ? name.mid(dot) : QString();
            logLine(QStringLiteral("No LSP server available for file type ") + extension + QStringLiteral(" for operation ") + operation +
                    QStringLiteral(" on file ") + filePath);
            co_return lspResult(operation, QStringLiteral("No LSP server available for file type: ") + extension, filePath);
        }
        if (operation == u"incomingCalls" || operation == u"outgoingCalls") {
            // Without a call item there is nothing to ask the second question about. The counts
            // are set by hand, so the card reads "Found 0 callers" with the message as its body.
            if (!answer->is_array() || answer->empty()) {
                Json data = lspResult(operation, QStringLiteral("No call hierarchy item found at this position"), filePath);
                data["resultCount"] = 0;
                data["fileCount"] = 0;
                co_return data;
            }
            const QString callsMethod =
                operation == u"incomingCalls" ? QStringLiteral("callHierarchy/incomingCalls") : QStringLiteral("callHierarchy/outgoingCalls");
            // Only the first item is followed when the server offers several for the position. If
            // the second request brings no value, null takes its place and counts as zero calls.
            auto calling = manager->sendRequest(path, callsMethod, Json{{"item", (*answer)[0]}});
            std::optional<Json> calls = co_await calling;
            answer = calls.value_or(Json());
        }
        // Filtering comes before formatting, so the report and both counts describe the same
        // entries. A lone object, as a definition request may return, is not a list and passes
        // unfiltered.
        if (answer->is_array() && (operation == u"findReferences" || operation == u"goToDefinition" ||
                                   operation == u"goToImplementation" || operation == u"workspaceSymbol")) {
            auto filtering = filterGitIgnored(*answer, operation, rootPath);
            answer = co_await filtering;
        }
        const auto [report, results, files] = lspFormatAnswer(operation, *answer, rootPath);
        Json data = lspResult(operation, report, filePath);
        data["resultCount"] = results;
        data["fileCount"] = files;
        co_return data;
    } catch (...) {
        // Failures while opening, requesting, filtering or formatting all land here and become a
        // result text without counts, so the model reads the reason as a normal tool answer.
        failure = std::current_exception();
    }
    co_return lspResult(operation, QStringLiteral("Error performing ") + operation + QStringLiteral(": ") + lspErrorText(failure), filePath);
}

QString LspTool::formatToolResult(const Json &data) const {
    return data.is_object() && data.contains("result") && data["result"].is_string() ? fromStd(data["result"].get<std::string>())
                                                                                        : QString();
}

QString LspTool::_displayPath(const QString &path) const {
    const QString base = root();
    if (base.isEmpty()) return path;
    // With the root "/p", "/p/src/a.cpp" is shown as "src/a.cpp". A path outside would begin with
    // "..", and is then shown as it was given.
    const QString relative = QDir(base).relativeFilePath(_expandPath(path));
    if (relative.startsWith(QLatin1String(".."))) return path;
    return relative;
}

std::optional<QString> LspTool::renderToolUseMessage(const Json &input, bool verbose) const {
    if (!input.contains("operation") || !input["operation"].is_string()) return std::nullopt;
    const QString operation = fromStd(input["operation"].get<std::string>());
    const QString filePath = lspStringArg(input, "filePath");
    const QString operationPart = QStringLiteral("operation: \"") + operation + QLatin1Char('"');
    // Only these four operations name a symbol in their line. The call hierarchy operations also
    // take a position but are shown with the file alone.
    const bool positional = operation == u"goToDefinition" || operation == u"findReferences" || operation == u"hover" ||
                            operation == u"goToImplementation";
    // Checked here because lspIntArg would turn a missing value into 1, and the line would then
    // show a position nobody gave.
    const bool hasPosition = input.contains("line") && input["line"].is_number() && input.contains("character") &&
                             input["character"].is_number();
    if (positional && !filePath.isEmpty() && hasPosition) {
        const qint64 line = lspIntArg(input, "line");
        const qint64 character = lspIntArg(input, "character");
        const QString shown = verbose ? filePath : _displayPath(filePath);
        // The lookup counts from 0, so both numbers are lowered by one. When it finds no symbol,
        // the line falls back to the file and the 1-based position, such as "position: 12:5".
        if (const auto symbol = getSymbolAtPosition(filePath, line - 1, character - 1))
            return QStringList{operationPart, QStringLiteral("symbol: \"") + *symbol + QLatin1Char('"'),
                               QStringLiteral("in: \"") + shown + QLatin1Char('"')}
                .join(QStringLiteral(", "));
        return QStringList{operationPart, QStringLiteral("file: \"") + shown + QLatin1Char('"'),
                           QStringLiteral("position: ") + QString::number(line) + QLatin1Char(':') + QString::number(character)}
            .join(QStringLiteral(", "));
    }
    if (filePath.isEmpty()) return operationPart;
    const QString shown = verbose ? filePath : _displayPath(filePath);
    return operationPart + QStringLiteral(", file: \"") + shown + QLatin1Char('"');
}

std::optional<ToolCardResult> LspTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    const QString result = data.is_object() && data.contains("result") && data["result"].is_string()
                               ? fromStd(data["result"].get<std::string>())
                               : QString();
    // Missing counts mark a message such as "No LSP server available": it becomes the summary, and
    // the card gets no body.
    if (!data.is_object() || !data.contains("resultCount") || !data.contains("fileCount")) {
        card.summary = result;
        return card;
    }
    const qint64 results = data["resultCount"].is_number() ? data["resultCount"].get<qint64>() : 0;
    const qint64 files = data["fileCount"].is_number() ? data["fileCount"].get<qint64>() : 0;
    const QString operation = lspStringArg(data, "operation");
    const LspOperationLabels *labels = lspLabelsFor(operation);
    // Only exactly 1 takes the singular, so 0 reads "Found 0 references". An operation outside the
    // table uses "result" or "results".
    const QString noun = QString::fromLatin1(results == 1 ? (labels ? labels->singular : "result") : (labels ? labels->plural : "results"));
    if (operation == u"hover" && results >= 1) {
        card.summary = QStringLiteral("Hover info available");
    } else {
        QString summary = QStringLiteral("Found ") + QString::number(results) + QLatin1Char(' ') + noun;
        // The file count is mentioned from two files on: "Found 7 references across 3 files", but
        // just "Found 7 references" when all lie in one.
        if (files >= 2) summary += QStringLiteral(" across ") + QString::number(files) + QStringLiteral(" files");
        card.summary = summary;
    }
    card.body = result;
    return card;
}

std::optional<ToolCardResult> LspTool::buildToolUseErrorMessage(const Json &, bool verbose) const {
    // In verbose mode no card is built here, which leaves the display of the error to the caller.
    if (verbose) return std::nullopt;
    ToolCardResult card;
    card.summary = QStringLiteral("LSP operation failed");
    card.isError = true;
    return card;
}

}  // namespace tl
