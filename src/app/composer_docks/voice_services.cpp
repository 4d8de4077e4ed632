/*
 * Records voice clips through Qt Multimedia and gets dictated words from a service over a
 * WebSocket. Both classes turn signal-driven Qt objects into coroutines by polling their state
 * with short sleeps, for a limited number of rounds. In the recogniser, listen() stores the
 * callback and connects, and arriving messages go to that callback until stop() or cancel() clears
 * it. One process-wide slot holds the recogniser that callers share.
 */
#include "app/composer_docks/voice_services.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QFileInfo>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <stdexcept>

#include <qcoro/qcorotimer.h>

#include "utils/json.h"

namespace tl {

namespace {

using namespace std::chrono_literals;

class QtAudioClipRecorder final : public AudioClipRecorder {
public:
    QtAudioClipRecorder() {
        _session.setRecorder(&_recorder);
        // Errors arrive by signal, so the text is only kept here; start() and stop() look at it
        // and throw.
        QObject::connect(&_recorder, &QMediaRecorder::errorOccurred, &_recorder,
                         [this](QMediaRecorder::Error, const QString &text) { _error = text; });
    }

    QCoro::Task<bool> hasPermission() override { co_return !QMediaDevices::audioInputs().isEmpty(); }

    QCoro::Task<void> start(QString path) override {
        _error.clear();
        _input = std::make_unique<QAudioInput>(QMediaDevices::defaultAudioInput());
        _session.setAudioInput(_input.get());
        QMediaFormat format(QMediaFormat::Mpeg4Audio);
        format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
        _recorder.setMediaFormat(format);
        _recorder.setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
        _recorder.setAudioBitRate(128000);
        _recorder.setAudioSampleRate(44100);
        _recorder.setAudioChannelCount(2);
        _recorder.setOutputLocation(QUrl::fromLocalFile(path));
        _path = path;
        _recorder.record();
        // Waits at most 60 × 50 ms = 3 s for recording to begin, and less when an error comes in.
        for (int i = 0; i < 60 && _recorder.recorderState() != QMediaRecorder::RecordingState && _error.isEmpty(); ++i)
            co_await QCoro::sleepFor(50ms);
        if (!_error.isEmpty()) throw std::runtime_error(_error.toStdString());
        if (_recorder.recorderState() != QMediaRecorder::RecordingState) throw std::runtime_error("the recorder did not start");
    }

    QCoro::Task<std::optional<QString>> stop() override {
        _recorder.stop();
        for (int i = 0; i < 100 && _recorder.recorderState() != QMediaRecorder::StoppedState; ++i) co_await QCoro::sleepFor(50ms);
        // The session holds a bare pointer to the input, so it is detached before the input is
        // destroyed. Both happen before the throw below, so a failed recording still lets go of
        // the input.
        _session.setAudioInput(nullptr);
        _input.reset();
        if (!_error.isEmpty()) throw std::runtime_error(_error.toStdString());
        // The recorder may have written to another name than the one asked for, so its own
        // location comes first.
        QString path = _recorder.actualLocation().isLocalFile() ? _recorder.actualLocation().toLocalFile() : _path;
        if (path.isEmpty() || !QFileInfo::exists(path)) co_return std::nullopt;
        co_return path;
    }

private:
    QMediaCaptureSession _session;
    QMediaRecorder _recorder;
    std::unique_ptr<QAudioInput> _input;
    QString _path;
    QString _error;
};

class WebSocketSpeechRecognizer final : public SpeechRecognizer {
public:
    explicit WebSocketSpeechRecognizer(QUrl url) : _url(std::move(url)) {
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, &_socket, [this](const QString &message) {
            const auto j = parseJson(message);
            if (!j || !j->is_object() || !_onResult) return;
            _onResult(SpeechResult{jsonString(*j, "words"), j->value("final", false)});
        });
        _limit.setSingleShot(true);
        // At the time limit only the service is told to stop; the callback and socket stay, so
        // last words still get through.
        QObject::connect(&_limit, &QTimer::timeout, &_socket, [this] { send("stop"); });
    }

    QCoro::Task<bool> initialize() override { co_return _url.isValid() && !_url.isEmpty(); }

    QCoro::Task<void> listen(SpeechListenOptions options, std::function<void(SpeechResult)> onResult) override {
        _onResult = std::move(onResult);
        if (_socket.state() != QAbstractSocket::UnconnectedState) _socket.abort();
        _socket.open(_url);
        for (int i = 0; i < 100 && _socket.state() != QAbstractSocket::ConnectedState; ++i) {
            // Right after open() the first round lets an unconnected state pass; in later rounds
            // it means that the attempt failed, which saves the rest of the 100 × 30 ms wait.
            if (_socket.state() == QAbstractSocket::UnconnectedState && i > 0) break;
            co_await QCoro::sleepFor(30ms);
        }
        if (_socket.state() != QAbstractSocket::ConnectedState) {
            const QString why = _socket.errorString();
            _socket.abort();
            throw std::runtime_error((why.isEmpty() ? QStringLiteral("cannot reach the recogniser") : why).toStdString());
        }
        Json start{{"type", "start"},
                   {"locale", toStd(options.localeId)},
                   {"mode", options.dictation ? "dictation" : "confirmation"},
                   {"interim", options.partialResults},
                   {"limit_s", qint64(options.listenFor.count())}};
        _socket.sendTextMessage(fromStd(start.dump()));
        _limit.start(options.listenFor);
    }

    QCoro::Task<void> stop() override {
        _limit.stop();
        send("stop");
        // Final words may still be on their way; give them a moment before closing.
        co_await QCoro::sleepFor(150ms);
        _onResult = nullptr;
        _socket.close();
    }

    QCoro::Task<void> cancel() override {
        _limit.stop();
        send("cancel");
        // Cleared at once, without the wait that stop() makes, so words still on their way are
        // dropped.
        _onResult = nullptr;
        _socket.close();
        co_return;
    }

private:
    void send(const char *type) {
        // Without a connection nothing is sent, so stop() and cancel() can be called before
        // listen() or after the socket has closed.
        if (_socket.state() == QAbstractSocket::ConnectedState) _socket.sendTextMessage(fromStd(Json{{"type", type}}.dump()));
    }

    QUrl _url;
    QWebSocket _socket;
    QTimer _limit;
    std::function<void(SpeechResult)> _onResult;
};

std::unique_ptr<SpeechRecognizer> &sharedRecognizerSlot() {
    static std::unique_ptr<SpeechRecognizer> slot;
    return slot;
}

}  // namespace

std::unique_ptr<AudioClipRecorder> makeQtAudioClipRecorder() { return std::make_unique<QtAudioClipRecorder>(); }

std::unique_ptr<SpeechRecognizer> makeWebSocketSpeechRecognizer(QUrl url) {
    return std::make_unique<WebSocketSpeechRecognizer>(std::move(url));
}

SpeechRecognizer *sharedSpeechRecognizer() {
    auto &slot = sharedRecognizerSlot();
    // An unset variable gives an empty URL, and such a recogniser answers false from initialize().
    if (!slot) slot = makeWebSocketSpeechRecognizer(QUrl(qEnvironmentVariable("TL_SPEECH_RECOGNIZER_URL")));
    return slot.get();
}

// The former recogniser is destroyed here, so pointers obtained earlier from
// sharedSpeechRecognizer() must no longer be used. After a null is set, the next call there builds
// a new one.
void setSharedSpeechRecognizer(std::unique_ptr<SpeechRecognizer> recognizer) { sharedRecognizerSlot() = std::move(recognizer); }

}  // namespace tl
