/*
 * Escapes text and reads tagged parts back by plain string search, without parsing XML or undoing
 * the escapes. typedTextOf tries the bash tag first, then the command tag, then falls back to the
 * whole content.
 */
#include "utils/xml.h"

namespace tl::xml {

QString escapeXml(const QString &text) {
    QString out = text;
    // Must come first: done last, it would turn the "&lt;" made from "<" into "&amp;lt;".
    out.replace(u'&', QStringLiteral("&amp;"));
    out.replace(u'<', QStringLiteral("&lt;"));
    out.replace(u'>', QStringLiteral("&gt;"));
    return out;
}

std::optional<QString> extractTag(const QString &text, const QString &tag) {
    if (!text.startsWith(u'<')) return std::nullopt;
    const QString open = u'<' + tag + u'>';
    const qsizetype start = text.indexOf(open);
    if (start < 0) return std::nullopt;
    const qsizetype contentStart = start + open.size();
    // Searching from the content start skips a closing tag that stands before the opening one.
    const qsizetype end = text.indexOf(QStringLiteral("</") + tag + u'>', contentStart);
    if (end < 0) return std::nullopt;
    return text.mid(contentStart, end - contentStart);
}

QString typedTextOf(const QString &content) {
    if (const std::optional<QString> bash = extractTag(content, QStringLiteral("bash-input"))) return QStringLiteral("!") + *bash;
    if (const std::optional<QString> name = extractTag(content, QStringLiteral("command-name"))) {
        // A missing argument tag and a blank one both give the command name alone.
        const QString args = extractTag(content, QStringLiteral("command-args")).value_or(QString()).trimmed();
        return args.isEmpty() ? name->trimmed() : name->trimmed() + u' ' + args;
    }
    return content.trimmed();
}

}  // namespace tl::xml
