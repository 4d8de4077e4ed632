#pragma once
// Installing a plugin from an added marketplace together with what it depends on: the closure
// of its dependencies (dependencies first, the plugin last), each member installed one after
// the other and all of them enabled at user scope once every install went through. And the
// opposite question for uninstalling: which enabled plugins need a plugin.
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_records.h"
#include "plugin_system/schemas.h"

namespace tl {

/// The ids to install, each dependency before the plugins that need it, the root last.
struct DependencyResolutionOk {
    QStringList closure;
    bool operator==(const DependencyResolutionOk &) const = default;
};
/// No catalogue lists `dependency`.
struct DependencyNotFoundError {
    QString dependency;
    QString requiredBy;
    bool operator==(const DependencyNotFoundError &) const = default;
};
/// The ids from the root to the id met a second time, that id included at the end.
struct DependencyCycleError {
    QStringList chain;
    bool operator==(const DependencyCycleError &) const = default;
};
/// `dependency` lies in a marketplace the root's catalogue does not allow.
struct DependencyCrossMarketplaceError {
    QString dependency;
    QString requiredBy;
    bool operator==(const DependencyCrossMarketplaceError &) const = default;
};
using DependencyResolution =
    std::variant<DependencyResolutionOk, DependencyNotFoundError, DependencyCycleError, DependencyCrossMarketplaceError>;

/// The dependency list of a plugin id, or none when no catalogue lists the id.
using DependencyLookup = std::function<std::optional<QStringList>(const QString &pluginId)>;

/// Depth-first walk from the root; enabled plugins other than the root are neither installed
/// nor walked. The first error ends the walk.
DependencyResolution resolveDependencyClosure(const QString &rootId, const DependencyLookup &lookup,
                                              const QSet<QString> &alreadyEnabled, const QStringList &allowedMarketplaces);
/// The user-facing text of a failed resolution; none for a closure.
std::optional<QString> dependencyResolutionErrorText(const DependencyResolution &resolution);

/// "" for no ids, " (+ 1 dependency)", " (+ 2 dependencies)"…
QString formatDependencyCountSuffix(const QStringList &ids);

/// The names of the enabled plugins (other than the plugin itself) that declare it as a
/// dependency, in load order.
QStringList findReverseDependents(const QString &pluginId, const QList<LoadedPlugin> &plugins);

struct MarketplaceInstallResult {
    QStringList closure;
    /// "Installed <name>" and the dependency count suffix.
    QString message;
    QString pluginId;
};

/// Throws PluginInstallError (not in the catalogue, a resolution error, a failed member) or
/// PluginFormatError; members installed before a failure stay installed but not enabled.
QCoro::Task<MarketplaceInstallResult> installFromMarketplace(QString userId, QString marketplaceName, QString pluginName,
                                                             EnabledPluginsMap enabledPlugins,
                                                             PersistEnabledPlugins persistEnabled);

/// The same for the user of `access`: the user layer's enabled map in, the new one written back.
QCoro::Task<MarketplaceInstallResult> installFromMarketplaceForUser(PluginSettingsAccess access, QString marketplaceName,
                                                                    QString pluginName);

/// The manifest fields of a catalogue entry, copied unchanged.
PluginManifest entryToManifest(const PluginMarketplaceEntry &entry);

/// The folder of a local ("./…") plugin source inside a marketplace checkout; PluginFormatError
/// when the path leads out of the checkout.
QString localPluginSourceFolder(const QString &marketplaceRoot, const QString &sourcePath);

}  // namespace tl
