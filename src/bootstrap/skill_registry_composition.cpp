/*
 * Fills a skill registry from shipped skills, user and project files, plugins and MCP servers, in
 * that order, and hands it to the skill tool and to the prompt's skill listing. The composer
 * tracks registries per conversation through weak pointers: their holders decide how long they
 * live, and a reload refills them in place, so holders see the new skills without fetching again.
 * When no composer is alive, a registry is built on the spot and no later reload reaches it. Most
 * callbacks given to the skill tool look up the user, the permissions and the servers when they
 * run, so changes after registration count.
 */
#include "bootstrap/skill_registry_composition.h"

#include <QFile>

#include "plugin_system/plugin_commands_loader.h"
#include "prompts/skills/skill_change_detector.h"
#include "prompts/skills/skill_loaders.h"
#include "query/ai_service.h"
#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_conversation_tools.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "services/mcp/mcp_resource_tools.h"
#include "services/mcp/normalization.h"
#include "prompts/skills/skill_listing.h"
#include "services/session_memory/session_memory.h"
#include "services/state/session_scope.h"
#include "tool_registry.h"
#include "tools/skill_tool.h"
#include "types/tool_names.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"
#include "utils/permissions/permission_engine.h"
#include "utils/settings/managed_settings.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_mode_runner.h"

