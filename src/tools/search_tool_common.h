#pragma once
// What the Glob and Grep tools share: the seams they are built with, the exclusion globs they
// pass to the search engine, the shortening of a summary and the "did you mean" suggestion.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "tool.h"
#include "tools/tool_path_resolver.h"
#include "utils/json.h"

namespace tl {

using SearchUserIdProvider = std::function<QString()>;
/// The globs of orphaned plugin cache folders of a user; may be empty.
using OrphanCacheGlobsProvider = std::function<QStringList(const QString &userId)>;

/// The read-deny globs, then (for a non-empty user id) that user's orphaned plugin-cache globs.
QStringList searchExcludeGlobs(const QString &userId, const OrphanCacheGlobsProvider &orphanGlobs);

/// At most 50 code units whole; longer: the first 49 (48 when the 50th is a surrogate) and "…".
QString shortenSearchSummary(const QString &text);

/// The sibling of a missing path whose name equals it without regard to letter case (and, with
/// `ignoreExtension`, without the extension); its last component, or none.
std::optional<QString> suggestSibling(const QString &absolutePath, bool ignoreExtension);

/// The "path" argument of a Glob or Grep call, checked before the call runs.
struct SearchPathCheck {
    std::optional<ToolValidation> refusal;  // set: the call is refused with it
    QString absolutePath;                   // empty: no path given, or a network path
};
/// No path or a network path passes unchecked; a path the resolver refuses gives its message; a
/// path that does not exist gives "<missingLabel> does not exist: <path>." with a "Did you mean"
/// suggestion (not asked for a resolved network path when `networkPathsMayBeMissing`).
SearchPathCheck checkSearchPath(const ToolPathResolver &resolver, const QString &path, const QString &missingLabel,
                                bool ignoreExtension, bool networkPathsMayBeMissing);

/// The input's value as an integer, or none when missing or not a number.
std::optional<qint64> optionalInt(const Json &input, const char *key);

/// The envelope's "data" map, or the envelope itself when it has none.
const Json &envelopeData(const Json &envelope);

}  // namespace tl
