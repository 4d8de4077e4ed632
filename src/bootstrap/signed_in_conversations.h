#pragma once
// The signed-in user's open conversations: one conversation scope per conversation (its state,
// tool registry and agent service), composed on first use, set up with the hooks of its project,
// and evicted past the limit of recently used ones or at sign-out.
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_dispatcher.h"

namespace tl {

class AiService;
class MemoryProviders;
class ModelAccess;
class SessionMemory;
class SessionStore;
class StateStalenessHub;
class ToolRegistry;
struct ConversationInputs;
struct SessionScope;

struct SignedInConversationsInputs {
    QString userId;
    /// How many conversations stay composed before the least recently used one is evicted.
    int maxConversations = 10;
    /// False once the scope is signing out: no conversation is composed any more.
    std::function<bool()> alive;
    /// Each conversation's staleness tracker; forgotten at eviction.
    StateStalenessHub *hub = nullptr;
    /// Where a conversation this device only knows from the synced summaries finds its project.
    std::shared_ptr<SessionStore> sessionStore;
    /// The conversation's chat endpoint.
    ModelAccess *models = nullptr;
    /// The device's identity in the project's notes, known before a prompt is built.
    MemoryProviders *memory = nullptr;
    HookDispatcherPtr hookDispatcher;
    /// The session notes, forgotten at eviction.
    std::shared_ptr<SessionMemory> sessionMemory;
    std::function<QString(const QString &conversationId)> projectIdOf;
    std::function<QString(const QString &projectId)> projectRootOf;
    /// What a conversation's composition reads, as it stands now.
    std::function<ConversationInputs(const QString &conversationId, const std::shared_ptr<SessionScope> &scope)> inputsFor;
    /// The hooks a conversation of the project runs (none while the user's settings are not loaded).
    std::function<QCoro::Task<std::optional<HooksSettings>>(QString projectId)> conversationHooks;
    /// The chat's own state of an evicted conversation goes (its controller, pending input).
    std::function<void(const QString &conversationId)> dropChat;
    /// Told once everything of an evicted conversation went.
    std::function<void(const QString &conversationId)> evicted;
};

class SignedInConversations : public QObject {
public:
    explicit SignedInConversations(SignedInConversationsInputs inputs, QObject *parent = nullptr);

    /// The conversation's scope, created on first use.
    std::shared_ptr<SessionScope> sessionScope(const QString &conversationId);
    /// The conversation's tool registry, composed on first use and again (also under its agent
    /// service, from the next turn on) when what its domain tools depend on changed.
    std::shared_ptr<ToolRegistry> toolRegistry(const QString &conversationId);
    /// The registry composed so far, without composing one.
    std::shared_ptr<ToolRegistry> composedToolRegistry(const QString &conversationId) const;
    /// The conversation's agent service; none when no model is enabled. Fails with the
    /// endpoint's error (for example a missing key).
    QCoro::Task<std::shared_ptr<AiService>> aiService(QString conversationId);
    /// The agent service composed so far, without composing one.
    std::shared_ptr<AiService> composedAiService(const QString &conversationId) const;
    /// The conversation's tools and agent service are composed again when next asked (its
    /// project changed).
    void recompose(const QString &conversationId);

    /// Session set-up for the conversation ("startup" or "resume"), with the hooks of the
    /// conversation's project. `onCrashDetected` hears of a previous session that did not end
    /// cleanly.
    QCoro::Task<void> setupConversation(QString conversationId, QString source,
                                        std::function<void(const QString &sessionId)> onCrashDetected = {});
    /// The set-up of a conversation the window opens ("resume"); nothing when it is the one set
    /// up last (a conversation a send just created was set up as "startup").
    QCoro::Task<void> resumeConversation(QString conversationId,
                                         std::function<void(const QString &sessionId)> onCrashDetected = {});

    /// Drops everything the conversation keeps in memory (its model pick stays).
    void evict(const QString &conversationId);
    /// Marks the conversation as used; past the limit, evicts the least recently used one that
    /// is not current and has no active turn.
    void noteUsed(const QString &conversationId, const QString &currentId,
                  const std::function<bool(const QString &)> &isBusy = {});
    QStringList liveIds() const;

    /// Writes the cost file of every live conversation (exit, pause, eviction).
    QCoro::Task<void> saveSessionCosts();
    QCoro::Task<void> saveSessionCost(QString conversationId);

private:
    struct Conversation {
        std::shared_ptr<SessionScope> scope;
        std::shared_ptr<ToolRegistry> registry;
        QString registryKey;  // the domain tools' key the registry was built for
        std::shared_ptr<AiService> service;
        quint64 generation = 0;
        bool costLoaded = false;  // its cost was read from the session's file once; since then it is the newer
    };
    Conversation &conversation(const QString &conversationId);
    bool alive() const { return !_in.alive || _in.alive(); }
    /// Still the composition that started at `generation`: not evicted, not signed out.
    bool stillComposing(const QString &conversationId, quint64 generation) const;

    SignedInConversationsInputs _in;
    QHash<QString, Conversation> _conversations;
    QString _lastSetUp;  // the conversation whose set-up started last
    QStringList _recent;  // most recent last
    quint64 _nextGeneration = 0;
};

}  // namespace tl
