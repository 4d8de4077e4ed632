/*
 * Converts between the text of a memory note and its fields. Reading normalises line ends, cuts
 * the text at the two fences, turns the lines between them into a key and value table and picks
 * the known keys from it. Writing goes the other way and quotes a description so that the reader's
 * unquoting restores it. Nothing is kept between calls, and text without the expected shape ends
 * in a MemoryFormatError.
 */
#include "memdir/data/frontmatter_parser.h"

#include <QHash>
#include <QStringList>

#include "utils/text.h"

namespace tl {

namespace {

QString trimFrontmatterLineEnd(const QString &text) {
    qsizetype end = text.size();
    while (end > 0 && isEcmaWhitespace(text.at(end - 1))) --end;
    return text.left(end);
}

// The length check keeps a lone quote character from serving as both opening and closing quote.
// Only the double-quoted form has an escape, the one serializeMemoryFile writes.
QString unquoteScalar(const QString &value) {
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')) {
        QString inner = value.mid(1, value.size() - 2);
        inner.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        return inner;
    }
    if (value.size() >= 2 && value.startsWith(u'\'') && value.endsWith(u'\'')) return value.mid(1, value.size() - 2);
    return value;
}

QHash<QString, QString> parseFrontmatterScalars(const QString &frontmatter) {
    QHash<QString, QString> values;
    for (const QString &raw : frontmatter.split(u'\n')) {
        const QString line = trimFrontmatterLineEnd(raw);
        if (line.isEmpty() || ecmaTrim(line).startsWith(u'#')) continue;
        // Only the first colon separates, so "description: a: b" gives the key "description" and
        // the value "a: b". A repeated key keeps its last value, because insert() replaces.
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            throw MemoryFormatError(QStringLiteral("Unparseable frontmatter line: \"") + line + QLatin1Char('"'));
        values.insert(ecmaTrim(line.left(colon)), unquoteScalar(ecmaTrim(line.mid(colon + 1))));
    }
    return values;
}

std::optional<QString> nonEmpty(const QHash<QString, QString> &values, const QString &key) {
    const auto it = values.find(key);
    if (it == values.end() || ecmaTrim(*it).isEmpty()) return std::nullopt;
    return ecmaTrim(*it);
}

}  // namespace

ParsedMemoryFile parseMemoryFile(const QString &input) {
    QString text = input;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!text.startsWith(QStringLiteral("---\n")))
        throw MemoryFormatError(QStringLiteral("Memory file must start with a YAML frontmatter fence \"---\""));
    // The search starts behind the four characters of the opening fence. In "---\ntype:
    // x\n---\n\nBody" close is 11, the frontmatter is the 7 characters from 4, and the body starts
    // at 17 after both line feeds are skipped.
    const qsizetype close = text.indexOf(QStringLiteral("\n---"), 4);
    if (close < 0) throw MemoryFormatError(QStringLiteral("Memory file frontmatter is missing closing \"---\""));
    const QString frontmatter = text.mid(4, close - 4);
    qsizetype bodyStart = close + 4;
    while (bodyStart < text.size() && text.at(bodyStart) == u'\n') ++bodyStart;

    const QHash<QString, QString> values = parseFrontmatterScalars(frontmatter);
    ParsedMemoryFile parsed;
    parsed.frontmatter.description = ecmaTrim(values.value(QStringLiteral("description")));
    parsed.frontmatter.type = nonEmpty(values, QStringLiteral("type"));
    parsed.frontmatter.appliesTo = nonEmpty(values, QStringLiteral("applies_to"));
    parsed.body = text.mid(bodyStart);
    return parsed;
}

QString serializeMemoryFile(const std::optional<QString> &appliesTo, const QString &body, const QString &description,
                            const QString &name, const QString &type) {
    QString escaped = description;
    if (description.contains(u':') || description.contains(u'#')) {
        // Inner quotes are escaped before the outer pair is added, otherwise the outer pair would
        // be escaped too.
        escaped.replace(QStringLiteral("\""), QStringLiteral("\\\""));
        escaped = QLatin1Char('"') + escaped + QLatin1Char('"');
    }
    QString out = QStringLiteral("---\nname: ") + name + QStringLiteral("\ndescription: ") + escaped +
                  QStringLiteral("\ntype: ") + type + QLatin1Char('\n');
    if (appliesTo && !appliesTo->isEmpty()) out += QStringLiteral("applies_to: ") + *appliesTo + QLatin1Char('\n');
    out += QStringLiteral("---\n\n") + body;
    if (!body.endsWith(u'\n')) out += QLatin1Char('\n');
    return out;
}

}  // namespace tl
