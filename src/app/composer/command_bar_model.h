#pragma once
// The state and logic behind the agent chat's composer: the text with its chips and their
// per-conversation pending lists, the send that turns chips back into text, the slash panel,
// bash mode with the ghost completion and history recall, pulling queued messages back, the
// paste that routes files, bitmaps and text, and pasted-text references. The view (the
// CommandBar QML) reports every edit and key here and applies the texts it is handed back.
//
// The model reaches the chat through ComposerHost and the clipboard through ComposerClipboard,
// so the logic runs without a window or a signed-in chat in tests.
#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/components/row_list_model.h"
#include "app/composer/composer_drafts.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "query/command_queue.h"
#include "prompts/commands/command_suggestions.h"
#include "services/prompt_suggestion/prompt_suggestion.h"
#include "types/chat_file_ref.h"
#include "types/chat_image_ref.h"

namespace tl {

class PendingInputProvider;

/// What the composer needs of the chat it sends to.
class ComposerHost {
public:
    virtual ~ComposerHost() = default;
    /// The current conversation ("" for none).
    virtual QString conversationId() const = 0;
    virtual bool busy() const = 0;
    virtual std::vector<ChatImageRef> pendingImages() const = 0;
    virtual std::vector<ChatFileRef> pendingFiles() const = 0;
    virtual void setPendingImages(std::vector<ChatImageRef> images) = 0;
    virtual void setPendingFiles(std::vector<ChatFileRef> files) = 0;
    /// Hands the text and attachments to the chat without waiting; false when it was not taken.
    virtual bool send(const QString &text, std::vector<ChatImageRef> images, std::vector<ChatFileRef> files) = 0;
    virtual void cancelTurn() = 0;
    /// Where the unsent text of each conversation (key "" before the first send) is kept: in the
    /// chat behind the host, so that it outlives the bar (a visit to another page must not lose
    /// what was typed); by default in the host itself.
    virtual ComposerDrafts *drafts() const { return &_ownDrafts; }
    std::optional<QString> draft(const QString &key) const {
        const ComposerDrafts *kept = drafts();
        return kept ? kept->draft(key) : std::nullopt;
    }
    void keepDraft(const QString &key, const QString &text) {
        if (ComposerDrafts *kept = drafts()) kept->keep(key, text);
    }
    void dropDraft(const QString &key) {
        if (ComposerDrafts *kept = drafts()) kept->drop(key);
    }

    /// Whether the last rewind of the conversation can still be undone, and the undo itself.
    virtual bool canRedoRewind() const { return false; }
    virtual QCoro::Task<void> redoRewind() { co_return; }
    /// The conversation's queue is loaded and holds something the user may edit.
    virtual bool hasEditableQueued() const = 0;
    virtual std::optional<PoppedEditable> popQueued(int caret, const QString &text) = 0;
    /// The signed-in user, for the shell history.
    virtual std::optional<QString> userId() const = 0;
    /// The commands offered in the slash panel.
    virtual CommandList commands() const = 0;
    /// Where the conversation's prompt suggestion is kept, shown and sent from; none for a chat
    /// that offers none (a guess of what the user asks the assistant next is no message for a
    /// friend).
    virtual PromptSuggestionStore *promptSuggestions() const { return nullptr; }
    /// Text other pages hand over to the composer (none: nothing is handed over).
    virtual PendingInputProvider *handOvers() const { return nullptr; }
    /// The page's attach handlers.
    virtual QCoro::Task<void> pasteFiles(QStringList paths) = 0;
    virtual QCoro::Task<void> pasteImage(QByteArray bytes) = 0;

private:
    mutable ComposerDrafts _ownDrafts;
};

/// The three reads of the clipboard the paste needs; each gives nothing on failure.
class ComposerClipboard {
public:
    virtual ~ComposerClipboard() = default;
    virtual QString text() const = 0;
    virtual QStringList files() const = 0;
    virtual QByteArray imageBytes() const = 0;
};

class CommandBarModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool bashMode READ bashMode NOTIFY textStateChanged)
    Q_PROPERTY(QString bashGhost READ bashGhostText NOTIFY textStateChanged)
    /// The chips of the text in order {position, kind, ordinal, label, ref}, changed in place.
    Q_PROPERTY(tl::RowListModelBase *chips READ chipModel CONSTANT)
    Q_PROPERTY(bool slashOpen READ slashOpen NOTIFY slashChanged)
    /// The slash panel's rows {label, description}, changed in place so that the open panel keeps
    /// its scroll position.
    Q_PROPERTY(tl::RowListModelBase *slashSuggestions READ slashSuggestionModel CONSTANT)
    Q_PROPERTY(QString slashHint READ slashHintText NOTIFY slashChanged)
    Q_PROPERTY(int slashIndex READ slashIndex NOTIFY slashChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool undoAvailable READ undoAvailable NOTIFY busyChanged)
    /// The prompt suggestion the empty input shows as its placeholder ("" for none).
    Q_PROPERTY(QString promptSuggestion READ shownPromptSuggestion NOTIFY promptSuggestionChanged)
