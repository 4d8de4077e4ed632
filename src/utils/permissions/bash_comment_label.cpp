/*
 * Takes a command's first line and, when it is a comment, cuts off the leading marks and the space
 * after them to give a label.
 */
#include "utils/permissions/bash_comment_label.h"

#include "utils/ecma_regex.h"

namespace tl {

std::optional<QString> extractBashCommentLabel(const QString &command) {
    static const EcmaRegex marks(QStringLiteral(R"(^#+\s*)"));
    const qsizetype nl = command.indexOf(QLatin1Char('\n'));
    const QString line = (nl < 0 ? command : command.left(nl)).trimmed();
    if (!line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1String("#!"))) return std::nullopt;
    const QRegularExpressionMatch m = marks.match(line);
    const QString label = m.hasMatch() ? line.mid(m.capturedEnd()) : line;
    // A line of marks only, such as "##", leaves no text to show.
    if (label.isEmpty()) return std::nullopt;
    return label;
}

}  // namespace tl
