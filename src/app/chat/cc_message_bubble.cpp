/*
 * Cuts a user's text into plain runs and chips, and formats the times shown between bubbles. The
 * cutting first collects where each chip would sit, images before files, and then walks these
 * places in text order to fill the gaps with plain text.
 */
#include "app/chat/cc_message_bubble.h"

#include <QLocale>
#include <QRegularExpression>

#include <map>

namespace tl {

std::vector<BubbleSegment> userTextSegments(const QString &content, const std::vector<ChatImageRef> &images,
                                            const std::vector<ChatFileRef> &files) {
    std::map<int, ChatImageRef> byNumber;
    for (const ChatImageRef &image : images) byNumber[image.index] = image;  // a later one wins

    struct Placement {
        // The number of characters of the content that the chip replaces; the walk below skips
        // that far.
        qsizetype length;
        BubbleSegment segment;
    };
    // By where each starts; chips starting at the same place keep the order they were found in.
    std::multimap<qsizetype, Placement> placements;
    static const QRegularExpression token(QStringLiteral("\\[Image #(\\d+)\\]"));
    for (auto it = token.globalMatch(content); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        auto found = byNumber.find(m.captured(1).toInt());
        // Without a placement the token stays part of the surrounding plain text.
        if (found == byNumber.end()) continue;
        BubbleSegment s;
        s.kind = BubbleSegment::Kind::image;
        s.text = m.captured(0);
        s.image = found->second;
        placements.insert({m.capturedStart(), {m.capturedLength(), s}});
    }
    qsizetype from = 0;
    for (const ChatFileRef &file : files) {
        if (file.path.isEmpty()) continue;
        const QString fileToken = file.path + fileRefLineRangeSuffix(file);
        // Searching on from the previous file chip lets two references to the same path take two
        // different occurrences. The order of the references therefore matters: one that occurs
        // only before the previous chip is not found.
        const qsizetype at = content.indexOf(fileToken, from);
        if (at < 0) continue;
        BubbleSegment s;
        s.kind = BubbleSegment::Kind::file;
        s.text = fileToken;
        s.file = file;
        placements.insert({at, {fileToken.size(), s}});
        from = at + fileToken.size();
    }
    std::vector<BubbleSegment> out;
    qsizetype pos = 0;
    // With image 1 present, "hi [Image #1]!" has a chip at 3 of length 10, giving the text "hi ",
    // the image and the text "!" from 13 on.
    for (const auto &[start, p] : placements) {
        if (start < pos) continue;  // overlaps a chip already placed
        if (start > pos) out.push_back({BubbleSegment::Kind::text, content.mid(pos, start - pos), {}, {}});
        out.push_back(p.segment);
        pos = start + p.length;
    }
    if (pos < content.size()) out.push_back({BubbleSegment::Kind::text, content.mid(pos), {}, {}});
    return out;
}

QString formatMergedTimestamp(const QDateTime &time, const QDateTime &now) {
    const QDateTime local = time.toLocalTime();
    // Counts calendar days, not 24-hour spans: 23:59 seen at 00:01 is already yesterday. A time on
    // a later date than now gives a negative number and falls through to the date forms.
    const qint64 days = local.date().daysTo(now.toLocalTime().date());
    const QString hm = local.toString(QStringLiteral("HH:mm"));
    if (days == 0) return hm;
    if (days == 1) return QStringLiteral("昨天 ") + hm;
    if (days >= 2 && days <= 6) return QLocale(QLocale::Chinese, QLocale::China).dayName(local.date().dayOfWeek()) + QLatin1Char(' ') + hm;
    if (local.date().year() == now.toLocalTime().date().year())
        return QStringLiteral("%1月%2日 ").arg(local.date().month()).arg(local.date().day()) + hm;
    return QStringLiteral("%1年%2月%3日 ").arg(local.date().year()).arg(local.date().month()).arg(local.date().day()) + hm;
}

bool shouldShowMergedTimestamp(const QDateTime &current, const std::optional<QDateTime> &previous) {
    if (!previous) return true;
    // The absolute value makes a pair in reverse order count by its distance too.
    return std::abs(previous->secsTo(current)) >= 300;
}

double bubbleMaxWidth(double windowWidth) { return std::clamp(windowWidth * 0.7, 220.0, 680.0); }

}  // namespace tl
