/*
 * Turns the JSON hunks of a structured patch, or plain new text, into rows for a diff preview and
 * into line counts. The two patch functions walk hunks through the same helper, so they skip the
 * same entries: a missing or misshapen part adds no rows and no counts instead of failing. The two
 * text functions need no patch and agree that a final line feed ends the last line.
 */
#include "types/file_edit_diff.h"

#include <QStringList>

namespace tl {
namespace {

// The text entries of a hunk's "lines"; anything else (missing key, other kinds) yields none.
template <typename Fn>
void forEachLine(const Json &hunk, Fn &&fn) {
    if (!hunk.is_object()) return;
    const auto it = hunk.find("lines");
    if (it == hunk.end() || !it->is_array()) return;
    for (const Json &entry : *it) {
        if (!entry.is_string()) continue;
        const QString text = QString::fromStdString(entry.get<std::string>());
        if (!text.isEmpty()) fn(text);
    }
}

qint64 intField(const Json &hunk, const char *key) {
    if (!hunk.is_object()) return 0;
    const auto it = hunk.find(key);
    return it != hunk.end() && it->is_number() ? it->get<qint64>() : 0;
}

}  // namespace

std::vector<DiffLine> patchToDiffLines(const Json &patch) {
    std::vector<DiffLine> rows;
    if (!patch.is_array()) return rows;
    for (const Json &hunk : patch) {
        qint64 oldLine = intField(hunk, "oldStart");
        qint64 newLine = intField(hunk, "newStart");
        forEachLine(hunk, [&](const QString &entry) {
            const QChar marker = entry.at(0);
            const QString text = entry.mid(1);
            // A context line exists on both sides, so both counters advance. With oldStart 5 and
            // newStart 7, the entries " a", "-b", "+c" give context 5, deletion 6 and addition 8.
            // An entry with another marker adds no row and moves neither counter.
            if (marker == u' ') {
                rows.push_back({DiffLineKind::context, oldLine++, text});
                ++newLine;
            } else if (marker == u'-') {
                rows.push_back({DiffLineKind::deletion, oldLine++, text});
            } else if (marker == u'+') {
                rows.push_back({DiffLineKind::addition, newLine++, text});
            }
        });
    }
    return rows;
}

std::pair<qint64, qint64> countPatchChanges(const Json &patch) {
    qint64 added = 0, removed = 0;
    if (!patch.is_array()) return {0, 0};
    for (const Json &hunk : patch) {
        forEachLine(hunk, [&](const QString &entry) {
            if (entry.startsWith(u'+')) ++added;
            else if (entry.startsWith(u'-')) ++removed;
        });
    }
    return {added, removed};
}

qint64 countLines(const QString &text) {
    if (text.isEmpty()) return 0;
    // "a\nb\n" holds two line feeds, so three pieces, less the empty last one: 2. "a\nb" also
    // gives 2.
    const qint64 pieces = text.count(u'\n') + 1;
    return text.endsWith(u'\n') ? pieces - 1 : pieces;
}

std::optional<std::vector<DiffLine>> createDiffLines(const QString &text, bool verbose) {
    if (text.isEmpty()) return std::nullopt;
    QStringList lines = text.split(u'\n');
    if (text.endsWith(u'\n')) lines.removeLast();
    const qsizetype total = lines.size();
    // 25 lines without verbose keep 10 and add "+15 lines"; exactly 10 lines get no truncation
    // row.
    const qsizetype kept = !verbose && total > 10 ? 10 : total;
    std::vector<DiffLine> rows;
    rows.reserve(static_cast<size_t>(kept + 1));
    for (qsizetype i = 0; i < kept; ++i) rows.push_back({DiffLineKind::addition, i + 1, lines[i]});
    if (kept < total)
        rows.push_back({DiffLineKind::truncation, std::nullopt,
                        QStringLiteral("+") + QString::number(total - 10) + QStringLiteral(" lines")});
    return rows;
}

}  // namespace tl
