#pragma once
// The session controller of one conversation: holds its view state (ChatState), loads and
// pages its transcript, sends messages as agent turns, folds the turn's live events into the
// state, stamps timing and budget figures on the answer, names new conversations and keeps the
// composer's attachments. One controller per conversation id, owned by DurevudChatProviders;
// the empty id is the composer before any conversation exists, whose send creates one.
#include <QObject>
#include <QTimer>
#include <QString>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat_session/cc_chat_errors.h"
#include "chat_session/cc_chat_pending_asks.h"
#include "chat_session/cc_chat_state.h"
#include "chat_session/cc_rewind.h"
#include "query/command_queue.h"
#include "types/chat_file_ref.h"
#include "types/loop_continue.h"
#include "types/chat_image_ref.h"
#include "services/state/session_scope.h"  // SubagentAskHandler
#include "types/permission_update.h"
#include "utils/errors.h"

namespace tl {

class AiService;
class DurevudChatProviders;
class HookPromptGate;
class ShellModeExecutor;
class ShellCwdStore;
class TurnCancelToken;
struct CompactionResult;
struct ContextUsageData;
struct CommandCallContext;

struct ChatSendOptions {
    /// None: taken from the composer's pending lists.
    std::optional<std::vector<ChatImageRef>> refs;
    std::optional<std::vector<ChatFileRef>> files;
    std::optional<QString> originDeviceId;
    std::optional<QString> originDeviceName;
};

/// Waits for the one answer a sub-agent's ask gets.
class SubagentAskWaiter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void answered(bool allowed);
};

