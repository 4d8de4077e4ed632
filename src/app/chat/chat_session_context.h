#pragma once
// What the main page's chat sees of the signed-in user's chat, as the QML singleton
// "ChatSession": it follows the current scope's chat providers (they change on sign-in and
// sign-out) and their current conversation, mirrors that conversation's state into the row
// model and plain properties, and carries the composer's send, cancel and paging.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>
#include <QtQml/qqmlregistration.h>

#include "app/chat/chat_row_list_model.h"
#include "app/composer/composer_drafts.h"
#include "types/chat_file_ref.h"
#include "types/command.h"
#include "types/chat_image_ref.h"

#include <QVariantMap>

#include <memory>

class QQmlEngine;
class QJSEngine;

namespace tl {

class AuthScope;
class AutoModeCheckingState;
class PendingInputProvider;
class PromptSuggestionStore;
class SettingsContext;
class BalanceStream;
class CommandQueue;
struct QueuedCommand;
class DurevudChatProviders;
struct ChatState;
struct PendingChatInput;
struct PoppedEditable;

class ChatSessionContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ChatSession)
    QML_SINGLETON
    Q_PROPERTY(bool available READ available NOTIFY providersChanged)
    Q_PROPERTY(QString conversationId READ conversationId NOTIFY conversationChanged)
    Q_PROPERTY(tl::ChatRowListModel *rowModel READ rowModel CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY chatStateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY chatStateChanged)
    Q_PROPERTY(QVariant streamingText READ streamingText NOTIFY chatStateChanged)
    Q_PROPERTY(QVariant streamingThinking READ streamingThinking NOTIFY chatStateChanged)
    Q_PROPERTY(bool hasMoreHistory READ hasMoreHistory NOTIFY chatStateChanged)
    Q_PROPERTY(bool isLoadingHistory READ isLoadingHistory NOTIFY chatStateChanged)
    Q_PROPERTY(bool hasPendingAsk READ hasPendingAsk NOTIFY chatStateChanged)
    Q_PROPERTY(QVariant bashModeInput READ bashModeInput NOTIFY chatStateChanged)
    Q_PROPERTY(QString bashModeCwd READ bashModeCwd NOTIFY chatStateChanged)
    /// The running bash-mode command's latest progress: {output, elapsedSeconds, lineCount,
    /// byteCount}, or null before its first report.
    Q_PROPERTY(QVariant bashModeProgress READ bashModeProgress NOTIFY chatStateChanged)
    /// The running turn's token budget and its limit (null: none), and the hooks that run now.
    Q_PROPERTY(QVariant liveBudgetTokens READ liveBudgetTokens NOTIFY chatStateChanged)
    Q_PROPERTY(QVariant liveBudgetLimit READ liveBudgetLimit NOTIFY chatStateChanged)
    Q_PROPERTY(QStringList activeHookLabels READ activeHookLabels NOTIFY chatStateChanged)
    /// Whether the auto-mode classifier judges a call of this conversation right now.
    Q_PROPERTY(bool autoModeChecking READ autoModeChecking NOTIFY autoModeCheckingChanged)
    /// The signed-in user's balance in credits; null while loading, after a failure or signed out.
    Q_PROPERTY(QVariant creditBalance READ creditBalance NOTIFY creditBalanceChanged)
    /// The hook question on show: {prompt, message, source, options: [{key, label, description}]},
    /// or null.
    Q_PROPERTY(QVariant hookPrompt READ hookPrompt NOTIFY chatStateChanged)
    /// What waits in the conversation's queue: {rows: [{marker, text}], more: "还有 N 条任务通知" or ""}.
    Q_PROPERTY(QVariantMap queuePreview READ queuePreview NOTIFY queueChanged)
    /// The rewind asked for in this conversation: {uuid, preview}, or null.
    Q_PROPERTY(QVariant pendingRewind READ pendingRewind NOTIFY pendingRewindChanged)
    /// The uuid of the cut-off or failed answer that ends the conversation while idle ("" when
    /// there is none): its row offers to ask again.
    Q_PROPERTY(QString retryableAnswer READ retryableAnswer NOTIFY chatStateChanged)
    /// How much of the conversation the transcript shows: "quiet", "normal" or "verbose".
    Q_PROPERTY(QString displayMode READ displayMode NOTIFY displayModeChanged)
    /// The ask on show, as a map ("kind": "confirm" or "choice", then the ask's fields), or null.
    Q_PROPERTY(QVariant pendingAsk READ pendingAsk NOTIFY pendingAskChanged)
    /// The registered personas in order: [{id, name, icon, alwaysEnabled}].
    Q_PROPERTY(QVariantList personas READ personas NOTIFY personasChanged)
    /// The user's enabled persona ids ("general" and "office" while the settings are not loaded).
    Q_PROPERTY(QStringList enabledPersonaIds READ enabledPersonaIds NOTIFY personasChanged)
    /// The persona of the conversation about to start: the one picked for it, else the user's
    /// active persona.
    Q_PROPERTY(QString draftPersonaId READ draftPersonaId NOTIFY personasChanged)
