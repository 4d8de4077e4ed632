#pragma once
// The user's bubble: its text cut into plain runs and inline chips (an image token for which the
// message carries that image, a file reference where its path occurs), and the merged
// timestamps shared with the friend chat.
#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

#include "types/chat_file_ref_text.h"
#include "types/chat_image_ref.h"

namespace tl {

struct BubbleSegment {
    enum class Kind { text, image, file };
    Kind kind = Kind::text;
    QString text;           // the span's text (for chips: the token they replace)
    ChatImageRef image;     // image chips
    ChatFileRef file;       // file chips
    bool operator==(const BubbleSegment &) const = default;
};

/// The bubble's paragraph: "[Image #n]" tokens with an image of that number become image chips,
/// each file reference (path + line range) becomes a chip at its next occurrence after the
/// previous file chip; a reference whose token does not occur is not shown.
std::vector<BubbleSegment> userTextSegments(const QString &content, const std::vector<ChatImageRef> &images,
                                            const std::vector<ChatFileRef> &files);

/// "HH:mm" today, "昨天 HH:mm", the weekday within a week, else the date (with the year when
/// it is not this year). Local time.
QString formatMergedTimestamp(const QDateTime &time, const QDateTime &now = QDateTime::currentDateTime());
/// True without a previous time or when the two are at least five minutes apart.
bool shouldShowMergedTimestamp(const QDateTime &current, const std::optional<QDateTime> &previous);

/// The bubble's maximum width for a window width: 70 %, kept between 220 and 680.
double bubbleMaxWidth(double windowWidth);

}  // namespace tl
