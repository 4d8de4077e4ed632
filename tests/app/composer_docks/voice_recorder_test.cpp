// The Qt Multimedia recorder of voice clips on a machine without a microphone: a private sound
// server with a null sink stands in, and its monitor is the audio input. The clip must come out
// as an MPEG-4 audio file that the composer hands to the host.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/composer_docks/composer_docks_model.h"
#include "app/composer_docks/voice_services.h"
#include "app/toast.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

// Runs the recorder in a second process. The parent test starts a private PulseAudio server, then
// launches this same executable with a filter for the child test and an environment naming the
// server and an output folder. The child records about a second and a half through the docks model
// and checks the clip; its exit code and log are the parent's verdict. Started without the folder
// variable, the child skips.
TEST(VoiceRecorderChild, RecordsFromTheDefaultInput) {
    const QString out = qEnvironmentVariable("TL_VOICE_RECORDER_DIR");
    if (out.isEmpty()) GTEST_SKIP() << "started by VoiceRecorder.RecordsAClipFromANullAudioSource";
    auto recorder = makeQtAudioClipRecorder();
    ASSERT_TRUE(runTask(recorder->hasPermission())) << "no audio input on the sound server";
    ToastOverlay overlay;
    QSignalSpy toasts(&overlay, &ToastOverlay::toastShown);
    AppToast::setRootOverlay(&overlay);
    ComposerDocksModel docks;
    docks.setRecorder(recorder.get());
    docks.setTempDir(out);
    docks.setVoiceClipsEnabled(true);
    QSignalSpy clips(&docks, &ComposerDocksModel::voiceClipReady);
    runTask(docks.startVoice({}, 0, 0));
    // Cleared before the next assertion, which may leave the function and destroy the overlay; the
    // spy keeps the toast texts for its message.
    AppToast::setRootOverlay(nullptr);
    ASSERT_TRUE(docks.recording()) << (toasts.isEmpty() ? std::string() : toasts.last().at(1).toString().toStdString());
    spin(1500);
    runTask(docks.stopVoice());
    ASSERT_EQ(clips.count(), 1);
    const QString path = clips.at(0).at(0).toString();
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith("chat_voice_"));
    EXPECT_EQ(clips.at(0).at(1).toInt(), 1);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray head = f.read(12);
    // The first box starts with a four-byte size, so its type name sits in bytes 4 to 7.
    EXPECT_EQ(head.mid(4, 4), "ftyp");  // an MPEG-4 container
}

TEST(VoiceRecorder, RecordsAClipFromANullAudioSource) {
    const QString pulse = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (pulse.isEmpty()) TL_PEER_MISSING() << "pulseaudio is not installed";
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Own runtime and home folders keep the server apart from the user's sockets and settings.
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("HOME", runtime.path());
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    const QString socket = runtime.filePath("native");
    QProcess server;
    server.setProcessEnvironment(env);
    server.setProcessChannelMode(QProcess::MergedChannels);
    // Staying in the foreground keeps the server a child of this QProcess, so kill reaches it; the
    // negative idle time stops it from quitting before a client connects.
    server.start(pulse, {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                         "-L", "module-null-sink sink_name=tlnull", "-L", "module-null-source source_name=tlmic", "-L", "module-native-protocol-unix socket=" + socket,
                         "-L", "module-always-sink"});
    ASSERT_TRUE(server.waitForStarted());
    // Ends early if the server dies; the next check then fails with its log.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(socket) || server.state() == QProcess::NotRunning; }, 10000));
    ASSERT_TRUE(QFile::exists(socket)) << server.readAll().toStdString();

    QTemporaryDir out;
    QProcess self;
    env.insert("PULSE_SERVER", "unix:" + socket);
    env.insert("TL_VOICE_RECORDER_DIR", out.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    self.setProcessEnvironment(env);
    self.setProcessChannelMode(QProcess::MergedChannels);
    // The filter doesn't match this test, so the child can't start a further copy.
    self.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=VoiceRecorderChild.*"});
    ASSERT_TRUE(self.waitForStarted());
    spinUntil([&] { return self.state() == QProcess::NotRunning; }, 60000);
    const QByteArray log = self.readAll();
    server.kill();
    server.waitForFinished(3000);
    EXPECT_EQ(self.exitCode(), 0) << log.toStdString();
    // A skipped child also exits with 0, so the log must show that one test really passed.
    EXPECT_TRUE(log.contains("[  PASSED  ] 1 test")) << log.toStdString();
}

}  // namespace TL_UNITY_ID
