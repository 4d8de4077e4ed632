#pragma once
// The texts derived from a file reference: its line-range suffix and its file name.
#include <QString>

#include "types/chat_file_ref.h"

namespace tl {

/// ":5" for a single line, ":5-9" for a range, "" without lines; a reversed range keeps the start only.
inline QString fileRefLineRangeSuffix(const ChatFileRef &ref) {
    if (!ref.startLine) return {};
    const int end = ref.endLine.value_or(*ref.startLine);
    QString suffix = QLatin1Char(':') + QString::number(*ref.startLine);
    if (*ref.startLine < end) suffix += QLatin1Char('-') + QString::number(end);
    return suffix;
}

/// The part after the last slash or backslash (the whole path when there is none).
inline QString fileRefFileName(const ChatFileRef &ref) {
    QString normalized = ref.path;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return normalized.mid(normalized.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace tl
