/*
 * Finds marketplace plugins whose language server handles a given file, and carries out the user's
 * answer to such a suggestion. getMatchingLspPlugins filters the cached catalogues by extension,
 * stored refusals and installed plugins, then asks isBinaryInstalled about the commands that
 * remain. Those lookups run an external program, so their answers are kept in a map shared by the
 * whole process. applyLspRecommendationResponse writes refusals to the store, where the next
 * search reads them.
 */
#include "plugin_system/lsp_recommendation.h"

#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces_manager.h"
#include "utils/host_platform.h"
#include "utils/log.h"
#include "utils/preferences.h"
#include "utils/shell/process_group.h"

namespace tl {
namespace {

// Declared early because isBinaryInstalled uses it ahead of its definition, which sits in a later
// unnamed namespace block.
QCoro::Task<bool> _which(QString name);

const QString kLspRecDisabledKey = QStringLiteral("lsp_recommendation_disabled");
const QString kLspRecNeverKey = QStringLiteral("lsp_recommendation_never_plugins");
const QString kLspRecIgnoredKey = QStringLiteral("lsp_recommendation_ignored_count");

QHash<QString, bool> &lspBinaryCache() {
    static QHash<QString, bool> cache;
    return cache;
}

// Adds to what earlier calls collected: the first non-empty command is kept, while extensions from
// all servers are merged. With server a (command "x", ".c") followed by server b (command "y",
// ".h"), the result is command "x" with ".c" and ".h".
void addLspServerDefinitions(const Json &servers, std::optional<QString> &command, QStringList &extensions) {
    for (const auto &[name, def] : servers.items()) {
        if (!def.is_object()) continue;
        const auto cmd = def.find("command");
        if (!command && cmd != def.end() && cmd->is_string() && !cmd->get<std::string>().empty())
            command = fromStd(cmd->get<std::string>());
        const auto map = def.find("extensionToLanguage");
        if (map != def.end() && map->is_object()) {
            for (const auto &[ext, language] : map->items()) {
                // Apart from the case, the key is kept as written, so it needs its leading dot to
                // match what lspFileExtension returns.
                const QString lower = fromStd(ext).toLower();
                if (!extensions.contains(lower)) extensions.append(lower);
            }
        }
    }
}

}  // namespace

// ---- store

LspRecommendationStore::LspRecommendationStore(Preferences &preferences) : _preferences(preferences) {}

bool LspRecommendationStore::isDisabled() const { return _preferences.getBool(kLspRecDisabledKey).value_or(false); }

QStringList LspRecommendationStore::neverPlugins() const {
    QStringList out;
    const std::optional<Json> stored = _preferences.value(kLspRecNeverKey);
    // A value that is not an array reads as an empty list, and elements that are not strings are
    // skipped.
    if (stored && stored->is_array())
        for (const Json &e : *stored)
            if (e.is_string()) out.append(fromStd(e.get<std::string>()));
    return out;
}

int LspRecommendationStore::ignoredCount() const {
    const std::optional<Json> stored = _preferences.value(kLspRecIgnoredKey);
    // A missing or non-integer value counts as 0, so the next increment stores 1.
    return stored && stored->is_number_integer() ? stored->get<int>() : 0;
}

bool LspRecommendationStore::disable() { return _preferences.setBool(kLspRecDisabledKey, true); }

bool LspRecommendationStore::addToNeverSuggest(const QString &pluginId) {
    QStringList never = neverPlugins();
    // Already listed counts as success without another write, which also keeps the list free of
    // repeats.
    if (never.contains(pluginId)) return true;
    never.append(pluginId);
    Json arr = Json::array();
    for (const QString &id : never) arr.push_back(toStd(id));
    return _preferences.setValue(kLspRecNeverKey, arr);
}

bool LspRecommendationStore::incrementIgnoredCount() {
    return _preferences.setValue(kLspRecIgnoredKey, Json(ignoredCount() + 1));
}

// ---- candidates

std::optional<LspServerInfo> extractLspInfo(const std::optional<Json> &lspServers) {
    // A plain string holds no inline definitions to read, so it yields no info, just like an
    // absent value. Strings inside an array are passed over in the same way.
    if (!lspServers || lspServers->is_string()) return std::nullopt;
    std::optional<QString> command;
    QStringList extensions;
    if (lspServers->is_object()) {
        addLspServerDefinitions(*lspServers, command, extensions);
    } else if (lspServers->is_array()) {
        for (const Json &element : *lspServers)
            if (element.is_object()) addLspServerDefinitions(element, command, extensions);
    }
    // Both parts are needed: the extensions to match a file, the command to check that the program
    // exists.
    if (!command || extensions.isEmpty()) return std::nullopt;
    return LspServerInfo{*command, extensions};
}

namespace {

/// Every entry of every cached catalogue that declares a language server.
QList<LspPluginRecommendation> _getLspPluginsFromMarketplaces(const QString &userId) {
    QList<LspPluginRecommendation> out;
    for (const auto &[marketplaceName, known] : loadKnownMarketplaces(userId)) {
        std::optional<PluginMarketplace> catalogue;
        try {
            catalogue = readCachedMarketplace(known.installLocation);
        } catch (const std::exception &) {
            // A failure here costs just this marketplace; the search goes on with the next one.
            continue;
        }
        if (!catalogue) continue;
        for (const PluginMarketplaceEntry &entry : catalogue->plugins) {
            const std::optional<LspServerInfo> info = extractLspInfo(entry.lspServers);
            if (!info) continue;
            out.append({entry.name + u'@' + marketplaceName, entry.name, marketplaceName, entry.description,
                        info->extensions, info->command});
        }
    }
    return out;
}

}  // namespace

QString lspFileExtension(const QString &filePath) {
    const QString name = QFileInfo(filePath).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    // Covers both -1 (no dot) and 0 (the dot leads the name). "src/App.PY" gives ".py", and
    // "a.tar.gz" gives ".gz".
    if (dot <= 0) return {};
    return name.mid(dot).toLower();
}

// The strings are taken by value because the coroutine may suspend after the caller has gone on.
// The store is a reference, so it must outlive the task.
QCoro::Task<QList<LspPluginRecommendation>> getMatchingLspPlugins(QString userId, QString filePath,
                                                                  LspRecommendationStore &store) {
    if (store.isDisabled()) co_return QList<LspPluginRecommendation>{};
    const QString extension = lspFileExtension(filePath);
    if (extension.isEmpty()) co_return QList<LspPluginRecommendation>{};
    const QList<LspPluginRecommendation> candidates = _getLspPluginsFromMarketplaces(userId);
    const QStringList never = store.neverPlugins();
    QList<LspPluginRecommendation> matching;
    for (const auto &candidate : candidates) {
        // Cheap checks come first, so the installed plugins are loaded only for candidates that
        // match the extension and were not refused.
        if (!candidate.extensions.contains(extension) || never.contains(candidate.pluginId)) continue;
        if (!loadInstalledPlugins(userId).installationsOf(candidate.pluginId).isEmpty()) continue;
        matching.append(candidate);
    }
    QList<LspPluginRecommendation> found;
    for (const auto &candidate : matching) {
        // Commands are checked one after another, which keeps the catalogue order; the board
        // publishes the first entry of this list.
        auto installed = isBinaryInstalled(candidate.command);
        if (co_await installed) found.append(candidate);
    }
    co_return found;
}

// ---- executables

QCoro::Task<bool> isBinaryInstalled(QString name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) co_return false;
    // The trimmed name is the key, so " clangd " and "clangd" share one answer. Negative answers
    // are remembered too: a program installed later stays "not found" until the map is cleared or
    // the process ends.
    const auto cached = lspBinaryCache().constFind(trimmed);
    if (cached != lspBinaryCache().constEnd()) co_return *cached;
    auto lookup = _which(trimmed);
    const bool found = co_await lookup;
    lspBinaryCache().insert(trimmed, found);
    co_return found;
}

