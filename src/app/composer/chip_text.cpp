/*
 * Handles composer text in which each chip is a single sentinel character. The character tells
 * only the kind; which image, command or file it means follows from its ordinal, its place among
 * the sentinels of the same kind, matched to the list kept beside the text. An edit that adds or
 * removes a sentinel must therefore change the list at the same ordinal. The functions find,
 * insert and remove sentinels, work out which ones an edit deleted, and convert between sentinels
 * and the written-out form.
 */
#include "app/composer/chip_text.h"

#include <QRegularExpression>

#include "types/chat_file_ref_text.h"

namespace tl {

QChar sentinelOf(ChipKind kind) {
    switch (kind) {
    case ChipKind::image: return kImageSentinel;
    case ChipKind::slash: return kSlashSentinel;
    case ChipKind::file: return kFileSentinel;
    }
    // Only a value outside the enumeration gets here.
    return kImageSentinel;
}

std::optional<SentinelHit> nextSentinel(const QString &text, int from) {
    std::optional<SentinelHit> best;
    for (ChipKind kind : {ChipKind::image, ChipKind::slash, ChipKind::file}) {
        const qsizetype at = text.indexOf(sentinelOf(kind), from);
        // Each kind is searched on its own from the same start, and the lowest position wins.
        if (at >= 0 && (!best || at < best->position)) best = SentinelHit{int(at), kind};
    }
    return best;
}

// Counts the same character before the position, starting from zero. The character there need not
// be a sentinel: the caller has to know that it is one.
int sentinelOrdinalAt(const QString &text, int position) {
    if (position < 0 || position >= text.size()) return -1;
    const QChar ch = text.at(position);
    int ordinal = 0;
    for (int i = 0; i < position; ++i)
        if (text.at(i) == ch) ++ordinal;
    return ordinal;
}

QString expandChips(const QString &text, const std::vector<ChatImageRef> &images, const QStringList &commandNames,
                    const std::vector<ChatFileRef> &files) {
    QString out;
    int p = 0;
    // One counter per kind, indexed by the enum's value, so the kinds must have the values 0 to 2.
    int counts[3] = {0, 0, 0};
    while (const std::optional<SentinelHit> hit = nextSentinel(text, p)) {
        out += text.mid(p, hit->position - p);
        // Counted even when the list has no such entry: a sentinel without one disappears from the
        // result, and the text around it stays.
        const int k = counts[int(hit->kind)]++;
        switch (hit->kind) {
        case ChipKind::image:
            // The number written is the image's own index, not its place in the list.
            if (k < int(images.size())) out += QStringLiteral("[Image #") + QString::number(images[std::size_t(k)].index) + u']';
            break;
        case ChipKind::slash:
            if (k < commandNames.size()) out += u'/' + commandNames.at(k);
            break;
        case ChipKind::file:
            if (k < int(files.size())) out += files[std::size_t(k)].path + fileRefLineRangeSuffix(files[std::size_t(k)]);
            break;
        }
        p = hit->position + 1;
    }
    out += text.mid(p);
    return out;
}

TextEdit insertSentinel(const QString &text, int selectionStart, int selectionEnd, QChar sentinel) {
    int start = selectionStart, end = selectionEnd;
    // An unusable selection, such as one beyond the text, means appending at the end.
    if (start < 0 || end < 0 || start > text.size() || end > text.size()) start = end = int(text.size());
    // A selection dragged backwards arrives with its ends swapped.
    if (start > end) std::swap(start, end);
    const QString before = text.left(start);
    QString inserted = QString(sentinel);
    // Sets the chip off from a preceding word. After "ab" with the caret at 2, a space and the
    // sentinel are inserted and the caret lands at 4.
    if (!before.isEmpty() && !before.endsWith(u' ') && !before.endsWith(u'\n')) inserted.prepend(u' ');
    return {before + inserted + text.mid(end), int(start + inserted.size())};
}

std::optional<TextEdit> removeSentinel(const QString &text, QChar sentinel, int ordinal) {
    int seen = 0;
    int at = -1;
    // The counter advances only on a matching character, because the second condition isn't
    // evaluated for others.
    for (int i = 0; i < text.size(); ++i)
        if (text.at(i) == sentinel && seen++ == ordinal) {
            at = i;
            break;
        }
    if (at < 0) return std::nullopt;
    int start = at, end = at + 1;
    const bool spaceBefore = at > 0 && text.at(at - 1) == u' ';
    const bool spaceAfter = at + 1 < text.size() && text.at(at + 1) == u' ';
    // One neighbouring space goes with the chip so that no double space remains. A command prefers
    // the one after it, the others the one before, which insertSentinel may have added. Removing
    // the image from "a", space, image, space, "b" leaves "a b" with the caret at 1.
    if (sentinel == kSlashSentinel) {
        if (spaceAfter) ++end;
        else if (spaceBefore) --start;
    } else {
        if (spaceBefore) --start;
        else if (spaceAfter) ++end;
    }
    return TextEdit{text.left(start) + text.mid(end), start};
}

std::optional<std::pair<int, int>> removedTextRange(const QString &previous, const QString &current,
                                                    std::optional<int> caret) {
    const int lp = int(previous.size()), lc = int(current.size());
    // Comparing texts can't tell which of two equal neighbours was deleted, but the caret can.
    // With two image sentinels reduced to one and the caret at 0, this gives the range 0 to 1, the
    // first chip; the comparison below would give 1 to 2. The caret is believed only if cutting
    // there yields the current text.
    if (lc < lp && caret && *caret >= 0 && *caret <= lc) {
        const int end = *caret + (lp - lc);
        if (previous.left(*caret) + previous.mid(end) == current) return std::make_pair(*caret, end);
    }
    const int shorter = std::min(lp, lc);
    int i = 0;
    while (i < shorter && previous.at(i) == current.at(i)) ++i;
    // The common ending may not reach into the common beginning, or a repeated character would be
    // counted twice.
    int j = 0;
    while (j < shorter - i && previous.at(lp - 1 - j) == current.at(lc - 1 - j)) ++j;
    // Nothing was taken out: from "ab" to "axb" one character matches on each side and none of the
    // old text is left between them. From "abc" to "axc" the range is 1 to 2.
    if (i >= lp - j) return std::nullopt;
    return std::make_pair(i, lp - j);
}

QSet<int> removedSentinelOrdinals(const QString &previous, int start, int end, QChar ch) {
    QSet<int> out;
    int ordinal = 0;
    for (int p = 0; p < previous.size(); ++p) {
        if (previous.at(p) != ch) continue;
        // Ordinals refer to the text before the edit, and so to the lists as they were before it;
        // end itself is not included.
        if (p >= start && p < end) out.insert(ordinal);
        ++ordinal;
    }
    return out;
}

// Goes the opposite way to expandChips for images and files. Commands stay as written text.
QString chipPoppedText(const QString &text, int imageCount, const std::vector<ChatFileRef> &files) {
    QString out = text;
    if (imageCount > 0) {
        static const QRegularExpression marker(QStringLiteral("\\[Image #\\d+\\]"));
        QString rebuilt;
        int p = 0, used = 0;
        QRegularExpressionMatchIterator it = marker.globalMatch(out);
        // No more markers are turned into chips than there are images, so a further one that the
        // user typed remains text.
        while (it.hasNext() && used < imageCount) {
            const QRegularExpressionMatch m = it.next();
            rebuilt += out.mid(p, m.capturedStart() - p) + kImageSentinel;
            p = int(m.capturedEnd());
            ++used;
        }
        out = rebuilt + out.mid(p);
    }
    for (const ChatFileRef &file : files) {
        const QString marker = file.path + fileRefLineRangeSuffix(file);
        // An empty marker would be found at position 0 and put a chip there that stands for
        // nothing.
        if (marker.isEmpty()) continue;
        // Replacing the first match uses it up, so a second file with the same marker takes the
        // next one. A file whose marker was edited away gets no sentinel.
        const qsizetype at = out.indexOf(marker);
        if (at >= 0) out.replace(at, marker.size(), QString(kFileSentinel));
    }
    return out;
}

}  // namespace tl
