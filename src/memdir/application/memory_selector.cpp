/*
 * Asks a model which memory notes suit the user's query, and words how old a note is.
 * selectRelevant drops the notes already surfaced, lists the rest as a manifest, sends it with the
 * query, and maps the file names in the answer back to headers. Names that match no offered note
 * are ignored, so the model can only choose among the candidates. The age functions build on
 * memoryAgeDays, so label and warning agree on the day count.
 */
#include "memdir/application/memory_selector.h"

#include <QHash>

#include "memdir/prompts/memory_system_section.h"
#include "utils/text.h"

namespace tl {

QString formatMemoryManifest(const QList<MemoryHeader> &headers) {
    QStringList lines;
    for (const MemoryHeader &header : headers) {
        QString line = QStringLiteral("- ");
        if (header.type) line += QLatin1Char('[') + memoryTypeName(*header.type) + QStringLiteral("] ");
        line += header.slug + QStringLiteral(".md (") + header.mtime.toUTC().toString(Qt::ISODateWithMs) + QLatin1Char(')');
        // A note without a scope and one for `all` look alike in the manifest; the scope is shown
        // just when it narrows where the note holds.
        if (header.appliesTo && header.appliesTo->kind != AppliesToKind::all)
            line += QStringLiteral(" {applies_to: ") + header.appliesTo->wire() + QLatin1Char('}');
        const QString description = ecmaTrim(header.description);
        if (!description.isEmpty()) line += QStringLiteral(": ") + description;
        lines << line;
    }
    return lines.join(u'\n');
}

QString buildSelectorUserPrompt(const QString &manifest, const QStringList &recentTools, const QString &query) {
    QString prompt = QStringLiteral("User query:\n") + ecmaTrim(query) + QStringLiteral("\n\nAvailable memories:\n") + manifest +
                     QLatin1Char('\n');
    if (!recentTools.isEmpty())
        prompt += QStringLiteral("\n\nRecently used tools: ") + recentTools.join(QStringLiteral(", ")) + QLatin1Char('\n');
    return prompt;
}

qint64 memoryAgeDays(const QDateTime &mtime, const QDateTime &now) {
    if (!mtime.isValid() || mtime >= now) return 0;
    // Counts elapsed 24-hour periods, not calendar days: 47 hours give 169200000 / 86400000 = 1,
    // so the label is "yesterday" whatever the date.
    return mtime.msecsTo(now) / 86400000;
}

QString memoryAge(const QDateTime &mtime, const QDateTime &now) {
    const qint64 days = memoryAgeDays(mtime, now);
    if (days == 0) return QStringLiteral("today");
    if (days == 1) return QStringLiteral("yesterday");
    return QString::number(days) + QStringLiteral(" days ago");
}

QString memoryFreshnessText(const QDateTime &mtime, const QDateTime &now) {
    const qint64 days = memoryAgeDays(mtime, now);
    // The warning starts at two full periods: a note 47 hours old gets none, one 48 hours old is
    // called "2 days old".
    if (days <= 1) return QString();
    return QStringLiteral("This memory is ") + QString::number(days) +
           QStringLiteral(" days old. Memories are point-in-time observations, not live state \u2014 claims about specific "
                          "facts (numbers, dates, named entities) may be outdated. Verify against current data before "
                          "asserting as fact.");
}

QString memoryFreshnessNote(const QDateTime &mtime, const QDateTime &now) {
    const QString text = memoryFreshnessText(mtime, now);
    if (text.isEmpty()) return QString();
    return QStringLiteral("<system-reminder>") + text + QStringLiteral("</system-reminder>\n");
}

QCoro::Task<QList<MemoryHeader>> MemorySelector::selectRelevant(QSet<MemoryRef> alreadySurfaced, QList<MemoryHeader> candidates,
                                                                QStringList recentTools, AbortSignalPtr signal,
                                                                QString query) const {
    QList<MemoryHeader> open;
    // The scope is part of the key, so a surfaced user note does not hide a community note with
    // the same slug.
    for (const MemoryHeader &header : candidates)
        if (!alreadySurfaced.contains(MemoryRef{header.scope, header.slug})) open.append(header);
    QList<MemoryHeader> picks;
    if (open.isEmpty() || ecmaTrim(query).isEmpty() || !_complete) co_return picks;

    // A community note wins over a user note of the same file name.
    QHash<QString, MemoryHeader> byFileName;
    // insert replaces an earlier entry, so the last header of a name wins; this relies on the
    // candidates listing user notes before community notes, as MemoryService does.
    for (const MemoryHeader &header : open) byFileName.insert(header.slug + QStringLiteral(".md"), header);

    // The copy lives in the coroutine frame, so the callable survives if the selector is destroyed
    // during the wait.
    const Completion complete = _complete;
    try {
        auto asking = complete(memorySelectorSystemPrompt(), buildSelectorUserPrompt(formatMemoryManifest(open), recentTools, query),
                               signal);
        const Json answer = co_await std::move(asking);
        if (!answer.is_object()) co_return picks;
        const auto it = answer.find("selected_filenames");
        if (it == answer.end() || !it->is_array()) co_return picks;
        for (const Json &member : *it) {
            if (!member.is_string()) continue;
            const QString name = ecmaTrim(fromStd(member.get<std::string>()));
            const auto found = byFileName.constFind(name);
            if (found == byFileName.constEnd()) continue;
            picks.append(*found);
            if (picks.size() >= kMemorySelectorMaxPicks) break;
        }
    } catch (const std::exception &) {
        // Picks gathered before the exception are dropped too, so a failure does not yield a
        // partial list.
        picks.clear();
    }
    co_return picks;
}

}  // namespace tl
