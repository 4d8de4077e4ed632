/*
 * Holds the state of the composer's input: its text, caret and selection, the chips in it, the
 * slash panel, bash history and pastes. Nearly every change, typed or made by code, ends in
 * onTextChanged, which keeps the draft, drops the entries of deleted chips, recomputes ghost and
 * panel, and then signals. Chips live twice, as sentinels in the text and as entries in pending
 * lists (images and files with the host, slash commands here), and the two must stay in the same
 * order. Code that changes both sides itself sets _lastText or the skip flag first, so that the
 * comparison does not drop entries again.
 */
#include "app/composer/command_bar_model.h"

#include <QDateTime>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "app/composer/chat_session_composer_host.h"
#include "app/composer/chip_text.h"
#include "app/composer/clipboard_paste.h"
#include "app/guarded_launcher.h"
#include "app/state/pending_input_provider.h"
#include "types/chat_file_ref_text.h"
#include "utils/log.h"
#include "utils/shell/exec_shell.h"
#include "utils/shell/shell_history.h"

namespace tl {

namespace {

constexpr int kPasteDebounceMs = 400;

// One character is swapped for one character, so caret, selection and chip positions mean the same
// in the field's text and in _text.
QString toViewText(QString text) { return text.replace(kImageSentinel, kImageSentinelView); }
QString fromViewText(QString text) { return text.replace(kImageSentinelView, kImageSentinel); }

QStringList commandNamesOf(const CommandList &commands) {
    QStringList names;
    // A null command still yields a name, an empty one, so that the k-th name keeps belonging to
    // the k-th slash sentinel.
    for (const CommandPtr &c : commands) names << (c ? getCommandName(*c) : QString());
    return names;
}

// Positions refer to the list as it was passed in: removing {0, 2} from [a, b, c] gives [b].
template <typename T>
std::vector<T> withoutPositions(const std::vector<T> &list, const QSet<int> &positions) {
    std::vector<T> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!positions.contains(int(i))) out.push_back(list[i]);
    return out;
}

}  // namespace

CommandBarModel::CommandBarModel(QObject *parent)
    : QObject(parent),
      _slashRows(std::make_unique<MapListModel>(QList<QByteArray>{"label", "description"}, QStringLiteral("label"))),
      _chipRows(std::make_unique<MapListModel>(QList<QByteArray>{"position", "kind", "ordinal", "label", "ref"},
                                               QStringList{QStringLiteral("kind"), QStringLiteral("ordinal")})) {
    // The two row models are connected before setHost below, whose chipsChanged then already fills
    // the chip rows.
    connect(this, &CommandBarModel::chipsChanged, this, [this] { _chipRows->setRows(chips()); });
    connect(this, &CommandBarModel::slashChanged, this, [this] { _slashRows->setRows(slashSuggestionRows()); });
    _clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    setHost(nullptr);
    setClipboard(nullptr);
    // The placeholder follows the suggestion (see setHost), the text, the slash panel and the
    // chat's busy state.
    for (auto changed : {&CommandBarModel::textStateChanged, &CommandBarModel::slashChanged, &CommandBarModel::busyChanged})
        connect(this, changed, this, &CommandBarModel::promptSuggestionChanged);
    connect(this, &CommandBarModel::promptSuggestionChanged, this, [this] {
        if (const auto s = currentPromptSuggestion(); s && s->shownAt == 0 && !shownPromptSuggestion().isEmpty())
            QTimer::singleShot(0, this, &CommandBarModel::markPromptSuggestionShown);
    });
}

void CommandBarModel::takePendingAppend() {
    PendingInputProvider *handOvers = _host ? _host->handOvers() : nullptr;
    // Taking the text hands it over once. It is appended after what was typed, with a space if
    // needed: "fix" and "bug" become "fix bug".
    const std::optional<QString> pending = handOvers ? handOvers->takePendingComposerAppend() : std::nullopt;
    if (!pending || pending->isEmpty()) return;
    QString text = _text;
    if (!text.isEmpty() && !text.endsWith(u' ') && !text.endsWith(u'\n')) text += u' ';
    text += *pending;
    setInput(text, int(text.size()));
    Q_EMIT focusRequested();
}

CommandBarModel::~CommandBarModel() = default;

void CommandBarModel::classBegin() {
    // Only the default host built in the constructor is built again; a host that was passed in
    // stays.
    if (_ownHost) setHost(nullptr);
}

