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
    // A name that tells no device from another says nothing in a copy's name.
    static const QRegularExpression saysNothing(QStringLiteral("^(localhost|localhost\\.localdomain|localhost6)$"),
                                                QRegularExpression::CaseInsensitiveOption);
    if (plain.isEmpty() || saysNothing.match(plain).hasMatch()) plain = QStringLiteral("另一台设备");
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    const qsizetype dot = relativePath.lastIndexOf(u'.');
    const qsizetype stemEnd = dot > slash ? dot : relativePath.size();
    // A copy of a copy is a further copy of the file, not a copy's copy: the mark goes once.
    static const QRegularExpression copyMark(QStringLiteral(" ?\\([^/\\\\:()]+ 的冲突副本( [0-9]+)?\\)$"));
    QString stem = relativePath.left(stemEnd);
    stem.remove(copyMark);
    const QString number = n > 1 ? QStringLiteral(" ") + QString::number(n) : QString();
    // A file whose name is its extension alone ("rules/.md") gets the mark as its name.
    const QString space = stem.isEmpty() || stem.endsWith(u'/') ? QString() : QStringLiteral(" ");
    return stem + space + u'(' + plain + kCopyWord + number + u')' + relativePath.mid(stemEnd);
}

QString conflictCopyNotice(const QString &file, const QString &copy) {
    if (copy.isEmpty())
        return QStringLiteral("另一台设备先修改了 %1，这次的修改无法另存为冲突副本，只保留在本机的 %1 中。").arg(file);
    return QStringLiteral("另一台设备先修改了 %1：%1 现已是那一版（所有设备相同），这次的修改另存为 %2。").arg(file, copy);
}

}  // namespace tl
