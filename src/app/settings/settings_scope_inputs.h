#pragma once
// What the settings pages read of the signed-in user's scope: the services themselves, taken
// from the scope by the settings composition, so that a page names what it depends on instead
// of reaching into the whole scope. Every member is empty while signed out.
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace tl {

class BackendClient;
class BalanceStream;
class BillingLedgerRepository;
class CustomModelRepository;
class DataSyncEngine;
class DurevudChatProviders;
class LoadedPluginsProvider;
class McpProviders;
class ModelAccess;
class PluginOptionSnapshots;
class ProjectPathStore;
class ProjectSettingsHolder;
class SessionScope;
class SessionSyncService;
class SettingsStore;

struct SettingsScopeInputs {
    /// The scope the services below belong to; it goes null when the scope is destroyed, so that
    /// work that waited checks it before touching them again.
    QPointer<QObject> owner;
    QString userId;
    /// The project the pages' project rows are about (it follows the window's active project).
    std::function<QString()> activeProjectId;
    /// Runs `onChange` (in `receiver`'s life) whenever the active project changes.
    std::function<QMetaObject::Connection(QObject *receiver, std::function<void()> onChange)> onActiveProjectChanged;
    ModelAccess *models = nullptr;
    CustomModelRepository *customModels = nullptr;
    /// The user's table sync (watches on the custom models); null without a backend.
    DataSyncEngine *syncEngine = nullptr;
    BillingLedgerRepository *ledger = nullptr;
    BalanceStream *balance = nullptr;
    McpProviders *mcp = nullptr;
    LoadedPluginsProvider *plugins = nullptr;
    /// The option values of the user's plugins (the options dialog shows and saves them).
    PluginOptionSnapshots *pluginOptions = nullptr;
    /// The user's chats (built on first use, so read when needed).
    std::function<DurevudChatProviders *()> chats;
    /// A conversation's session scope (its session permission rules), null when none is open.
    std::function<std::shared_ptr<SessionScope>(const QString &conversationId)> sessionScope;
    /// The holder of a project's settings rows (null for an unknown project).
    std::function<ProjectSettingsHolder *(const QString &projectId)> projectSettings;
    /// A project's folder on this device (empty when it has none).
    std::function<QString(const QString &projectId)> projectRootOf;
    /// Each project's folders on this device (the extra working directories of the directories list).
    const ProjectPathStore *projectPaths = nullptr;
    std::shared_ptr<SettingsStore> settingsStore;
    SessionSyncService *sessionSync = nullptr;
    BackendClient *client = nullptr;

    bool signedIn() const { return owner != nullptr; }
    QString currentProjectId() const { return activeProjectId ? activeProjectId() : QString(); }
    DurevudChatProviders *currentChats() const { return chats ? chats() : nullptr; }
};

}  // namespace tl
