#include "tools/lsp_formatters.h"

#include <QDir>
#include <QStringList>
#include <QUrl>

#include <cmath>
#include <vector>

#include "utils/errors.h"

namespace tl {
namespace {

QString _plural(qint64 count, const QString &word);

qint64 lspNumber(const Json &object, const char *key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_number()) return 0;
    return static_cast<qint64>(std::trunc(object[key].get<double>()));
}

const Json &lspMember(const Json &object, const char *key) {
    static const Json none;
    if (!object.is_object() || !object.contains(key)) return none;
    return object[key];
}

/// (line, character) of a range's start, both 1-based.
std::pair<qint64, qint64> lspStartOf(const Json &range) {
    const Json &start = lspMember(range, "start");
    return {lspNumber(start, "line") + 1, lspNumber(start, "character") + 1};
}

QString lspText(const Json &value) { return value.is_string() ? fromStd(value.get<std::string>()) : QString(); }

bool lspHasTextUri(const Json &value) { return value.is_object() && value.contains("uri") && value["uri"].is_string(); }

/// Groups lines under display paths, in the order of each path's first entry.
class LspFileGroups {
public:
    void add(const QString &path, const QString &line) {
        for (auto &[p, lines] : _groups)
            if (p == path) {
                lines << line;
                return;
            }
        _groups.emplace_back(path, QStringList{line});
    }
    void appendTo(QStringList &out) const {
        for (const auto &[path, lines] : _groups) {
            out << QStringLiteral("\n") + path + QLatin1Char(':');
            for (const QString &line : lines) out << QStringLiteral("  ") + line;
        }
    }
    qsizetype size() const { return static_cast<qsizetype>(_groups.size()); }

private:
    std::vector<std::pair<QString, QStringList>> _groups;
};

QString lspCallsReport(const Json &answer, const QString &cwd, const char *field, const QString &none, const QString &direction,
                    const QString &rangesLabel) {
    if (!answer.is_array() || answer.empty()) return none;
    const qint64 n = static_cast<qint64>(answer.size());
    QStringList out{QStringLiteral("Found ") + QString::number(n) + QLatin1Char(' ') + direction + QLatin1Char(' ') +
                    _plural(n, QStringLiteral("call")) + QLatin1Char(':')};
    LspFileGroups groups;
    for (const Json &entry : answer) {
        const Json &item = lspMember(entry, field);
        if (!item.is_object()) continue;
        QString line = lspText(lspMember(item, "name")) + QStringLiteral(" (") + symbolKindToString(lspMember(item, "kind")) +
                       QStringLiteral(") - Line ") + QString::number(lspStartOf(lspMember(item, "range")).first);
        const Json &ranges = lspMember(entry, "fromRanges");
        if (ranges.is_array() && !ranges.empty()) {
            QStringList at;
            for (const Json &r : ranges) {
                const auto [l, c] = lspStartOf(r);
                at << QString::number(l) + QLatin1Char(':') + QString::number(c);
            }
            line += QStringLiteral(" [") + rangesLabel + QStringLiteral(": ") + at.join(QStringLiteral(", ")) + QLatin1Char(']');
        }
        groups.add(formatUri(lspMember(item, "uri"), cwd), line);
    }
    groups.appendTo(out);
    return out.join(QLatin1Char('\n'));
}

void lspDocumentSymbolLines(const Json &node, int depth, QStringList &out) {
    QString line = QString(depth * 2, QLatin1Char(' ')) + lspText(lspMember(node, "name")) + QStringLiteral(" (") +
                   symbolKindToString(lspMember(node, "kind")) + QLatin1Char(')');
    const QString detail = lspText(lspMember(node, "detail"));
    if (!detail.isEmpty()) line += QLatin1Char(' ') + detail;
    line += QStringLiteral(" - Line ") + QString::number(lspStartOf(lspMember(node, "range")).first);
    out << line;
    const Json &children = lspMember(node, "children");
    if (children.is_array())
        for (const Json &child : children)
            if (child.is_object()) lspDocumentSymbolLines(child, depth + 1, out);
}

QString _plural(qint64 count, const QString &word) { return count == 1 ? word : word + QLatin1Char('s'); }

}  // namespace

