#include "utils/structured_patch.h"

#include <algorithm>

namespace tl {

namespace {

/// The steps of a longest-common-subsequence diff of `a` against `b`, indexes shifted by
/// `offset`; on a tie a deletion comes before an insertion.
std::vector<_Op> _lcsOps(const QStringList &a, const QStringList &b, qsizetype offset) {
    const qsizetype n = a.size(), m = b.size();
    const qsizetype width = m + 1;
    std::vector<qint32> table(static_cast<size_t>((n + 1) * width), 0);
    auto cell = [&](qsizetype i, qsizetype j) -> qint32 & { return table[static_cast<size_t>(i * width + j)]; };
    for (qsizetype i = n - 1; i >= 0; --i)
        for (qsizetype j = m - 1; j >= 0; --j)
            cell(i, j) = a[i] == b[j] ? cell(i + 1, j + 1) + 1 : std::max(cell(i + 1, j), cell(i, j + 1));

    std::vector<_Op> ops;
    ops.reserve(static_cast<size_t>(n + m));
    qsizetype i = 0, j = 0;
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            ops.push_back({_Op::equal, offset + i, offset + j});
            ++i;
            ++j;
        } else if (cell(i + 1, j) < cell(i, j + 1)) {
            ops.push_back({_Op::insert, -1, offset + j});
            ++j;
        } else {
            ops.push_back({_Op::remove, offset + i, -1});
            ++i;
        }
    }
    for (; i < n; ++i) ops.push_back({_Op::remove, offset + i, -1});
    for (; j < m; ++j) ops.push_back({_Op::insert, -1, offset + j});
    return ops;
}

Json _hunks(const std::vector<_Op> &steps, const QStringList &oldLines, const QStringList &newLines) {
    Json hunks = Json::array();
    const qsizetype total = static_cast<qsizetype>(steps.size());
    qsizetype at = 0;
    while (true) {
        while (at < total && steps[at].kind == _Op::equal) ++at;
        if (at >= total) break;
        const qsizetype start = std::max<qsizetype>(0, at - 3);
        qsizetype lastChange = at;
        qsizetype run = 0;
        qsizetype walk = at + 1;
        for (; walk < total; ++walk) {
            if (steps[walk].kind != _Op::equal) {
                lastChange = walk;
                run = 0;
            } else if (++run == 7) {
                break;
            }
        }
        const qsizetype end = std::min(total, lastChange + 4);

        Json lines = Json::array();
        qsizetype oldCount = 0, newCount = 0, firstOld = -1, firstNew = -1;
        for (qsizetype k = start; k < end; ++k) {
            const _Op &op = steps[k];
            if (op.kind != _Op::insert && firstOld < 0) firstOld = op.oldIndex;
            if (op.kind != _Op::remove && firstNew < 0) firstNew = op.newIndex;
            switch (op.kind) {
            case _Op::equal:
                lines.push_back(QStringLiteral(" ") + oldLines[op.oldIndex]);
                ++oldCount;
                ++newCount;
                break;
            case _Op::remove:
                lines.push_back(QStringLiteral("-") + oldLines[op.oldIndex]);
                ++oldCount;
                break;
            default:
                lines.push_back(QStringLiteral("+") + newLines[op.newIndex]);
                ++newCount;
                break;
            }
        }
        Json hunk = Json::object();
        hunk["oldStart"] = oldCount == 0 ? 0 : firstOld + 1;
        hunk["oldLines"] = oldCount;
        hunk["newStart"] = newCount == 0 ? 0 : firstNew + 1;
        hunk["newLines"] = newCount;
        hunk["lines"] = std::move(lines);
        hunks.push_back(std::move(hunk));
        at = walk;
    }
    return hunks;
}

}  // namespace

Json buildStructuredPatch(const QString &oldText, const QString &newText) {
    if (oldText == newText) return Json::array();
    const QStringList oldLines = oldText.split(u'\n');
    const QStringList newLines = newText.split(u'\n');
    const qsizetype oldCount = oldLines.size(), newCount = newLines.size();

    qsizetype prefix = 0;
    while (prefix < oldCount && prefix < newCount && oldLines[prefix] == newLines[prefix]) ++prefix;
    qsizetype suffix = 0;
    while (suffix < oldCount - prefix && suffix < newCount - prefix &&
           oldLines[oldCount - 1 - suffix] == newLines[newCount - 1 - suffix])
        ++suffix;

    std::vector<_Op> steps;
    steps.reserve(static_cast<size_t>(oldCount + newCount));
    for (qsizetype k = 0; k < prefix; ++k) steps.push_back({_Op::equal, k, k});

    const qsizetype midOld = oldCount - prefix - suffix, midNew = newCount - prefix - suffix;
    if (static_cast<qint64>(midOld) * static_cast<qint64>(midNew) <= kStructuredPatchLcsCellLimit) {
        const auto middle = _lcsOps(oldLines.mid(prefix, midOld), newLines.mid(prefix, midNew), prefix);
        steps.insert(steps.end(), middle.begin(), middle.end());
    } else {
        for (qsizetype k = 0; k < midOld; ++k) steps.push_back({_Op::remove, prefix + k, -1});
        for (qsizetype k = 0; k < midNew; ++k) steps.push_back({_Op::insert, -1, prefix + k});
    }
    for (qsizetype k = 0; k < suffix; ++k) steps.push_back({_Op::equal, oldCount - suffix + k, newCount - suffix + k});
    return _hunks(steps, oldLines, newLines);
}

}  // namespace tl
