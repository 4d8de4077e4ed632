#pragma once
// Small text rules shared by the transcript's tool and terminal cards: file arguments and
// names, link tooltips, diff gutters, the read card's range suffix, the MCP card's progress
// label, the context card's token numbers and the live shell footer. Pure functions.
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

struct ShellProgress;

/// The trimmed "file_path", else "path", with a leading "~" expanded; the empty text otherwise.
QString resolveFileArg(const Json &arguments);
/// The last path segment (backslashes read as "/").
QString fileBaseName(const QString &path);
/// The tooltip of a file link: the path for an empty label, the label for a plain relative
/// one, otherwise the path (the label when the path is empty).
QString filePathTooltip(const QString &path, const QString &label);

/// The read card's suffix: "· pages …" or "L<start>-<end>", or the empty text.
QString readToolSuffix(const Json &arguments);

/// The gutter of a diff row: the number right-aligned to 4 characters (4 spaces without one) and a space.
QString diffGutter(std::optional<qint64> lineNumber);

/// "42s", "1m 5s": whole seconds since a start.
QString formatMcpElapsed(qint64 seconds);
/// The label beside the MCP progress bar.
QString mcpProgressLabel(bool cancelRequested, bool hasEntry, std::optional<double> progress,
                         std::optional<double> total, std::optional<qint64> elapsedSeconds);
/// Progress ÷ total clamped to 0–1; none without progress or without a total above 0.
std::optional<double> mcpProgressRatio(std::optional<double> progress, std::optional<double> total);

/// Tokens in thousands with one decimal, a trailing ".0" dropped: 1234 → "1.2k", 2000 → "2k".
QString formatContextTokens(qint64 tokens);

/// "12s · 340 lines · 20480 bytes" (the seconds only when above 0).
QString shellProgressFooterText(const ShellProgress &progress);

}  // namespace tl
