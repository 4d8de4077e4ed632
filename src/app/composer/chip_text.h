#pragma once
// The composer keeps each attachment and chosen slash command as one reserved character of its
// text (a sentinel); the k-th sentinel of a kind stands for entry k of that kind's pending list.
// These are the text routines around them: finding, expanding for sending, inserting, removing,
// and telling which chips an edit deleted.
#include <QChar>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

#include "types/chat_file_ref.h"
#include "types/chat_image_ref.h"

namespace tl {

inline constexpr QChar kImageSentinel = QChar(0xFFFC);
inline constexpr QChar kSlashSentinel = QChar(0xE000);
inline constexpr QChar kFileSentinel = QChar(0xE001);
/// What the input field shows in place of the image sentinel: the text layout gives the object
/// replacement character no width of its own, so the field works on this private-use stand-in.
inline constexpr QChar kImageSentinelView = QChar(0xE002);

enum class ChipKind { image = 0, slash = 1, file = 2 };

QChar sentinelOf(ChipKind kind);

struct SentinelHit {
    int position = 0;
    ChipKind kind = ChipKind::image;
    bool operator==(const SentinelHit &) const = default;
};
/// The nearest sentinel at or after `from`.
std::optional<SentinelHit> nextSentinel(const QString &text, int from);
/// How many sentinels of the kind lie before `position`.
int sentinelOrdinalAt(const QString &text, int position);

/// The text to send: each sentinel replaced by its entry's text ("[Image #n]", "/name", the
/// file's path and line range), a sentinel without an entry by nothing.
QString expandChips(const QString &text, const std::vector<ChatImageRef> &images, const QStringList &commandNames,
                    const std::vector<ChatFileRef> &files);

struct TextEdit {
    QString text;
    int caret = 0;
    bool operator==(const TextEdit &) const = default;
};
/// Replaces the selection (an invalid one means the end) by the sentinel, with a space before
/// it when the text before does not end with a space or line feed.
TextEdit insertSentinel(const QString &text, int selectionStart, int selectionEnd, QChar sentinel);
/// Removes the ordinal-th sentinel with one neighbouring space (image and file chips prefer the
/// space before, slash chips the one after); none when there is no such sentinel.
std::optional<TextEdit> removeSentinel(const QString &text, QChar sentinel, int ordinal);

/// The stretch [start, end) of `previous` that the edit to `current` removed or replaced.
std::optional<std::pair<int, int>> removedTextRange(const QString &previous, const QString &current,
                                                    std::optional<int> caret);
/// The ordinals of the sentinels `ch` of `previous` that lie in [start, end).
QSet<int> removedSentinelOrdinals(const QString &previous, int start, int end, QChar ch);

/// A popped queued text with chips again: "[Image #n]" markers become image sentinels (as many
/// as there are images) and each file's path and range its file sentinel.
QString chipPoppedText(const QString &text, int imageCount, const std::vector<ChatFileRef> &files);

}  // namespace tl