namespace {

QCoro::Task<bool> _which(QString name) {
    // The platform's own lookup program: "where" on Windows, "which" elsewhere.
    const QString finder = HostPlatform::isWindows() ? QStringLiteral("where") : QStringLiteral("which");
    const QString program = QStandardPaths::findExecutable(finder);
    // Without the lookup program nothing can be confirmed, so the answer is false, and
    // isBinaryInstalled remembers it like any other.
    if (program.isEmpty()) co_return false;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, {name});
    if (!co_await qCoro(process).waitForStarted()) co_return false;
    // A lookup still running after ten seconds is killed and counts as not found. The further wait
    // of up to one second gives the killed process time to finish before the QProcess is
    // destroyed.
    if (!co_await ProcessGroup::awaitFinished(process, std::chrono::seconds(10))) {
        process.kill();
        co_await ProcessGroup::awaitFinished(process, std::chrono::seconds(1));
        co_return false;
    }
    // The output is not read; a normal exit with code 0 is what means found.
    co_return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

}  // namespace

void resetLspBinaryCacheForTesting() { lspBinaryCache().clear(); }

// ---- answers

QString lspRecommendationTriggerText(const LspPluginRecommendation &recommendation) {
    return QStringLiteral("由 ") + recommendation.extensions.join(QStringLiteral("、")) + QStringLiteral(" 文件触发");
}

QCoro::Task<std::optional<QString>> applyLspRecommendationResponse(
    std::optional<LspRecommendationResponse> response, std::chrono::milliseconds elapsed,
    LspPluginRecommendation recommendation, LspRecommendationStore &store, LspPluginInstaller install,
    std::function<void()> reload) {
    // A dismissed dialog changes nothing in the store, unlike an explicit "no".
    if (!response) co_return std::nullopt;
    switch (*response) {
    case LspRecommendationResponse::yes: {
        bool installed = false;
        // An exception from the installer is logged and leaves installed false, so the user gets
        // the same failure message as for a plain false.
        try {
            auto task = install(recommendation);
            installed = co_await task;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[plugins] installing ") + recommendation.pluginId + QStringLiteral(" failed: ") +
                    QString::fromUtf8(e.what()));
        }
        if (!installed) co_return QStringLiteral("安装 ") + recommendation.pluginName + QStringLiteral(" 失败");
        // Runs after a successful install only, and the callback may be empty.
        if (reload) reload();
        co_return recommendation.pluginName + QStringLiteral(" 已安装 · 重启后生效");
    }
    case LspRecommendationResponse::no:
        // The time test stands first, so a quick "no" never touches the counter: 27999 ms is not
        // counted, 28000 ms is.
        if (elapsed >= kLspIgnoredAnswerDelay && !store.incrementIgnoredCount())
            logLine(QStringLiteral("[plugins] could not store the ignored recommendation count"));
        co_return std::nullopt;
    case LspRecommendationResponse::never:
        // A failed write is logged and not shown to the user, since this answer has no message.
        if (!store.addToNeverSuggest(recommendation.pluginId))
            logLine(QStringLiteral("[plugins] could not store \"never suggest\" for ") + recommendation.pluginId);
        co_return std::nullopt;
    case LspRecommendationResponse::disable:
        if (!store.disable()) logLine(QStringLiteral("[plugins] could not store that recommendations are off"));
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

}  // namespace tl
