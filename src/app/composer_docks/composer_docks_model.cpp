/*
 * Runs the composer's dock as a small state machine over the panel flags, voice mode and
 * recording, and tells the view of changes through signals. While recording, the toggles do
 * nothing. A voice start, stop or cancel goes one of two ways by dictationMode(): a clip recorded
 * to a file, or recognised words written into the input. Both ways set _recording only after the
 * device has started and return to idle through endRecording().
 */
#include "app/composer_docks/composer_docks_model.h"

#include <QDir>
#include <QFile>
#include <QLocale>

#include "app/composer_docks/voice_services.h"
#include "app/guarded_launcher.h"
#include "app/composer_docks/composer_docks_context.h"
#include "app/engine_contexts.h"
#include "app/toast.h"

namespace tl {

namespace {

QString voiceErrorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

// Accepts an empty path and a file that is already gone, so callers need not check; the result of
// the removal is not reported.
void voiceSafeDelete(const QString &path) {
    if (!path.isEmpty() && QFile::exists(path)) QFile::remove(path);
}

}  // namespace

ComposerDocksModel::ComposerDocksModel(QObject *parent) : QObject(parent) {}
// Defined here because the header only forward-declares AudioClipRecorder, whose full type the
// owned pointer needs for its destruction.
ComposerDocksModel::~ComposerDocksModel() = default;

// hostChanged also announces dictationMode, which is simply the inverse of this flag.
void ComposerDocksModel::setVoiceClipsEnabled(bool on) {
    if (_voiceClips == on) return;
    _voiceClips = on;
    Q_EMIT hostChanged();
}

void ComposerDocksModel::setStickersEnabled(bool on) {
    if (_stickersEnabled == on) return;
    _stickersEnabled = on;
    Q_EMIT hostChanged();
    // emojiTab() reads 0 while stickers are off, so the visible tab can change with this flag. The
    // stored tab is kept and shows again once stickers are back on.
    Q_EMIT emojiChanged();
}

// Busy only keeps a new recording from starting; one already running can still be stopped or
// cancelled.
void ComposerDocksModel::setBusy(bool busy) {
    if (_busy == busy) return;
    _busy = busy;
    Q_EMIT hostChanged();
}

// ---- Panels ---------------------------------------------------------------------------------

void ComposerDocksModel::openOverlay(bool plus, bool emoji) {
    // Assigning all four flags together is what keeps at most one of them set.
    _plus = plus;
    _emoji = emoji;
    _voice = false;
    _model = false;
    Q_EMIT docksChanged();
    Q_EMIT inputFocusDismissed();
}

void ComposerDocksModel::togglePlusPanel() {
    if (_recording) return;
    if (_plus) return returnToKeyboard();
    openOverlay(true, false);
}

void ComposerDocksModel::toggleEmojiPanel() {
    if (_recording) return;
    if (_emoji) return returnToKeyboard();
    // Sent only on the way to opening, since a second tap has already returned above.
    Q_EMIT stickerWarmupRequested();
    openOverlay(false, true);
}

void ComposerDocksModel::toggleModelPanel() {
    if (_recording) return;
    if (_model) return returnToKeyboard();
    _model = true;
    _voice = _emoji = _plus = false;
    Q_EMIT docksChanged();
    Q_EMIT inputFocusDismissed();
}

void ComposerDocksModel::toggleVoiceMode() {
    if (_recording) return;
    if (_voice) return returnToKeyboard();
    _voice = true;
    _plus = _emoji = _model = false;
    Q_EMIT docksChanged();
    Q_EMIT inputFocusDismissed();
}

// docksChanged is sent only if something was open, but keyboardReturned always, so the input gets
// its focus back even when nothing had to close.
void ComposerDocksModel::returnToKeyboard() {
    const bool changed = _voice || _plus || _emoji || _model;
    _voice = _plus = _emoji = _model = false;
    if (changed) Q_EMIT docksChanged();
    Q_EMIT keyboardReturned();
}

// Voice mode is left as it is, unlike in returnToKeyboard.
void ComposerDocksModel::closePanels() {
    if (!(_plus || _emoji || _model)) return;
    _plus = _emoji = _model = false;
    Q_EMIT docksChanged();
}

// During a recording the flags stay, yet the input still gives up its focus.
void ComposerDocksModel::dismissFromBackgroundTap() {
    if (!_recording && (_voice || _plus || _emoji || _model)) {
        _voice = _plus = _emoji = _model = false;
        Q_EMIT docksChanged();
    }
    Q_EMIT inputFocusDismissed();
}

// The slash list counts only when nothing else is open: with slashShowing and the plus panel both
// set the answer is "plus-panel", and with slashShowing in voice mode it is "no-panel".
QString ComposerDocksModel::dockPanel(bool slashShowing) const {
    if (_model && !_voice && !_plus && !_emoji) return QStringLiteral("model-panel");
    if (slashShowing && !_voice && !_plus && !_emoji && !_model) return QStringLiteral("slash");
    if (_plus) return QStringLiteral("plus-panel");
    if (_emoji) return QStringLiteral("emoji-panel");
    return QStringLiteral("no-panel");
}

void ComposerDocksModel::setEmojiTab(int tab) {
    if (!_stickersEnabled) return;
    // Values other than 1 fall back to the first tab, so 7 becomes 0.
    _emojiTab = tab == 1 ? 1 : 0;
    Q_EMIT emojiChanged();
    if (_emojiTab == 1) Q_EMIT stickerWarmupRequested();
}

void ComposerDocksModel::pickEmoji(const QString &emoji) {
    // The recent list is updated before either signal, so a handler already reads the new order.
    _recent = pushRecentEmoji(_recent, emoji);
    Q_EMIT emojiChanged();
    Q_EMIT emojiInserted(emoji);
}

// In voice mode it returns false and changes nothing; otherwise panels and focus are gone before
// the view opens the full screen.
bool ComposerDocksModel::prepareFullScreen() {
    if (_voice) return false;
    closePanels();
    Q_EMIT inputFocusDismissed();
    return true;
}

// ---- Voice clips ----------------------------------------------------------------------------

AudioClipRecorder *ComposerDocksModel::recorder() {
    // The default recorder is made at first use and owned by _ownRecorder, while _recorder only
    // points to it. A recorder set from outside stays its owner's, and then none is made here.
    if (!_recorder) {
        _ownRecorder = makeQtAudioClipRecorder();
        _recorder = _ownRecorder.get();
    }
    return _recorder;
}

// Looked up at each call; the model owns neither the given recogniser nor the shared one.
SpeechRecognizer *ComposerDocksModel::recognizer() { return _recognizer ? _recognizer : sharedSpeechRecognizer(); }

void ComposerDocksModel::startVoiceRecording(const QString &text, int selectionStart, int selectionEnd) {
    launchGuarded(this, startVoice(text, selectionStart, selectionEnd));
}
void ComposerDocksModel::stopAndSendVoiceRecording() { launchGuarded(this, stopVoice()); }
void ComposerDocksModel::cancelVoiceRecording() { launchGuarded(this, cancelVoice()); }

// Starts a dictation or a clip. For a clip the microphone permission is awaited first, and the
// model is checked after each wait because the view may have closed meanwhile.
QCoro::Task<void> ComposerDocksModel::startVoice(QString text, int selectionStart, int selectionEnd) {
    if (_recording || _busy) co_return;
    if (dictationMode()) {
        auto d = startDictation(text, selectionStart, selectionEnd);
        co_await std::move(d);
        co_return;
    }
    QPointer<ComposerDocksModel> self(this);
    try {
        auto ask = recorder()->hasPermission();
        const bool allowed = co_await std::move(ask);
        if (!self) co_return;
        if (!allowed) {
            AppToast::error(QStringLiteral("没有麦克风权限"));
            co_return;
        }
        const QString dir = _tempDir.isEmpty() ? QDir::tempPath() : _tempDir;
        // The clock gives milliseconds, so they are multiplied by 1000 for the microseconds the
        // path expects: 1500 ms becomes 1500000.
        const QString path = voiceClipPath(dir, QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000);
        auto start = recorder()->start(path);
        co_await std::move(start);
        if (!self) co_return;
        // Set only once the recorder has started, so a refused permission or a failed start leaves
        // the model idle. The start time is taken here too, which keeps the permission wait out of
        // the clip's length.
        _recording = true;
        _startMs = now();
        Q_EMIT docksChanged();
    } catch (const std::exception &e) {
        if (self) AppToast::error(QStringLiteral("开始录音失败: ") + voiceErrorText(e));
    }
}

QCoro::Task<void> ComposerDocksModel::stopVoice() {
    if (!_recording) co_return;
    if (dictationMode()) {
        auto d = stopDictation();
        co_await std::move(d);
        co_return;
    }
    QPointer<ComposerDocksModel> self(this);
    auto stopping = stopRecorder(true);
    const std::optional<QString> path = co_await std::move(stopping);
    if (!self) co_return;
    // Must come before endRecording(), which clears _startMs. A start at 10000 and a stop at 13000
    // give 3 seconds; twelve minutes are held to 600.
    const int seconds = voiceClipDurationSeconds(_startMs.value_or(0), now(), _startMs.has_value());
    endRecording();
    // Tested after the return to idle, so a recorder that failed to stop does not leave the dock
    // stuck in recording.
    if (!path || path->isEmpty()) co_return;
    if (_voiceClips) {
        Q_EMIT voiceClipReady(*path, seconds);  // the file is the host's from here
    } else {
        // Reached when the host switched clips off while the recorder was stopping; no one takes
        // the file then, so it is removed.
        voiceSafeDelete(*path);
        AppToast::info(QStringLiteral("语音输入 功能准备中"));
    }
}

QCoro::Task<void> ComposerDocksModel::cancelVoice() {
    if (!_recording) co_return;
    if (dictationMode()) {
        auto d = cancelDictation();
        co_await std::move(d);
        co_return;
    }
    QPointer<ComposerDocksModel> self(this);
    // With false a failed stop stays silent, as the user has given the clip up anyway.
    auto stopping = stopRecorder(false);
    const std::optional<QString> path = co_await std::move(stopping);
    if (!self) co_return;
    endRecording();
    if (path) voiceSafeDelete(*path);
}

// An exception becomes an empty result, so stopVoice and cancelVoice can go on to endRecording()
// without handling errors themselves.
QCoro::Task<std::optional<QString>> ComposerDocksModel::stopRecorder(bool report) {
    QPointer<ComposerDocksModel> self(this);
    std::optional<QString> path;
    try {
        auto stop = recorder()->stop();
        path = co_await std::move(stop);
    } catch (const std::exception &e) {
        if (self && report) AppToast::error(QStringLiteral("停止录音失败: ") + voiceErrorText(e));
        path.reset();
    }
    co_return path;
}

void ComposerDocksModel::endRecording() {
    _recording = false;
    _startMs.reset();
    Q_EMIT docksChanged();
}

// ---- Dictation ------------------------------------------------------------------------------

QCoro::Task<bool> ComposerDocksModel::ensureSpeechReady() {
    // Only success is remembered; after a failure the next start tries to initialise again.
    if (_speechReady) co_return true;
    try {
        auto init = recognizer()->initialize();
        _speechReady = co_await std::move(init);
    } catch (const std::exception &) {
        _speechReady = false;
    }
    co_return _speechReady;
}

// A reader set from outside wins over the engine's docks context. Without a language the empty
// string leads to the display locale, where "en_US" is rewritten as "en-US".
QString ComposerDocksModel::localeId() const {
    std::optional<QString> language;
    if (_aiLanguage) {
        language = _aiLanguage();
    } else if (ComposerDocksContext *docks = engineContextFor<ComposerDocksContext>(this)) {
        language = docks->aiLanguage();
    }
    return dictationLocaleId(language.value_or(QString()), QLocale().name().replace(u'_', u'-'));
}

void ComposerDocksModel::onSpeechResult(const SpeechResult &result) {
    // An empty result is skipped, so words already written stay in the input.
    if (result.words.isEmpty()) return;
    _dictationText = result.words;
    // With "ab" and the caret at 1, the results "x" and then "xy" give "axb" and then "axyb", not
    // "axxyb".
    const DictationWrite w = writeDictationText(_snapshot, result.words);
    Q_EMIT inputReplaced(w.text, w.caret);
}

QCoro::Task<void> ComposerDocksModel::startDictation(QString text, int selectionStart, int selectionEnd) {
    QPointer<ComposerDocksModel> self(this);
    auto ready = ensureSpeechReady();
    if (!(co_await std::move(ready))) {
        if (self) AppToast::error(QStringLiteral("语音识别不可用，请检查系统语音设置"));
        co_return;
    }
    if (!self) co_return;
    try {
        // Old words and snapshot are replaced before listening starts, because a result can arrive
        // while listen() is still awaited and is written against this snapshot.
        _dictationText.clear();
        _snapshot = DictationSnapshot::take(text, selectionStart, selectionEnd);
        SpeechListenOptions options;
        options.localeId = localeId();
        auto listen = recognizer()->listen(options, [self](SpeechResult r) {
            if (self) self->onSpeechResult(r);
        });
        co_await std::move(listen);
        if (!self) co_return;
        _recording = true;
        _startMs = now();
        Q_EMIT docksChanged();
    } catch (const std::exception &e) {
        if (self) AppToast::error(QStringLiteral("启动语音识别失败: ") + voiceErrorText(e));
    }
}

QCoro::Task<void> ComposerDocksModel::stopDictation() {
    QPointer<ComposerDocksModel> self(this);
    try {
        auto stop = recognizer()->stop();
        co_await std::move(stop);
    } catch (const std::exception &) {
    }
    if (!self) co_return;
    endRecording();
    // With words in the input the keyboard returns for editing. Without any, voice mode stays on
    // and a message is shown.
    if (!_dictationText.trimmed().isEmpty()) returnToKeyboard();
    else AppToast::info(QStringLiteral("没有识别到语音内容"));
}

QCoro::Task<void> ComposerDocksModel::cancelDictation() {
    QPointer<ComposerDocksModel> self(this);
    try {
        auto cancel = recognizer()->cancel();
        co_await std::move(cancel);
    } catch (const std::exception &) {
    }
    if (!self) co_return;
    _dictationText.clear();
    endRecording();
    // Puts back the text from before the dictation, undoing interim words. Only a caret is
    // restored, at the selection's start: a selection from 1 to 3 comes back as a caret at 1.
    Q_EMIT inputReplaced(_snapshot.text, _snapshot.start);
}

}  // namespace tl