// Null makes the bar build and own a default host, while a host that is passed in stays the
// caller's. The bar's connections move to the new host, and the command cache goes because the
// commands come from the host. The text is left as it is.
void CommandBarModel::setHost(ComposerHost *host) {
    if (!host) {
        _ownHost = makeChatSessionComposerHost(this);
        host = _ownHost.get();
    } else {
        _ownHost.reset();
    }
    _host = host;
    disconnect(_suggestionConnection);
    if (PromptSuggestionStore *suggestions = _host->promptSuggestions())
        _suggestionConnection = connect(suggestions, &PromptSuggestionStore::suggestionChanged, this, [this](const QString &id) {
            // The store reports for every conversation by id; only the one this bar shows matters.
            if (id == conversationKey()) Q_EMIT promptSuggestionChanged();
        });
    disconnect(_handOverConnection);
    if (PendingInputProvider *handOvers = _host->handOvers())
        _handOverConnection = connect(handOvers, &PendingInputProvider::pendingComposerAppendChanged, this, &CommandBarModel::takePendingAppend);
    _convId = _host->conversationId();
    _commandsCache.reset();
    Q_EMIT busyChanged();
    Q_EMIT chipsChanged();
}

void CommandBarModel::componentComplete() {
    // Here and not in the bar's QML: the loader that drops a page ends its QML context before it
    // takes the page out of the window, so a QML handler of the bar never runs then.
    if (auto *bar = qobject_cast<QQuickItem *>(parent()))
        connect(bar, &QQuickItem::windowChanged, this, [this](QQuickWindow *window) {
            if (!window) detach();
        });
}

// After this the methods that need a host do nothing or return empty values. _ownHost is not
// destroyed here, because a send in progress may still be working with it.
void CommandBarModel::detach() {
    _host = nullptr;
    disconnect(_suggestionConnection);
    disconnect(_handOverConnection);
}

void CommandBarModel::restoreDraft() {
    // A draft is restored only into an empty input, so it cannot overwrite something already
    // typed.
    if (!_host || !_text.isEmpty()) return;
    const std::optional<QString> kept = _host->draft(_convId);
    if (!kept || kept->isEmpty()) return;
    _lastText = *kept;  // the conversation's chips stay with its draft
    setInput(*kept, int(kept->size()));
}

void CommandBarModel::setClipboard(ComposerClipboard *clipboard) {
    if (!clipboard) {
        _ownClipboard = makeSystemComposerClipboard();
        clipboard = _ownClipboard.get();
    } else {
        _ownClipboard.reset();
    }
    _clipboard = clipboard;
}

QString CommandBarModel::viewText() const { return toViewText(_text); }

bool CommandBarModel::busy() const { return _host && _host->busy(); }

// Looked up afresh on each call, so it follows a change of conversation; empty without a host, a
// store or a stored suggestion.
std::optional<PromptSuggestion> CommandBarModel::currentPromptSuggestion() const {
    PromptSuggestionStore *suggestions = _host ? _host->promptSuggestions() : nullptr;
    return suggestions ? suggestions->suggestion(conversationKey()) : std::nullopt;
}

// The stored suggestion counts as shown only while nothing competes with it: no slash panel or
// hint, no text and no running turn.
QString CommandBarModel::shownPromptSuggestion() const {
    if (_slash.open || !_slash.suggestions.empty() || !_text.isEmpty() || busy()) return {};
    const std::optional<PromptSuggestion> suggestion = currentPromptSuggestion();
    return suggestion ? suggestion->suggestionText : QString();
}

void CommandBarModel::markPromptSuggestionShown() {
    const std::optional<PromptSuggestion> suggestion = currentPromptSuggestion();
    // This runs later than the signal that asked for it, so all conditions are tested again; text
    // typed in between leaves the suggestion unmarked. An existing suggestion also proves that
    // _host is set.
    if (!suggestion || suggestion->shownAt != 0 || shownPromptSuggestion().isEmpty()) return;
    _host->promptSuggestions()->setSuggestion(conversationKey(), suggestion->copyWith(_clock()));
}

// The key for pending slash commands, pasted texts and suggestions, asked from the host at each
// call. _convId is a separate value: the conversation the current text belongs to, which changes
// only in setHost and conversationChanged.
QString CommandBarModel::conversationKey() const { return _host ? _host->conversationId() : QString(); }

QVariantList CommandBarModel::chips() const {
    QVariantList out;
    if (!_host) return out;
    const std::vector<ChatImageRef> images = _host->pendingImages();
    const std::vector<ChatFileRef> files = _host->pendingFiles();
    const CommandList commands = pendingSlashCommands();
    int counts[3] = {0, 0, 0};
    int p = 0;
    while (const std::optional<SentinelHit> hit = nextSentinel(_text, p)) {
        // Ordinals are counted per kind: the order image, file, image gives image 0, file 0, image
        // 1. The number in an image's label is the entry's own index and can differ from its
        // ordinal.
        const int k = counts[int(hit->kind)]++;
        QString label;
        QVariantMap ref;
        if (hit->kind == ChipKind::image && k < int(images.size())) {
            const ChatImageRef &image = images[std::size_t(k)];
            label = QStringLiteral("[Image #") + QString::number(image.index) + u']';
            ref = {{"index", image.index}, {"sourceUrl", image.sourceUrl}, {"thumbnail", image.thumbnailB64.value_or(QString())}};
        }
        else if (hit->kind == ChipKind::file && k < int(files.size())) {
            const QString name = fileRefFileName(files[std::size_t(k)]);
            label = name + fileRefLineRangeSuffix(files[std::size_t(k)]);
            ref = {{"fileName", name}};
        }
        else if (hit->kind == ChipKind::slash && k < int(commands.size()) && commands[std::size_t(k)])
            label = u'/' + getCommandName(*commands[std::size_t(k)]);
        // A sentinel without an entry still gets a row, with an empty label, so the ordinals of
        // the later chips stay right.
        out << QVariantMap{{"position", hit->position}, {"kind", int(hit->kind)}, {"ordinal", k}, {"label", label}, {"ref", ref}};
        p = hit->position + 1;
    }
    return out;
}

