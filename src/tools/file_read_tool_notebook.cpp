/*
 * Flattens a notebook's JSON into one text that the model can read, and refuses notebooks that are
 * too large or malformed. readNotebookFile checks the file size, parses the text, has
 * flattenNotebook walk the cells, and then checks the token budget on the flattened result. The
 * small helpers tolerate missing or oddly typed fields by yielding empty text or raw JSON, so one
 * strange cell does not stop the read.
 */
#include "tools/file_read_tool_notebook.h"

#include <QFileInfo>

#include "tools/file_read_tool_text.h"
#include "utils/text.h"
#include "utils/json_parse.h"

namespace tl {

namespace {

/// A source or text field: none → "", a text as is, a list → its text elements concatenated,
/// anything else → its JSON text.
QString _notebookText(const Json *value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return QString::fromStdString(value->get<std::string>());
    if (value->is_array()) {
        QString text;
        for (const Json &element : *value) {
            // Elements are joined without a separator because notebook line lists carry their own
            // newlines: ["a\n", "b"] becomes "a\nb". Elements that are not strings are dropped.
            if (element.is_string()) text += QString::fromStdString(element.get<std::string>());
        }
        return text;
    }
    return QString::fromStdString(value->dump());
}

}  // namespace

// Returns null only for an absent key; a key holding JSON null gives a pointer to that null value.
// The pointer refers into `object` and must not outlive it.
static const Json *field(const Json &object, const char *key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

namespace {

/// The text of one output by its "output_type".
QString _notebookOutputText(const Json &output) {
    const Json *type = field(output, "output_type");
    // A missing or non-string type leaves this empty, which matches no branch and yields no text.
    const QString kind = type && type->is_string() ? QString::fromStdString(type->get<std::string>()) : QString();
    if (kind == QLatin1String("stream")) return _notebookText(field(output, "text"));
    if (kind == QLatin1String("execute_result") || kind == QLatin1String("display_data")) {
        const Json *data = field(output, "data");
        if (!data || !data->is_object()) return {};
        // Only the plain text form is used; an output that offers just an image or HTML adds
        // nothing.
        return _notebookText(field(*data, "text/plain"));
    }
    if (kind == QLatin1String("error")) {
        const Json *traceback = field(output, "traceback");
        // Traceback entries are joined with newlines, unlike source lists. The name and value, as
        // in "ValueError: bad", are used only when there is no traceback list.
        if (traceback && traceback->is_array()) {
            QStringList lines;
            for (const Json &line : *traceback) {
                if (line.is_string()) lines << QString::fromStdString(line.get<std::string>());
            }
            return lines.join(QLatin1Char('\n'));
        }
        return _notebookText(field(output, "ename")) + QStringLiteral(": ") + _notebookText(field(output, "evalue"));
    }
    return {};
}

}  // namespace

QString flattenNotebook(const Json &root, qint64 &cellCount) {
    const Json *cells = field(root, "cells");
    // Set before the early return, so the caller gets 0 when there are no cells.
    cellCount = 0;
    if (!cells || cells->is_null()) return {};
    if (!cells->is_array()) throw StateError(QStringLiteral("notebook \"cells\" is not a list"));
    // Counts every list entry, while the headings number only the objects. For [cell, 5, cell] the
    // count is 3 but the headings run 1, 2.
    cellCount = qint64(cells->size());
    QString content;
    qint64 k = 0;
    // A code cell with source "x=1" and stream output "2" gives "## Cell 1 (code)", "x=1", "###
    // Outputs", "2" and an empty line.
    for (const Json &cell : *cells) {
        if (!cell.is_object()) continue;
        const Json *typeField = field(cell, "cell_type");
        const QString type = typeField ? _notebookText(typeField) : QStringLiteral("unknown");
        content += QStringLiteral("## Cell ") + QString::number(++k) + QStringLiteral(" (") + type +
                   QStringLiteral(")\n");
        const QString source = _notebookText(field(cell, "source"));
        if (!source.isEmpty()) content += source + QLatin1Char('\n');
        const Json *outputs = field(cell, "outputs");
        if (type == QLatin1String("code") && outputs && outputs->is_array() && !outputs->empty()) {
            content += QStringLiteral("### Outputs\n");
            for (const Json &output : *outputs) {
                if (!output.is_object()) continue;
                const QString text = _notebookOutputText(output);
                if (!text.isEmpty()) content += text + QLatin1Char('\n');
            }
        }
        content += QLatin1Char('\n');
    }
    return content;
}

NotebookReadOutcome readNotebookFile(const QString &absolutePath, const QString &displayPath) {
    // Checked before loading, so an oversized file is never read into memory. A size of exactly
    // kNotebookMaxBytes is accepted.
    const qint64 size = QFileInfo(absolutePath).size();
    if (size > kNotebookMaxBytes) {
        throw FileToolRefusal(QStringLiteral("Notebook content (") + formatByteSize(size) +
                              QStringLiteral(") exceeds maximum allowed size (") + formatByteSize(kNotebookMaxBytes) +
                              QStringLiteral("). Use Bash with jq to read specific portions:\n  cat \"") + displayPath +
                              QStringLiteral("\" | jq '.cells[:20]' # First 20 cells"));
    }
    const QString raw = readUtf8File(absolutePath);
    Json root;
    try {
        root = parseJsonOrThrow(raw);
    } catch (const JsonParseError &e) {
        throw FileToolRefusal(QStringLiteral("notebook JSON parse failed: ") + QString::fromUtf8(e.what()));
    }
    if (!root.is_object()) throw FileToolRefusal(QStringLiteral("notebook root must be an object"));
    qint64 cellCount = 0;
    const QString content = flattenNotebook(root, cellCount);
    // The budget applies to the flattened text, so parts of the JSON that were left out, such as
    // embedded images, do not count here.
    const qint64 tokens = estimateTokens(content.size(), charsPerTokenFor(absolutePath));
    if (tokens > kReadMaxTokens) {
        throw FileToolRefusal(QStringLiteral("Notebook content (") + QString::number(tokens) +
                              QStringLiteral(" tokens) exceeds maximum allowed tokens (") +
                              QString::number(kReadMaxTokens) +
                              QStringLiteral("). Use Bash with jq to read specific portions of the notebook."));
    }
    Json data = Json::object();
    data["path"] = displayPath;
    data["kind"] = "notebook";
    data["cell_count"] = cellCount;
    data["content"] = content;
    // The ledger gets the raw file text, not the flattened form that the model sees.
    return {data, LedgerRecord{raw, fileModifiedMsOrNow(absolutePath), std::nullopt, std::nullopt}};
}

}  // namespace tl
