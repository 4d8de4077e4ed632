/*
 * Checks names and paths before they are accepted, returning the text of the first problem found
 * or nothing when there is none. The plain check is the base: the folder check runs it first and
 * adds stricter rules, and the path check applies it to each part between slashes. The column only
 * opens the message and has no effect on the outcome.
 */
#include "store/row_names.h"

#include <QStringList>

namespace tl::backend {

std::optional<QString> plainNameProblem(const QString &column, const QString &name) {
    if (name.isEmpty()) return column + QStringLiteral(" must not be empty");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return column + QStringLiteral(" must be a plain name, not \".\" or \"..\"");
    // The size counts UTF-16 units, so a character outside the basic plane counts twice: 101 emoji
    // make 202 and are refused.
    if (name.size() > kMaxPlainNameLength)
        return column + QStringLiteral(" is longer than %1 characters").arg(kMaxPlainNameLength);
    for (const QChar c : name)
        if (c == u'/' || c == u'\\' || c == u':' || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return column + QStringLiteral(" must be a plain name without slashes, colons or control characters");
    return std::nullopt;
}

std::optional<QString> folderIdProblem(const QString &column, const QString &name) {
    // This must come first: it refuses an empty name, on which front() and back() below would be
    // undefined.
    if (auto bad = plainNameProblem(column, name)) return bad;
    if (name.front().isSpace() || name.back().isSpace() || name.endsWith(u'.'))
        return column + QStringLiteral(" must not begin or end with a space, nor end with a dot");
    // Division, fraction, fullwidth, big and small slashes and backslashes, the set minus.
    static const QString slashLike = QStringLiteral(u"\u2215\u2044\uFF0F\u29F8\u2571\u2216\uFF3C\u29F9\uFE68\u2572");
    for (const QChar c : name)
        if (slashLike.contains(c)) return column + QStringLiteral(" must not hold a character that looks like a slash");
    // A device name stays the device with any extension and in any case.
    static const QStringList devices = [] {
        QStringList names{QStringLiteral("con"), QStringLiteral("prn"), QStringLiteral("aux"), QStringLiteral("nul"),
                          QStringLiteral("conin$"), QStringLiteral("conout$")};
        for (const QString &port : {QStringLiteral("com"), QStringLiteral("lpt")}) {
            for (char digit = '0'; digit <= '9'; ++digit) names << port + QLatin1Char(digit);
            for (const QChar superscript : {QChar(0x00B9), QChar(0x00B2), QChar(0x00B3)}) names << port + superscript;
        }
        return names;
    }();
    // Only the part before the first dot counts, trimmed and in lower case because the list is
    // matched exactly: "Con .txt" gives "con" and is refused, "console" passes.
    if (devices.contains(name.section(u'.', 0, 0).trimmed().toLower()))
        return column + QStringLiteral(" must not be a device name");
    return std::nullopt;
}

std::optional<QString> relativePathProblem(const QString &column, const QString &path) {
    if (path.isEmpty()) return column + QStringLiteral(" must not be empty");
    if (path.size() > 4 * kMaxPlainNameLength)
        return column + QStringLiteral(" is longer than %1 characters").arg(4 * kMaxPlainNameLength);
    // The split keeps empty parts, so a leading, trailing or doubled slash is refused: "/a" gives
    // "" and "a".
    for (const QString &part : path.split(u'/'))
        if (plainNameProblem(column, part))
            return column + QStringLiteral(" must be a relative path of plain names joined by \"/\"");
    return std::nullopt;
}

}  // namespace tl::backend