QVariantList CommandBarModel::slashSuggestionRows() const {
    QVariantList rows;
    for (const SlashCommandSuggestion &s : _slash.suggestions)
        rows << QVariantMap{{"label", s.displayText}, {"description", s.description}};
    return rows;
}

// ---- Text changes ----

void CommandBarModel::setInput(const QString &text, int caret) {
    _text = text;
    _caret = _selStart = _selEnd = std::clamp(caret, 0, int(text.size()));
    // The field takes the text first, so that whatever it reports while the change signals run
    // (a re-highlight re-announces its text) is already the new text.
    Q_EMIT inputReplaced(viewText(), _caret);
    onTextChanged();
}

void CommandBarModel::textEdited(const QString &view, int cursor, int selectionStart, int selectionEnd) {
    const QString text = fromViewText(view);
    // The field echoes what setInput gave it; an identical report ends here. A move of the caret
    // alone goes on, because the slash panel and the argument hints depend on where the caret
    // stands.
    if (text == _text && cursor == _caret && selectionStart == _selStart && selectionEnd == _selEnd) return;
    _text = text;
    _caret = cursor;
    _selStart = std::min(selectionStart, selectionEnd);
    _selEnd = std::max(selectionStart, selectionEnd);
    onTextChanged();
}

void CommandBarModel::onTextChanged() {
    // The draft goes under _convId, the conversation the text belongs to, which may not yet be the
    // one the host reports.
    if (_host) _host->keepDraft(_convId, _text);
    _slashDismissedText.reset();
    _slashIndex = 0;
    abortPromptSuggestion();  // typing cancels a suggestion still being worked out
    // Must come before recomputeSlash and chipsChanged: both match sentinels to list entries by
    // ordinal, and until the entries of deleted chips are gone, later chips would be paired with
    // the wrong ones.
    syncOrphanedChips();
    recomputeBashGhost();
    recomputeSlash();
    Q_EMIT textStateChanged();
    Q_EMIT chipsChanged();
}

// Compares the text with the last one seen and drops the entries whose sentinels were deleted.
// With images [A, B] and the first sentinel deleted, ordinal 0 goes, and the remaining sentinel,
// now ordinal 0, stands for B.
void CommandBarModel::syncOrphanedChips() {
    const QString previous = _lastText;
    const QString current = _text;
    // Stored before any return, so the next comparison starts from this text even when this one is
    // skipped.
    _lastText = current;
    if (previous == current) return;
    if (_skipNextChipSync) {
        _skipNextChipSync = false;
        return;
    }
    // Two equal neighbouring sentinels leave the same text whichever is deleted; the caret is
    // passed on to tell them apart. With a selection it does not mark a single place, so none is
    // given.
    const std::optional<int> caret = _selStart == _selEnd ? std::optional<int>(_caret) : std::nullopt;
    const std::optional<std::pair<int, int>> removed = removedTextRange(previous, current, caret);
    if (!removed || !_host) return;
    const auto [start, end] = *removed;
    if (const QSet<int> images = removedSentinelOrdinals(previous, start, end, kImageSentinel); !images.isEmpty())
        _host->setPendingImages(withoutPositions(_host->pendingImages(), images));
    if (const QSet<int> files = removedSentinelOrdinals(previous, start, end, kFileSentinel); !files.isEmpty())
        _host->setPendingFiles(withoutPositions(_host->pendingFiles(), files));
    if (const QSet<int> slash = removedSentinelOrdinals(previous, start, end, kSlashSentinel); !slash.isEmpty())
        _pendingSlash[conversationKey()] = withoutPositions(_pendingSlash.value(conversationKey()), slash);
}

// ---- Send ----

