#pragma once
// The composer's dock area and voice input: which of the plus, emoji and model panels is open
// (at most one, never while recording), voice mode, the recent emoji and the emoji tab, voice
// clips recorded while the hold-to-talk button is held, and dictation that writes recognised
// words into the input at the caret. The view (CommandBar) reads the flags, calls the toggles,
// and applies the texts and focus changes it is handed.
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/composer_docks/composer_dock_logic.h"

namespace tl {

class AudioClipRecorder;
class SpeechRecognizer;
struct SpeechResult;

class ComposerDocksModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool plusPanelOpen READ plusPanelOpen NOTIFY docksChanged)
    Q_PROPERTY(bool emojiPanelOpen READ emojiPanelOpen NOTIFY docksChanged)
    Q_PROPERTY(bool modelPanelOpen READ modelPanelOpen NOTIFY docksChanged)
    Q_PROPERTY(bool voiceMode READ voiceMode NOTIFY docksChanged)
    Q_PROPERTY(bool recording READ recording NOTIFY docksChanged)
    /// Slash suggestions are showing (the view sets it); the panel the dock shows follows.
    Q_PROPERTY(bool slashShowing READ slashShowing WRITE setSlashShowing NOTIFY docksChanged)
    Q_PROPERTY(QString currentPanel READ currentPanel NOTIFY docksChanged)
    Q_PROPERTY(int emojiTab READ emojiTab NOTIFY emojiChanged)
    Q_PROPERTY(QStringList recentTopSeven READ recentTopSevenList NOTIFY emojiChanged)
    Q_PROPERTY(QStringList defaultEmoji READ defaultEmoji CONSTANT)
    /// The host takes voice clips (the friend chat); without it, holding the input dictates.
    Q_PROPERTY(bool voiceClipsEnabled READ voiceClipsEnabled WRITE setVoiceClipsEnabled NOTIFY hostChanged)
    Q_PROPERTY(bool dictationMode READ dictationMode NOTIFY hostChanged)
    Q_PROPERTY(bool stickersEnabled READ stickersEnabled WRITE setStickersEnabled NOTIFY hostChanged)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY hostChanged)
