#pragma once
// The chat state of the signed-in user: one session controller per conversation id (created on
// first read, kept until the conversation's scope is evicted), the current conversation with
// its controller and state, the set of conversations whose turn runs, and the composer's
// pending attachments and hand-overs per conversation. What the controllers need from the
// rest of the program arrives as `ChatSessionServices`, filled by the signed-in scope.
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat_session/cc_chat_state.h"
#include "services/api/chat_endpoint.h"
#include "types/chat_file_ref.h"
#include "types/chat_image_ref.h"
#include "types/command.h"
#include "types/permission_mode.h"
#include "types/permission_update.h"
#include "utils/abort_signal.h"

namespace tl {

class AiService;
class CommandQueue;
class ConversationTitler;
class DurevudChatRepository;
class DurevudChatSessionController;
class SessionStore;
struct SessionScope;
class ToolRegistry;
struct ShellModeContext;

/// What a slash command did: messages to inject, whether the model is still asked, and tools
/// to allow without asking.
struct SlashCommandOutcome {
    MessageList messages;
    bool shouldQuery = true;
    QStringList allowedTools;
};

struct ChatSessionServices {
    std::shared_ptr<DurevudChatRepository> repository;  // none before sign-in
    std::shared_ptr<SessionStore> sessionStore;         // none before sign-in
    std::shared_ptr<ConversationTitler> titler;
    /// The away recap of a conversation's messages through the small fast model; none when
    /// there is nothing to add (no such model, aborted, failed).
    std::function<QCoro::Task<std::optional<QString>>(QString conversationId, MessageList messages, AbortSignalPtr signal)>
        awayRecap;
    /// The conversation's agent service; none when no chat model is configured.
    std::function<QCoro::Task<std::shared_ptr<AiService>>(QString conversationId)> aiService;
    /// The command queue of the conversation's agent service when that service is loaded, else none.
    std::function<std::shared_ptr<CommandQueue>(QString conversationId)> loadedCommandQueue;
    std::function<QCoro::Task<ChatEndpointPtr>(QString conversationId)> chatEndpoint;
    std::function<std::shared_ptr<SessionScope>(QString conversationId)> sessionScope;
    /// The conversation's tools, which also draw its tool cards.
    std::function<std::shared_ptr<const ToolRegistry>(QString conversationId)> toolRegistry;
    /// The backend client's signed-in user, none when nobody is signed in.
    std::function<std::optional<QString>()> signedInUserId;
    std::function<QString()> activeProjectId;
    /// The mode of the conversation's permission context at sending.
    std::function<QCoro::Task<std::optional<PermissionMode>>(QString conversationId)> permissionMode;
    /// Adopts a model id recorded in a loaded conversation.
    std::function<void(QString conversationId, QString modelId)> hydrateModel;
    /// Gives a new conversation the model picked before it existed (on the empty id).
    std::function<QCoro::Task<void>(QString newConversationId)> inheritModel;
    /// Session set-up of a new conversation ("startup").
    std::function<QCoro::Task<void>(QString conversationId, QString source)> setupConversation;
    /// Runs the user's text as a slash command with the conversation's command services; none
    /// (or no runner): the text goes to the model as it is.
    std::function<QCoro::Task<std::optional<SlashCommandOutcome>>(QString conversationId, QString text,
                                                                  CommandCallContext context)>
        slashCommands;
    /// The skills of the conversation that "/name" runs, for the composer's suggestions.
    std::function<CommandList(QString conversationId)> skillCommands;
    /// Makes the installed plugins load again (the reload-plugins command); none: nothing to reset.
    std::function<void()> reloadPlugins;
    /// Stores a permission update at its destination (user, project or local settings, or
    /// the conversation); none: answers that record rules fail with an error.
    std::function<QCoro::Task<void>(PermissionUpdate update, QString conversationId)> applyPermissionUpdate;
    /// Adds tool names to the conversation's always-allowed tools.
    std::function<void(QString conversationId, QStringList tools)> allowTools;

    // The conversation list; each defaults to the repository when left empty.
    /// Creates a conversation in the active project and makes it current; returns its id.
    std::function<QCoro::Task<QString>()> createConversation;
    std::function<void(QString conversationId)> touchConversation;
    /// Lines were written without a model turn ("!" commands): the list reads the entry again, so
    /// a conversation begun by a command is titled by it at once.
    std::function<void(QString conversationId)> conversationWritten;
    /// The conversation's title in the list, none when it is not listed.
    std::function<QCoro::Task<std::optional<QString>>(QString conversationId)> conversationTitle;
    std::function<QCoro::Task<void>(QString conversationId, QString title)> renameConversation;

    /// Where the conversation's "!" commands run: its project's root, its session id and
    /// remembered directory. None: bash-mode commands fail with a clear message.
    std::function<ShellModeContext(QString conversationId)> shellModeContext;
    /// The folder that takes a "!" command's output too large for the transcript.
    std::function<QString(QString conversationId)> toolResultsDir;

    /// Milliseconds of a monotonic clock (tests replace it).
    std::function<qint64()> clockMs;
};

/// Input handed back to the composer after the chat refused it: the text, and the attachments
/// that sending had already taken out of the composer.
struct PendingChatInput {
    QString text;
    std::vector<ChatImageRef> refs;
    std::vector<ChatFileRef> files;
    bool operator==(const PendingChatInput &) const = default;
};

class DurevudChatProviders : public QObject {
    Q_OBJECT
public:
    explicit DurevudChatProviders(ChatSessionServices services, QObject *parent = nullptr);
    ~DurevudChatProviders() override;