public:
    explicit CommandBarModel(QObject *parent = nullptr);
    ~CommandBarModel() override;

    /// A model QML makes follows the chat session of its engine, from before any property is set.
    void classBegin() override;
    /// A model QML made inside a bar detaches once the bar leaves its window.
    void componentComplete() override;

    /// Replaces the chat and clipboard behind the composer (the defaults follow ChatSession and
    /// the system clipboard). The model does not own them.
    void setHost(ComposerHost *host);
    void setClipboard(ComposerClipboard *clipboard);
    /// The time in epoch milliseconds: the paste debounce, a suggestion's shown and accepted marks
    /// (tests replace it).
    void setClock(std::function<qint64()> clock) { _clock = std::move(clock); }

    // ---- What the view reads ----
    const QString &text() const { return _text; }
    QString viewText() const;
    int caret() const { return _caret; }
    bool bashMode() const { return _text.startsWith(u'!'); }
    const std::optional<QString> &bashGhost() const { return _bashGhost; }
    QString bashGhostText() const { return _bashGhost.value_or(QString()); }
    QVariantList chips() const;
    RowListModelBase *chipModel() const { return _chipRows.get(); }
    bool slashOpen() const { return _slash.open; }
    const std::vector<SlashCommandSuggestion> &slashSuggestions() const { return _slash.suggestions; }
    QVariantList slashSuggestionRows() const;
    RowListModelBase *slashSuggestionModel() const { return _slashRows.get(); }
    QString slashHintText() const { return _slash.hint.value_or(QString()); }
    int slashIndex() const { return _slashIndex; }
    bool busy() const;
    bool undoAvailable() const { return _host && _host->canRedoRewind(); }
    QString shownPromptSuggestion() const;
    QString conversationKey() const;
    CommandList pendingSlashCommands() const { return _pendingSlash.value(conversationKey()); }
    QMap<int, QString> pastedTextRefs() const { return _pastedRefs.value(conversationKey()); }

    // ---- What the view reports ----
    /// Every change of the field's text or selection (the view's text, with its stand-in for
    /// the image sentinel).
    Q_INVOKABLE void textEdited(const QString &viewText, int cursor, int selectionStart, int selectionEnd);
    /// Enter: sends the composed text; true when the chat took it (the input is then cleared).
    Q_INVOKABLE bool send();
    /// A key the field got first; true when the composer handled it.
    Q_INVOKABLE bool handleKey(int key, int modifiers);
    /// The paste shortcut: debounced, then the clipboard is read and routed.
    Q_INVOKABLE void paste();
    Q_INVOKABLE void selectSlash(int index);
    /// The close button of a chip.
    Q_INVOKABLE void removeChip(int kind, int ordinal);
    Q_INVOKABLE void cancelTurn();
    /// The undo button: undoes the last rewind, then clears the input.
    Q_INVOKABLE void undoRewind();
    /// Appends the text another page handed to the composer (once), after one space when the
    /// input ends in neither a space nor a line break; the caret goes to the end.
    Q_INVOKABLE void takePendingAppend();
    /// A bar made anew (its page came back) takes up what was typed before it went; called
    /// once the view is listening.
    Q_INVOKABLE void restoreDraft();
    /// What a chip's tap opens: an image's source address, a file's path ("" for none).
    Q_INVOKABLE QString chipTarget(int kind, int ordinal) const;
    /// The bar left its window and is on its way out (its item is deleted later, and a rebuilt
    /// page already shows a bar of its own): the model lets go of the chat, so that only the
    /// shown composer takes what the chat hands back and keeps the draft. For good: a bar never
    /// comes back into a window.
    void detach();

    // ---- What the chat reports (the host adapter calls these) ----
    void conversationChanged(const QString &conversationId);
    void imageChipAdded();
    void fileChipAdded();
    void imageChipRemoved(int ordinal);
    void fileChipRemoved(int ordinal);
    /// A refused send: the text comes back before whatever was typed since, with its chips.
    void inputHandedBack(const QString &text, const std::vector<ChatImageRef> &images,
                         const std::vector<ChatFileRef> &files);
    /// The chat's state changed: whether it is busy, whether a rewind can be undone.
    void busyChangedByHost() { Q_EMIT busyChanged(); }

    /// Awaits the paste routing of the clipboard as it is now (no debounce).
    QCoro::Task<void> readAndDispatchPaste();
    /// Inserts pasted text, or stores a long one and inserts its reference marker.
    void insertPastedText(const QString &text);
    /// Loads the user's shell history; returns when it is in.
    QCoro::Task<void> loadBashHistory();

