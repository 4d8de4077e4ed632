#include "memdir/application/legacy_note_classifier.h"

#include <QDir>
#include <QFileInfo>

#include <vector>

#include "memdir/application/memory_write_guard.h"
#include "memdir/data/frontmatter_parser.h"
#include "utils/atomic_file.h"
#include "utils/ecma_regex.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace tl {

namespace {

struct OsHint {
    QString os;
    EcmaRegex pattern;
};

const std::vector<OsHint> &osHints() {
    static const std::vector<OsHint> hints = [] {
        EcmaRegexFlags sensitive;
        EcmaRegexFlags insensitive;
        insensitive.ignoreCase = true;
        return std::vector<OsHint>{
            {QStringLiteral("macos"), EcmaRegex(QStringLiteral("(?<![A-Za-z0-9])/Users/[^\\s/`\"\\x27)\\]]+"), sensitive)},
            {QStringLiteral("macos"), EcmaRegex(QStringLiteral("(?<![A-Za-z0-9])/Volumes/"), sensitive)},
            {QStringLiteral("macos"), EcmaRegex(QStringLiteral("\\b(?:brew)\\s+(?:install|update|upgrade)\\b"), insensitive)},
            {QStringLiteral("windows"), EcmaRegex(QStringLiteral("(?<![A-Za-z0-9])[A-Za-z]:[\\\\/](?![\\\\/])"), sensitive)},
            {QStringLiteral("windows"),
             EcmaRegex(QStringLiteral("\\bGit Bash\\b|\\bPowerShell\\b|\\bcmd\\.exe\\b|\\bWSL\\b"), insensitive)},
            {QStringLiteral("windows"),
             EcmaRegex(QStringLiteral("\\b(?:winget|choco|scoop)\\s+(?:install|update|upgrade)\\b"), insensitive)},
            {QStringLiteral("linux"), EcmaRegex(QStringLiteral("(?<![A-Za-z0-9])/home/[^\\s/`\"\\x27)\\]]+"), sensitive)},
            {QStringLiteral("linux"), EcmaRegex(QStringLiteral("\\b(?:apt|apt-get)\\s+(?:install|update|upgrade)\\b"), insensitive)},
        };
    }();
    return hints;
}

}  // namespace

QSet<QString> detectOsHints(const QString &text) {
    QSet<QString> found;
    for (const OsHint &hint : osHints())
        if (!found.contains(hint.os) && hint.pattern.test(text)) found.insert(hint.os);
    return found;
}

std::optional<QString> scopeForLegacyNote(const QString &text) {
    ParsedMemoryFile parsed;
    try {
        parsed = parseMemoryFile(text);
    } catch (const MemoryFormatError &) {
        return std::nullopt;
    }
    if (parsed.frontmatter.appliesTo && !ecmaTrim(*parsed.frontmatter.appliesTo).isEmpty()) return std::nullopt;
    const QString content = parsed.frontmatter.description + QLatin1Char('\n') + parsed.body;
    const QSet<QString> hints = detectOsHints(content);
    if (hints.size() == 1) return *hints.begin();
    if (hints.isEmpty() && !findMachineSpecificContent(content)) return QStringLiteral("all");
    return std::nullopt;
}

std::optional<QString> insertAppliesTo(const QString &input, const QString &scope) {
    const bool crlf = input.contains(QStringLiteral("\r\n"));
    QString text = input;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!text.startsWith(QStringLiteral("---\n"))) return std::nullopt;
    const qsizetype close = text.indexOf(QStringLiteral("\n---"), 4);
    if (close < 0) return std::nullopt;
    text.insert(close, QStringLiteral("\napplies_to: ") + scope);
    if (crlf) text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

QCoro::Task<QStringList> classifyLegacyNotes(QString memoryDir, std::function<QCoro::Task<void>(QString path)> onWritten) {
    QStringList changed;
    const QDir dir(memoryDir);
    if (!dir.exists()) co_return changed;
    if (!QFileInfo(memoryDir).isReadable()) throw StateError(QStringLiteral("Cannot list ") + memoryDir);
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &info : entries) {
        if (info.isSymLink() || !info.isFile()) continue;
        const QString name = info.fileName();
        if (!name.endsWith(QLatin1String(".md")) || name == QLatin1String("MEMORY.md")) continue;
        const QString path = info.filePath();
        bool written = false;
        try {
            const std::optional<QByteArray> bytes = readFileBytes(path);
            if (!bytes) continue;
            const QString text = QString::fromUtf8(*bytes);
            const std::optional<QString> scope = scopeForLegacyNote(text);
            if (!scope) continue;
            const std::optional<QString> updated = insertAppliesTo(text, *scope);
            if (!updated) continue;
            if (!writeFileAtomic(path, updated->toUtf8())) continue;
            changed << path;
            written = true;
        } catch (const std::exception &) {
            continue;
        }
        if (written && onWritten) {
            try {
                auto notify = onWritten(path);
                co_await std::move(notify);
            } catch (const std::exception &) {
                // The note is changed; a failed follow-up only skips the rest of this file.
            }
        }
    }
    co_return changed;
}

}  // namespace tl
