#pragma once
// A display test of the shell harness against the real local backend: the Xvfb display, a
// temporary app-data folder, and the steps such tests take (ask the harness, the router's path,
// a click on a named item, a text to wait for, a user signed up for the run, files dragged from
// the desktop onto an item).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QProcess>
#include <QTemporaryDir>

#include "services/supabase/backend_client.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/scripted_model_server.h"
#include "support/test_paths.h"
#include "support/xvfb_session.h"

namespace tl::test {

template <class Backend>
class HarnessDisplayFixture : public Backend {
protected:
    /// `firstDisplay`: the first X display number the suite tries (suites that run side by side
    /// start apart).
    explicit HarnessDisplayFixture(int firstDisplay) : _firstDisplay(firstDisplay) {}

    XvfbSession x;
    QTemporaryDir dir;  // the harness's app-data folder
    QByteArray &output = x.output;

    void SetUp() override {
        if (const QString missing = XvfbSession::missingTools(); !missing.isEmpty()) TL_PEER_MISSING() << missing.toStdString();
        // No secure storage on the display: keys go to the owner-only file.
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(_firstDisplay)) << "no free display for Xvfb";
    }
    void TearDown() override { x.stop(); }

    QString ask(const QString &command) { return x.ask(command, 15000); }
    QJsonObject askJson(const QString &command) { return QJsonDocument::fromJson(ask(command).toUtf8()).object(); }
    QString path() { return x.state().value(QStringLiteral("path")).toString(); }
    void click(const QString &objectName) {
        ASSERT_TRUE(x.click(objectName, 1, 8000)) << objectName.toStdString() << " is not on screen";
    }
    bool waitText(const QString &objectName, const QString &text, int ms = 20000) {
        return spinUntil([&] { return ask("text " + objectName) == "TEXT " + text; }, ms);
    }
    bool shown(const QString &objectName) { return ask("visible " + objectName) == "YES"; }
    /// The screen point in the middle of the named item, once it is on screen (else a null point).
    QPoint centre(const QString &objectName) {
        QString g;
        if (!spinUntil([&] { return (g = ask("geometry " + objectName)) != "NONE"; }, 8000)) return {};
        const QStringList r = g.split(' ');
        return r.size() == 4 ? QPoint(r[0].toInt() + r[2].toInt() / 2, r[1].toInt() + r[3].toInt() / 2) : QPoint();
    }
    /// What the harness said apart from its answers (its last 40 lines).
    QString notes() {
        QStringList out;
        for (const QByteArray &line : output.split('\n'))
            if (!line.startsWith(">>")) out << QString::fromUtf8(line);
        return out.mid(std::max(0, int(out.size()) - 40)).join('\n');
    }
    /// Drags the files, as a file manager offers them, from a small window of the drag source
    /// onto the named item.
    void dropFiles(const QStringList &files, const QString &target) {
        QProcess source;
        source.setProcessEnvironment(x.env());
        source.setProcessChannelMode(QProcess::MergedChannels);
        QByteArray said;
        QObject::connect(&source, &QProcess::readyRead, [&] { said += source.readAll(); });
        source.start(tl::test::dragSourceExe(), QStringList{"--at", "1300,100"} + files);
        ASSERT_TRUE(spinUntil([&] { return said.contains(">> SHOWN"); }, 10000)) << said.toStdString();
        const QPoint from(1360, 160);
        // Where the target rests: a grid still filtering or a list still scrolling moves it.
        const QStringList g = x.settledRect("geometry " + target);
        ASSERT_EQ(g.size(), 4) << target.toStdString() << " is not on screen";
        const QPoint to(g[0].toInt() + g[2].toInt() / 2, g[1].toInt() + g[3].toInt() / 2);
        x.drag(from, to);
        EXPECT_TRUE(spinUntil([&] { return said.contains(">> DROPPED"); }, 5000)) << said.toStdString();
        source.waitForFinished(3000);
    }
    /// Signs a user up on the backend, named after `name` and this process; the harness then
    /// signs in with the returned email and password.
    std::pair<QString, QString> signUpUser(const QString &name) {
        const QString email = QStringLiteral("%1%2@example.test").arg(name).arg(QCoreApplication::applicationPid());
        const QString password = QStringLiteral("pw-%1-123").arg(name);
        BackendClient signup(this->config, QString());
        runTask(signup.signUp(email, password));
        return {email, password};
    }

