#pragma once
// The two platform facilities of voice input behind small seams: the audio recorder of voice
// clips (Qt Multimedia) and the speech recogniser of dictation. The desktop has no system
// recogniser, so dictation talks to a recogniser service over a WebSocket whose address is
// the environment variable TL_SPEECH_RECOGNIZER_URL; without one, dictation reports that
// speech recognition is unavailable.
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class AudioClipRecorder {
public:
    virtual ~AudioClipRecorder() = default;
    /// Whether the microphone may be used (a usable audio input exists).
    virtual QCoro::Task<bool> hasPermission() = 0;
    /// Starts recording AAC-LC in MPEG-4 audio (128 kbit/s, 44.1 kHz, 2 channels) into `path`.
    virtual QCoro::Task<void> start(QString path) = 0;
    /// Stops and gives the finished file's path (none when nothing was recorded).
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
};

/// Qt Multimedia's recorder on the default audio input.
std::unique_ptr<AudioClipRecorder> makeQtAudioClipRecorder();

struct SpeechListenOptions {
    bool dictation = true;
    bool partialResults = true;
    std::chrono::seconds listenFor{60};
    QString localeId;
};

struct SpeechResult {
    QString words;
    bool final = false;
};

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    /// True when the recogniser can be used.
    virtual QCoro::Task<bool> initialize() = 0;
    /// Starts listening; results arrive through `onResult` until stop or cancel.
    virtual QCoro::Task<void> listen(SpeechListenOptions options, std::function<void(SpeechResult)> onResult) = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> cancel() = 0;
};

/// A recogniser service spoken to over a WebSocket: the client sends {"type":"start", "locale",
/// "mode":"dictation", "interim", "limit_s"}, then {"type":"stop"} or {"type":"cancel"}; the
/// service answers {"words": "...", "final": bool} messages.
std::unique_ptr<SpeechRecognizer> makeWebSocketSpeechRecognizer(QUrl url);

/// The application's one recogniser (from TL_SPEECH_RECOGNIZER_URL; tests replace it).
SpeechRecognizer *sharedSpeechRecognizer();
void setSharedSpeechRecognizer(std::unique_ptr<SpeechRecognizer> recognizer);

}  // namespace tl