bool CommandBarModel::send() {
    // The chat may rebuild the page, and so detach this bar, within its send: the send finishes
    // with the host it began with.
    ComposerHost *const host = _host;
    if (!host) return false;
    // Copies are taken now because emptying the input further down deletes the sentinels and with
    // them the pending entries.
    const std::vector<ChatImageRef> images = host->pendingImages();
    const CommandList commands = pendingSlashCommands();
    const std::vector<ChatFileRef> files = host->pendingFiles();
    QString text = _text;
    // Judged by the pending lists, so attachments can be sent without any typed text.
    const bool anyChips = !images.empty() || !commands.empty() || !files.empty();
    if (anyChips) text = expandChips(text, images, commandNamesOf(commands), files);
    const QString key = conversationKey();
    const std::optional<PromptSuggestion> suggestion = currentPromptSuggestion();
    if (text.trimmed().isEmpty() && !anyChips) {
        // An empty input sends the suggestion, once it has been shown and while the chat is idle.
        if (key.isEmpty() || !suggestion || busy() || suggestion->shownAt < 1) return false;
        host->promptSuggestions()->setSuggestion(key, suggestion->copyWith(std::nullopt, _clock()));
        text = suggestion->suggestionText;
    }

    const QMap<int, QString> refs = _pastedRefs.value(key);
    // Runs after the chips are expanded, so characters in a pasted text that happen to equal a
    // sentinel are not taken for chips.
    if (!refs.isEmpty()) text = expandPastedTextRefs(text, refs);

    // The input empties as the chat takes the message, before the chat acts on it: within its
    // send the chat may already create the first conversation and hand a refused prompt back,
    // and that prompt must land in the empty input (and its draft), not be wiped after it.
    const QString typed = _text;
    const int caret = _caret;
    const CommandList slashBefore = _pendingSlash.value(key);
    setInput(QString(), 0);
    if (!host->send(text, images, files)) {
        // A refused send keeps the text, its chips and its pasted texts where they are.
        host->setPendingImages(images);
        host->setPendingFiles(files);
        _pendingSlash[key] = slashBefore;
        _lastText = typed;  // the chips stay with the text
        setInput(typed, caret);
        return false;
    }
    // The suggestion is cleared after any accepted send, whether it was the text sent or not.
    if (suggestion && !key.isEmpty()) host->promptSuggestions()->setSuggestion(key, std::nullopt);
    // With the stored texts gone, the numbering of long pastes starts at 1 again. The emptied
    // history makes the next bash input load it anew, and index -1 means that no entry is being
    // recalled.
    _pastedRefs.remove(key);
    _pendingSlash.remove(key);
    _bashHistory.clear();
    _historyIndex = -1;
    return true;
}

// What opening a chip leads to: the image's source URL or the file's path. Slash chips have no
// target, and an ordinal past the end of its list gives an empty string.
QString CommandBarModel::chipTarget(int kind, int ordinal) const {
    if (!_host || ordinal < 0) return {};
    if (ChipKind(kind) == ChipKind::image) {
        const std::vector<ChatImageRef> images = _host->pendingImages();
        return ordinal < int(images.size()) ? images[std::size_t(ordinal)].sourceUrl : QString();
    }
    if (ChipKind(kind) == ChipKind::file) {
        const std::vector<ChatFileRef> files = _host->pendingFiles();
        return ordinal < int(files.size()) ? files[std::size_t(ordinal)].path : QString();
    }
    return {};
}

void CommandBarModel::cancelTurn() {
    if (_host && _host->busy()) _host->cancelTurn();
}

void CommandBarModel::undoRewind() {
    if (undoAvailable()) launchGuarded(this, redoRewindThenClear());
}

QCoro::Task<void> CommandBarModel::redoRewindThenClear() {
    QPointer<CommandBarModel> self(this);
    auto redo = _host->redoRewind();
    co_await std::move(redo);
    // The bar may have been destroyed during the wait, hence the guarded pointer.
    if (self) setInput(QString(), 0);
}

// ---- Chips from the chat ----

void CommandBarModel::insertSentinelAtCaret(QChar sentinel) {
    const TextEdit edit = insertSentinel(_text, _selStart, _selEnd, sentinel);
    setInput(edit.text, edit.caret);
}

// A detached bar takes none of the chat's reports: they are for the shown composer.

void CommandBarModel::imageChipAdded() {
    if (_host) insertSentinelAtCaret(kImageSentinel);
}
void CommandBarModel::fileChipAdded() {
    if (_host) insertSentinelAtCaret(kFileSentinel);
}

// Takes out only the sentinel; its entry must already be gone from the list. The flag stops the
// comparison from removing a second one: with images [A, B] and chip 0 removed the list is [B],
// and a comparison would then drop B as well.
void CommandBarModel::removeSentinelByOrdinal(QChar sentinel, int ordinal) {
    _skipNextChipSync = true;
    const std::optional<TextEdit> edit = removeSentinel(_text, sentinel, ordinal);
    if (!edit) {
        // No text change follows that would use the flag up; left set, it would make the next real
        // deletion keep its entries.
        _skipNextChipSync = false;
        return;
    }
    setInput(edit->text, edit->caret);
}

void CommandBarModel::imageChipRemoved(int ordinal) {
    if (_host) removeSentinelByOrdinal(kImageSentinel, ordinal);
}
void CommandBarModel::fileChipRemoved(int ordinal) {
    if (_host) removeSentinelByOrdinal(kFileSentinel, ordinal);
}

