#pragma once
// The enabled plugins of the signed-in user, kept current: reloaded when the user, the active
// project, the enabled map or the plugin options change, and on request (the reload-plugins
// command, after an install). Consumers that keep what they built (hook registry, skill
// registries, MCP configuration) connect to changed(); the others (sub-agent definitions,
// language servers) read pluginsOf() at each use.
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_records.h"

namespace tl {

/// The enabled plugins of a user, read at each call: none when the plugins loaded are another
/// user's, or when none are.
using UserPluginsReader = std::function<QList<LoadedPlugin>(const QString &userId)>;

class LoadedPluginsProvider : public QObject {
    Q_OBJECT
public:
    /// The enabled map of the active project's effective settings (the last one computed),
    /// else of the user settings, else empty.
    using EnabledMapSource = std::function<EnabledPluginsMap()>;
    /// The active project's folder, absent without an active project.
    using ProjectPathSource = std::function<std::optional<QString>()>;

    explicit LoadedPluginsProvider(QObject *parent = nullptr);

    void setEnabledMapSource(EnabledMapSource source) { _enabledMap = std::move(source); }
    void setProjectPathSource(ProjectPathSource source) { _projectPath = std::move(source); }
    /// The option values every loaded plugin reads (none: the plugins read no values).
    void setOptionValues(const PluginOptionSnapshots *values);
    /// A new user (empty when signed out) reloads at once.
    void setUserId(const QString &userId);
    QString userId() const { return _userId; }

    /// The enabled plugins (after dependency demotion); empty without a user.
    const QList<LoadedPlugin> &plugins() const { return _plugins; }
    /// The enabled plugins when this provider serves `userId`, else none: a reader asking for
    /// another user than the one loaded gets nothing of this one.
    QList<LoadedPlugin> pluginsOf(const QString &userId) const;
    /// Every loaded plugin, enabled or not (the plugin pages).
    const PluginLoadResult &result() const { return _result; }
    /// The problems of the last load.
    const QList<PluginError> &errors() const { return _errors; }
    int generation() const { return _generation; }

    /// Recomputes from disk (one of the watched inputs changed).
    void reload();
    /// Forgets the in-memory installed-plugins copy, then reloads (the user-level reload).
    void invalidate();

Q_SIGNALS:
    void changed();

private:
    QString _userId;
    EnabledMapSource _enabledMap;
    ProjectPathSource _projectPath;
    QPointer<const PluginOptionSnapshots> _optionValues;
    QList<LoadedPlugin> _plugins;
    PluginLoadResult _result;
    QList<PluginError> _errors;
    int _generation = 0;
};

}  // namespace tl