    const ChatSessionServices &services() const { return _services; }

    /// The controller of the conversation ("" for the composer before a conversation exists),
    /// created on first use. Null after dispose.
    DurevudChatSessionController *controller(const QString &conversationId);
    bool hasController(const QString &conversationId) const { return _controllers.contains(conversationId); }
    ChatState state(const QString &conversationId);

    // The current conversation.
    const QString &currentConversationId() const { return _currentId; }
    void setCurrentConversationId(const QString &conversationId);
    DurevudChatSessionController *activeController() { return controller(_currentId); }
    ChatState activeState() { return state(_currentId); }

    // Conversations whose agent turn runs.
    const QSet<QString> &activeTurns() const { return _activeTurns; }
    void markTurnActive(const QString &conversationId);
    void clearTurnActive(const QString &conversationId);
    // Conversations whose turn waits for the user's answer to an ask, or is being resumed with
    // it: the answer still has to be written after the question it answers.
    const QSet<QString> &awaitingAnswer() const { return _awaitingAnswer; }
    void setAwaitingAnswer(const QString &conversationId, bool awaiting);
    /// A turn runs in the conversation or waits for an answer: a copy from another device is
    /// not merged into its transcript now.
    bool holdsTurn(const QString &conversationId) const {
        return _activeTurns.contains(conversationId) || _awaitingAnswer.contains(conversationId);
    }

    // The persona chosen per conversation (explicitly, or restored from its metadata).
    std::optional<QString> conversationPersona(const QString &conversationId) const;
    bool hasExplicitPersona(const QString &conversationId) const { return _explicitPersona.contains(conversationId); }
    void selectPersona(const QString &conversationId, const QString &personaId, bool explicitChoice = true);

    // The composer's pending attachments and their chip signals.
    std::vector<ChatImageRef> pendingRefs(const QString &conversationId) const { return _pendingRefs.value(conversationId); }
    void setPendingRefs(const QString &conversationId, std::vector<ChatImageRef> refs);
    std::vector<ChatFileRef> pendingFiles(const QString &conversationId) const { return _pendingFiles.value(conversationId); }
    void setPendingFiles(const QString &conversationId, std::vector<ChatFileRef> files);
    int pendingImageTokenInsert() const { return _imageInsert; }
    int pendingFileTokenInsert() const { return _fileInsert; }
    std::optional<int> pendingImageTokenRemove() const { return _imageRemove; }
    std::optional<int> pendingFileTokenRemove() const { return _fileRemove; }
    void raiseImageTokenInsert();
    void raiseFileTokenInsert();
    void setPendingImageTokenRemove(std::optional<int> position);
    void setPendingFileTokenRemove(std::optional<int> position);

    // Input the chat refused, for the composer to restore (taken once).
    std::optional<PendingChatInput> pendingInput(const QString &conversationId) const;
    void setPendingInput(const QString &conversationId, PendingChatInput input);
    std::optional<PendingChatInput> takePendingInput(const QString &conversationId);

    /// Drops the conversation's controller, attachments, hand-overs and active-turn mark.
    void evict(const QString &conversationId);
    /// Disposes every controller (sign-out).
    void dispose();
    bool isDisposed() const { return _disposed; }

Q_SIGNALS:
    void chatStateChanged(const QString &conversationId, const tl::ChatState &state);
    void currentConversationChanged(const QString &conversationId);
    void activeStateChanged(const tl::ChatState &state);
    void activeTurnsChanged(const QSet<QString> &conversationIds);
    void awaitingAnswerChanged(const QSet<QString> &conversationIds);
    void pendingRefsChanged(const QString &conversationId);
    void pendingFilesChanged(const QString &conversationId);
    void pendingImageTokenInsertChanged(int value);
    void pendingFileTokenInsertChanged(int value);
    void pendingImageTokenRemoveChanged(std::optional<int> position);
    void pendingFileTokenRemoveChanged(std::optional<int> position);
    void pendingInputChanged(const QString &conversationId);

private:
    void fillListDefaults();

    ChatSessionServices _services;
    QHash<QString, DurevudChatSessionController *> _controllers;
    QString _currentId;
    QSet<QString> _activeTurns;
    QSet<QString> _awaitingAnswer;
    QHash<QString, QString> _persona;
    QSet<QString> _explicitPersona;
    QHash<QString, std::vector<ChatImageRef>> _pendingRefs;
    QHash<QString, std::vector<ChatFileRef>> _pendingFiles;
    QHash<QString, PendingChatInput> _pendingInput;
    QHash<QString, QString> _listedTitles;  // titles of the default list, by conversation id
    int _imageInsert = 0;
    int _fileInsert = 0;
    std::optional<int> _imageRemove;
    std::optional<int> _fileRemove;
    bool _disposed = false;
};

/// Queues a finished background task's notification on its conversation's queue (priority
/// `later`, for the model only) and kicks the conversation's controller when it is open; an
/// unknown conversation drops it.
void queueTaskNotification(DurevudChatProviders &chats, const QString &conversationId, const QString &text);

}  // namespace tl
