// The application itself on a virtual display, with a private home: started twice it stays one
// application with one backend and shows its window again; ended by a signal it stops the
// backend it started (and a hard kill takes the backend with it); when a stray backend holds
// its data folder it says why in its failure box and ends; a backend that dies under it is
// started again at the same address. Its login page leaves the web engine's libraries unloaded.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>

#include "app/coding/web_engine.h"
#include "support/coro_test.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

QList<qint64> pgrep(const QStringList &args) {
    QProcess p;
    p.start(QStringLiteral("pgrep"), args);
    p.waitForFinished(5000);
    QList<qint64> pids;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) pids << line.trimmed().toLongLong();
    return pids;
}

/// Gone, or a zombie waiting for a parent that no longer cares.
bool processGone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) == "Z";
}

struct AppLifecycle : ::testing::Test {
    tl::test::XvfbSession x;
    QTemporaryDir home;
    QByteArray &output = x.output;

    QString appExe() const { return tl::test::binaryDir() + "/src/tolvane"; }
    QString dataDir() const { return home.path() + "/Documents/tl_files/backend"; }

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        if (!QFile::exists(appExe())) TL_PEER_MISSING() << "the application is not built";
        ASSERT_TRUE(x.start(140)) << "no free display for Xvfb";
    }
    void TearDown() override {
        x.stopApp();
        x.stop();
    }

    /// The display's environment with a private home, so that the application neither meets
    /// nor touches one of the machine's user.
    QProcessEnvironment env() const {
        QProcessEnvironment e = x.env();
        e.insert("HOME", home.path());
        e.insert("TL_BACKEND_EXECUTABLE", tl::test::backendExe());
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) e.remove(name);
        return e;
    }
    /// Starts the application as the display's program, collecting what it prints.
    void launchApp() {
        x.app = std::make_unique<QProcess>();
        x.app->setProcessEnvironment(env());
        x.app->setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(x.app.get(), &QProcess::readyRead, [this] { output += x.app->readAll(); });
        x.app->start(appExe(), {});
        ASSERT_TRUE(x.app->waitForStarted());
    }
    /// Starts the application and waits for its first page and its backend.
    void startApp() {
        ASSERT_NO_FATAL_FAILURE(launchApp());
        ASSERT_TRUE(spinUntil([&] { return output.contains("[router] location /login"); }, 60000)) << output.toStdString();
    }
    qint64 appPid() const { return x.app->processId(); }
    /// The processes serving our data folder.
    QList<qint64> backendsOnOurFolder() { return pgrep({"-f", "--", "--data-dir " + dataDir() + " "}); }
    QStringList visibleWindows() {
        const QString ids = x.xdotool({"search", "--onlyvisible", "--name", "^TolvaneEngine$"});
        return ids.isEmpty() ? QStringList() : ids.split('\n');
    }
    /// Runs a second start to its end and returns what it printed.
    QByteArray startAgain(int *exitCode) {
        QProcess second;
        second.setProcessEnvironment(env());
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(appExe(), {});
        EXPECT_TRUE(second.waitForFinished(30000));
        *exitCode = second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
        return second.readAll();
    }
};

}  // namespace