public:
    explicit ComposerDocksModel(QObject *parent = nullptr);
    ~ComposerDocksModel() override;

    // Seams for tests (the defaults are Qt Multimedia and the application's recogniser).
    void setRecorder(AudioClipRecorder *recorder) { _recorder = recorder; }
    void setRecognizer(SpeechRecognizer *recognizer) { _recognizer = recognizer; }
    void setClock(std::function<qint64()> msClock) { _clock = std::move(msClock); }
    void setAiLanguageReader(std::function<std::optional<QString>()> reader) { _aiLanguage = std::move(reader); }
    void setTempDir(QString dir) { _tempDir = std::move(dir); }

    bool plusPanelOpen() const { return _plus; }
    bool emojiPanelOpen() const { return _emoji; }
    bool modelPanelOpen() const { return _model; }
    bool voiceMode() const { return _voice; }
    bool recording() const { return _recording; }
    bool slashShowing() const { return _slash; }
    void setSlashShowing(bool on) {
        if (_slash == on) return;
        _slash = on;
        Q_EMIT docksChanged();
    }
    QString currentPanel() const { return dockPanel(_slash); }
    int emojiTab() const { return _stickersEnabled ? _emojiTab : 0; }
    const QStringList &recentEmoji() const { return _recent; }
    QStringList recentTopSevenList() const { return recentTopSeven(_recent); }
    QStringList defaultEmoji() const { return defaultEmojiSet(); }
    bool dictationMode() const { return !_voiceClips; }
    bool voiceClipsEnabled() const { return _voiceClips; }
    void setVoiceClipsEnabled(bool on);
    bool stickersEnabled() const { return _stickersEnabled; }
    void setStickersEnabled(bool on);
    bool busy() const { return _busy; }
    void setBusy(bool busy);
    QString dictationText() const { return _dictationText; }

    Q_INVOKABLE void togglePlusPanel();
    Q_INVOKABLE void toggleEmojiPanel();
    Q_INVOKABLE void toggleModelPanel();
    Q_INVOKABLE void toggleVoiceMode();
    /// Closes voice mode and every panel and gives the input its focus back.
    Q_INVOKABLE void returnToKeyboard();
    /// Closes the plus, emoji and model panels (a plus action ran, a model was chosen, the
    /// full-screen composer opens); the input keeps no focus.
    Q_INVOKABLE void closePanels();
    /// A tap on the page behind the bar: voice mode and every panel close and the input loses
    /// its focus (a running recording keeps its mode).
    Q_INVOKABLE void dismissFromBackgroundTap();
    /// The panel the dock shows: "model-panel", "slash", "plus-panel", "emoji-panel" or "no-panel".
    Q_INVOKABLE QString dockPanel(bool slashShowing) const;
    Q_INVOKABLE double dockHeight(double windowHeight) const { return composerDockHeight(windowHeight); }
    Q_INVOKABLE void setEmojiTab(int tab);
    /// Records the emoji as most recent; the view inserts it at the caret.
    Q_INVOKABLE void pickEmoji(const QString &emoji);
    /// Whether the expand button may open the full-screen composer (not in voice mode); closes
    /// the panels when it may.
    Q_INVOKABLE bool prepareFullScreen();

    // Voice: long-press start, end and cancel (of the hold-to-talk button, or of the input in
    // dictation mode). The view passes the input's text and selection at the start.
    Q_INVOKABLE void startVoiceRecording(const QString &text, int selectionStart, int selectionEnd);
    Q_INVOKABLE void stopAndSendVoiceRecording();
    Q_INVOKABLE void cancelVoiceRecording();
    QCoro::Task<void> startVoice(QString text, int selectionStart, int selectionEnd);
    QCoro::Task<void> stopVoice();
    QCoro::Task<void> cancelVoice();
    /// Stops the recorder: the clip's path, or none when stopping failed (told when `report`).
    QCoro::Task<std::optional<QString>> stopRecorder(bool report);
    /// Back to the idle state after recording or dictating.
    void endRecording();

Q_SIGNALS:
    void docksChanged();
    void emojiChanged();
    void hostChanged();
    /// The input must give up its focus (a panel or voice mode opened).
    void inputFocusDismissed();
    /// The input takes its focus back.
    void keyboardReturned();
    /// The view must show this text with the caret at `caret` (dictation).
    void inputReplaced(const QString &text, int caret);
    void emojiInserted(const QString &emoji);
    /// A finished voice clip for the host.
    void voiceClipReady(const QString &path, int durationSeconds);
    /// The sticker favourites should be pulled (the emoji dock opened, the favourites tab chosen).
    void stickerWarmupRequested();

private:
    void openOverlay(bool plus, bool emoji);
    QCoro::Task<void> startDictation(QString text, int selectionStart, int selectionEnd);
    QCoro::Task<void> stopDictation();
    QCoro::Task<void> cancelDictation();
    QCoro::Task<bool> ensureSpeechReady();
    QString localeId() const;
    void onSpeechResult(const SpeechResult &result);
    AudioClipRecorder *recorder();
    SpeechRecognizer *recognizer();
    qint64 now() const { return _clock ? _clock() : QDateTime::currentMSecsSinceEpoch(); }

    bool _plus = false;
    bool _emoji = false;
    bool _model = false;
    bool _voice = false;
    bool _recording = false;
    bool _slash = false;
    std::optional<qint64> _startMs;
    int _emojiTab = 0;
    QStringList _recent;
    bool _voiceClips = false;
    bool _stickersEnabled = false;
    bool _busy = false;

    AudioClipRecorder *_recorder = nullptr;
    std::unique_ptr<AudioClipRecorder> _ownRecorder;
    SpeechRecognizer *_recognizer = nullptr;
    bool _speechReady = false;
    QString _dictationText;
    DictationSnapshot _snapshot;
    std::function<qint64()> _clock;
    std::function<std::optional<QString>()> _aiLanguage;
    QString _tempDir;
};

}  // namespace tl