class DurevudChatSessionController : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kNoModelText = "No chat-capable model selected. Open Settings to choose a model.";
    static constexpr const char *kNotAuthenticatedText = "Not authenticated.";

    DurevudChatSessionController(DurevudChatProviders *ref, QString conversationId, QObject *parent = nullptr);
    ~DurevudChatSessionController() override;

    const QString &conversationId() const { return _conversationId; }
    const ChatState &state() const { return _state; }
    bool mounted() const { return !_disposed; }
    /// Whether a read of the transcript is still under way (the first one starts on construction).
    bool loading() const { return _loading; }
    /// Ends the controller: it publishes nothing from now on and every pending step stops.
    void dispose();

    // ---- Loading ----
    QCoro::Task<void> refreshIfIdle();
    /// The transcript changed on disk (a copy from another device): read it again, unless a
    /// turn, a question or a load is under way.
    QCoro::Task<void> reloadIfIdle();
    QCoro::Task<void> loadOlderMessages();

    // ---- Sending ----
    QCoro::Task<void> send(QString text, ChatSendOptions options = {});
    void cancelTurn();
    /// The application quits while the answer streams: what came of it is kept as an answer cut
    /// off there, found again when the conversation next loads (as after a crash), rather than
    /// dropped with the turn.
    void keepPartialAnswerThroughExit();
    void appendMessage(MessagePtr message);

    // ---- The prompt queue and bash-mode turns ----
    /// Runs what waits in the conversation's queue once it is idle (not awaited).
    void kickQueueProcessor();

    // ---- Rewind, redo and hook questions ----
    /// Takes the conversation back to just before `message` (a user message on show): the
    /// view ends before it, the transcript's active tail moves to the message before it, the
    /// mode it was sent in returns and the composer gets its text and attachments back.
    /// `filesBefore`: the files a rewind of the code just put back, as they were before it.
    QCoro::Task<void> rewindConversationTo(MessagePtr message, std::vector<FileBeforeRewind> filesBefore = {});
    /// Undoes the last rewind while nothing was sent since.
    QCoro::Task<void> redoRewind();
    bool canRedoRewind() const;
    /// The answer that ends the conversation marked as unanswered (answerMarkOf), while no turn
    /// runs: the one a retry may replace. None otherwise.
    std::shared_ptr<const AssistantMessage> retryableAnswer() const;
    /// Asks the question that `answerUuid` (the retryable answer) answered again: the answer
    /// and its question leave the view and the transcript's active chain (they stay in the
    /// file) and the question is sent anew with its attachments. Does nothing for any other
    /// message or while a turn runs.
    QCoro::Task<void> retryAnswer(QString answerUuid);
    /// The user's answer to the hook question on show (an option key, none to skip); a late or
    /// repeated answer does nothing.
    void answerHookPrompt(std::optional<QString> answer);

    // ---- Chat-local commands (the slash-command processor reaches them) ----
    /// What local commands get from this conversation for one turn (`working` is its list).
    CommandCallContext commandCallContext(std::shared_ptr<MessageList> working);
    /// Puts a hook's question to the user, one question at a time; gives the chosen key.
    QCoro::Task<std::optional<QString>> handleHookPrompt(HookPromptRequest request);
    /// "/compact": the session-memory notes stand in for the history when there are some and
    /// no instructions were given; otherwise the model summarises it.
    QCoro::Task<std::shared_ptr<const CompactionResult>> compactConversation(MessageList messages, QString instructions);
    /// The context report of the conversation for /context; none without a chat model.
    QCoro::Task<std::shared_ptr<const ContextUsageData>> analyzeContextUsage(MessageList messages);
    /// Lets plugins load again for /reload-plugins; the text the command prints.
    QString reloadPlugins();
    // ---- Answering asks (the ask on show; each does nothing unless one of its kind is shown) ----
    /// Completes once the answer is handled, the resumed turn included. An answer given while
    /// the turn that asked still runs is held and carried out when that turn ends.
    QCoro::Task<void> resolvePending(ConfirmPendingChoice choice, std::optional<QString> acceptFeedback = std::nullopt,
                                     std::optional<QString> editedPlan = std::nullopt,
                                     std::optional<QString> editedRuleContent = std::nullopt);
    QCoro::Task<void> confirmPending();
    QCoro::Task<void> cancelPending();
    QCoro::Task<void> rejectPendingWithReason(QString reason);
    QCoro::Task<void> resolvePlanApproval(PlanExitApproval approval, std::optional<QString> acceptFeedback = std::nullopt,
                                          std::optional<QString> editedPlan = std::nullopt);
    /// `answers`: question text → answer text; `annotations`: question text → {"notes": …}.
    QCoro::Task<void> submitChoice(Json answers, std::optional<Json> annotations = std::nullopt);
    QCoro::Task<void> dismissChoice();
    /// A sub-agent's ask: shown at once (outside the queue); true when the user allowed it.
    QCoro::Task<bool> handleSubagentAsk(QString toolName, QString arguments, PermissionAsk ask,
                                        std::optional<PermissionExplanation> explanation,
                                        std::optional<QString> ruleContent);
    /// Whether an answer waits for the running turn to end.
    bool hasHeldAnswer() const { return bool(_heldResume); }

    /// The rule an allowed ask implies: its rule content, else the input's path, else the
    /// WebFetch domain; without content when none fits.
    static PermissionRule ruleFromPending(const PendingConfirmPermission &pending);
    static Json permissionUpdateToJson(const PermissionUpdate &update);
    static std::optional<PermissionUpdate> updateFromJson(const Json &json);

    // ---- Composer attachments ----
    ChatImageRef addRef(ChatImageRef ref);
    void addFile(ChatFileRef ref);
    void removeRef(int index);
    void removeFile(int position);

    // ---- Exposed for the views and tests ----
    /// The thinking-block counter and the asks of the current turn, oldest first.
    int thinkingBlockCounter() const { return _thinkingCounter; }
    const std::deque<PendingPermissionPtr> &pendingAsks() const { return _asks.queue(); }
    bool isDispatching() const { return _dispatching; }

    /// The turn event callback: folds one event of a running turn (on `working`, the list
    /// handed to the agent service) into the state. Sent and resumed turns both use it.
    void onTurnEvent(const AgentEvent &event, const std::shared_ptr<MessageList> &working,
                     const std::shared_ptr<AiService> &service);

    /// The display text of a tool result map.
    static QString formatToolOutput(const Json &result);
    static std::shared_ptr<const AssistantMessage> lastAssistant(const MessageList &list);
    /// {"ok": false, "error": "UserCancelled", "message": …}
    static Json rejectPayload(const std::optional<QString> &reason = std::nullopt);

