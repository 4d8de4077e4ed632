/*
 * Decides which user messages may be rewound and builds the pill texts of the action bars. The
 * functions keep no state, so the same input gives the same answer, and the QML singleton adds
 * only the clipboard write.
 */
#include "app/chat/cc_message_action_bar.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>

#include <cmath>

#include "types/message.h"

namespace tl {

bool isRewindableContent(const QString &content) {
    // A marker counts anywhere in the text, so a typed message that merely quotes "<bash-stdout>"
    // is refused as well.
    for (const char *marker : {"<local-command", "<bash-stdout>", "<bash-stderr>", "<task-notification>"})
        if (content.contains(QLatin1String(marker))) return false;
    return !content.trimmed().isEmpty();
}

bool isRewindableMessage(const UserMessage &message) {
    if (message.toolCallId || message.isMeta || message.isVisibleInTranscriptOnly || message.isCompactSummary) return false;
    return isRewindableContent(message.content);
}

namespace {
QString withThousands(qint64 value) {
    QString digits = QString::number(std::llabs(value));
    // Works from the right so that positions still to come stay valid: "1234567" gets a comma at
    // 4, then at 1, giving "1,234,567".
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, u',');
    return value < 0 ? u'-' + digits : digits;
}
}  // namespace

QString formatTokenBudget(qint64 used, qint64 budget, int nudges) {
    QString text;
    if (used < budget) {
        // 12345 of 50000 is 24.69, shown as 25%. The check on budget avoids a division by zero or
        // by a negative budget.
        const double percent = budget > 0 ? double(used) / double(budget) * 100.0 : 0;
        text = withThousands(used) + QStringLiteral(" / ") + withThousands(budget) + QStringLiteral(" (") +
               QString::number(qint64(std::round(percent))) + QStringLiteral("%)");
    } else {
        text = withThousands(used) + QStringLiteral(" used (") + withThousands(budget) + QStringLiteral(" min)");
    }
    if (nudges >= 1)
        text += QStringLiteral(" · ") + QString::number(nudges) + (nudges == 1 ? QStringLiteral(" nudge") : QStringLiteral(" nudges"));
    return text;
}

QString formatElapsed(qint64 ms) {
    const qint64 s = ms / 1000;
    if (ms < 1000) return QStringLiteral("<1s");
    if (s < 60) {
        const double seconds = double(ms) / 1000.0;
        // One decimal below ten seconds, none above: 4230 ms gives "4.2s", 42000 ms gives "42s".
        return QString::number(seconds, 'f', seconds < 10 ? 1 : 0) + u's';
    }
    const qint64 minutes = s / 60;
    // 187000 ms is 187 s, so 3 minutes and 187 % 60 = 7, padded to "3m 07s".
    if (minutes < 60) return QString::number(minutes) + QStringLiteral("m ") + QStringLiteral("%1").arg(s % 60, 2, 10, QChar(u'0')) + u's';
    return QString::number(minutes / 60) + QStringLiteral("h ") + QStringLiteral("%1").arg(minutes % 60, 2, 10, QChar(u'0')) + u'm';
}

MessageActions *MessageActions::create(QQmlEngine *, QJSEngine *) { return new MessageActions(); }

void MessageActions::copyText(const QString &text) const {
    if (QClipboard *clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

}  // namespace tl
