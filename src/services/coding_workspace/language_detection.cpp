/*
 * Looks a file name up in two tables, first as a whole and then by the part after its last dot,
 * ignoring case both times. So ".json" and "python" match as whole names, and "a.d.ts" gives
 * typescript through "ts".
 */
#include "services/coding_workspace/language_detection.h"

#include <QHash>

namespace tl {

namespace {

/// Extensions; the whole-name table adds the long language names, which are never extensions.
const QHash<QString, QString> &byExtension() {
    static const QHash<QString, QString> table = {
        {"dart", "dart"},   {"js", "javascript"}, {"ts", "typescript"}, {"py", "python"}, {"html", "html"},
        {"css", "css"},     {"json", "json"},     {"md", "markdown"},   {"yaml", "yaml"}, {"yml", "yaml"},
        {"xml", "xml"},     {"sql", "sql"},       {"sh", "shell"},      {"bash", "shell"}, {"c", "cpp"},
        {"cpp", "cpp"},     {"h", "cpp"},         {"hpp", "cpp"},       {"java", "java"}, {"go", "go"},
        {"rs", "rust"},     {"swift", "swift"},   {"kt", "kotlin"},
    };
    return table;
}

// Starts from a copy of the extension table, so "a.python" stays plaintext although "python" alone
// is recognised.
const QHash<QString, QString> &byWholeName() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t = byExtension();
        for (const char *language : {"javascript", "typescript", "python", "markdown", "shell", "rust", "kotlin"})
            t.insert(QString::fromLatin1(language), QString::fromLatin1(language));
        return t;
    }();
    return table;
}

}  // namespace

QString detectMonacoLanguage(const QString &name) {
    // Only one leading dot is dropped, and just for this lookup; the extension step reads the
    // original name.
    const QString whole = (name.startsWith(u'.') ? name.mid(1) : name).toLower();
    if (const auto it = byWholeName().constFind(whole); it != byWholeName().constEnd()) return *it;
    const qsizetype dot = name.lastIndexOf(u'.');
    // No dot, or a dot at the very end as in "notes.", leaves no extension to look up.
    if (dot < 0 || dot == name.size() - 1) return QStringLiteral("plaintext");
    return byExtension().value(name.mid(dot + 1).toLower(), QStringLiteral("plaintext"));
}

}  // namespace tl