Q_SIGNALS:
    void stateChanged(const tl::ChatState &state);
    /// A read of the transcript ended; also sent on dispose, which ends every wait for one.
    void loadingEnded();
    /// A rewind or redo put the conversation's session permission mode back.
    void sessionModeRestored(std::optional<tl::PermissionMode> mode);

private:
    static std::optional<Json> _sourceLabel(const PermissionRuleSource &source);
    static PermissionRuleSource _sourceFromJson(const Json &json);
    static QString _rejectPayloadJson(const std::optional<QString> &reason = std::nullopt);
    /// What a turn reports its events to. It holds the agent service weakly: tools keep the sink
    /// of the turn that last called them, and a strong hold would keep the service alive for good.
    AgentEventSink _turnEventSink(std::shared_ptr<MessageList> working, const std::shared_ptr<AiService> &service);
    static std::optional<QString> _contentAsDisplayText(const Json &content);
    static std::optional<ToolCall> _findToolCall(const MessageList &messages, const QString &toolCallId);
    static QString _firstAssistantReply(const MessageList &list, std::size_t from);

    using Clock = std::chrono::steady_clock;
    struct TurnContext;

    /// What a resume does with the answered call before the model may go on.
    struct ResumeStep {
        enum class Kind { run, reject } kind = Kind::run;
        PendingPermissionPtr pending;
        Json hostInput = Json::object();  // keys the answer adds to the call's input
        std::optional<QString> rejectReason;
    };
    QCoro::Task<void> _resumeAfterPending(bool answer, ResumeStep step);
    QCoro::Task<std::shared_ptr<AiService>> _serviceForResume();
    QCoro::Task<void> _continueResumedTurn(std::shared_ptr<MessageList> working, MessageList before,
                                           std::shared_ptr<AiService> service);
    void _finishResumedTurn(MessageList &working, const MessageList &before, AiService &service, bool aborted);
    QCoro::Task<void> _resumeConfirmPending(ConfirmPendingChoice answer, std::shared_ptr<const PendingConfirmPermission> pending,
                                            std::optional<QString> acceptFeedback, std::optional<QString> editedPlan,
                                            std::optional<QString> rejectReason);
    QCoro::Task<void> _resumeChoicePending(std::optional<Json> annotations, Json answers, bool dismissed,
                                           PendingPermissionPtr pending);
    QCoro::Task<void> _runResumeStep(ResumeStep step, std::shared_ptr<MessageList> working,
                                     std::shared_ptr<AiService> service);
    MessagePtr _rejectionMessage(const PendingPermission &pending, const std::optional<QString> &reason) const;
    void _persistResumeNewMsgs(const MessageList &messages, const MessageList &before);
    /// Carries out an answer held while a turn ran, once no turn runs.
    void _runHeldAnswer();
    /// Takes the confirm ask on show off the queue and the view; null when none is shown.
    std::shared_ptr<const PendingConfirmPermission> _takeShownConfirm();
    PendingPermissionPtr _takeShownChoice();
    QCoro::Task<void> _recordRules(ConfirmPendingChoice choice, std::shared_ptr<const PendingConfirmPermission> pending,
                                   std::optional<QString> editedRuleContent);

    void publishState(ChatState next);
    void publish(const ChatStateChange &change) { publishState(_state.copyWith(change)); }
    qint64 nowMs() const;

    QCoro::Task<void> _loadMessages(QString conversationId, quint64 generation);
    /// Waits until no read of the transcript is under way: a read clears the view that a turn
    /// takes its messages from. False once the controller is disposed.
    QCoro::Task<bool> _untilLoaded();
    QCoro::Task<void> _restoreSnippedUuids(QString conversationId);
    QCoro::Task<void> _restoreInvokedSkills(QString conversationId);
    QCoro::Task<void> _hydrateModel(QString conversationId);
    QCoro::Task<void> _initImageIndex(QString conversationId);
    int _nextImageIndex(const std::vector<ChatImageRef> &pending);

    // Sending (cc_chat_send.cpp): where input goes; a turn's steps are its runner's.
    friend class ChatTurnRunner;
    QCoro::Task<void> _sendNewConversation(QString text, ChatSendOptions options);
    /// True when the conversation belongs to another device (the input is handed back).
    QCoro::Task<bool> _refuseForeignConversation(QString id, QString text, ChatSendOptions options);
    QCoro::Task<void> _sendImpl(std::vector<ChatImageRef> refs, QString text, std::vector<ChatFileRef> files,
                                std::optional<QString> originDeviceId, std::optional<QString> originDeviceName,
                                MessageList preInjected);
    std::shared_ptr<SessionScope> _sessionScope() const;
    QCoro::Task<std::shared_ptr<AiService>> _requireService(QString conversationId);
    /// The conversation's permission mode as its settings give it; none when they cannot say
    /// (the failure is logged).
    QCoro::Task<std::optional<PermissionMode>> _readPermissionMode(QString conversationId);
    QCoro::Task<void> _enqueuePrompt(std::vector<ChatImageRef> refs, QString text, std::vector<ChatFileRef> files,
                                     std::optional<QString> originDeviceId, std::optional<QString> originDeviceName);
    QCoro::Task<void> _enqueueBash(QString command);
    QCoro::Task<void> _processQueueIfIdle();
    QCoro::Task<void> _sendBatchedPrompts(std::vector<QueuedCommandPtr> commands);
    QCoro::Task<void> _sendNotificationTurn(std::vector<QueuedCommandPtr> commands);
    QCoro::Task<void> _runBashTurn(QString command, std::vector<ChatImageRef> attached = {},
                                   std::vector<ChatFileRef> files = {});
    std::shared_ptr<ShellModeExecutor> _shellModeExecutor();
    QCoro::Task<std::optional<QString>> _askHookPromptOnce(HookPromptRequest request);
    void _settleHookPrompts();
    void _restoreComposer(const QString &text, std::vector<ChatImageRef> refs, std::vector<ChatFileRef> files);
    /// Reads the transcript again after a turn that a copy from another device arrived during.
    void _reloadIfMissed();
    /// Tells the providers whether the turn waits for an answer (an ask on show or queued, an
    /// answer taken and not yet carried out), so that another device's copy waits as well.
    void _syncAnswerHold();
    void _markTurnActive();
    void _clearTurnActive();
    void _persistIncremental(MessageList messages);
    /// The answer streaming now is kept on disk shortly after each piece, so that a crash of
    /// the program does not lose what the user already read; dropped once the answer is written.
    void _keepPartialAnswerSoon();
    void _dropPartialAnswer();
    /// Hands refused input back to the composer (text and the attachments taken out of it), so
    /// nothing the user typed is lost.
    void _handBackInput(const QString &text, const std::vector<ChatImageRef> &refs, const std::vector<ChatFileRef> &files);

    // Turn timing and budget.
    /// A turn starts now: its clock, its waits and its thinking blocks begin anew.
    void _startTurnTiming();
    void _resetTurnTiming();
    void _annotateIterationDurations(MessageList &list, const MessageList &before);
    std::shared_ptr<const AssistantMessage> _applyTurnDuration(MessageList &list, const MessageList &before);
    std::shared_ptr<const AssistantMessage> _applyTurnBudget(MessageList &list, const MessageList &before, AiService &service);
    IterationDurations _consumeIterDuration(const IterationDurations &current);
    static QCoro::Task<void> _maybeAutoRename(QPointer<DurevudChatProviders> ref, QString reply, QString conversationId,
                                              QString text);

    // Live events.
    void _applyLiveEvent(const AgentEvent &event);
    // A live event is applied to a copy of the shown state, published once when it changed.
    struct LiveDraft {
        MessageList messages;
        IterationDurations durations;
        std::optional<QString> thinking;
        std::optional<QString> streamed;
        QStringList hooks;
        bool listChanged = false;
        bool touched = false;
        bool durationsChanged = false;
    };
    void _liveAppend(LiveDraft &draft, const MessagePtr &message);
    void _liveToolResultMessage(LiveDraft &draft, const MessagePtr &message);
    void _liveAssistantMessage(LiveDraft &draft, MessagePtr message);
    /// Marks the tool call running, or finished with `output`, on the last assistant message.
    void _liveToolCallState(LiveDraft &draft, const QString &callId, const std::optional<QString> &output);
    void _liveIterationStart(LiveDraft &draft, std::optional<LoopContinue> transition);
    void _liveCloseThinking(LiveDraft &draft);
    void _handleSystemMessageEvent(const AgentSystemMessageEvent &event);
    void _persistSnipBoundary(const AgentSnipBoundaryEvent &event);
    void _enqueueAsk(const AgentPermissionAskEvent &event, const MessageList &messages);
    static std::optional<qint64> _liveBudgetLimit(const AiService *service);
    static std::optional<qint64> _liveBudgetTokens(const AiService *service);

    DurevudChatProviders *_ref;
    const QString _conversationId;
    ChatState _state;
    bool _disposed = false;
    quint64 _loadGeneration = 0;
    bool _loading = false;
    bool _dispatching = false;
    /// A copy from another device arrived while a turn ran here: the view reads the transcript
    /// again once the turn is over.
    bool _reloadMissed = false;
    /// This device's id in transcripts, known after the first send checked the conversation.
    QString _deviceId;
    std::shared_ptr<TurnCancelToken> _turnToken;
    std::shared_ptr<TurnCancelToken> _bashToken;
    std::optional<qint64> _turnStartMs;
    qint64 _waitingMs = 0;
    std::optional<qint64> _waitStartMs;
    std::optional<qint64> _thinkingStartMs;
    QTimer *_partialAnswerTimer = nullptr;
    bool _partialAnswerKeptForExit = false;
    int _thinkingCounter = 0;
    ChatPendingAsks _asks;  // the turn's asks and the answer a sub-agent waits for
    std::optional<std::pair<bool, ResumeStep>> _heldResume;
    /// The user answered an ask of this conversation's turn and the resume has not finished.
    bool _answerInFlight = false;
    /// What the providers were last told about this conversation awaiting an answer.
    bool _holdingForAnswer = false;
    int _nextImageNumber = 0;
    bool _queueRunning = false;
    std::shared_ptr<ShellModeExecutor> _shellExecutor;
    std::shared_ptr<ShellCwdStore> _shellCwd;
    std::function<std::optional<QString>()> _shellRoot;
    std::shared_ptr<HookPromptGate> _hookPromptGate;       // the question on show
    std::shared_ptr<HookPromptGate> _hookPromptChainTail;  // settles when the last asked question is done
};

/// The handler of hook questions that a conversation's agent service gets: asks through the
/// controller while it lives, answers none once it is gone.
HookPromptCallback chatHookPromptHandler(DurevudChatSessionController *controller);

/// The handler of a sub-agent's confirm asks that the conversation's session scope gets: shown
/// through the controller while it lives, refused once it is gone.
SubagentAskHandler chatSubagentAskHandler(DurevudChatSessionController *controller);

}  // namespace tl
