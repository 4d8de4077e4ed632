/*
 * Installs a plugin from a marketplace together with the dependencies it needs.
 * installFromMarketplace gets the catalogue, lets resolveDependencyClosure order the ids through a
 * lookup into InstallCatalogues, installs them one after another and hands the updated enabled map
 * to a callback at the end. installFromMarketplaceForUser supplies that map and the callback from
 * the user's settings. Resolution comes entirely before installation, so a missing, blocked or
 * circular dependency stops the run before a plugin is installed. The remaining functions word the
 * results, find dependents and map catalogue entries to manifests and folders.
 */
#include "plugin_system/marketplace_installer.h"

#include <QDir>
#include <QFileInfo>

#include <map>

#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/marketplace_fetch.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_dependency_resolver.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_identifier.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_install_manager.h"

namespace tl {
namespace {

// A depth-first walk that appends an id after its dependencies: if A needs B and C, and B needs C,
// the result is C, B, A. `path` is the chain now open, `visited` every id entered so far. The
// reference members point at the caller's arguments, so a walk must not outlive that call, and it
// serves one root only.
struct ClosureWalk {
    const QString &rootId;
    const std::optional<QString> rootMarketplace;
    const DependencyLookup &lookup;
    const QSet<QString> &alreadyEnabled;
    const QStringList &allowed;
    QSet<QString> visited;
    QStringList path;
    QStringList result;

    /// The error that ends the walk, or none.
    std::optional<DependencyResolution> walk(const QString &id, const QString &requiredBy) {
        // An enabled dependency is left out of the result and its own dependencies are not looked
        // at. Standing before the marketplace test, this also lets a dependency from a marketplace
        // off the list pass once the user has enabled it. The root is exempt, so installing an
        // enabled plugin again still resolves it.
        if (id != rootId && alreadyEnabled.contains(id)) return std::nullopt;
        const std::optional<QString> marketplace = parsePluginIdentifier(id).marketplace;
        // The allowlist given for the root applies at every depth; a dependency's own marketplace
        // cannot widen it. An id without a marketplace is refused when the root has one.
        if (marketplace != rootMarketplace && (!marketplace || !allowed.contains(*marketplace)))
            return DependencyCrossMarketplaceError{id, requiredBy};
        // Must come before the `visited` test: each id on the open path is also visited, so in the
        // other order a cycle would pass as finished work. A needing B needing A gives the chain
        // A, B, A.
        if (path.contains(id)) return DependencyCycleError{path + QStringList{id}};
        if (visited.contains(id)) return std::nullopt;
        visited.insert(id);
        const std::optional<QStringList> dependencies = lookup(id);
        if (!dependencies) return DependencyNotFoundError{id, requiredBy};
        path.append(id);
        for (const QString &dependency : *dependencies) {
            // An error goes straight up through all levels. `path` is not unwound then, as the
            // walk is over.
            if (auto error = walk(qualifyDependency(dependency, id), id)) return error;
        }
        path.removeLast();
        // Appended only after the loop, which is what puts dependencies ahead of the plugin that
        // needs them.
        result.append(id);
        return std::nullopt;
    }
};

/// The catalogues an install reads: the one it was started from, and the cached copies of
/// other added marketplaces, each read once.
class InstallCatalogues {
public:
    InstallCatalogues(QString userId, QString marketplaceName, PluginMarketplace catalogue)
        : _userId(std::move(userId)), _name(std::move(marketplaceName)), _catalogue(std::move(catalogue)) {}

