#pragma once
#include <QString>

namespace tl {

/// The text wrapped in the reminder tags the model reads as out-of-band context.
inline QString systemReminder(const QString &text) {
    return QStringLiteral("<system-reminder>\n") + text + QStringLiteral("\n</system-reminder>");
}

}  // namespace tl