// Drops the entry first and the sentinel after it, as removeSentinelByOrdinal requires. An ordinal
// that is out of range, such as from an outdated row, changes nothing.
void CommandBarModel::removeChip(int kind, int ordinal) {
    if (!_host || ordinal < 0) return;
    switch (ChipKind(kind)) {
    case ChipKind::image: {
        std::vector<ChatImageRef> images = _host->pendingImages();
        if (ordinal >= int(images.size())) return;
        images.erase(images.begin() + ordinal);
        _host->setPendingImages(std::move(images));
        imageChipRemoved(ordinal);
        break;
    }
    case ChipKind::file: {
        std::vector<ChatFileRef> files = _host->pendingFiles();
        if (ordinal >= int(files.size())) return;
        files.erase(files.begin() + ordinal);
        _host->setPendingFiles(std::move(files));
        fileChipRemoved(ordinal);
        break;
    }
    case ChipKind::slash: {
        CommandList list = _pendingSlash.value(conversationKey());
        if (ordinal >= int(list.size())) return;
        list.erase(list.begin() + ordinal);
        _pendingSlash[conversationKey()] = list;
        removeSentinelByOrdinal(kSlashSentinel, ordinal);
        break;
    }
    }
    // Needed even after setInput's own signal: when the text held no such sentinel, setInput did
    // not run, yet the list has changed.
    Q_EMIT chipsChanged();
}

void CommandBarModel::conversationChanged(const QString &conversationId) {
    const QString previous = _convId;
    if (!_host || previous == conversationId) return;
    // Set before setInput, whose draft keeping would otherwise store the new conversation's text
    // under the previous one.
    _convId = conversationId;
    if (!previous.isEmpty()) _host->keepDraft(previous, _text);
    // Leaving "no conversation" for the one a first send just created keeps whatever was typed
    // meanwhile: that conversation has no draft of its own yet.
    const std::optional<QString> kept = _host->draft(conversationId);
    // From no conversation to a new one without a draft, the typed text stays. From conversation A
    // to B without a draft, the input is emptied instead.
    const bool fromFirstSend = previous.isEmpty() && !kept;
    _host->dropDraft(QString());
    if (!conversationId.isEmpty() && !fromFirstSend) {
        const QString draft = kept.value_or(QString());
        _lastText = draft;  // the new conversation's chips stay with its draft
        setInput(draft, int(draft.size()));
    }
    _commandsCache.reset();
    Q_EMIT busyChanged();
    Q_EMIT chipsChanged();
}

void CommandBarModel::inputHandedBack(const QString &text, const std::vector<ChatImageRef> &images,
                                      const std::vector<ChatFileRef> &files) {
    if (!_host) return;
    // The handed-back text goes in front of the present one and its attachments in front of the
    // pending ones. With A returned and B pending, the sentinels read A, B and so do the lists.
    // The caret lands between the two texts.
    const QString chipped = chipPoppedText(text, int(images.size()), files);
    // The returned attachments come before those of the text typed since, as their chips do.
    std::vector<ChatImageRef> allImages = images;
    for (const ChatImageRef &r : _host->pendingImages()) allImages.push_back(r);
    std::vector<ChatFileRef> allFiles = files;
    for (const ChatFileRef &f : _host->pendingFiles()) allFiles.push_back(f);
    _host->setPendingImages(std::move(allImages));
    _host->setPendingFiles(std::move(allFiles));
    _lastText = chipped + _text;  // nothing was deleted
    setInput(chipped + _text, int(chipped.size()));
    Q_EMIT focusRequested();
}

// ---- Slash panel ----

CommandList CommandBarModel::offeredCommands() const {
    if (!_commandsCache) {
        CommandList offered;
        if (_host)
            for (const CommandPtr &c : _host->commands())
                if (c && c->platforms.contains(QStringLiteral("desktop"))) offered.push_back(c);
        _commandsCache = offered;
    }
    return *_commandsCache;
}

std::optional<QString> CommandBarModel::argumentHintFor(const CommandPtr &command, const QString &text, int space,
                                                        bool endsAfterSpace) const {
    if (!command) return std::nullopt;
    // The command's fixed hint shows only straight after the first space, as in "/fix ". Later, as
    // in "/fix a ", the hint comes from the prompt's argument names and the arguments typed so
    // far.
    if (command->argumentHint && endsAfterSpace) return command->argumentHint;
    if (command->isPrompt() && text.endsWith(u' ')) {
        const auto &prompt = static_cast<const PromptCommand &>(*command);
        if (!prompt.argumentNames.isEmpty())
            return generateProgressiveArgumentHint(prompt.argumentNames, parseArguments(text.mid(space + 1)));
    }
    return std::nullopt;
}

