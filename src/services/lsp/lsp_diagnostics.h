#pragma once
// Diagnostics that language servers publish, queued per project root until the agent's next
// model call, reported once (deduplicated against what was already delivered) in a short text.
#include <QString>

#include <optional>
#include <vector>

#include "utils/json.h"

namespace tl {

class LspServerManager;

enum class LspDiagnosticSeverity { error, warning, info, hint };

struct LspDiagnosticPosition {
    qint64 line = 0;
    qint64 character = 0;
    bool operator==(const LspDiagnosticPosition &) const = default;
};

struct LspDiagnosticRange {
    LspDiagnosticPosition start;
    LspDiagnosticPosition end;
    bool operator==(const LspDiagnosticRange &) const = default;
};

struct LspDiagnostic {
    QString message;
    LspDiagnosticSeverity severity = LspDiagnosticSeverity::error;
    LspDiagnosticRange range{};
    std::optional<QString> source{};
    std::optional<QString> code{};
    bool operator==(const LspDiagnostic &) const = default;
};

struct LspDiagnosticFile {
    QString file;
    std::vector<LspDiagnostic> diagnostics;
    bool operator==(const LspDiagnosticFile &) const = default;
};

struct LspDiagnosticCheck {
    std::vector<LspDiagnosticFile> files;
    QString serverName;
};

void registerLSPNotificationHandlers(LspServerManager &manager, const QString &rootPath);
/// Empty, or one file with the diagnostics that could be read. Throws on a source of the
/// wrong type (the whole publication is dropped by the handler).
std::vector<LspDiagnosticFile> formatDiagnosticsForAttachment(const Json &params);
void registerPendingLSPDiagnostic(std::vector<LspDiagnosticFile> files, const QString &serverName, const QString &rootPath);
/// Consumes the root's pending publications: empty, or one record.
std::vector<LspDiagnosticCheck> checkForLSPDiagnostics(const QString &rootPath);
/// Accepts a path or a file URI.
void clearDeliveredDiagnosticsForFile(const QString &value);
QString lspDiagnosticKey(const LspDiagnostic &diagnostic);
QString formatDiagnosticsSummary(const std::vector<LspDiagnosticFile> &files);
/// The attachment text of a check of the root (records joined by a blank line); none when
/// nothing is new.
std::optional<QString> lspDiagnosticsAttachmentText(const QString &rootPath);
/// How many publications wait for the root's next check.
int pendingLspDiagnosticCount(const QString &rootPath);
void resetLspDiagnosticsForTesting();

}  // namespace tl