std::optional<QString> lspUriToFilePath(const QString &uri) {
    const QUrl url(uri);
    if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
    const QString path = url.toLocalFile();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

QString formatUri(const Json &uri, const QString &cwd) {
    if (!uri.is_string() || uri.get<std::string>().empty()) return QStringLiteral("<unknown location>");
    const QString text = fromStd(uri.get<std::string>());
    const QString path = lspUriToFilePath(text).value_or(text);
    if (!cwd.isEmpty()) {
        QString relative = QDir(cwd).relativeFilePath(path);
        relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (!relative.isEmpty() && relative.size() < path.size() && !relative.startsWith(QLatin1String("../../"))) return relative;
    }
    QString shown = path;
    shown.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return shown;
}

bool isLocationLink(const Json &value) { return value.is_object() && value.contains("targetUri"); }

Json toLocation(const Json &item) {
    if (!item.is_object()) throw ArgumentError(QStringLiteral("Invalid location: expected an object"));
    if (!isLocationLink(item)) return item;
    Json location = Json::object();
    location["uri"] = item["targetUri"];
    const Json &selection = lspMember(item, "targetSelectionRange");
    location["range"] = selection.is_null() ? lspMember(item, "targetRange") : selection;
    return location;
}

QString formatLocation(const Json &location, const QString &cwd) {
    const auto [line, character] = lspStartOf(lspMember(location, "range"));
    return formatUri(lspMember(location, "uri"), cwd) + QLatin1Char(':') + QString::number(line) + QLatin1Char(':') +
           QString::number(character);
}

QString symbolKindToString(const Json &kind) {
    static const char *const names[] = {"File",     "Module",   "Namespace", "Package",  "Class",      "Method",    "Property",
                                        "Field",    "Constructor", "Enum",   "Interface", "Function",  "Variable",  "Constant",
                                        "String",   "Number",   "Boolean",   "Array",    "Object",     "Key",       "Null",
                                        "EnumMember", "Struct", "Event",     "Operator", "TypeParameter"};
    if (!kind.is_number()) return QStringLiteral("Unknown");
    const qint64 value = static_cast<qint64>(std::trunc(kind.get<double>()));
    if (value < 1 || value > 26) return QStringLiteral("Unknown");
    return QString::fromLatin1(names[value - 1]);
}

QString formatGoToDefinitionResult(const Json &answer, const QString &cwd) {
    const QString none = QStringLiteral(
        "No definition found. This may occur if the cursor is not on a symbol, or if the definition is in an external library "
        "not indexed by the LSP server.");
    if (answer.is_null()) return none;
    if (!answer.is_array()) return QStringLiteral("Defined in ") + formatLocation(toLocation(answer), cwd);
    std::vector<Json> locations;
    for (const Json &entry : answer) {
        Json location = toLocation(entry);
        if (lspHasTextUri(location)) locations.push_back(std::move(location));
    }
    if (locations.empty()) return none;
    if (locations.size() == 1) return QStringLiteral("Defined in ") + formatLocation(locations.front(), cwd);
    QStringList out{QStringLiteral("Found ") + QString::number(locations.size()) + QStringLiteral(" definitions:")};
    for (const Json &location : locations) out << QStringLiteral("  ") + formatLocation(location, cwd);
    return out.join(QLatin1Char('\n'));
}

QString formatFindReferencesResult(const Json &answer, const QString &cwd) {
    std::vector<Json> references;
    if (answer.is_array())
        for (const Json &entry : answer)
            if (lspHasTextUri(entry)) references.push_back(entry);
    if (references.empty())
        return QStringLiteral(
            "No references found. This may occur if the symbol has no usages, or if the LSP server has not fully indexed the "
            "workspace.");
    if (references.size() == 1) return QStringLiteral("Found 1 reference:\n  ") + formatLocation(references.front(), cwd);
    LspFileGroups groups;
    for (const Json &reference : references) {
        const auto [line, character] = lspStartOf(lspMember(reference, "range"));
        groups.add(formatUri(reference["uri"], cwd), QStringLiteral("Line ") + QString::number(line) + QLatin1Char(':') +
                                                         QString::number(character));
    }
    QStringList out{QStringLiteral("Found ") + QString::number(references.size()) + QStringLiteral(" references across ") +
                    QString::number(groups.size()) + QStringLiteral(" files:")};
    groups.appendTo(out);
    return out.join(QLatin1Char('\n'));
}

QString formatHoverResult(const Json &answer) {
    if (!answer.is_object() || answer.empty())
        return QStringLiteral(
            "No hover information available. This may occur if the cursor is not on a symbol, or if the LSP server has not fully "
            "indexed the file.");
    const Json &contents = lspMember(answer, "contents");
    QString text;
    if (contents.is_string()) {
        text = lspText(contents);
    } else if (contents.is_object()) {
        text = lspText(lspMember(contents, "value"));
    } else if (contents.is_array()) {
        QStringList parts;
        for (const Json &part : contents) {
            if (part.is_string()) parts << lspText(part);
            else if (part.is_object()) parts << lspText(lspMember(part, "value"));
            else throw ArgumentError(QStringLiteral("Invalid hover contents: expected a string or an object"));
        }
        text = parts.join(QStringLiteral("\n\n"));
    }
    const Json &range = lspMember(answer, "range");
    if (!range.is_object()) return text;
    const auto [line, character] = lspStartOf(range);
    return QStringLiteral("Hover info at ") + QString::number(line) + QLatin1Char(':') + QString::number(character) +
           QStringLiteral(":\n\n") + text;
}

QString formatDocumentSymbolResult(const Json &answer, const QString &cwd) {
    if (!answer.is_array() || answer.empty())
        return QStringLiteral(
            "No symbols found in document. This may occur if the file is empty, not supported by the LSP server, or if the server "
            "has not fully indexed the file.");
    if (answer[0].is_object() && answer[0].contains("location")) return formatWorkspaceSymbolResult(answer, cwd);
    QStringList out{QStringLiteral("Document symbols:")};
    for (const Json &node : answer)
        if (node.is_object()) lspDocumentSymbolLines(node, 0, out);
    return out.join(QLatin1Char('\n'));
}

QString formatWorkspaceSymbolResult(const Json &answer, const QString &cwd) {
    std::vector<Json> symbols;
    if (answer.is_array())
        for (const Json &entry : answer)
            if (entry.is_object() && lspHasTextUri(lspMember(entry, "location"))) symbols.push_back(entry);
    if (symbols.empty())
        return QStringLiteral(
            "No symbols found in workspace. This may occur if the workspace is empty, or if the LSP server has not finished "
            "indexing the project.");
    const qint64 n = static_cast<qint64>(symbols.size());
    QStringList out{QStringLiteral("Found ") + QString::number(n) + QLatin1Char(' ') + _plural(n, QStringLiteral("symbol")) +
                    QStringLiteral(" in workspace:")};
    LspFileGroups groups;
    for (const Json &symbol : symbols) {
        const Json &location = symbol["location"];
        QString line = lspText(lspMember(symbol, "name")) + QStringLiteral(" (") + symbolKindToString(lspMember(symbol, "kind")) +
                       QStringLiteral(") - Line ") + QString::number(lspStartOf(lspMember(location, "range")).first);
        const QString container = lspText(lspMember(symbol, "containerName"));
        if (!container.isEmpty()) line += QStringLiteral(" in ") + container;
        groups.add(formatUri(location["uri"], cwd), line);
    }
    groups.appendTo(out);
    return out.join(QLatin1Char('\n'));
}

QString formatPrepareCallHierarchyResult(const Json &answer, const QString &cwd) {
    if (!answer.is_array() || answer.empty()) return QStringLiteral("No call hierarchy item found at this position");
    auto itemText = [&cwd](const Json &item) {
        if (!item.is_object()) throw ArgumentError(QStringLiteral("Invalid call hierarchy item: expected an object"));
        const QString head = lspText(lspMember(item, "name")) + QStringLiteral(" (") + symbolKindToString(lspMember(item, "kind")) +
                             QStringLiteral(") - ");
        if (!lspMember(item, "uri").is_string()) return head + QStringLiteral("<unknown location>");
        QString text = head + formatUri(item["uri"], cwd) + QLatin1Char(':') +
                       QString::number(lspStartOf(lspMember(item, "range")).first);
        const QString detail = lspText(lspMember(item, "detail"));
        if (!detail.isEmpty()) text += QStringLiteral(" [") + detail + QLatin1Char(']');
        return text;
    };
    if (answer.size() == 1) return QStringLiteral("Call hierarchy item: ") + itemText(answer[0]);
    QStringList out{QStringLiteral("Found ") + QString::number(answer.size()) + QStringLiteral(" call hierarchy items:")};
    for (const Json &item : answer) out << QStringLiteral("  ") + itemText(item);
    return out.join(QLatin1Char('\n'));
}

QString formatIncomingCallsResult(const Json &answer, const QString &cwd) {
    return lspCallsReport(answer, cwd, "from", QStringLiteral("No incoming calls found (nothing calls this function)"),
                       QStringLiteral("incoming"), QStringLiteral("calls at"));
}

QString formatOutgoingCallsResult(const Json &answer, const QString &cwd) {
    return lspCallsReport(answer, cwd, "to", QStringLiteral("No outgoing calls found (this function calls nothing)"),
                       QStringLiteral("outgoing"), QStringLiteral("called from"));
}

}  // namespace tl