    /// Starts the harness signed in as a user signed up now (named after `name` and a count of
    /// this process's sign-ups), with the window at `size` and on `backendUrl` (the backend itself
    /// when empty); returns once the main page shows and the window has the focus.
    void launchSignedInNewUser(const QString &name, const QString &size = QStringLiteral("1200x800"),
                               const QString &backendUrl = QString(), const QStringList &more = {}) {
        static int users = 0;
        const auto [email, password] = signUpUser(name + QString::number(++users) + u'-');
        launchSignedIn(email, password, size, backendUrl, more);
    }
    /// The same as a user already signed up.
    void launchSignedIn(const QString &email, const QString &password, const QString &size = QStringLiteral("1200x800"),
                        const QString &backendUrl = QString(), const QStringList &more = {}) {
        const QStringList args = more + QStringList{"--app-data", dir.path(), "--size", size, "--backend-url",
                                                    backendUrl.isEmpty() ? this->config.url : backendUrl, "--backend-key",
                                                    this->config.publishableKey, "--email", email, "--password", password};
        _launchArgs = args;
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), args));
        ASSERT_TRUE(x.waitReady()) << output.toStdString();
        ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000)) << notes().toStdString();
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
    }
    /// Quits the harness as the application quits and starts it again as the same user on the
    /// same app-data folder; returns once the main page shows and the window has the focus.
    void restart() {
        ASSERT_EQ(ask("quit"), "OK");
        ASSERT_NO_FATAL_FAILURE(relaunch());
    }
    /// Waits for the harness to end (quit some other way) and starts it again as `restart` does.
    void relaunch() {
        ASSERT_TRUE(x.app->waitForFinished(15000));
        x.stopApp();
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), _launchArgs));
        ASSERT_TRUE(x.waitReady()) << output.toStdString();
        ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000)) << notes().toStdString();
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
    }

private:
    int _firstDisplay;
    QStringList _launchArgs;
};

/// The same with the scripted model server and a folder for screenshots (kept, and named on the
/// error stream, when TL_KEEP_SCREENSHOTS is set). `answerAfterTurn`: the server answers what runs
/// after each turn (titles, memory, suggestions) by itself, so that only the scripted turns count.
template <class Backend>
class ScriptedHarnessDisplayFixture : public HarnessDisplayFixture<Backend> {
protected:
    explicit ScriptedHarnessDisplayFixture(int firstDisplay, bool answerAfterTurn = true)
        : HarnessDisplayFixture<Backend>(firstDisplay), _answerAfterTurn(answerAfterTurn) {}

    ScriptedModelServer model;
    QTemporaryDir shots;

    void SetUp() override {
        HarnessDisplayFixture<Backend>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        ASSERT_TRUE(model.start());
        if (_answerAfterTurn) model.answerAfterTurnRequests();
        if (qEnvironmentVariableIsSet("TL_KEEP_SCREENSHOTS")) {
            shots.setAutoRemove(false);
            std::cerr << "the grabs go to " << shots.path().toStdString() << "\n";
        }
    }

    /// Types `text` into the composer and sends it; a chip already in the composer stands
    /// before the typed text.
    void send(const QString &text) {
        ASSERT_TRUE(this->x.click("composer", 1, 8000));
        this->x.xdotool({"type", "--delay", "10", text});
        ASSERT_TRUE(spinUntil([&] { return this->askJson("composer").value("text").toString().endsWith(text); }, 8000))
            << this->ask("composer").toStdString();
        this->x.xdotool({"key", "--clearmodifiers", "Return"});
    }
    bool busy() { return this->askJson("chat").value("busy").toBool(); }

    /// A screenshot into the test's folder, once what changed last has been drawn.
    void grab(const QString &name) {
        spin(300);
        EXPECT_EQ(this->ask("screenshot " + shots.filePath(name + ".png")), "OK") << name.toStdString();
    }

private:
    bool _answerAfterTurn;
};

}  // namespace tl::test
