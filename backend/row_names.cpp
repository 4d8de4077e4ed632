/*
 * Checks a single name, or a path of names joined by "/", and answers with the text of the first
 * problem found, or with nothing when the value is acceptable. The path check splits its value and
 * puts each part through the name check, so a change to the rules for names changes those for
 * paths too.
 */
#include "row_names.h"

#include <QStringList>

namespace tl::backend {

std::optional<QString> plainNameProblem(const QString &column, const QString &name) {
    if (name.isEmpty()) return column + QStringLiteral(" must not be empty");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return column + QStringLiteral(" must be a plain name, not \".\" or \"..\"");
    if (name.size() > kMaxPlainNameLength)
        return column + QStringLiteral(" is longer than %1 characters").arg(kMaxPlainNameLength);
    for (const QChar c : name)
        if (c == u'/' || c == u'\\' || c == u':' || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return column + QStringLiteral(" must be a plain name without slashes, colons or control characters");
    return std::nullopt;
}

std::optional<QString> relativePathProblem(const QString &column, const QString &path) {
    if (path.isEmpty()) return column + QStringLiteral(" must not be empty");
    if (path.size() > 4 * kMaxPlainNameLength)
        return column + QStringLiteral(" is longer than %1 characters").arg(4 * kMaxPlainNameLength);
    // The split keeps empty parts, so "/a", "a//b" and "a/" are refused just as "a/../b" is.
    for (const QString &part : path.split(u'/'))
        if (plainNameProblem(column, part))
            return column + QStringLiteral(" must be a relative path of plain names joined by \"/\"");
    return std::nullopt;
}

}  // namespace tl::backend
