// The composer's docks and voice input: the emoji lists, the dock height and which panel shows,
// the toggles while recording, voice clips through a recorder whose clock the test drives, and
// dictation through a scripted recogniser service on loopback that rewrites the caret range.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include "app/composer_docks/composer_dock_logic.h"
#include "app/composer_docks/composer_docks_model.h"
#include "app/composer_docks/voice_services.h"
#include "app/toast.h"
#include "support/coro_test.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

// Checks the pure list helpers behind the emoji panel: the starting set, the seven-entry recent
// row, the capped history and the dock height. No model or window is involved.
TEST(EmojiDock, RecentRowAndDefaults) {
    ASSERT_EQ(defaultEmojiSet().size(), 80);
    EXPECT_EQ(defaultEmojiSet().first(), "😀");
    EXPECT_EQ(defaultEmojiSet().last(), "👿");
    EXPECT_EQ(recentTopSeven({}), defaultEmojiSet().mid(0, 7));
    // A single recent emoji takes the first slot and the first six defaults fill the other six, so
    // the row still has seven entries.
    EXPECT_EQ(recentTopSeven({"😎"}), (QStringList{"😎", "😀", "😁", "😂", "🤣", "😃", "😄"}));

    QStringList recent;
    // Twenty-five picks, indexes 0 to 24, go into a history that holds 24. The list must stop
    // growing and have the latest pick, index 24, in front.
    for (int i = 0; i < 25; ++i) recent = pushRecentEmoji(recent, defaultEmojiSet().at(i));
    EXPECT_EQ(recent.size(), 24);
    EXPECT_EQ(recent.first(), defaultEmojiSet().at(24));
    // Index 10 is already in the history, so picking it again must move it to the front. A second
    // copy would show up as a count of 2.
    recent = pushRecentEmoji(recent, defaultEmojiSet().at(10));
    EXPECT_EQ(recent.size(), 24);
    EXPECT_EQ(recent.first(), defaultEmojiSet().at(10));
    EXPECT_EQ(recent.count(defaultEmojiSet().at(10)), 1);

    // The values fit 32% of the window height kept between 220 and 300: 800 gives 256, while 500
    // would give 160 and is raised to 220, and 1200 would give 384 and is cut to 300.
    for (auto [window, dock] : {std::pair{500.0, 220.0}, {800.0, 256.0}, {1200.0, 300.0}}) EXPECT_DOUBLE_EQ(composerDockHeight(window), dock);
}

TEST(EmojiDock, OnePanelAtATimeAndNoneWhileRecordingOrInVoiceMode) {
    ComposerDocksModel docks;
    docks.setStickersEnabled(true);
    QSignalSpy warm(&docks, &ComposerDocksModel::stickerWarmupRequested);
    QSignalSpy dismissed(&docks, &ComposerDocksModel::inputFocusDismissed);
    // With true passed and no panel open the answer is "slash". An open panel wins over it, as the
    // next check with the same argument shows.
    EXPECT_EQ(docks.dockPanel(true), "slash");
    docks.toggleEmojiPanel();
    EXPECT_EQ(docks.dockPanel(true), "emoji-panel");
    EXPECT_EQ(warm.count(), 1);
    EXPECT_EQ(dismissed.count(), 1);
    // Switching to tab 1 asks for the sticker warm-up again, on top of the request made when the
    // panel opened.
    docks.setEmojiTab(1);
    EXPECT_EQ(warm.count(), 2);
    // One toggle both closes the open emoji panel and opens the plus panel; no separate close call
    // is needed.
    docks.togglePlusPanel();
    EXPECT_FALSE(docks.emojiPanelOpen());
    EXPECT_EQ(docks.dockPanel(false), "plus-panel");
    docks.toggleModelPanel();
    EXPECT_EQ(docks.dockPanel(true), "model-panel");
    docks.toggleModelPanel();  // again: back to the keyboard
    EXPECT_EQ(docks.dockPanel(false), "no-panel");
    // The tab survives closing; without stickers it is always the emoji tab.
    docks.toggleEmojiPanel();
    EXPECT_EQ(docks.emojiTab(), 1);
    docks.setStickersEnabled(false);
    EXPECT_EQ(docks.emojiTab(), 0);
    // Voice mode closes the panels and blocks the full-screen composer.
    docks.toggleVoiceMode();
    EXPECT_TRUE(docks.voiceMode());
    EXPECT_EQ(docks.dockPanel(true), "no-panel");
    EXPECT_FALSE(docks.prepareFullScreen());
    docks.toggleVoiceMode();
    docks.toggleEmojiPanel();
    // prepareFullScreen does two things: it reports whether the full-screen composer may open, and
    // it closes the panel that was open.
    EXPECT_TRUE(docks.prepareFullScreen());
    EXPECT_FALSE(docks.emojiPanelOpen());
}

