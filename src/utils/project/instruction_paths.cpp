#include "utils/project/instruction_paths.h"

#include <QRegularExpression>

namespace tl {

namespace {
const QString kCopyWord = QStringLiteral(" 的冲突副本");
}

bool isProjectInstructionPath(const QString &relativePath) {
    if (relativePath == QLatin1String("INSTRUCTIONS.md")) return true;
    if (relativePath.startsWith(QLatin1String("rules/")) && relativePath.endsWith(QLatin1String(".md"))) return true;
    static const QRegularExpression copy(QStringLiteral("^INSTRUCTIONS \\([^/\\\\:]+ 的冲突副本( [0-9]+)?\\)\\.md$"));
    return copy.match(relativePath).hasMatch();
}

QString conflictCopyPath(const QString &relativePath, const QString &label, int n) {
    QString plain;
    for (const QChar c : label)
        if (c != u'/' && c != u'\\' && c != u':' && c != u'(' && c != u')' && c.unicode() >= 0x20 && c.unicode() != 0x7f) plain += c;
    plain = plain.simplified().left(60);
    if (plain.isEmpty()) plain = QStringLiteral("另一台设备");
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    const qsizetype dot = relativePath.lastIndexOf(u'.');
    const qsizetype stemEnd = dot > slash + 1 ? dot : relativePath.size();
    const QString number = n > 1 ? QStringLiteral(" ") + QString::number(n) : QString();
    return relativePath.left(stemEnd) + QStringLiteral(" (") + plain + kCopyWord + number + u')' + relativePath.mid(stemEnd);
}

}  // namespace tl