public:
    /// Not default-constructible, so that QML takes the composition's context through create().
    explicit ChatSessionContext(QObject *parent);
    ~ChatSessionContext() override;
    static ChatSessionContext *create(QQmlEngine *engine, QJSEngine *);
    /// The queue preview of a queue snapshot: prompts ("↳") and shell input (">") in queue
    /// order, then at most three task notifications ("◷", "后台任务完成") and a count of the rest.
    static QVariantMap buildQueuePreview(const std::vector<std::shared_ptr<const QueuedCommand>> &snapshot);

    /// Follows the scope's chat providers from now on (none: nobody is signed in).
    void followAuthScope(AuthScope *auth);

    /// The composer's unsent text per conversation; a change of user forgets them.
    ComposerDrafts &composerDrafts() { return _composerDrafts; }
    void setProviders(DurevudChatProviders *providers);
    DurevudChatProviders *providers() const;
    /// The conversations' prompt suggestions the composer shows and sends (none: no suggestions).
    PromptSuggestionStore *promptSuggestions() const;
    void setPromptSuggestions(PromptSuggestionStore *suggestions);
    /// Text other pages hand over to this chat's composer (none: nothing is handed over).
    PendingInputProvider *handOvers() const;
    void setHandOvers(PendingInputProvider *handOvers);
    /// The user's settings the persona button reads and writes (none: the defaults, no writes).
    void attachSettings(SettingsContext *settings);

    bool available() const { return !_providers.isNull(); }
    QString conversationId() const { return _conversationId; }
    ChatRowListModel *rowModel() const { return _rows; }
    bool busy() const { return _busy; }
    QString errorText() const { return _errorText; }
    QVariant streamingText() const { return _streamingText; }
    QVariant streamingThinking() const { return _streamingThinking; }
    bool hasMoreHistory() const { return _hasMoreHistory; }
    bool isLoadingHistory() const { return _isLoadingHistory; }
    bool hasPendingAsk() const { return _hasPendingAsk; }
    QVariant bashModeInput() const { return _bashModeInput; }
    QString bashModeCwd() const { return _bashModeCwd; }
    QVariant bashModeProgress() const { return _bashModeProgress; }
    QVariant liveBudgetTokens() const { return _liveBudgetTokens; }
    QVariant liveBudgetLimit() const { return _liveBudgetLimit; }
    QStringList activeHookLabels() const { return _activeHookLabels; }
    bool autoModeChecking() const;
    QVariant creditBalance() const { return _creditBalance; }
    /// The balance stream shown (none: signed out).
    void setBalanceStream(BalanceStream *balance);
    QVariant hookPrompt() const { return _hookPrompt; }
    QVariantMap queuePreview() const { return _queuePreview; }
    QVariant pendingRewind() const;
    bool canRedoRewind() const;
    QString retryableAnswer() const;
    QString displayMode() const;

    QVariantList personas() const;
    QStringList enabledPersonaIds() const;
    QString draftPersonaId() const;
    /// Picks the persona of the conversation about to start; it also becomes the user's active
    /// persona in the settings.
    Q_INVOKABLE void selectDraftPersona(const QString &personaId);

    /// Sends the composer's text in the current conversation (on none, the send creates one).
    /// False when it was not taken: blank text, or no signed-in chat. Input the chat refuses
    /// later comes back through inputHandedBack.
    Q_INVOKABLE bool send(const QString &text);
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void loadOlder();

    /// Answers the hook question on show with an option key; null or undefined skips it.
    Q_INVOKABLE void answerHookPrompt(const QVariant &key);
    /// Asks to rewind to a user message of the current conversation (the rewind card shows).
    Q_INVOKABLE void requestRewind(const QString &messageUuid);
    Q_INVOKABLE void dismissRewind();
    /// The code a rewind to the message would restore: {files, insertions, deletions}, or null
    /// when no snapshot was taken for it.
    Q_INVOKABLE QVariant rewindDiffStats(const QString &messageUuid) const;
    /// Restores what `option` names ("both", "conversation", "code") and closes the card.
    Q_INVOKABLE void rewind(const QString &messageUuid, const QString &option);
    Q_INVOKABLE void redoRewind();
    /// Asks again the question whose cut-off or failed answer the row (its key) shows.
    Q_INVOKABLE void retryAnswer(const QString &rowKey);
    /// Undoes the last rewind of the current conversation; returns when it is done (failures
    /// are logged).
    QCoro::Task<void> awaitRedoRewind();
    /// The running shell call's card actions: move it to the background (it becomes a task of
    /// the conversation) or stop that one call. False when no such call runs.
    Q_INVOKABLE bool moveShellToBackground(const QString &toolUseId);
    /// The same for the bash-mode command that runs in the current conversation.
    Q_INVOKABLE bool moveBashModeToBackground();
    Q_INVOKABLE bool cancelToolCall(const QString &toolUseId);
    // Answers to the ask on show. Each reports askAnswered(toolUseId) once it is handled (the
    // resumed turn included); an answer to an ask no longer shown does nothing.
    QVariant pendingAsk() const { return _pendingAsk; }
    /// `choice`: "allowOnce", "alwaysAllow" or "deny"; the texts may be null.
    Q_INVOKABLE void resolvePending(const QString &choice, const QVariant &acceptFeedback = QVariant(),
                                    const QVariant &editedPlan = QVariant(), const QVariant &editedRuleContent = QVariant());
    Q_INVOKABLE void rejectPendingWithReason(const QString &reason);
    /// `index`: the position of the approval among the ask's extra approvals.
    Q_INVOKABLE void resolvePlanApproval(int index, const QVariant &acceptFeedback = QVariant(),
                                         const QVariant &editedPlan = QVariant());
    Q_INVOKABLE void submitChoice(const QVariantMap &answers, const QVariant &annotations = QVariant());
    Q_INVOKABLE void dismissChoice();
    // ---- The composer ----
    /// Sends composed text with the attachments its chips stood for (they were taken out of the
    /// pending lists by the composer); false when it was not taken.
    bool sendComposed(const QString &text, std::vector<ChatImageRef> images, std::vector<ChatFileRef> files);
    std::vector<ChatImageRef> pendingImages() const;
    std::vector<ChatFileRef> pendingFiles() const;
    void setPendingImages(std::vector<ChatImageRef> images);
    void setPendingFiles(std::vector<ChatFileRef> files);
    /// Whether the current conversation's loaded queue holds messages the user may edit.
    Q_INVOKABLE bool hasEditableQueued() const;
    /// Takes the editable queued messages of the current conversation out, merged with the
    /// input; none when the queue is not loaded or holds none.
    std::optional<PoppedEditable> popEditableQueued(int caret, const QString &currentInput);
    std::optional<QString> signedInUserId() const;
    /// The skills "/name" runs in the open conversation.
    CommandList skillCommands() const;
    /// The page's attach handlers: images are stored and become image chips, other files
    /// become file chips. Failures are shown as toasts.
    QCoro::Task<void> attachFiles(QStringList paths);
    QCoro::Task<void> attachImage(QByteArray bytes);
    /// Files dropped on the chat from outside the application; a drop without a local file
    /// asks for one.
    Q_INVOKABLE void attachDroppedFiles(const QList<QUrl> &urls);

