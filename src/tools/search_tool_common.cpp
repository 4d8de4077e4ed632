/*
 * Helpers that turn raw search input into checked values and short display text. checkSearchPath
 * runs before a search: it resolves the path, tests that the target exists and, when it does not,
 * asks suggestSibling for a near name to put in the refusal. The helpers keep no state between
 * calls.
 */
#include "tools/search_tool_common.h"

#include "utils/fs_paths.h"
#include "utils/permissions/dangerous_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace tl {

QStringList searchExcludeGlobs(const QString &userId, const OrphanCacheGlobsProvider &orphanGlobs) {
    QStringList globs = readExcludeGlobs();
    // An empty std::function throws when called, so the provider is tested before use.
    if (userId.isEmpty() || !orphanGlobs) return globs;
    // The provider keeps its own per-user cache, which a plugin reload clears.
    return globs + orphanGlobs(userId);
}

QString shortenSearchSummary(const QString &text) {
    if (text.size() <= 50) return text;
    const int keep = text.at(49).unicode() >= 0xD800 ? 48 : 49;
    return text.left(keep) + QStringLiteral("…");
}

std::optional<QString> suggestSibling(const QString &absolutePath, bool ignoreExtension) {
    const QFileInfo info(absolutePath);
    const QString name = info.fileName();
    if (name.isEmpty()) return std::nullopt;
    const auto key = [ignoreExtension](const QString &n) {
        QString k = n.toLower();
        if (ignoreExtension) {
            // A leading dot does not start an extension: ".env" stays whole, while "Report.MD" and
            // "report.txt" both become "report" and so match.
            const qsizetype dot = k.lastIndexOf(u'.');
            if (dot > 0) k = k.left(dot);
        }
        return k;
    };
    const QDir parent = info.dir();
    if (!parent.exists()) return std::nullopt;
    const QString wanted = key(name);
    for (const QString &entry : parent.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                 QDir::Unsorted))
        if (key(entry) == wanted) return entry;
    return std::nullopt;
}

std::optional<qint64> optionalInt(const Json &input, const char *key) {
    if (!input.is_object()) return std::nullopt;
    const auto it = input.find(key);
    if (it == input.end() || !it->is_number()) return std::nullopt;
    // A fraction is cut toward zero, so 7.9 gives 7.
    if (it->is_number_float()) return qint64(it->get<double>());
    return it->get<qint64>();
}

// The result refers into the argument, so it is valid only while the argument lives.
const Json &envelopeData(const Json &envelope) {
    if (envelope.is_object()) {
        const auto it = envelope.find("data");
        if (it != envelope.end() && it->is_object()) return *it;
    }
    return envelope;
}

SearchPathCheck checkSearchPath(const ToolPathResolver &resolver, const QString &path, const QString &missingLabel,
                                bool ignoreExtension, bool networkPathsMayBeMissing) {
    // A network path leaves here before it is resolved or tested for existence.
    if (path.isEmpty() || FsPaths::isUnc(path)) return {};
    ReadPathResolution resolved;
    try {
        resolved = resolver.resolveRead(path);
    } catch (const SandboxViolation &v) {
        return {ToolValidation::invalid(v.message(), 1), {}};
    }
    // Tested again on the resolved path, because a path that did not look like a network one can
    // resolve to one.
    const bool mayBeMissing = networkPathsMayBeMissing && FsPaths::isUnc(resolved.absolutePath);
    if (!mayBeMissing && !QFileInfo::exists(resolved.absolutePath)) {
        QString message = missingLabel + QStringLiteral(" does not exist: ") + path + QStringLiteral(".");
        if (const auto s = suggestSibling(resolved.absolutePath, ignoreExtension)) message += QStringLiteral(" Did you mean ") + *s + u'?';
        return {ToolValidation::invalid(message, 1), {}};
    }
    return {std::nullopt, resolved.absolutePath};
}

}  // namespace tl
