#pragma once
// Picks the memory notes worth loading for the user's latest message with one JSON-only call to
// a small model, and the texts shared with memory extraction (the manifest lines, note ages).
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

#include <qcoro/qcorotask.h>

#include "memdir/domain/memory_entry.h"
#include "utils/abort_signal.h"
#include "utils/json.h"

namespace tl {

inline constexpr int kMemorySelectorMaxPicks = 5;

/// One line per header: "- [type] slug.md (mtime UTC) {applies_to: …}: description".
QString formatMemoryManifest(const QList<MemoryHeader> &headers);
QString buildSelectorUserPrompt(const QString &manifest, const QStringList &recentTools, const QString &query);

/// Whole days from `mtime` to now; 0 when it is not in the past.
qint64 memoryAgeDays(const QDateTime &mtime, const QDateTime &now = QDateTime::currentDateTimeUtc());
/// "today", "yesterday" or "<n> days ago".
QString memoryAge(const QDateTime &mtime, const QDateTime &now = QDateTime::currentDateTimeUtc());
/// The staleness warning for notes older than a day; empty otherwise.
QString memoryFreshnessText(const QDateTime &mtime, const QDateTime &now = QDateTime::currentDateTimeUtc());
/// The warning in "<system-reminder>" tags and a LF, or empty.
QString memoryFreshnessNote(const QDateTime &mtime, const QDateTime &now = QDateTime::currentDateTimeUtc());

class MemorySelector {
public:
    /// (system prompt, user prompt, signal) → the decoded JSON object of the answer.
    using Completion = std::function<QCoro::Task<Json>(QString systemPrompt, QString userPrompt, AbortSignalPtr signal)>;
    explicit MemorySelector(Completion complete) : _complete(std::move(complete)) {}

    /// At most five of the candidates not yet surfaced, in the model's order; none on any failure.
    QCoro::Task<QList<MemoryHeader>> selectRelevant(QSet<MemoryRef> alreadySurfaced, QList<MemoryHeader> candidates,
                                                    QStringList recentTools, AbortSignalPtr signal, QString query) const;

private:
    Completion _complete;
};

}  // namespace tl