Q_SIGNALS:
    void providersChanged();
    void conversationChanged();
    void chatStateChanged();
    /// The chat refused a sent text: the composer puts it back.
    void inputHandedBack(const QString &text);
    void queueChanged();
    void pendingRewindChanged();
    void displayModeChanged();
    void pendingAskChanged();
    void autoModeCheckingChanged();
    void creditBalanceChanged();
    void personasChanged();
    void askAnswered(const QString &toolUseId);
    /// The same with the attachments the refused message carried.
    void composerInputHandedBack(const QString &text, const std::vector<tl::ChatImageRef> &images,
                                 const std::vector<tl::ChatFileRef> &files);
    void imageChipAdded();
    void fileChipAdded();
    void imageChipRemoved(int ordinal);
    void fileChipRemoved(int ordinal);

private:
    void setAutoModeChecking(AutoModeCheckingState *checking);
    void followConversation(const QString &conversationId);
    void followToolRegistry();
    void applyState(const ChatState &state);
    void takeHandedBack(const QString &conversationId);
    void followQueue();
    void refreshQueuePreview();

    QPointer<DurevudChatProviders> _providers;
    QMetaObject::Connection _scopeConnection;
    ChatRowListModel *_rows;
    QString _conversationId;
    bool _busy = false;
    QString _errorText;
    ComposerDrafts _composerDrafts;
    QVariant _streamingText = QVariant::fromValue(nullptr);
    QVariant _streamingThinking = QVariant::fromValue(nullptr);
    bool _hasMoreHistory = false;
    bool _isLoadingHistory = false;
    bool _hasPendingAsk = false;
    QVariant _bashModeInput = QVariant::fromValue(nullptr);
    QString _bashModeCwd;
    QVariant _bashModeProgress = QVariant::fromValue(nullptr);
    QVariant _liveBudgetTokens;
    QVariant _liveBudgetLimit;
    QStringList _activeHookLabels;
    QPointer<BalanceStream> _balance;
    QPointer<AutoModeCheckingState> _autoModeChecking;
    QPointer<PromptSuggestionStore> _promptSuggestions;
    QPointer<PendingInputProvider> _handOvers;
    QPointer<SettingsContext> _settings;
    QMetaObject::Connection _settingsFollow;
    QVariant _creditBalance;
    QVariant _hookPrompt = QVariant::fromValue(nullptr);
    QVariantMap _queuePreview;
    std::shared_ptr<CommandQueue> _queue;
    QMetaObject::Connection _queueConnection;
    QHash<QString, QString> _pendingRewind;  // conversation id → target message uuid
    QVariant _pendingAsk = QVariant::fromValue(nullptr);
    QString _pendingAskId;
};

}  // namespace tl