    const PluginMarketplace *of(const QString &marketplace) {
        if (marketplace == _name) return &_catalogue;
        auto it = _others.find(marketplace);
        // An empty answer is stored too, so a marketplace whose catalogue cannot be read is tried
        // once and not again for each of its ids.
        if (it == _others.end()) it = _others.emplace(marketplace, readMarketplaceCatalog(_userId, marketplace)).first;
        return it->second.has_value() ? &*it->second : nullptr;
    }
    /// The entry of an id (bare ids belong to the root's marketplace).
    const PluginMarketplaceEntry *entryOf(const QString &id) {
        const ParsedPluginIdentifier parsed = parsePluginIdentifier(id);
        // The returned entry points into a catalogue held by this object and is valid as long as
        // the object lives.
        const PluginMarketplace *catalogue = of(parsed.marketplace.value_or(_name));
        if (!catalogue) return nullptr;
        for (const PluginMarketplaceEntry &entry : catalogue->plugins)
            if (entry.name == parsed.name) return &entry;
        return nullptr;
    }

private:
    QString _userId;
    QString _name;
    PluginMarketplace _catalogue;
    std::map<QString, std::optional<PluginMarketplace>> _others;  // node-based: entries stay put
};

}  // namespace

DependencyResolution resolveDependencyClosure(const QString &rootId, const DependencyLookup &lookup,
                                              const QSet<QString> &alreadyEnabled, const QStringList &allowedMarketplaces) {
    // The values follow the order of the members in ClosureWalk; the three empty ones are
    // `visited`, `path` and `result`.
    ClosureWalk walk{rootId, parsePluginIdentifier(rootId).marketplace, lookup, alreadyEnabled, allowedMarketplaces, {}, {}, {}};
    // The root has no requirer, so it is named as its own; an error about the root itself then
    // shows the same id twice.
    if (std::optional<DependencyResolution> error = walk.walk(rootId, rootId)) return *error;
    return DependencyResolutionOk{walk.result};
}

// An empty answer means that the resolution succeeded; installFromMarketplace relies on this when
// it then reads the closure.
std::optional<QString> dependencyResolutionErrorText(const DependencyResolution &resolution) {
    if (const auto *cross = std::get_if<DependencyCrossMarketplaceError>(&resolution))
        return QStringLiteral("Dependency \"") + cross->dependency + QStringLiteral("\" (required by ") + cross->requiredBy +
               QStringLiteral(") is in a different marketplace, which is not in the allowlist — cross-marketplace "
                              "dependencies are blocked by default. Install it manually first.");
    if (const auto *missing = std::get_if<DependencyNotFoundError>(&resolution))
        return QStringLiteral("Dependency \"") + missing->dependency + QStringLiteral("\" (required by ") +
               missing->requiredBy + QStringLiteral(") not found. Is the \"") +
               parsePluginIdentifier(missing->dependency).marketplace.value_or(QString()) +
               QStringLiteral("\" marketplace added?");
    if (const auto *cycle = std::get_if<DependencyCycleError>(&resolution))
        return QStringLiteral("Dependency cycle: ") + cycle->chain.join(QStringLiteral(" → "));
    return std::nullopt;
}

// No ids give an empty text, one gives " (+ 1 dependency)", three give " (+ 3 dependencies)". The
// leading space lets the caller append it directly.
QString formatDependencyCountSuffix(const QStringList &ids) {
    if (ids.isEmpty()) return {};
    return QStringLiteral(" (+ ") + QString::number(ids.size()) +
           (ids.size() == 1 ? QStringLiteral(" dependency)") : QStringLiteral(" dependencies)"));
}

QStringList findReverseDependents(const QString &pluginId, const QList<LoadedPlugin> &plugins) {
    const QString name = parsePluginIdentifier(pluginId).name;
    QStringList out;
    for (const LoadedPlugin &plugin : plugins) {
        // Disabled plugins do not count as dependents, and neither does the plugin itself.
        if (!plugin.enabled || plugin.source == pluginId) continue;
        for (const QString &dependency : plugin.manifest.dependencies) {
            const QString qualified = qualifyDependency(dependency, plugin.source);
            const bool qualifiedWithMarketplace = parsePluginIdentifier(qualified).marketplace.has_value();
            // A dependency with a marketplace must equal the whole id, so "fmt@tools" does not
            // match "fmt@other". One that stays bare after qualification is compared by name
            // alone.
            if (qualified == (qualifiedWithMarketplace ? pluginId : name)) {
                out.append(plugin.name);
                // One match is enough; a plugin that lists the dependency twice still appears
                // once.
                break;
            }
        }
    }
    return out;
}

PluginManifest entryToManifest(const PluginMarketplaceEntry &entry) {
    PluginManifest manifest;
    // Assigns the shared base part in one step, so a field added to PluginDescription reaches the
    // manifest without a change here.
    static_cast<PluginDescription &>(manifest) = static_cast<const PluginDescription &>(entry);
    manifest.name = entry.name;
    return manifest;
}

// With root "/srv/mkt", the source "./" cleans to the root and is returned at once. An absolute
// "/" would clean to the same text after joining, so absolute paths are excluded from the shortcut
// and go through validatePathWithinBase.
QString localPluginSourceFolder(const QString &marketplaceRoot, const QString &sourcePath) {
    const QString root = QDir::cleanPath(QFileInfo(marketplaceRoot).absoluteFilePath());
    // "./" names the checkout itself (a repository that is its own single-plugin marketplace).
    if (QDir::cleanPath(root + u'/' + sourcePath) == root && !QDir::isAbsolutePath(sourcePath)) return root;
    return validatePathWithinBase(root, sourcePath);
}

QCoro::Task<MarketplaceInstallResult> installFromMarketplaceForUser(PluginSettingsAccess access, QString marketplaceName,
                                                                    QString pluginName) {
    // Captures live in the lambda object, not in the coroutine it starts, so the object must
    // outlast the task. installFromMarketplace holds it as a by-value parameter while it awaits.
    PersistEnabledPlugins persist = [access](EnabledPluginsMap enabled) -> QCoro::Task<void> {
        persistEnabledPlugins(access, enabled);
        co_return;
    };
    // The enabled map is read here, before the install begins; the map saved at the end is built
    // from this snapshot.
    auto installing = installFromMarketplace(access.userId, std::move(marketplaceName), std::move(pluginName),
                                             currentEnabledPlugins(access), std::move(persist));
    co_return co_await std::move(installing);
}

namespace {

QCoro::Task<void> _installEntry(QString userId, QString pluginId, PluginMarketplaceEntry entry, QString marketplaceName,
                                std::optional<QString> installLocation) {
    const PluginManifest manifest = entryToManifest(entry);
    if (const auto *local = std::get_if<LocalPluginSource>(&entry.source)) {
        // A local source is a path relative to a checkout, so it can be installed only if the
        // marketplace left files on disk.
        const std::optional<QString> root = marketplaceRoot(installLocation);
        if (!root)
            throw PluginFormatError(QStringLiteral("Cannot install local plugin \"") + entry.name +
                                    QStringLiteral("\" without a local marketplace checkout (url-sourced marketplaces "
                                                   "have no files)"));
        DirectoryInstallOptions options;
        options.scope = PluginScope::user;
        options.manifestOverride = manifest;
        // Id, version and manifest are passed along from the catalogue entry, so the directory
        // installer gets the same id that the closure and the enabled map use.
        options.pluginIdOverride = pluginId;
        options.versionOverride = entry.version;
        PluginInstallManager::installPluginFromDirectory(userId, localPluginSourceFolder(*root, local->path), options);
        co_return;
    }
    auto installing = PluginInstallManager::installPluginFromSource(userId, entry.source, marketplaceName, manifest);
    co_await installing;
}

}  // namespace

QCoro::Task<MarketplaceInstallResult> installFromMarketplace(QString userId, QString marketplaceName, QString pluginName,
                                                             EnabledPluginsMap enabledPlugins,
                                                             PersistEnabledPlugins persistEnabled) {
    auto fetching = getMarketplace(userId, marketplaceName);
    PluginMarketplace catalogue = co_await fetching;
    // Points into `catalogue`, which is moved away further down. The name is copied out and the
    // allowlist read before that move; the pointer is not used after it. With duplicate names the
    // first entry wins.
    const PluginMarketplaceEntry *rootEntry = nullptr;
    for (const PluginMarketplaceEntry &entry : catalogue.plugins)
        if (entry.name == pluginName) {
            rootEntry = &entry;
            break;
        }
    if (!rootEntry)
        throw PluginInstallError(QStringLiteral("Plugin '") + pluginName + QStringLiteral("' not found in marketplace ") +
                                 marketplaceName);
    const QString rootName = rootEntry->name;
    const QString rootId = rootName + u'@' + marketplaceName;

    QSet<QString> alreadyEnabled;
    // Ids that are present but switched off are left out, so a disabled dependency is resolved,
    // installed and switched on again.
    for (const auto &[id, on] : enabledPlugins)
        if (on) alreadyEnabled.insert(id);
    const QStringList allowed = catalogue.allowCrossMarketplaceDependenciesOn.value_or(QStringList());
    InstallCatalogues catalogues(userId, marketplaceName, std::move(catalogue));

    const DependencyResolution resolution = resolveDependencyClosure(
        rootId,
        [&catalogues](const QString &id) -> std::optional<QStringList> {
            const PluginMarketplaceEntry *entry = catalogues.entryOf(id);
            // No entry and no dependencies are different answers: nullopt ends the walk with
            // DependencyNotFoundError, an empty list makes the plugin a leaf.
            if (!entry) return std::nullopt;
            return entry->dependencies;
        },
        alreadyEnabled, allowed);
    if (const std::optional<QString> error = dependencyResolutionErrorText(resolution)) throw PluginInstallError(*error);
    // Holds the success case for certain, as each error kind has produced a text and thrown above.
    const QStringList closure = std::get<DependencyResolutionOk>(resolution).closure;

    // Dependencies first; the enabled map is written only once every member is installed.
    for (const QString &id : closure) {
        const QString marketplace = parsePluginIdentifier(id).marketplace.value_or(marketplaceName);
        const PluginMarketplaceEntry *entry = catalogues.entryOf(id);
        if (!entry) continue;
        // Read after getMarketplace has finished, because a fetch there may have given the
        // marketplace a new location.
        const std::optional<KnownMarketplace> known = findKnownMarketplace(loadKnownMarketplaces(userId), marketplace);
        const std::optional<QString> installLocation =
            known ? std::optional<QString>(known->installLocation) : std::nullopt;
        auto installing = _installEntry(userId, id, *entry, marketplace, installLocation);
        // A failure here ends the run: members installed earlier stay on disk, but the enabled map
        // has not been handed over yet.
        co_await installing;
    }

    EnabledPluginsMap updated = enabledPlugins;
    for (const QString &id : closure) {
        bool found = false;
        // A key already in the map keeps its place and is switched on; ids not found are appended
        // in closure order.
        for (auto &[key, on] : updated)
            if (key == id) {
                on = true;
                found = true;
            }
        if (!found) updated.append({id, true});
    }
    // The callback may be empty; the plugins are then installed and the updated map is dropped.
    if (persistEnabled) {
        auto persisting = persistEnabled(updated);
        co_await persisting;
    }

    QStringList dependencies = closure;
    // The closure ends with the root, which must not count as its own dependency. A closure of
    // "fmt@tools" and "lint@tools" for the root "lint@tools" gives "Installed lint (+ 1
    // dependency)". Dependencies that were already enabled are not in the closure and so not
    // counted.
    dependencies.removeAll(rootId);
    co_return MarketplaceInstallResult{closure, QStringLiteral("Installed ") + rootName + formatDependencyCountSuffix(dependencies),
                                       rootId};
}

}  // namespace tl