TEST_F(AppLifecycle, StartingTwiceKeepsOneApplicationAndOneBackendAndShowsTheFirstWindow) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(spinUntil([&] { return visibleWindows().size() == 1; }, 10000));
    const QString window = visibleWindows().first();
    // Put away as the window's close command leaves it: with no notification area on this
    // display, minimised rather than hidden, so that it can always be brought back.
    x.xdotool({"windowfocus", "--sync", window});
    spin(200);
    x.xdotool({"key", "--clearmodifiers", "ctrl+w"});
    ASSERT_TRUE(spinUntil([&] { return output.contains("[close] no notification area: the window is minimised"); }, 5000))
        << output.toStdString();
    EXPECT_EQ(visibleWindows(), QStringList{window}) << "never hidden with no way back";

    int exitCode = -1;
    const QByteArray again = startAgain(&exitCode);
    EXPECT_EQ(exitCode, 0) << again.toStdString();
    EXPECT_TRUE(again.contains("already runs for this data folder")) << again.toStdString();
    EXPECT_FALSE(again.contains("embedded backend listening")) << "the second start must not start a backend";

    EXPECT_TRUE(spinUntil([&] { return visibleWindows() == QStringList{window}; }, 5000)) << output.toStdString();
    EXPECT_TRUE(spinUntil([&] { return output.contains("[init] another start asked for the window"); }, 5000));
    EXPECT_EQ(x.xdotool({"getwindowfocus"}), window) << "the shown window is raised and takes the focus";

    const QList<qint64> backends = backendsOnOurFolder();
    EXPECT_EQ(backends.size(), 1);
    EXPECT_EQ(pgrep({"-P", QString::number(appPid()), "-x", "tolvane-backend"}), backends);
    QList<qint64> applications;
    for (qint64 pid : pgrep({"-x", "tolvane"})) {
        QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
        if (environment.open(QIODevice::ReadOnly) && environment.readAll().split('\0').contains("HOME=" + home.path().toUtf8()))
            applications << pid;
    }
    EXPECT_EQ(applications, QList<qint64>{appPid()});
}

