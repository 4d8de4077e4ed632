#pragma once
// The signed-in user's chat: what the chat state (controllers, turns, slash commands, titles,
// away recaps), the conversation list and the sidebar's search are given to work with. The
// signed-in scope builds the objects over these services and owns them.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "bootstrap/insights_composition.h"
#include "utils/hooks/hook_dispatcher.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_search.h"
#include "chat_session/cc_conversation_list.h"

namespace tl {

class AiService;
class ModelAccess;
struct SessionScope;
class SessionMemory;
class SessionStore;
class SessionSyncService;
class SettingsStore;
class SkillRegistry;
class SkillRegistryComposer;
class ToolRegistry;
class UserSettingsScope;
struct TlPermissionContext;

/// What the chat reads of the signed-in scope. The values are the scope's at the time the chat is
/// built; each reader answers nothing (a null, an empty id, the default project) once the scope
/// is gone, and `alive` tells whether the user is still signed in.
struct ChatScopeInputs {
    std::shared_ptr<SessionStore> sessionStore;
    /// The conversations' upload (none: transcripts are written but not queued).
    SessionSyncService *sessionSync = nullptr;
    UserSettingsScope *userSettings = nullptr;
    std::shared_ptr<SettingsStore> settingsStore;
    std::weak_ptr<SkillRegistryComposer> skills;
    std::shared_ptr<SessionMemory> sessionMemory;
    std::function<void(const QString &name)> recordSkillUsage;
    /// The scope's hook dispatcher: a conversation's shell fires its CwdChanged hooks through it.
    HookDispatcherPtr hookDispatcher;
    int maxConversations = 10;

    std::function<bool()> alive;
    std::function<QString()> userId;
    /// The backend client's signed-in user (the scope's user without a client).
    std::function<std::optional<QString>()> signedInUserId;
    std::function<ModelAccess *()> models;
    std::function<QString()> activeProjectId;
    std::function<QString(const QString &conversationId)> projectIdOf;
    std::function<QString(const QString &projectId)> projectRootOf;
    /// Whether a project with this id exists on this device (a folder, or the active project).
    std::function<bool(const QString &projectId)> hasProject;
    std::function<std::shared_ptr<SessionScope>(const QString &conversationId)> sessionScope;
    std::function<std::shared_ptr<ToolRegistry>(const QString &conversationId)> toolRegistry;
    std::function<QCoro::Task<std::shared_ptr<AiService>>(QString conversationId)> aiService;
    /// The conversation's agent service when it is composed already, else none.
    std::function<std::shared_ptr<AiService>(const QString &conversationId)> loadedAiService;
    std::function<TlPermissionContext(const QString &conversationId)> permissionContext;
    std::function<std::shared_ptr<SkillRegistry>(const QString &conversationId)> skillRegistry;
    std::function<QCoro::Task<void>(QString conversationId, QString source)> setupConversation;
    std::function<void(const QString &conversationId)> evictConversationScope;
    std::function<void()> reloadPlugins;
    std::function<InsightsScopeInputs()> insights;
    /// The user's conversation list, built on first use.
    std::function<DurevudChatsNotifier *()> chatList;
};

ChatSessionServices composeChatServices(ChatScopeInputs in);
/// The list's services over the chat's repository and signed-in user.
ConversationListServices composeConversationListServices(const ChatScopeInputs &in, const ChatSessionServices &chat);
/// The full-text search over the user's transcripts (none without a session store).
DurevudChatSearchController::Search composeChatSearch(std::shared_ptr<SessionStore> store);

}  // namespace tl
