#pragma once
// The texts the built-in local commands print: durations, token counts, costs, the context
// report, the cost report and the release notes.
#include <QString>

namespace tl {

class SessionCostAccumulator;
struct ContextUsageData;

/// "0s", "0.4s", "59s", "2m 0s", "1h 2m 3s", "1d 2h 3m" (milliseconds in).
QString formatDuration(double ms);
/// Groups of three digits separated by commas from 1000 on: 12345 gives "12,345".
QString formatTokens(qint64 n);
/// "$" and two decimals above 0.5, four decimals otherwise.
QString formatCost(double usd);
/// Plain digits up to 999, else one decimal and a lower-case suffix: "1.2k", "2.5m".
QString formatCompactCount(qint64 n);

/// The Markdown report of /context.
QString formatContextAsMarkdown(const ContextUsageData &usage);
/// The report of /cost.
QString formatCostReport(const SessionCostAccumulator &cost);
/// The report of /release-notes from the JSON text of the notes file (version → notes);
/// "No release notes available." for anything unusable.
QString formatReleaseNotes(const QByteArray &json);
/// Reads the packaged notes file (or `path`) and formats it.
QString releaseNotesText(const QString &path = QStringLiteral(":/assets/release_notes.json"));

}  // namespace tl