// Works out the panel from text, caret and pending commands without changing them. The first case
// that applies wins: a slash chip before the caret, a text just dismissed, a text starting with
// "/", then a slash token in mid-text.
CommandBarModel::SlashState CommandBarModel::computeSlash() const {
    SlashState s;
    const CommandList commands = offeredCommands();
    const QString &text = _text;
    const int caret = std::clamp(_caret, 0, int(text.size()));

    const CommandList pending = pendingSlashCommands();
    if (!pending.empty()) {
        // The nearest slash chip to the left of the caret owns what is typed after it, up to the
        // caret. This case returns even without a hint, so a "/" typed among its arguments offers
        // no commands.
        const qsizetype last = text.left(caret).lastIndexOf(kSlashSentinel);
        if (last >= 0) {
            const int ordinal = sentinelOrdinalAt(text, int(last));
            if (ordinal >= 0 && ordinal < int(pending.size())) {
                const CommandPtr &command = pending[std::size_t(ordinal)];
                const QString typed = text.mid(last + 1, caret - last - 1);
                if (command && command->isPrompt()) {
                    const auto &prompt = static_cast<const PromptCommand &>(*command);
                    if (!prompt.argumentNames.isEmpty())
                        s.hint = generateProgressiveArgumentHint(prompt.argumentNames, parseArguments(typed));
                }
                s.open = s.hint.has_value();
                return s;
            }
        }
    }
    if (_slashDismissedText && *_slashDismissedText == text) return s;
    if (text.startsWith(u'/')) {
        if (hasCommandArgs(text)) return s;
        const qsizetype space = text.indexOf(u' ');
        if (space >= 0) {
            // For "/fix a" the space is at 4, and mid(1, 3) gives "fix". A known name or any
            // further text leaves at most a hint; an unknown name followed by blanks still gets
            // suggestions.
            const CommandPtr command = findCommand(text.mid(1, space - 1), commands);
            const QString rest = text.mid(space + 1).trimmed();
            if (command || !rest.isEmpty()) {
                s.hint = argumentHintFor(command, text, int(space), text.size() == space + 1);
                s.open = s.hint.has_value();
                return s;
            }
        }
        s.suggestions = generateCommandSuggestions(text, commands);
        s.open = !s.suggestions.empty();
        return s;
    }
    if (const std::optional<MidInputSlashCommand> mid = findMidInputSlashCommand(text, caret)) {
        std::vector<SlashCommandSuggestion> found = generateCommandSuggestions(mid->token, commands);
        if (!found.empty()) {
            s.open = true;
            s.suggestions = std::move(found);
            // Kept so that applySlashSelection replaces only this token; without it, a selection
            // replaces the whole input.
            s.midToken = mid;
        }
    }
    return s;
}

void CommandBarModel::recomputeSlash() {
    _slash = computeSlash();
    Q_EMIT slashChanged();
}

void CommandBarModel::selectSlash(int index) {
    if (index < 0 || index >= int(_slash.suggestions.size())) return;
    applySlashSelection(_slash.suggestions[std::size_t(index)]);
}

// The suggestion is a reference into _slash.suggestions, which setInput replaces through
// recomputeSlash. Its command must therefore be read before setInput is called.
void CommandBarModel::applySlashSelection(const SlashCommandSuggestion &suggestion) {
    const QString key = conversationKey();
    if (!_slash.midToken) {
        _pendingSlash[key] = CommandList{suggestion.command};
        _slashIndex = 0;
        setInput(QString(kSlashSentinel) + u' ', 2);
        return;
    }
    const MidInputSlashCommand token = *_slash.midToken;
    CommandList list = _pendingSlash.value(key);
    // The new chip's ordinal is the number of slash chips before the token.
    int before = 0;
    for (int i = 0; i < token.startPos && i < _text.size(); ++i)
        if (_text.at(i) == kSlashSentinel) ++before;
    // Inserted by ordinal, not appended: with one slash chip before the token and one after it,
    // the new command goes to index 1. The bound covers a list shorter than the sentinels in the
    // text.
    list.insert(list.begin() + std::min<std::ptrdiff_t>(before, std::ptrdiff_t(list.size())), suggestion.command);
    _pendingSlash[key] = list;
    // The token runs from its slash to the next space or sentinel. In "see /re" it starts at 4 and
    // ends at 7; the chip and a space take its place, and the caret lands at 6.
    int end = token.startPos + 1;
    while (end < _text.size() && !_text.at(end).isSpace() && _text.at(end) != kSlashSentinel &&
           _text.at(end) != kImageSentinel && _text.at(end) != kFileSentinel)
        ++end;
    const QString replaced = _text.left(token.startPos) + kSlashSentinel + u' ' + _text.mid(end);
    _lastText = replaced;
    setInput(replaced, token.startPos + 2);
}

// ---- Keys ----

