/*
 * Builds the index text from note headers and cuts an index down to what a prompt may carry. The
 * two functions are independent: building applies no limit, and cutting works on whatever text it
 * is given.
 */
#include "memdir/data/memory_index.h"

#include <QStringList>

#include "utils/text.h"

namespace tl {

QString buildIndex(const QList<MemoryHeader> &headers) {
    QString out = QStringLiteral(
        "# Memory Index\n\n> Auto-maintained. One line per memory file. Edit the topic file,\n> not this index.\n\n");
    for (const MemoryHeader &header : headers) {
        QString description = header.description;
        // A line feed inside a description would break the rule of one line per note.
        description.replace(u'\n', u' ');
        out += QStringLiteral("- [") + header.slug + QStringLiteral("](") + header.slug + QStringLiteral(".md) \u2014 ") +
               description + QLatin1Char('\n');
    }
    return out;
}

IndexTruncation truncateIndex(const QString &text) {
    const QString trimmed = ecmaTrim(text);
    const QStringList lines = trimmed.split(u'\n');
    // The heading lines count too: 200 notes make 205 lines, so the cut leaves the first 195
    // notes.
    const qsizetype lineCount = lines.size();
    const qsizetype charCount = trimmed.size();
    const bool tooManyLines = lineCount > kMemoryIndexMaxLines;
    const bool tooLong = charCount > kMemoryIndexMaxChars;
    if (!tooManyLines && !tooLong) return {trimmed};

    QString kept = tooManyLines ? lines.mid(0, kMemoryIndexMaxLines).join(u'\n') : trimmed;
    if (kept.size() > kMemoryIndexMaxChars) {
        // Cuts at the last line end at or before the character limit so that no entry is split; a
        // text without such a line end is cut hard at the limit. The warning is added afterwards
        // and comes on top of both limits.
        const qsizetype cut = kept.lastIndexOf(u'\n', kMemoryIndexMaxChars);
        kept = kept.left(cut > 0 ? cut : kMemoryIndexMaxChars);
    }
    // Characters are divided by 1024, so 30000 characters are reported as 29.3KB against a limit
    // shown as 24KB.
    const QString kilobytes = QString::number(double(charCount) / 1024.0, 'f', 1);
    QString reason;
    if (tooManyLines && tooLong)
        reason = QString::number(lineCount) + QStringLiteral(" lines and ") + kilobytes + QStringLiteral("KB");
    else if (tooManyLines)
        reason = QString::number(lineCount) + QStringLiteral(" lines (limit: ") + QString::number(kMemoryIndexMaxLines) +
                 QLatin1Char(')');
    else
        reason = kilobytes + QStringLiteral("KB (limit: ") + QString::number(kMemoryIndexMaxChars / 1024) +
                 QStringLiteral("KB) \u2014 index entries are too long");
    return {kept + QStringLiteral("\n\n> WARNING: MEMORY.md is ") + reason +
            QStringLiteral(". Only part of it was loaded. Keep index entries to one line under ~200 chars; move detail into "
                           "topic files.")};
}

}  // namespace tl
