/*
 * Carries a permission update to the settings layer or conversation it names, through one shared
 * applier. makeChatPermissionUpdater wires that applier to the settings, the store and an adapter
 * that finds a conversation's scope by id, then returns a function holding this state. A call
 * first checks whether the update needs settings or a store that were null when the updater was
 * built, and throws if so; otherwise the applier does the work. Those null checks are made once,
 * at build time.
 */
#include "chat_session/cc_permission_updates.h"

#include "services/settings_sync/permission_update_applier.h"
#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/state/session_scope.h"
#include "utils/errors.h"
#include "utils/permissions/session_rules_controller.h"

namespace tl {

namespace {

/// The conversations' in-memory permission state, reached through their scopes.
class ChatSessionPermissionAccess : public SessionPermissionAccess {
public:
    explicit ChatSessionPermissionAccess(std::function<std::shared_ptr<SessionScope>(const QString &)> scopeOf)
        : _scopeOf(std::move(scopeOf)) {}
    // The scope is looked up anew on each call, and an unknown conversation gives null. The plain
    // pointer does not keep the scope alive: the local share of it ends with this return.
    SessionRulesController *sessionRules(const QString &sessionId) override {
        std::shared_ptr<SessionScope> scope = _scopeOf ? _scopeOf(sessionId) : nullptr;
        return scope ? scope->sessionRules.get() : nullptr;
    }
    void setSessionMode(const QString &sessionId, PermissionMode mode) override {
        if (std::shared_ptr<SessionScope> scope = _scopeOf ? _scopeOf(sessionId) : nullptr) scope->permissionMode = mode;
    }
    void addSessionDirectories(const QString &sessionId, const QStringList &paths) override {
        if (std::shared_ptr<SessionScope> scope = _scopeOf ? _scopeOf(sessionId) : nullptr) scope->addSessionDirectories(paths);
    }

private:
    std::function<std::shared_ptr<SessionScope>(const QString &)> _scopeOf;
};

// Member order matters: the applier is given a plain pointer to `sessions`, and members are
// destroyed in reverse order, so the applier goes first.
struct ChatPermissionUpdaterState {
    std::unique_ptr<ChatSessionPermissionAccess> sessions;
    std::unique_ptr<PermissionUpdateApplier> applier;
    bool hasUserSettings = false;
    bool hasStore = false;
};

bool updateNeedsUserSettings(const PermissionUpdate &update) {
    auto userBound = [](const PermissionRuleSource &s) { return std::holds_alternative<UserSource>(s); };
    if (const auto *u = std::get_if<AddRulesUpdate>(&update)) return userBound(u->source);
    if (const auto *u = std::get_if<RemoveRulesUpdate>(&update)) return userBound(u->source);
    if (const auto *u = std::get_if<SetModeUpdate>(&update)) return userBound(u->source);
    // Tied to the user settings whatever it carries, so no source is looked at.
    return std::holds_alternative<SetAutoModeRulesUpdate>(update);
}

bool updateNeedsLayerStore(const PermissionUpdate &update) {
    auto layerBound = [](const PermissionRuleSource &s) {
        return std::holds_alternative<ProjectSource>(s) || std::holds_alternative<LocalSource>(s);
    };
    if (const auto *u = std::get_if<AddRulesUpdate>(&update)) return layerBound(u->source);
    if (const auto *u = std::get_if<RemoveRulesUpdate>(&update)) return layerBound(u->source);
    if (const auto *u = std::get_if<SetModeUpdate>(&update)) return layerBound(u->source);
    return false;
}

// Arguments are taken by value so that they live in the coroutine's frame; the share of `state`
// keeps the applier alive while the write is suspended.
QCoro::Task<void> applyChatPermissionUpdate(std::shared_ptr<ChatPermissionUpdaterState> state, PermissionUpdate update,
                                            QString conversationId) {
    // Reported rather than silently dropped: the user asked for the rule to be kept.
    if (updateNeedsUserSettings(update) && !state->hasUserSettings)
        throw StateError(QStringLiteral("The user settings are not loaded."));
    if (updateNeedsLayerStore(update) && !state->hasStore)
        throw StateError(QStringLiteral("The project settings cannot be written."));
    auto apply = state->applier->apply(std::move(update), conversationId);
    co_await std::move(apply);
}

}  // namespace

ChatPermissionUpdater makeChatPermissionUpdater(UserSettingsScope *settings, std::shared_ptr<SettingsStore> store,
                                                std::function<std::shared_ptr<SessionScope>(const QString &)> sessionScope,
                                                std::function<QString()> userId) {
    auto state = std::make_shared<ChatPermissionUpdaterState>();
    state->sessions = std::make_unique<ChatSessionPermissionAccess>(std::move(sessionScope));
    state->hasUserSettings = settings != nullptr;
    // Has to be read before `store` is moved into the deps below, which leaves it null.
    state->hasStore = store != nullptr;
    PermissionUpdateApplier::Deps deps;
    deps.settings = settings;
    deps.store = std::move(store);
    deps.sessions = state->sessions.get();
    // Reads the id when called, not when built; an empty id or a missing callback becomes nullopt.
    deps.currentUserId = [userId]() -> std::optional<QString> {
        const QString id = userId ? userId() : QString();
        if (id.isEmpty()) return std::nullopt;
        return id;
    };
    state->applier = std::make_unique<PermissionUpdateApplier>(std::move(deps));
    // Not a coroutine itself: it copies `state` into the one it starts, so the task stays valid
    // even if this function object is destroyed first.
    return [state](PermissionUpdate update, QString conversationId) -> QCoro::Task<void> {
        return applyChatPermissionUpdate(state, std::move(update), std::move(conversationId));
    };
}

}  // namespace tl