bool CommandBarModel::handleKey(int key, int modifiers) {
    const bool ctrlOrMeta = modifiers & (Qt::ControlModifier | Qt::MetaModifier);
    const bool shift = modifiers & Qt::ShiftModifier;
    if (ctrlOrMeta && key == Qt::Key_B) {
        // With no shell to put in the background, the key goes on to the checks below.
        if (!requestAllShellBackgrounds().isEmpty()) return true;
    }
    if (_slash.open) {
        if (key == Qt::Key_Escape) {
            // The panel stays closed for exactly this text; the next change of text or caret
            // clears the note.
            _slashDismissedText = _text;
            recomputeSlash();
            return true;
        }
        const int count = int(_slash.suggestions.size());
        if (count > 0) {
            if (key == Qt::Key_Up || key == Qt::Key_Down) {
                // Wraps at both ends: Up from 0 with three rows gives ((-1 % 3) + 3) % 3 = 2. The
                // second remainder is needed because C++ keeps the sign of a negative one.
                _slashIndex = ((_slashIndex + (key == Qt::Key_Up ? -1 : 1)) % count + count) % count;
                Q_EMIT slashChanged();
                return true;
            }
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab) {
                selectSlash(std::clamp(_slashIndex, 0, count - 1));
                return true;
            }
        }
    }
    const bool bash = bashMode();
    if (bash && _bashGhost &&
        ((key == Qt::Key_Right && _caret == _text.size() && _selStart == _selEnd) || (key == Qt::Key_Tab && !shift))) {
        acceptBashGhost();
        return true;
    }
    if (key == Qt::Key_Escape && !bash) {
        popQueued();
        return true;
    }
    if (key == Qt::Key_Up) {
        // A queued message is offered first, in bash mode too; history recall follows only when
        // there was none to take.
        if (handleArrowUp()) return true;
        if (bash) {
            recallBashHistory(+1);
            return true;
        }
        return false;
    }
    if (bash && key == Qt::Key_Down) {
        recallBashHistory(-1);
        return true;
    }
    return false;
}

bool CommandBarModel::handleArrowUp() {
    if (!_host || busy()) return false;
    if (conversationKey().isEmpty() || !_host->hasEditableQueued()) return false;
    // With a line feed before the caret, Up belongs to the field, which moves the caret to the
    // line above.
    if (!_text.isEmpty() && _caret >= 0 && _caret <= _text.size() && _text.left(_caret).contains(u'\n')) return false;
    popQueued();
    return true;
}

void CommandBarModel::popQueued() {
    if (!_host) return;
    // While a turn runs, this cancels it and leaves the queue as it is; a further call, once idle,
    // takes the message.
    if (busy()) {
        _host->cancelTurn();
        return;
    }
    if (conversationKey().isEmpty()) return;
    const std::optional<PoppedEditable> popped = _host->popQueued(_caret, _text);
    if (!popped) return;
    const QString text = chipPoppedText(popped->text, int(popped->imageRefs.size()), popped->fileRefs);
    // Chips shorten the text, "[Image #1]" from ten characters to one, so the reported offset can
    // lie beyond its end.
    const int caret = std::min(popped->cursorOffset, int(text.size()));
    _lastText = text;  // the popped chips are new, nothing was deleted
    // Lists are replaced only when the message brings entries of that kind; otherwise the pending
    // ones stay.
    if (!popped->imageRefs.empty()) _host->setPendingImages(popped->imageRefs);
    if (!popped->fileRefs.empty()) _host->setPendingFiles(popped->fileRefs);
    setInput(text, caret);
    Q_EMIT focusRequested();
}

// ---- Bash mode ----

void CommandBarModel::recomputeBashGhost() {
    if (!bashMode()) {
        _bashGhost.reset();
        return;
    }
    // Leaves out the leading mark of bash mode. A ghost needs at least two characters after it, so
    // "!g" has none and "!gi" may get one.
    const QString command = _text.mid(1);
    if (command.size() < 2 || command.trimmed().isEmpty()) {
        _bashGhost.reset();
        return;
    }
    if (_bashHistory.isEmpty()) {
        launchGuarded(this, ghostAfterLoad());
        return;
    }
    _bashGhost = ShellHistory::completion(command, _bashHistory);
}

QCoro::Task<void> CommandBarModel::ghostAfterLoad() {
    QPointer<CommandBarModel> self(this);
    // One load at a time: typing on during a load starts no second one.
    if (_historyLoading) co_return;
    auto load = loadBashHistory();
    co_await std::move(load);
    // An empty history must end here, since recomputeBashGhost would start another load and so on
    // without end. The mode is tested again because the text may have changed during the wait.
    if (!self || _bashHistory.isEmpty() || !bashMode()) co_return;
    recomputeBashGhost();
    // The signal of the text change that started this has long been sent, so the late ghost needs
    // its own.
    Q_EMIT textStateChanged();
}

QCoro::Task<void> CommandBarModel::loadBashHistory() {
    QPointer<CommandBarModel> self(this);
    const std::optional<QString> user = _host ? _host->userId() : std::nullopt;
    if (!user || user->isEmpty()) {
        _bashHistory.clear();
        co_return;
    }
    _historyLoading = true;
    auto read = ShellHistory::commands(*user);
    const QStringList history = co_await std::move(read);
    if (!self) co_return;
    _historyLoading = false;
    _bashHistory = history;
}

