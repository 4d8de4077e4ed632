#pragma once
// Suggesting a marketplace plugin that offers a language server for a file the agent touched:
// the candidates from the cached catalogues of the user's known marketplaces, minus installed
// plugins and those the user asked never to see, kept only when the server program is on the
// machine. The user's choices ("never this plugin", "no recommendations at all") are stored
// and honoured.
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class Preferences;

struct LspPluginRecommendation {
    QString pluginId;  // entry name "@" marketplace name
    QString pluginName;
    QString marketplaceName;
    std::optional<QString> description;
    /// Lower-cased, with their leading dot, first-seen order, no repeats.
    QStringList extensions;
    QString command;
    bool operator==(const LspPluginRecommendation &) const = default;
};

/// The user's choices about recommendations, kept in the preferences store.
class LspRecommendationStore {
public:
    explicit LspRecommendationStore(Preferences &preferences);

    bool isDisabled() const;
    QStringList neverPlugins() const;
    int ignoredCount() const;

    /// Each returns false when the choice could not be stored.
    bool disable();
    bool addToNeverSuggest(const QString &pluginId);
    bool incrementIgnoredCount();

private:
    Preferences &_preferences;
};

QCoro::Task<QList<LspPluginRecommendation>> getMatchingLspPlugins(QString userId, QString filePath,
                                                                  LspRecommendationStore &store);

struct LspServerInfo {
    QString command;
    QStringList extensions;
    bool operator==(const LspServerInfo &) const = default;
};
/// The first server command and the declared extensions of an entry's "lspServers" value.
std::optional<LspServerInfo> extractLspInfo(const std::optional<Json> &lspServers);

/// The extension as matched: the last dot of the file name and what follows, lower-cased;
/// empty for a name without one or whose only dot leads it (".gitignore").
QString lspFileExtension(const QString &filePath);

/// Whether the program is found on the search path; remembered per name for the process.
QCoro::Task<bool> isBinaryInstalled(QString name);
void resetLspBinaryCacheForTesting();

// ---- the user's answer to a recommendation

enum class LspRecommendationResponse { yes, no, never, disable };

/// A "no" given at least this long after the recommendation was shown counts as ignored.
inline constexpr std::chrono::milliseconds kLspIgnoredAnswerDelay{28000};

/// Installs the recommended plugin; true on success, never throws.
using LspPluginInstaller = std::function<QCoro::Task<bool>(LspPluginRecommendation)>;

/// Acts on the answer (none when the dialog was dismissed): installs and calls `reload` on
/// success, records "never", "disable" or a slow "no". Answers the message to show, if any.
QCoro::Task<std::optional<QString>> applyLspRecommendationResponse(
    std::optional<LspRecommendationResponse> response, std::chrono::milliseconds elapsed,
    LspPluginRecommendation recommendation, LspRecommendationStore &store, LspPluginInstaller install,
    std::function<void()> reload);

/// The dialog's trigger line: "由 .py、.pyi 文件触发".
QString lspRecommendationTriggerText(const LspPluginRecommendation &recommendation);

}  // namespace tl