Q_SIGNALS:
    /// The view must show this text (view form) with the caret at `caret`.
    void inputReplaced(const QString &viewText, int caret);
    void focusRequested();
    void textStateChanged();
    void chipsChanged();
    void slashChanged();
    void busyChanged();
    void promptSuggestionChanged();

private:
    struct SlashState {
        bool open = false;
        std::vector<SlashCommandSuggestion> suggestions;
        std::optional<QString> hint;
        std::optional<MidInputSlashCommand> midToken;
    };

    void setInput(const QString &text, int caret);
    void onTextChanged();
    void syncOrphanedChips();
    void recomputeBashGhost();
    void recomputeSlash();
    SlashState computeSlash() const;
    std::optional<QString> argumentHintFor(const CommandPtr &command, const QString &text, int space, bool endsAfterSpace) const;
    void applySlashSelection(const SlashCommandSuggestion &suggestion);
    void insertText(const QString &text);
    void insertSentinelAtCaret(QChar sentinel);
    void removeSentinelByOrdinal(QChar sentinel, int ordinal);
    bool handleArrowUp();
    void popQueued();
    void acceptBashGhost();
    void recallBashHistory(int step);
    QCoro::Task<void> recallAfterLoad(int step);
    QCoro::Task<void> ghostAfterLoad();
    QCoro::Task<void> redoRewindThenClear();
    CommandList offeredCommands() const;
    std::optional<PromptSuggestion> currentPromptSuggestion() const;
    /// Stamps the suggestion shown once the placeholder has shown it.
    void markPromptSuggestionShown();

    /// None once detached. The own host outlives the detach (a send in progress still holds it).
    ComposerHost *_host = nullptr;
    std::unique_ptr<ComposerHost> _ownHost;
    QMetaObject::Connection _suggestionConnection;
    QMetaObject::Connection _handOverConnection;
    ComposerClipboard *_clipboard = nullptr;
    std::unique_ptr<ComposerClipboard> _ownClipboard;
    std::function<qint64()> _clock;

    QString _text;
    int _caret = 0;
    int _selStart = 0;
    int _selEnd = 0;
    QString _lastText;
    bool _skipNextChipSync = false;
    QString _convId;

    QHash<QString, CommandList> _pendingSlash;
    QHash<QString, QMap<int, QString>> _pastedRefs;

    QStringList _bashHistory;
    bool _historyLoading = false;
    int _historyIndex = -1;
    QString _historyDraft;
    std::optional<QString> _bashGhost;

    SlashState _slash;
    std::unique_ptr<MapListModel> _slashRows;
    std::unique_ptr<MapListModel> _chipRows;
    int _slashIndex = 0;
    std::optional<QString> _slashDismissedText;
    mutable std::optional<CommandList> _commandsCache;

    std::optional<qint64> _lastPasteMs;
};

}  // namespace tl