TEST_F(AppLifecycle, TheLoginPageLeavesTheWebEngineUnloaded) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(spinUntil([&] { return visibleWindows().size() == 1; }, 10000));
    spin(1000);  // the page's first frames
    QFile maps(QStringLiteral("/proc/%1/maps").arg(appPid()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    EXPECT_FALSE(mapped.contains("libQt6WebEngineCore")) << "the web engine is loaded only when a web view is first needed";
    EXPECT_FALSE(mapped.contains("libtolvane_webengine"));
    EXPECT_FALSE(output.contains("[webengine] loaded")) << output.toStdString();
    if (!tl::hasRenderingDevice()) {
        // Without a device the window draws in software and no OpenGL driver is loaded.
        EXPECT_FALSE(mapped.contains("_dri.so")) << "an OpenGL driver is loaded";
        EXPECT_FALSE(mapped.contains("libLLVM")) << "a shader compiler is loaded";
    }
}

TEST_F(AppLifecycle, AStrayBackendOnTheDataFolderGivesTheFailureBoxAndTheApplicationEnds) {
    ASSERT_TRUE(QDir().mkpath(dataDir()));
    QProcess stray;
    QByteArray strayOutput;
    QObject::connect(&stray, &QProcess::readyReadStandardOutput, [&] { strayOutput += stray.readAllStandardOutput(); });
    stray.start(tl::test::backendExe(), {"--data-dir", dataDir(), "--port", "0"});
    ASSERT_TRUE(spinUntil([&] { return strayOutput.contains("\"ready\""); }, 20000)) << "the stray backend did not start";

    ASSERT_NO_FATAL_FAILURE(launchApp());
    ASSERT_TRUE(spinUntil([&] { return output.contains("[init] failed: "); }, 60000)) << output.toStdString();
    EXPECT_TRUE(output.contains("is in use by another tolvane-backend (process " + QByteArray::number(stray.processId())))
        << "the box names the reason: " << output.toStdString();
    // The box ("TolvaneEngine 无法启动" with the reason) is the only window; the main page never loads.
    ASSERT_TRUE(spinUntil([&] { return visibleWindows().size() == 1; }, 10000)) << output.toStdString();
    EXPECT_EQ(x.xdotool({"getwindowpid", visibleWindows().first()}), QString::number(appPid()));
    EXPECT_FALSE(output.contains("[router] location"));

    // Closing the box ends the application with a failure and leaves the stray backend alone.
    x.xdotool({"windowfocus", "--sync", visibleWindows().first()});
    x.xdotool({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(spinUntil([&] { return x.app->state() == QProcess::NotRunning; }, 10000)) << output.toStdString();
    EXPECT_EQ(x.app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(x.app->exitCode(), 1);
    EXPECT_TRUE(visibleWindows().isEmpty());
    EXPECT_EQ(backendsOnOurFolder(), QList<qint64>{stray.processId()}) << "the application started no backend of its own";
    EXPECT_EQ(stray.state(), QProcess::Running);
    stray.terminate();
    EXPECT_TRUE(stray.waitForFinished(5000));
}

TEST_F(AppLifecycle, EndedBySignalTheApplicationLeavesNoBackendBehind) {
    const struct {
        int signalNumber;
        bool orderly;  // handled: a clean exit through the quit routine
    } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGKILL, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signalNumber);
        ASSERT_NO_FATAL_FAILURE(startApp());
        ASSERT_TRUE(spinUntil([&] { return !pgrep({"-P", QString::number(appPid()), "-x", "tolvane-backend"}).isEmpty(); }, 10000));
        const QList<qint64> backends = pgrep({"-P", QString::number(appPid()), "-x", "tolvane-backend"});
        ASSERT_EQ(backends.size(), 1);

        ::kill(pid_t(appPid()), c.signalNumber);
        ASSERT_TRUE(x.app->waitForFinished(20000)) << output.toStdString();
        if (c.orderly) {
            EXPECT_EQ(x.app->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(x.app->exitCode(), 0);
            EXPECT_TRUE(output.contains(QStringLiteral("[quit] signal %1").arg(c.signalNumber).toUtf8())) << output.toStdString();
        }
        EXPECT_TRUE(spinUntil([&] { return processGone(backends.first()); }, 10000));
        EXPECT_TRUE(spinUntil([&] { return backendsOnOurFolder().isEmpty(); }, 5000));
        x.stopApp();
    }
}

TEST_F(AppLifecycle, ABackendThatDiesIsStartedAgainAtItsAddressAndStillEndsWithTheApplication) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    const QRegularExpressionMatch listening =
        QRegularExpression(QStringLiteral("embedded backend listening at http://127\\.0\\.0\\.1:(\\d+)")).match(QString::fromUtf8(output));
    ASSERT_TRUE(listening.hasMatch()) << output.toStdString();
    const quint16 port = quint16(listening.captured(1).toUInt());
    auto answers = [port] {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        return socket.waitForConnected(1000);
    };
    auto ourBackends = [&] { return pgrep({"-P", QString::number(appPid()), "-x", "tolvane-backend"}); };
    ASSERT_TRUE(spinUntil([&] { return ourBackends().size() == 1; }, 10000));

    // Twice: a crash, and an end by a signal the application did not send.
    for (const int signalNumber : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        const qint64 before = ourBackends().value(0);
        const qsizetype said = output.size();
        ::kill(pid_t(before), signalNumber);
        ASSERT_TRUE(spinUntil([&] { return processGone(before); }, 10000));
        ASSERT_TRUE(spinUntil([&] { return output.indexOf("the embedded backend is back at", said) >= 0; }, 20000)) << output.toStdString();
        const QList<qint64> after = ourBackends();
        ASSERT_EQ(after.size(), 1);
        EXPECT_NE(after.first(), before);
        EXPECT_EQ(backendsOnOurFolder(), after);
        EXPECT_TRUE(answers()) << "the backend is not back at the address the client keeps";
    }
    EXPECT_EQ(visibleWindows().size(), 1) << "the window must stay while its backend comes back";

    // The backend started again still ends with the application.
    const qint64 last = ourBackends().value(0);
    ::kill(pid_t(appPid()), SIGTERM);
    ASSERT_TRUE(x.app->waitForFinished(20000)) << output.toStdString();
    EXPECT_EQ(x.app->exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(spinUntil([&] { return processGone(last); }, 10000));
    EXPECT_TRUE(spinUntil([&] { return backendsOnOurFolder().isEmpty(); }, 5000));
    EXPECT_FALSE(output.contains("is not started again")) << output.toStdString();
}
#endif

}  // namespace TL_UNITY_ID
