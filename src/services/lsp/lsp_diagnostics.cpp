/*
 * Turns a language server's publishDiagnostics notifications into a short text that reports each
 * diagnostic without needless repeats. The handlers installed on the servers parse a notification
 * and queue the result in one process-wide table. A later check for a root path drains that root's
 * queue, drops what was already delivered, sorts by severity, applies the caps and records what it
 * hands out. Because a check consumes what it reads, a second one straight after it finds nothing.
 * Clearing a file's delivered record lets the same diagnostics be reported for it again.
 */
#include "services/lsp/lsp_diagnostics.h"

#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <map>

#include "services/lsp/lsp_server_manager.h"
#include "utils/log.h"

namespace tl {
namespace {

constexpr int kLspDiagnosticsPerFile = 10;
constexpr int kLspDiagnosticsPerCheck = 30;
// Number of files whose delivered keys are remembered. Past it the entry inserted first is
// dropped; a later delivery for a file does not move its entry back, so eviction follows first
// delivery, not last use.
constexpr int kLspDeliveredFiles = 500;
constexpr int kLspSummaryChars = 4000;

// One queued notification, waiting for a check with exactly the same rootPath string.
struct PendingLspDiagnostic {
    QString id;
    QString serverName;
    QString rootPath;
    std::vector<LspDiagnosticFile> files;
    bool attachmentSent = false;
};

struct LspDiagnosticTables {
    qint64 counter = 0;
    std::vector<PendingLspDiagnostic> pending;                  // insertion order
    // Keys already handed out, by file path only: the root and the server play no part, so a
    // diagnostic delivered under one root is also held back under another.
    std::vector<std::pair<QString, QSet<QString>>> delivered;  // insertion order
};

LspDiagnosticTables &lspTables() {
    static LspDiagnosticTables tables;
    return tables;
}

QString lspUriToPath(const QString &value) {
    if (!value.startsWith(QLatin1String("file://"))) return value;
    const QUrl url(value);
    if (!url.isValid() || !url.isLocalFile()) return value;
    const QString path = url.toLocalFile();
    return path.isEmpty() ? value : path;
}

QString lspSeverityName(LspDiagnosticSeverity s) {
    switch (s) {
    case LspDiagnosticSeverity::error: return QStringLiteral("error");
    case LspDiagnosticSeverity::warning: return QStringLiteral("warning");
    case LspDiagnosticSeverity::info: return QStringLiteral("info");
    case LspDiagnosticSeverity::hint: return QStringLiteral("hint");
    }
    return QString();
}

QString lspSeveritySymbol(LspDiagnosticSeverity s) {
    switch (s) {
    case LspDiagnosticSeverity::error: return QStringLiteral("\u2717");
    case LspDiagnosticSeverity::warning: return QStringLiteral("\u26A0");
    case LspDiagnosticSeverity::info: return QStringLiteral("\u2139");
    case LspDiagnosticSeverity::hint: return QStringLiteral("\u2022");
    }
    return QString();
}

// The pointer leads into the delivered vector, so adding or erasing an entry there can invalidate
// it; look it up again after such a change.
QSet<QString> *lspDeliveredFor(const QString &file) {
    for (auto &[name, keys] : lspTables().delivered)
        if (name == file) return &keys;
    return nullptr;
}

std::optional<LspDiagnosticPosition> _position(const Json &value) {
    if (!value.is_object()) return std::nullopt;
    if (!value.contains("line") || !value["line"].is_number()) return std::nullopt;
    if (!value.contains("character") || !value["character"].is_number()) return std::nullopt;
    return LspDiagnosticPosition{static_cast<qint64>(std::trunc(value["line"].get<double>())),
                                 static_cast<qint64>(std::trunc(value["character"].get<double>()))};
}

}  // namespace

// Answers either nothing, when the uri or the diagnostics array is unusable, or exactly one file
// entry, whose list may be empty. A malformed diagnostic is skipped and the rest are kept.
std::vector<LspDiagnosticFile> formatDiagnosticsForAttachment(const Json &params) {
    if (!params.contains("uri") || !params["uri"].is_string()) return {};
    const QString file = lspUriToPath(fromStd(params["uri"].get<std::string>()));
    if (!params.contains("diagnostics") || !params["diagnostics"].is_array()) return {};
    LspDiagnosticFile out{file, {}};
    for (const Json &d : params["diagnostics"]) {
        if (!d.is_object() || !d.contains("message") || !d["message"].is_string()) continue;
        if (!d.contains("range") || !d["range"].is_object()) continue;
        const Json &range = d["range"];
        // A missing start or end is passed on as a null Json, which _position rejects, so the
        // diagnostic is skipped below.
        const auto start = _position(range.contains("start") ? range["start"] : Json());
        const auto end = _position(range.contains("end") ? range["end"] : Json());
        if (!start || !end) continue;
        LspDiagnostic diagnostic;
        diagnostic.message = fromStd(d["message"].get<std::string>());
        diagnostic.range = {*start, *end};
        const Json severity = d.contains("severity") ? d["severity"] : Json();
        // A missing or non-numeric severity counts as 1, and any number other than 2, 3 or 4 also
        // ends as error.
        const double level = severity.is_number() ? severity.get<double>() : 1;
        diagnostic.severity = level == 2   ? LspDiagnosticSeverity::warning
                              : level == 3 ? LspDiagnosticSeverity::info
                              : level == 4 ? LspDiagnosticSeverity::hint
                                           : LspDiagnosticSeverity::error;
        if (d.contains("code") && !d["code"].is_null()) {
            // Codes may be text or numbers: 2304 is stored as "2304", and any other type as its
            // JSON text, such as "true".
            const Json &code = d["code"];
            if (code.is_string()) diagnostic.code = fromStd(code.get<std::string>());
            else if (code.is_number_integer()) diagnostic.code = QString::number(code.get<qint64>());
            else diagnostic.code = fromStd(code.dump());
        }
        if (d.contains("source")) {
            const Json &source = d["source"];
            // A null source leaves the field unset. Any other non-string type throws, which
            // abandons the whole notification rather than this one diagnostic.
            if (source.is_string()) diagnostic.source = fromStd(source.get<std::string>());
            else if (!source.is_null()) throw StateError(QStringLiteral("diagnostic source is not a string"));
        }
        out.diagnostics.push_back(std::move(diagnostic));
    }
    return {std::move(out)};
}

void registerLSPNotificationHandlers(LspServerManager &manager, const QString &rootPath) {
    const auto servers = manager.getAllServers();
    for (const auto &server : servers) {
        const QString name = server->name();
        // Caught per server, so a failed registration on one still lets the loop reach the others.
        try {
            // The name and root are captured by value because the handler runs after this function
            // has returned.
            server->client().onNotification(QStringLiteral("textDocument/publishDiagnostics"), [name, rootPath](const Json &params) {
                // Catches here so that a parse failure is logged and does not escape into the
                // client that called the handler.
                try {
                    if (!params.contains("uri") || !params["uri"].is_string()) return;
                    if (!params.contains("diagnostics") || !params["diagnostics"].is_array()) return;
                    std::vector<LspDiagnosticFile> files = formatDiagnosticsForAttachment(params);
                    // Looking at the front is enough, since the parser returns at most one file. A
                    // notification with an empty list queues nothing.
                    if (files.empty() || files.front().diagnostics.empty()) return;
                    registerPendingLSPDiagnostic(std::move(files), name, rootPath);
                } catch (const std::exception &e) {
                    logLine(QStringLiteral("[lsp/") + name + QStringLiteral("] publishDiagnostics handler error: ") + lspErrorText(e));
                }
            });
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[lsp/") + name + QStringLiteral("] publishDiagnostics handler error: ") + lspErrorText(e));
        }
    }
    logLine(QStringLiteral("[lsp] registered publishDiagnostics handlers on ") + QString::number(servers.size()) +
            QStringLiteral(" server(s)"));
}

void registerPendingLSPDiagnostic(std::vector<LspDiagnosticFile> files, const QString &serverName, const QString &rootPath) {
    if (files.empty()) return;
    auto &tables = lspTables();
    ++tables.counter;
    tables.pending.push_back(PendingLspDiagnostic{QString::number(tables.counter), serverName, rootPath, std::move(files), false});
}

// Identity used to spot repeats, for example "unused x|warning|4:0-4:5|clang|" when there is no
// code. The range is part of it, so a diagnostic that moves by one line counts as new.
QString lspDiagnosticKey(const LspDiagnostic &d) {
    const auto &r = d.range;
    return d.message + QLatin1Char('|') + lspSeverityName(d.severity) + QLatin1Char('|') + QString::number(r.start.line) +
           QLatin1Char(':') + QString::number(r.start.character) + QLatin1Char('-') + QString::number(r.end.line) + QLatin1Char(':') +
           QString::number(r.end.character) + QLatin1Char('|') + d.source.value_or(QString()) + QLatin1Char('|') +
           d.code.value_or(QString());
}

namespace {

// Drops repeats within the batch and those already delivered, without recording anything as
// delivered itself. Two entries for one path stay separate but share the same seen set, so the
// first occurrence wins.
std::vector<LspDiagnosticFile> _dedup(const std::vector<LspDiagnosticFile> &files) {
    std::map<QString, QSet<QString>> batch;
    std::vector<LspDiagnosticFile> out;
    for (const LspDiagnosticFile &file : files) {
        QSet<QString> &seen = batch[file.file];
        const QSet<QString> *delivered = lspDeliveredFor(file.file);
        LspDiagnosticFile kept{file.file, {}};
        for (const LspDiagnostic &d : file.diagnostics) {
            const QString key = lspDiagnosticKey(d);
            if (seen.contains(key) || (delivered && delivered->contains(key))) continue;
            seen.insert(key);
            kept.diagnostics.push_back(d);
        }
        if (!kept.diagnostics.empty()) out.push_back(std::move(kept));
    }
    return out;
}

}  // namespace

// Collects, filters, caps, records and then empties the queue for one root. Only diagnostics that
// survive the caps are recorded as delivered, so one that was cut can still appear if a server
// publishes it again.
std::vector<LspDiagnosticCheck> checkForLSPDiagnostics(const QString &rootPath) {
    auto &tables = lspTables();
    std::vector<LspDiagnosticFile> all;
    QStringList servers;
    bool any = false;
    for (const PendingLspDiagnostic &p : tables.pending) {
        if (p.rootPath != rootPath) continue;
        any = true;
        all.insert(all.end(), p.files.begin(), p.files.end());
        if (!servers.contains(p.serverName)) servers << p.serverName;
    }
    if (!any) return {};
    std::vector<LspDiagnosticFile> files = _dedup(all);
    int total = 0;
    std::vector<LspDiagnosticFile> kept;
    for (LspDiagnosticFile &file : files) {
        // The most severe first, each severity in the order reported.
        std::vector<LspDiagnostic> bySeverity;
        // One pass per severity keeps the reported order within each. Moving an element out leaves
        // its severity value readable, and that value matches only one pass, so nothing is moved
        // twice.
        for (const auto severity : {LspDiagnosticSeverity::error, LspDiagnosticSeverity::warning, LspDiagnosticSeverity::info,
                                    LspDiagnosticSeverity::hint})
            for (LspDiagnostic &d : file.diagnostics)
                if (d.severity == severity) bySeverity.push_back(std::move(d));
        file.diagnostics = std::move(bySeverity);
        if (static_cast<int>(file.diagnostics.size()) > kLspDiagnosticsPerFile) file.diagnostics.resize(kLspDiagnosticsPerFile);
        // The remaining budget shrinks file by file: after entries of 8, 10 and 10 the total is
        // 28, so a fourth with 10 keeps its 2 most severe and later ones end up empty and are left
        // out.
        const int room = std::max(0, kLspDiagnosticsPerCheck - total);
        if (static_cast<int>(file.diagnostics.size()) > room) file.diagnostics.resize(room);
        total += static_cast<int>(file.diagnostics.size());
        if (!file.diagnostics.empty()) kept.push_back(std::move(file));
    }
    for (const LspDiagnosticFile &file : kept) {
        QSet<QString> *delivered = lspDeliveredFor(file.file);
        if (!delivered) {
            tables.delivered.emplace_back(file.file, QSet<QString>());
            // Taken after emplace_back, because growth may relocate the elements; the next file
            // looks its own pointer up afresh.
            delivered = &tables.delivered.back().second;
        }
        for (const LspDiagnostic &d : file.diagnostics) delivered->insert(lspDiagnosticKey(d));
    }
    while (static_cast<int>(tables.delivered.size()) > kLspDeliveredFiles) tables.delivered.erase(tables.delivered.begin());
    // Runs even when every diagnostic was a repeat, so those batches are not examined again. Other
    // roots keep theirs.
    tables.pending.erase(std::remove_if(tables.pending.begin(), tables.pending.end(),
                                        [&](const PendingLspDiagnostic &p) { return p.rootPath == rootPath; }),
                         tables.pending.end());
    if (kept.empty()) return {};
    return {LspDiagnosticCheck{std::move(kept), servers.join(QStringLiteral(", "))}};
}

// Accepts a URI or a path. Batches still pending for the file are left alone.
void clearDeliveredDiagnosticsForFile(const QString &value) {
    const QString file = lspUriToPath(value);
    auto &delivered = lspTables().delivered;
    delivered.erase(std::remove_if(delivered.begin(), delivered.end(), [&](const auto &e) { return e.first == file; }),
                    delivered.end());
}

QString formatDiagnosticsSummary(const std::vector<LspDiagnosticFile> &files) {
    QStringList blocks;
    for (const LspDiagnosticFile &file : files) {
        const qsizetype slash = file.file.lastIndexOf(QLatin1Char('/'));
        const QString tail = slash < 0 ? QString() : file.file.mid(slash + 1);
        // The label is the last path component, or the whole path when it ends in a slash.
        const QString label = tail.isEmpty() ? file.file : tail;
        QStringList lines;
        for (const LspDiagnostic &d : file.diagnostics) {
            QString line = QStringLiteral("  ") + lspSeveritySymbol(d.severity) + QStringLiteral(" [Line ") +
                           QString::number(d.range.start.line + 1) + QLatin1Char(':') + QString::number(d.range.start.character + 1) +
                           QStringLiteral("] ") + d.message;
            if (d.code) line += QStringLiteral(" [") + *d.code + QLatin1Char(']');
            if (d.source) line += QStringLiteral(" (") + *d.source + QLatin1Char(')');
            lines << line;
        }
        blocks << label + QStringLiteral(":\n") + lines.join(QLatin1Char('\n'));
    }
    const QString text = blocks.join(QStringLiteral("\n\n"));
    // The marker is 12 characters long, so 3988 characters of text plus the marker come to exactly
    // 4000.
    if (text.size() > kLspSummaryChars) return text.left(kLspSummaryChars - 12) + QStringLiteral("\u2026[truncated]");
    return text;
}

// Consumes the pending diagnostics of the root, so the caller must use the text it gets. An empty
// root returns before anything is consumed.
std::optional<QString> lspDiagnosticsAttachmentText(const QString &rootPath) {
    if (rootPath.isEmpty()) return std::nullopt;
    QStringList texts;
    for (const LspDiagnosticCheck &check : checkForLSPDiagnostics(rootPath)) texts << formatDiagnosticsSummary(check.files);
    if (texts.isEmpty()) return std::nullopt;
    return texts.join(QStringLiteral("\n\n"));
}

// Counts queued notifications, not the single diagnostics inside them, and consumes nothing.
int pendingLspDiagnosticCount(const QString &rootPath) {
    return static_cast<int>(std::count_if(lspTables().pending.begin(), lspTables().pending.end(),
                                          [&](const PendingLspDiagnostic &p) { return p.rootPath == rootPath; }));
}

// Clears the queue and the delivered keys and restarts the id counter, so the next id is "1".
void resetLspDiagnosticsForTesting() { lspTables() = LspDiagnosticTables(); }

}  // namespace tl