TEST(Dictation, LocaleAndCaretRange) {
    EXPECT_EQ(dictationLocaleId("Deutsch", "zh-CN"), "de-DE");
    EXPECT_EQ(dictationLocaleId("中文", "en-US"), "zh-CN");
    // A language name that is not recognised falls back to the second argument; the two names
    // above win over theirs.
    EXPECT_EQ(dictationLocaleId("Klingon", "zh-CN"), "zh-CN");
    const auto snap = DictationSnapshot::take("hello world", 5, 5);
    // The range 5 to 5 is empty, so the four characters go in between "hello" and " world" and the
    // caret lands at 5 + 4 = 9.
    EXPECT_EQ(writeDictationText(snap, " big").text, "hello big world");
    EXPECT_EQ(writeDictationText(snap, " big").caret, 9);
    const auto selected = DictationSnapshot::take("abcdef", 4, 2);  // end before start: empty range
    EXPECT_EQ(writeDictationText(selected, "X").text, "abcdXef");
    // A caret of -1 means the end of the text, which is 3 for "abc".
    EXPECT_EQ(DictationSnapshot::take("abc", -1, 2).start, 3);
    // Milliseconds become whole seconds, rounded down and held between 1 and 600: 400 gives 1,
    // 61900 gives 61 and 700000 gives 600.
    EXPECT_EQ(voiceClipDurationSeconds(0, 400), 1);
    EXPECT_EQ(voiceClipDurationSeconds(0, 61900), 61);
    EXPECT_EQ(voiceClipDurationSeconds(0, 700000), 600);
    EXPECT_EQ(voiceClipDurationSeconds(0, 0, false), 1);
}

namespace {

/// Writes a small file on stop, so clips and their deletion can be checked.
class FileRecorder final : public AudioClipRecorder {
public:
    bool allowed = true;
    // Keeps its value after stop, so a test can still look for the file once the clip was sent or
    // cancelled.
    QString path;
    QCoro::Task<bool> hasPermission() override { co_return allowed; }
    QCoro::Task<void> start(QString p) override {
        // No file exists yet; it is first written by stop.
        path = p;
        co_return;
    }
    QCoro::Task<std::optional<QString>> stop() override {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("m4a");
        co_return QString(path);  // a copy: co_return of a member moves it out
    }
};

// Makes its own overlay the application's root overlay for as long as it lives, and clears it on
// destruction so that no later toast reaches a dead object. Tests declare it before the model, so
// it outlives the model.
struct ToastCapture {
    ToastOverlay overlay;
    // Must stay below the overlay, because members are initialised in declaration order and the
    // spy connects to it.
    QSignalSpy shown{&overlay, &ToastOverlay::toastShown};
    ToastCapture() { AppToast::setRootOverlay(&overlay); }
    ~ToastCapture() { AppToast::setRootOverlay(nullptr); }
    // The toast's text is the second argument of the signal. Without any toast the result is a
    // null string, so a comparison fails instead of reading an empty list.
    QString last() const { return shown.isEmpty() ? QString() : shown.last().at(1).toString(); }
};

}  // namespace

TEST(VoiceClips, DurationsPermissionAndCancel) {
    QTemporaryDir dir;
    FileRecorder recorder;
    ToastCapture toasts;
    ComposerDocksModel docks;
    qint64 now = 1000;
    // The clock reads the local variable by reference, so adding to it lets time pass without
    // waiting.
    docks.setClock([&] { return now; });
    docks.setRecorder(&recorder);
    docks.setTempDir(dir.path());
    docks.setVoiceClipsEnabled(true);
    QSignalSpy clips(&docks, &ComposerDocksModel::voiceClipReady);

    // With voice clips enabled, startVoice drives the recorder, not a recogniser.
    runTask(docks.startVoice({}, 0, 0));
    EXPECT_TRUE(docks.recording());
    EXPECT_TRUE(QFileInfo(recorder.path).fileName().startsWith("chat_voice_"));
    EXPECT_TRUE(recorder.path.endsWith(".m4a"));
    docks.togglePlusPanel();  // no panels while recording
    EXPECT_FALSE(docks.plusPanelOpen());
    // A clip shorter than a second is still delivered, with its length given as 1.
    now += 400;
    runTask(docks.stopVoice());
    ASSERT_EQ(clips.count(), 1);
    EXPECT_EQ(clips.at(0).at(1).toInt(), 1);
    EXPECT_TRUE(QFile::exists(clips.at(0).at(0).toString()));  // the host's now

    runTask(docks.startVoice({}, 0, 0));
    now += 61900;
    runTask(docks.stopVoice());
    EXPECT_EQ(clips.at(1).at(1).toInt(), 61);

    // A cancelled recording must leave no file behind and send no signal, so the clip count stays
    // at the 2 from before.
    runTask(docks.startVoice({}, 0, 0));
    runTask(docks.cancelVoice());
    EXPECT_FALSE(docks.recording());
    EXPECT_FALSE(QFile::exists(recorder.path));
    EXPECT_EQ(clips.count(), 2);

    docks.setBusy(true);  // the friend chat is sending
    runTask(docks.startVoice({}, 0, 0));
    EXPECT_FALSE(docks.recording());
    // Busy has to be off again here, or the next start would be refused for that reason and the
    // permission check would never be reached.
    docks.setBusy(false);
    recorder.allowed = false;
    runTask(docks.startVoice({}, 0, 0));
    EXPECT_EQ(toasts.last(), "没有麦克风权限");
}