namespace tl {

namespace {

// Snippet permission: the skill's allowed tools count as always-allowed entries of this one
// decision, and the engine's compound-aware check must cover every segment of the snippet.
QCoro::Task<bool> skillSnippetAllowed(SkillCompositionInputs in, std::shared_ptr<const ToolRegistry> tools, QString toolName,
                                      QStringList allowedTools, QString command) {
    // Without a tool registry or a permission context nothing can be decided, and the answer is
    // no.
    if (!tools) co_return false;
    if (!in.permissionContext) co_return false;
    TlPermissionContext context = in.permissionContext();
    for (const QString &rule : allowedTools) context.alwaysAllowTools.insert(rule);
    const Json arguments{{"command", toStd(command)}};
    const PermissionEngine engine(tools);
    // Engine, context and task are locals of this coroutine, so they stay alive while the decision
    // is suspended.
    auto decision = engine.decide(context, fromStd(arguments.dump()), toolName);
    const PermissionOutcome outcome = co_await std::move(decision);
    co_return isAllow(outcome.decision);
}

// The live client of a connected MCP server, by its own name or by its name as it appears in
// "mcp__" skill names; null when no such server is connected.
std::shared_ptr<McpClient> mcpSkillClient(const std::shared_ptr<McpToolSource> &source, const QString &conversationId,
                                          const QString &serverPart, QString *serverName = nullptr) {
    // The lookup belongs to one conversation, so two conversations may get different clients for
    // the same server name.
    McpConnectionLookup *connections = source ? source->connections(conversationId) : nullptr;
    if (!connections) return nullptr;
    // The exact name is tried first and wins over a name that merely normalizes to it. If a live
    // server "my server" normalizes to "my_server", the part "my_server" gives the candidates
    // "my_server" and then "my server".
    QStringList candidates{serverPart};
    for (const QString &name : connections->liveConnectionNames())
        if (normalizeNameForMcp(name) == serverPart) candidates << name;
    for (const QString &name : candidates) {
        if (std::shared_ptr<McpClient> client = connections->tryGetClient(name)) {
            // Written only on success: when null is returned, the caller's string is unchanged.
            if (serverName) *serverName = name;
            return client;
        }
    }
    return nullptr;
}

// Turns a missing server into a StateError. The two coroutines below call it in their bodies, so
// their caller meets the error when it awaits the task.
std::shared_ptr<McpClient> connectedMcpClient(const std::shared_ptr<McpToolSource> &source, const QString &conversationId,
                                              const QString &server) {
    std::shared_ptr<McpClient> client = mcpSkillClient(source, conversationId, server);
    if (!client) throw StateError(QStringLiteral("MCP server not connected: ") + server);
    return client;
}

// Parameters are taken by value because the coroutine can outlive the caller's arguments. The
// shared client in its frame keeps the connection object alive until the answer arrives, even if
// the source lets go of it meanwhile.
QCoro::Task<Json> getMcpSkillPrompt(std::shared_ptr<McpToolSource> source, QString conversationId, QString server, QString prompt,
                                    std::optional<Json> arguments) {
    const std::shared_ptr<McpClient> client = connectedMcpClient(source, conversationId, server);
    auto fetching = client->getPrompt(prompt, arguments);
    co_return co_await std::move(fetching);
}

QCoro::Task<Json> readMcpSkillResource(std::shared_ptr<McpToolSource> source, QString conversationId, QString server, QString uri) {
    const std::shared_ptr<McpClient> client = connectedMcpClient(source, conversationId, server);
    auto reading = client->readResource(uri);
    co_return co_await std::move(reading);
}

}  // namespace

// The callback captures this, so the detector must not outlive the composer that owns it.
SkillRegistryComposer::SkillRegistryComposer(UserPluginsReader plugins)
    : _plugins(std::move(plugins)),
      _detector(std::make_unique<SkillChangeDetector>([this] { bumpReloadTick(); })) {}

SkillRegistryComposer::~SkillRegistryComposer() = default;

// Gives no roots until there is a user and the sandbox is warmed, two for a user alone, and four
// once a project is set.
QStringList SkillRegistryComposer::_skillWatchRoots(const QString &userId, const QString &projectId) {
    if (userId.isEmpty() || !FileToolsSandbox::isWarmed()) return {};
    QStringList roots{FileToolsSandbox::skillsPath(userId), FileToolsSandbox::userCommandsPath(userId)};
    if (!projectId.isEmpty())
        roots << FileToolsSandbox::projectSkillsPath(userId, projectId) << FileToolsSandbox::projectCommandsPath(userId, projectId);
    return roots;
}

void SkillRegistryComposer::updateWatchRoots(const QString &userId, const QString &activeProjectId) {
    const QStringList roots = _skillWatchRoots(userId, activeProjectId);
    // Unchanged roots keep the running watch. An empty list is passed on each time, even when the
    // previous one was empty too.
    if (roots == _roots && !roots.isEmpty()) return;
    _roots = roots;
    _detector->watch(roots);
}

// Refills the given registry rather than returning a new one, so pointers to it stay valid.
// Shipped skills, files and plugins have separate try blocks: a failure in one is logged and the
// next source still loads. An empty user leaves just the shipped and MCP skills.
void SkillRegistryComposer::build(SkillRegistry &registry, const QString &userId, const QString &projectId,
                                  const PromptCommandList &mcp, const UserPluginsReader &plugins) {
    registry.clearForRebuild();
    try {
        BundledSkillLoader(registry).loadAllNow();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[skills] shipped skills failed to load: ") + QString::fromUtf8(e.what()));
    }
    if (!userId.isEmpty() && FileToolsSandbox::isWarmed()) {
        // Absent managed settings are read as an empty object, so the check below has something to
        // look at.
        const Json managed = loadManagedFileSettings().value_or(Json::object());
        if (!isRestrictedToPluginOnly(managed, QStringLiteral("skills"))) {
            FilesystemSkillLoader loader(registry);
            // The four loads share one try: if the user's skill directories throw, the command
            // files and both project loads are skipped, but plugins and MCP skills still follow.
            try {
                loader.loadSkillDirs(FileToolsSandbox::skillsPath(userId), CommandSource::userSettings);
                loader.loadCommandFiles(FileToolsSandbox::userCommandsPath(userId), CommandSource::userSettings);
                if (!projectId.isEmpty()) {
                    loader.loadSkillDirs(FileToolsSandbox::projectSkillsPath(userId, projectId), CommandSource::projectSettings);
                    loader.loadCommandFiles(FileToolsSandbox::projectCommandsPath(userId, projectId), CommandSource::projectSettings);
                }
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[skills] skill files failed to load: ") + QString::fromUtf8(e.what()));
            }
        }
    }
    // Plugin commands load even when managed settings keep skills to plugins only.
    if (!userId.isEmpty() && plugins) {
        try {
            // The reader runs inside the try as well, so an exception while listing the plugins is
            // logged like one from loading them.
            PluginLoader(registry).registerPlugins(plugins(userId), userId);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[skills] plugin skills failed to load: ") + QString::fromUtf8(e.what()));
        }
    }
    for (const PromptCommandPtr &skill : mcp) registry.registerRemote(skill);
    logSkillsLoaded(registry);
}

// Returns the tracked registry while someone still holds it and both user and project match;
// otherwise builds one and replaces the entry. If a conversation moves from project "a" to "b",
// the next call builds for "b", and holders of the "a" registry keep an object that reloads no
// longer reach.
std::shared_ptr<SkillRegistry> SkillRegistryComposer::registryFor(const SkillCompositionInputs &in) {
    const QString userId = in.currentUser();
    // There is one set of watched roots for all conversations, so the latest call decides it. It
    // follows the active project when that can be read, while the registry is built for the
    // conversation's own project.
    updateWatchRoots(userId, in.activeProjectId ? in.activeProjectId() : in.projectId);
    if (auto it = _registries.find(in.conversationId); it != _registries.end()) {
        if (auto live = it->registry.lock(); live && it->userId == userId && it->projectId == in.projectId) return live;
    }
    auto registry = std::make_shared<SkillRegistry>(in.scope ? in.scope->activatedConditionalSkills : nullptr);
    build(*registry, userId, in.projectId, _mcpSkills, _plugins);
    // The entry does not keep the registry alive; the caller must hold the returned pointer. User
    // and project are stored for the comparison above and for rebuilding on reload.
    _registries.insert(in.conversationId, Tracked{registry, userId, in.projectId});
    return registry;
}

// Run by the change detector. Rebuilds the live registries with the user and project they were
// tracked under, and drops entries whose registry is gone. Since erase already returns the next
// entry, the iterator advances by itself only in the live branch.
void SkillRegistryComposer::bumpReloadTick() {
    ++_tick;
    for (auto it = _registries.begin(); it != _registries.end();) {
        if (auto live = it->registry.lock()) {
            build(*live, it->userId, it->projectId, _mcpSkills, _plugins);
            ++it;
        } else {
            it = _registries.erase(it);
        }
    }
}

// The list is kept for later builds, then swapped into the live registries. Only the remote skills
// are replaced: no files are read again and the tick stays as it is.
void SkillRegistryComposer::setMcpSkills(PromptCommandList skills) {
    _mcpSkills = std::move(skills);
    for (const Tracked &tracked : _registries) {
        if (auto live = tracked.registry.lock()) {
            live->clearRemote();
            for (const PromptCommandPtr &skill : _mcpSkills) live->registerRemote(skill);
        }
    }
}

void SkillRegistryComposer::allowTools(const QString &conversationId, const QStringList &entries) {
    QStringList trimmed;
    for (const QString &entry : entries) trimmed << entry.trimmed();
    const QSet<QString> names = ToolNames::canonicalToolSet(trimmed);
    // Grants add up over a conversation: a later call adds to the earlier names and removes none.
    // The check keeps an empty set from creating an entry through operator[].
    if (!names.isEmpty()) _alwaysAllowed[conversationId].unite(names);
}

// With a live composer, callers for the same conversation, user and project share one registry
// while it is held. Without one, each call builds its own, with no MCP skills in it.
std::shared_ptr<SkillRegistry> skillRegistryOf(const SkillCompositionInputs &in) {
    if (const std::shared_ptr<SkillRegistryComposer> composer = in.skills.lock()) return composer->registryFor(in);
    auto registry = std::make_shared<SkillRegistry>(in.scope ? in.scope->activatedConditionalSkills : nullptr);
    SkillRegistryComposer::build(*registry, in.currentUser(), in.projectId, {}, in.plugins);
    return registry;
}

void registerSkillTool(ToolRegistry &registry, std::weak_ptr<ToolRegistry> self, const SkillCompositionInputs &in,
                       IsolatedFileToolsBuilder fresh) {
    SkillToolServices services;
    std::shared_ptr<SkillRegistry> skills = skillRegistryOf(in);
    // This strong capture keeps the registry alive as long as the tool's services, and with it the
    // composer's weak entry.
    services.registry = [skills] { return skills; };
    services.registerSkillHooks = [](const QString &sessionId, const Json &hooks, const std::optional<QString> &root) {
        globalHookRegistry().registerSkillHooks(sessionId, hooksSettingsFromJson(hooks), root);
    };
    services.sessionId = in.conversationId;
    // Asked on each call, so a tool registered while signed in throws once the user is gone.
    services.userId = [in]() -> QString {
        const QString user = in.currentUser();
        if (user.isEmpty()) throw StateError(QStringLiteral("No authenticated user — cannot execute AI tools."));
        return user;
    };
    services.projectId = in.projectId;
    services.recordUsage = in.recordSkillUsage;
    const QString conversationId = in.conversationId;
    const QString projectId = in.projectId;
    services.sessionMemory = [memory = in.sessionMemory, conversationId, projectId]() -> QCoro::Task<QString> {
        if (!memory) co_return QString();
        // An empty project id means no project and is passed as nullopt, not as an empty name.
        const std::optional<QString> project = projectId.isEmpty() ? std::nullopt : std::optional<QString>(projectId);
        co_return getSessionMemoryContent(*memory, conversationId, project).value_or(QString());
    };
    // Holds the tool registry weakly: that registry owns the skill tool, so a strong pointer here
    // would form a cycle and neither would be freed. No registry, user or conversation means no
    // runner.
    services.subagentRunner = [in, self, fresh]() -> LocalAgentRunnerPtr {
        const std::shared_ptr<ToolRegistry> parent = self.lock();
        if (!parent || in.currentUser().isEmpty() || in.conversationId.isEmpty()) return nullptr;
        return buildLocalAgentRunner(in, *parent, fresh);
    };
    services.subagentRegistry = [in]() -> std::optional<SubagentRegistry> { return subagentRegistryFor(in); };
    services.shellRunnerFactory = [in, self](std::optional<FrontmatterShell> shell, QStringList allowedTools) -> PromptShellRunner {
        ShellModeContext context;
        const QString root = in.projectRoot;
        context.rootPath = [root]() -> std::optional<QString> {
            if (root.isEmpty()) return std::nullopt;
            return root;
        };
        context.sessionId = in.conversationId;
        // Each runner gets its own store, so a directory recorded by one skill's snippets is not
        // seen by another runner.
        context.cwdStore = std::make_shared<ShellCwdStore>();
        context.onCwdChanged = cwdChangedHooks(in.hookDispatcher);
        // An unset shell compares unequal to powershell, so a skill that names none runs in Bash.
        // The tool name below must follow the same choice, because the permission decision is made
        // for that name.
        const bool powershell = shell == FrontmatterShell::powershell;
        auto executor = std::make_shared<ShellModeRunner>(powershell ? ShellModeShell::PowerShell : ShellModeShell::Bash, context);
        const QString toolName = powershell ? QStringLiteral("PowerShell") : QStringLiteral("Bash");
        // The registry is locked anew for each command; once it is gone, the check gets null and
        // refuses.
        PromptShellPermissionCheck check = [in, self, toolName, allowedTools](QString command) {
            return skillSnippetAllowed(in, self.lock(), toolName, allowedTools, std::move(command));
        };
        return buildPromptShellRunner(executor, check);
    };
    // Grants are stored in the composer; if it is no longer alive they are dropped without an
    // error.
    services.alwaysAllowTools = [composer = in.skills, conversationId](QStringList tools) {
        if (const std::shared_ptr<SkillRegistryComposer> live = composer.lock()) live->allowTools(conversationId, tools);
    };
    // MCP skills reach the servers connected when the skill runs, not when the tool was built.
    const auto mcpTools = in.mcpTools;
    const auto mcpSource = [mcpTools]() -> std::shared_ptr<McpToolSource> { return mcpTools ? mcpTools() : nullptr; };
    // Maps the server part of a skill name to the server's own name, or nullopt when it is not
    // connected. The two calls below look the client up again, so a server lost in between ends in
    // their StateError.
    services.mcpServerFor = [conversationId, mcpSource](const QString &serverPart) -> std::optional<QString> {
        QString name;
        if (!mcpSkillClient(mcpSource(), conversationId, serverPart, &name)) return std::nullopt;
        return name;
    };
    services.mcpGetPrompt = [conversationId, mcpSource](QString server, QString prompt, std::optional<Json> arguments) {
        return getMcpSkillPrompt(mcpSource(), conversationId, std::move(server), std::move(prompt), std::move(arguments));
    };
    services.mcpReadResource = [conversationId, mcpSource](QString server, QString uri) {
        return readMcpSkillResource(mcpSource(), conversationId, std::move(server), std::move(uri));
    };
    if (in.scope) services.skillState = in.scope->skillState;
    // The services are moved into the tool here, so they must be complete before this line.
    safeRegister(registry, std::make_shared<InvokeSkillTool>(std::move(services)), in.capability);
}

void composeSkillInputs(const SkillCompositionInputs &in, AiServiceConfig &config) {
    std::shared_ptr<SkillRegistry> skills = skillRegistryOf(in);
    auto endpointOf = in.currentEndpoint;
    auto listing = std::make_shared<SkillListingInjector>(
        [endpointOf]() -> std::optional<qint64> {
            // Read whenever the listing asks, so a switch to another model brings its context
            // window along; without an endpoint there is no figure.
            const ChatEndpointPtr endpoint = endpointOf ? endpointOf() : nullptr;
            if (!endpoint) return std::nullopt;
            return endpoint->model.contextWindow;
        },
        in.scope ? in.scope->sentSkillNames : nullptr);
    // The registry keeps the listener and can outlive this listing. A weak pointer lets the
    // listing go with its config, after which the listener does nothing.
    std::weak_ptr<SkillListingInjector> weakListing = listing;
    skills->addListener([weakListing] {
        if (auto live = weakListing.lock()) live->resetForReconnect();
    });
    config.skillRegistry = skills;
    config.skillListingInjector = listing;
}

// Does nothing without a project root. Fetching the registry has side effects: with a composer it
// can move the watched roots, and it builds a registry if none fits.
void activateConditionalSkills(const SkillCompositionInputs &in, const QString &absolutePath) {
    if (in.projectRoot.isEmpty()) return;
    skillRegistryOf(in)->activateConditionalSkillsForPaths({absolutePath}, in.projectRoot);
}

}  // namespace tl
