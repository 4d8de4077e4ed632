#pragma once
// The signed-in user's plugins and MCP servers: the option values entered for the plugins, the
// enabled plugins of the active project, and the MCP client whose servers' tools every
// conversation is offered. Started at sign-in, they follow the active project and end at sign-out.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace tl {

class LoadedPluginsProvider;
class McpProviders;
class PluginOptionSnapshots;
class ProjectSettingsHolder;
class SkillRegistryComposer;
class UserSettingsScope;
struct UserSettings;
using UserSettingsPtr = std::shared_ptr<const UserSettings>;

struct SignedInPluginsInputs {
    QString userId;
    std::function<UserSettingsPtr()> settingsReader;
    /// The user's settings, where the enabled plugins and their option values live.
    UserSettingsScope *userSettings = nullptr;
    /// The active project, read at every load; its effective settings (none: not computed).
    std::function<QString()> activeProjectId;
    std::function<ProjectSettingsHolder *()> activeProjectSettings;
    std::function<QString(const QString &projectId)> projectRootOf;
    /// Where the plugins' and the servers' skills go.
    std::weak_ptr<SkillRegistryComposer> skills;
    /// Connects the MCP servers of the user and the active project at start.
    bool startMcp = false;
};

class SignedInPlugins {
public:
    /// The plugins and their option values are children of `owner` and go with it at the latest.
    SignedInPlugins(SignedInPluginsInputs inputs, QObject *owner);
    ~SignedInPlugins();

    /// Loads the enabled plugins (not without a user) and connects the MCP servers when asked.
    void start();
    /// The active project changed: its plugins load and its servers connect.
    void followActiveProject();
    /// Loads the plugins again; search hides the plugin versions marked unused as of now.
    void reload();
    /// Signing out: nothing reads the plugins or their option values any more, and every MCP
    /// connection closes.
    QCoro::Task<void> dispose();
    /// Never signed out (the scope goes first): nothing that outlives the scope reads the user's
    /// plugins or option values, and no conversation reaches the MCP manager.
    void detach();

    /// None before start and after dispose.
    LoadedPluginsProvider *plugins() const { return _plugins; }
    PluginOptionSnapshots *options() const { return _options; }
    /// None before start or when not asked for.
    McpProviders *mcp() const { return _mcp.get(); }

private:
    SignedInPluginsInputs _in;
    QObject *_owner;
    PluginOptionSnapshots *_options = nullptr;
    LoadedPluginsProvider *_plugins = nullptr;
    std::unique_ptr<McpProviders> _mcp;
};

}  // namespace tl