namespace {

/// A recogniser service on loopback that answers each "start" with the scripted results.
class ScriptedRecognizerServer {
public:
    // Read anew at each "start", so a test can change the answers between two dictations.
    QStringList script;
    // Collects the messages of all dictations in order of arrival; it is not cleared between them.
    QList<Json> received;
    ScriptedRecognizerServer() : server("scripted", QWebSocketServer::NonSecureMode) {
        // Port 0 lets the system pick a free port, which url() then reads back.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
            QWebSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString &m) {
                const Json j = *parseJson(m);
                received << j;
                // The results go out at once, and only the last is marked final: three words give
                // false, false, true. Other messages, such as "stop", are recorded and get no
                // reply.
                if (j["type"] == "start")
                    for (int i = 0; i < script.size(); ++i)
                        socket->sendTextMessage(fromStd(Json{{"words", toStd(script[i])}, {"final", i == script.size() - 1}}.dump()));
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())); }
    // Declared last and so destroyed first, while the script and the message list its handlers use
    // still exist.
    QWebSocketServer server;
};

// Keeps the event loop running in steps of 10 ms, for about two seconds at most. It does not
// report a timeout, so callers check the outcome themselves.
void waitUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 200 && !done(); ++i) QTest::qWait(10);
}

}  // namespace

TEST(Dictation, ScriptedRecogniserRewritesTheCaretRangeAndCancelRestores) {
    ScriptedRecognizerServer service;
    service.script = {"你", "你好", "你好世界"};
    auto recognizer = makeWebSocketSpeechRecognizer(service.url());
    ToastCapture toasts;
    ComposerDocksModel docks;  // no voice clips: dictation
    docks.setRecognizer(recognizer.get());
    docks.setAiLanguageReader([] { return std::optional<QString>("中文"); });
    QStringList shownTexts;
    QList<int> carets;
    QObject::connect(&docks, &ComposerDocksModel::inputReplaced, [&](const QString &t, int c) {
        shownTexts << t;
        carets << c;
    });
    QSignalSpy keyboard(&docks, &ComposerDocksModel::keyboardReturned);

    // Position 3 is just after the space, so the dictated words belong between the two existing
    // ones.
    runTask(docks.startVoice("早上 晚上", 3, 3));
    EXPECT_TRUE(docks.recording());
    waitUntil([&] { return shownTexts.size() == 3; });
    // Each result replaces the one before it instead of being added to it. The last has four
    // characters, which puts the caret at 3 + 4 = 7.
    EXPECT_EQ(shownTexts, (QStringList{"早上 你晚上", "早上 你好晚上", "早上 你好世界晚上"}));
    EXPECT_EQ(carets.last(), 7);
    ASSERT_FALSE(service.received.isEmpty());
    EXPECT_EQ(service.received[0]["locale"], "zh-CN");
    EXPECT_EQ(service.received[0]["mode"], "dictation");
    EXPECT_EQ(service.received[0]["interim"], true);
    EXPECT_EQ(service.received[0]["limit_s"], 60);
    runTask(docks.stopVoice());
    EXPECT_FALSE(docks.recording());
    EXPECT_EQ(keyboard.count(), 1);
    // The "stop" travels over the socket and may arrive after stopVoice has returned.
    waitUntil([&] { return service.received.size() >= 2; });
    EXPECT_EQ(service.received.last()["type"], "stop");

    // A cancelled dictation puts the two words back with the caret where it was.
    shownTexts.clear();
    carets.clear();
    runTask(docks.startVoice("早上 晚上", 3, 3));
    waitUntil([&] { return shownTexts.size() == 3; });
    // Cancelling emits one more replacement after the three results, and that one carries the
    // original text and caret.
    runTask(docks.cancelVoice());
    EXPECT_EQ(shownTexts.last(), "早上 晚上");
    EXPECT_EQ(carets.last(), 3);

    // Nothing recognised: the input stays, and the user is told.
    service.script = {""};
    shownTexts.clear();
    runTask(docks.startVoice("abc", 1, 1));
    // The input is expected not to change, so there is no condition to wait for; the fixed pause
    // gives the answer time to arrive before the stop.
    QTest::qWait(50);
    runTask(docks.stopVoice());
    EXPECT_TRUE(shownTexts.isEmpty());
    EXPECT_EQ(toasts.last(), "没有识别到语音内容");
}

// An empty URL still yields a recogniser object, but starting it must end without recording and
// with a message to the user.
TEST(Dictation, WithoutARecogniserServiceItIsUnavailable) {
    auto recognizer = makeWebSocketSpeechRecognizer(QUrl());
    ToastCapture toasts;
    ComposerDocksModel docks;
    docks.setRecognizer(recognizer.get());
    runTask(docks.startVoice("x", 0, 0));
    EXPECT_FALSE(docks.recording());
    EXPECT_EQ(toasts.last(), "语音识别不可用，请检查系统语音设置");
}

}  // namespace TL_UNITY_ID