void CommandBarModel::acceptBashGhost() {
    if (!_bashGhost) return;
    // The ghost holds just the missing rest: "!gi" with the ghost "t status" becomes "!git
    // status".
    const QString text = _text + *_bashGhost;
    setInput(text, int(text.size()));
}

void CommandBarModel::recallBashHistory(int step) {
    if (_bashHistory.isEmpty()) {
        launchGuarded(this, recallAfterLoad(step));
        return;
    }
    // Index -1 stands for the typed text, saved on the way into the history. With two entries,
    // steps of +1 give 0, 1 and then stay at 1; steps of -1 lead back to 0 and then to the saved
    // text.
    if (_historyIndex == -1) _historyDraft = _text;
    int index = _historyIndex + step;
    if (index >= _bashHistory.size()) index = int(_bashHistory.size()) - 1;
    if (index < -1) index = -1;
    _historyIndex = index;
    const QString text = index == -1 ? _historyDraft : u'!' + _bashHistory.at(index);
    setInput(text, int(text.size()));
}

QCoro::Task<void> CommandBarModel::recallAfterLoad(int step) {
    QPointer<CommandBarModel> self(this);
    if (_historyLoading) co_return;
    auto load = loadBashHistory();
    co_await std::move(load);
    // Without entries recallBashHistory would launch this again, so an empty history ends the
    // recall.
    if (!self || _bashHistory.isEmpty()) co_return;
    recallBashHistory(step);
}

// ---- Paste ----

void CommandBarModel::paste() {
    const qint64 now = _clock();
    // Only accepted pastes move the time on: after one at 1000 ms, one at 1300 is ignored and one
    // at 1400 goes through.
    if (_lastPasteMs && now - *_lastPasteMs < kPasteDebounceMs) return;
    _lastPasteMs = now;
    launchGuarded(this, readAndDispatchPaste(), [](const QString &error) {
        logLine(QStringLiteral("[composer] paste failed: ") + error);
    });
}

// Files win over image data, and image data over text. Text and file list are read before the
// first wait, so the remaining text belongs to the same clipboard content as the attached files.
QCoro::Task<void> CommandBarModel::readAndDispatchPaste() {
    QPointer<CommandBarModel> self(this);
    if (!_host) co_return;
    const QString text = _clipboard->text();
    const QStringList listed = _clipboard->files();
    const QStringList files = existingLocalFiles(listed);
    const QStringList named = existingLocalFiles(imagePathsFromPastedText(text, listed));
    QStringList candidates;
    // The same file can be both listed and named in the text; it is attached once, listed files
    // first.
    for (const QString &p : files + named)
        if (!candidates.contains(p)) candidates << p;
    logLine(QStringLiteral("[composer] paste: %1 files, %2 characters of text").arg(candidates.size()).arg(text.size()));
    if (!candidates.isEmpty()) {
        auto attach = _host->pasteFiles(candidates);
        co_await std::move(attach);
        // Without image names in the text, attaching the files completes the paste and the text is
        // not inserted. Otherwise the rest follows: "look /tmp/a.png" attaches the image and
        // inserts "look".
        if (!self || named.isEmpty()) co_return;
        const QString rest = pastedTextWithoutImages(text, named, listed);
        if (!rest.trimmed().isEmpty()) insertPastedText(rest);
        co_return;
    }
    const QByteArray image = _clipboard->imageBytes();
    if (!image.isEmpty()) {
        auto attach = _host->pasteImage(image);
        co_await std::move(attach);
        co_return;
    }
    if (!text.isEmpty()) insertPastedText(text);
}

void CommandBarModel::insertPastedText(const QString &raw) {
    const QString t = normalizePastedText(raw);
    if (t.isEmpty()) return;
    // Measured after cleaning, where a tab already counts as four characters: 800 stay inline, 801
    // become a marker.
    if (t.size() <= kPastedTextInlineLimit) {
        insertText(t);
        return;
    }
    const QString key = conversationKey();
    QMap<int, QString> refs = _pastedRefs.value(key);
    // One more than the highest number in use, so a marker deleted from the text does not free its
    // number before the next accepted send.
    const int n = refs.isEmpty() ? 1 : refs.lastKey() + 1;
    refs.insert(n, t);
    _pastedRefs.insert(key, refs);
    // The marker's wording must remain what parsePastedTextReferences matches, or the stored text
    // would not be put back on sending.
    insertText(formatPastedTextRef(n, pastedTextRefNumLines(t)));
}

void CommandBarModel::insertText(const QString &text) {
    int start = _selStart, end = _selEnd;
    // Offsets outside the text mean no usable selection, so the text is appended. A valid
    // selection is replaced, and the caret ends up after the inserted text.
    if (start < 0 || end < 0 || start > _text.size() || end > _text.size()) start = end = int(_text.size());
    setInput(_text.left(start) + text + _text.mid(end), int(start + text.size()));
}

}  // namespace tl
