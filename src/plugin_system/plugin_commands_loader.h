#pragma once
// The slash commands and skills a plugin brings: its command files (default folder, listed
// paths, inline definitions of the manifest) and skill folders, named with the plugin's name
// and the folders between, their frontmatter read and the manifest's per-command metadata
// applied, and a prompt builder that fills in the plugin's variables and options when the
// command is invoked.
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_records.h"
#include "prompts/skills/frontmatter.h"
#include "prompts/skills/skill_registry.h"

namespace tl {

/// The plugin a command came from.
struct PluginInfo {
    PluginManifest pluginManifest;
    /// The plugin id.
    QString repository;
};

/// Fills a conversation's skill registry with the commands and skills of the enabled plugins.
class PluginLoader {
public:
    explicit PluginLoader(SkillRegistry &registry) : _registry(registry) {}
    /// Loads the plugins and registers each enabled plugin's commands, in the loaded order.
    QCoro::Task<void> loadAll(QString userId, std::optional<QString> currentProjectFolder, EnabledPluginsMap enabled);
    /// Registers the commands of already loaded plugins (the enabled ones only).
    void registerPlugins(const QList<LoadedPlugin> &plugins, const QString &userId);

private:
    /// A failure while loading makes the plugin contribute nothing.
    void _registerPluginCommands(const LoadedPlugin &plugin, const QString &userId);

    SkillRegistry &_registry;
};

/// Default commands folder, listed command paths, inline commands, default skills folder,
/// listed skill paths, in that order; each file at most once.
PromptCommandList loadPluginCommandsAndSkills(const LoadedPlugin &plugin, const QString &userId);

}  // namespace tl
