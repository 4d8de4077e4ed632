#pragma once
// A private virtual X display for one test, the program under test on it, and the small
// protocol of the shell harness: one command a line on its input, answers as ">> " lines.
// The display tests drive it with real input through xdotool.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <memory>

#include "support/child_reports.h"
#include "support/coro_test.h"

namespace tl::test {

class XvfbSession {
public:
    QProcess xvfb;
    QString display;
    std::unique_ptr<QProcess> app;
    QByteArray output;
    /// Variables the programs on the display must not inherit.
    QStringList removedVariables{QStringLiteral("WAYLAND_DISPLAY")};

    ~XvfbSession() { stop(); }

    /// Why the display cannot run here (Xvfb or xdotool missing), or "" when it can.
    static QString missingTools() {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) return QStringLiteral("Xvfb is not installed");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) return QStringLiteral("xdotool is not installed");
        return {};
    }

    /// Under scripts/test.sh a test that fails runs a second time only when it drove a real
    /// display: a display test notes its name (as CTest names it) in the file TL_DISPLAY_TESTS
    /// names before its display starts.
    static void noteDisplayTest() {
        const QString list = qEnvironmentVariable("TL_DISPLAY_TESTS");
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        if (list.isEmpty() || !info) return;
        QFile file(list);
        // Appended in one write: tests running side by side note themselves in the same file.
        if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            file.write(QByteArray(info->test_suite_name()) + '.' + info->name() + '\n');
    }

    /// Starts Xvfb on the first free display from `first` on (offset by the process id, so that
    /// test processes running side by side rarely race for one). Another test may take the same
    /// display a moment earlier: then that server exits and the next number is tried.
    bool start(int first) {
        noteDisplayTest();
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        for (int n = first + int(QCoreApplication::applicationPid() % 50); n < first + 300; ++n) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            if (QFile::exists(socket) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) continue;
            display = QStringLiteral(":%1").arg(n);
            // Wider than the widest window a test makes (1300 px), so that the pointer reaches
            // all of it.
            xvfb.start(exe, {display, "-screen", "0", "1600x1024x24", "-nolisten", "tcp"});
            spinUntil([&] { return xvfb.state() != QProcess::Running || QFile::exists(socket); }, 5000);
            spin(200);
            // The socket may be another test's server that took the display a moment earlier,
            // while this one has not yet exited: the display is ours when the lock names us.
            if (xvfb.state() == QProcess::Running && QFile::exists(socket) && lockHolder(n) == xvfb.processId())
                return true;
            xvfb.kill();
            xvfb.waitForFinished(-1);
        }
        return false;
    }

    /// The process id the X server that holds display `n` wrote in its lock file, or 0.
    static qint64 lockHolder(int n) {
        QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(n));
        return lock.open(QIODevice::ReadOnly) ? lock.readAll().trimmed().toLongLong() : 0;
    }

    void stopApp() {
        if (app && app->state() != QProcess::NotRunning) {
            app->kill();
            app->waitForFinished(-1);  // a killed process ends, if slowly on a loaded machine
        }
        if (app) expectCleanChild(app->program(), output);
        app.reset();
        output.clear();
    }

    void stop() {
        stopApp();
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            if (!xvfb.waitForFinished(3000)) {
                xvfb.kill();
                xvfb.waitForFinished(-1);
            }
        }
    }

    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("DISPLAY", display);
        e.insert("QT_QPA_PLATFORM", "xcb");
        for (const QString &name : removedVariables) e.remove(name);
        return e;
    }

    /// Starts the program on the display, collecting everything it prints.
    bool launch(const QString &exe, const QStringList &args) {
        app = std::make_unique<QProcess>();
        app->setProcessEnvironment(env());
        app->setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(app.get(), &QProcess::readyRead, [this] { output += app->readAll(); });
        app->start(exe, args);
        return app->waitForStarted();
    }

    /// Until the program says it is ready; its start (a sign-in, the first page) takes long on
    /// a loaded machine, so the limit is generous.
    bool waitReady(int ms = 90000) {
        return spinUntil([&] { return output.contains(">> READY\n"); }, ms);
    }

    /// Sends a harness command and returns its one-line answer (log lines and events are skipped).
    QString ask(const QString &command, int timeoutMs = 10000) {
        const int from = output.size();
        app->write((command + "\n").toUtf8());
        QString answer;
        spinUntil([&] {
            const QList<QByteArray> lines = output.mid(from).split('\n');
            for (int i = 0; i + 1 < lines.size(); ++i) {
                const QByteArray &l = lines[i];
                if (!l.startsWith(">> ") || l.startsWith(">> EVENT") || l.startsWith(">> READY")) continue;
                answer = QString::fromUtf8(l.mid(3));
                return true;
            }
            return false;
        }, timeoutMs);
        return answer;
    }

    QJsonObject state() { return QJsonDocument::fromJson(ask(QStringLiteral("state")).toUtf8()).object(); }

    /// Runs a helper program against the display to its end and returns its trimmed standard
    /// output. Its input has taken effect when this returns (xdotool's --sync waits for the
    /// pointer or focus); one still running after `limitMs` fails the test, named.
    QString run(const QString &program, const QStringList &args, int *exitCode = nullptr, int limitMs = 60000,
                QString *standardError = nullptr) {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(program, args);
        if (!p.waitForStarted(limitMs)) {
            ADD_FAILURE() << program.toStdString() << " did not start: " << p.errorString().toStdString();
            if (exitCode) *exitCode = -1;
            return {};
        }
        if (!p.waitForFinished(limitMs)) {
            ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << " still ran after "
                          << limitMs << " ms";
            p.kill();
            p.waitForFinished(-1);
        }
        if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        if (standardError) *standardError = QString::fromUtf8(p.readAllStandardError());
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    QString xdotool(const QStringList &args) { return run(QStringLiteral("xdotool"), args); }

    /// The id of the program's main window once it is shown, or "" after `ms`. Only a shown
    /// window takes the focus: xdotool would wait in vain for one not yet mapped.
    QString mainWindow(int ms = 10000) {
        QString id;
        spinUntil([&] {
            id = xdotool({"search", "--onlyvisible", "--name", "TolvaneEngine"}).section('\n', 0, 0);
            return !id.isEmpty();
        }, ms);
        return id;
    }
    /// Gives the main window the keyboard focus; its id, or "" when none is shown.
    QString focusMainWindow() {
        const QString id = mainWindow();
        if (!id.isEmpty()) xdotool({"windowfocus", "--sync", id});
        return id;
    }

    /// Presses `chord` once in the main window and waits, at most `ms` in all, until `done` holds.
    /// A key reaches a shortcut only once the window holds the keyboard focus and the shortcut is
    /// registered (the menu's shortcuts come with its signed-in commands): the press waits for
    /// the program to say both are so ("keyready"), since a key sent earlier is lost.
    bool keyUntil(const QString &chord, const std::function<bool()> &done, int ms = 15000) {
        QElapsedTimer clock;
        clock.start();
        if (done()) return true;
        QString answer;
        while (clock.elapsed() < ms) {
            focusMainWindow();
            if (spinUntil([&] { return (answer = ask(QStringLiteral("keyready ") + chord)) == QStringLiteral("YES"); }, 2000)) break;
        }
        if (answer != QStringLiteral("YES")) {
            ADD_FAILURE() << chord.toStdString() << " could not be pressed: " << answer.toStdString();
            return false;
        }
        xdotool({"key", "--clearmodifiers", chord});
        return spinUntil(done, int(std::max<qint64>(ms - clock.elapsed(), 3000)));
    }

    /// The "x y width height" a harness query ("geometry NAME", "find TEXT") answers, once the
    /// item has stopped moving: a drawer slides in, and a sheet grows (and, on the bottom edge,
    /// rises) when its rows arrive, so a first read may point where the item will not be. Two reads
    /// 100 ms apart must agree; an item found but still moving at `waitMs` gives its last place,
    /// none found gives an empty list.
    QStringList settledRect(const QString &query, int waitMs = 10000) {
        QStringList g, previous;
        spinUntil([&] {
            previous = g;
            g = ask(query).split(' ');
            if (g.size() != 4) g.clear();
            if (!g.isEmpty() && g == previous) return true;
            spin(100);
            return false;
        }, waitMs);
        return g;
    }

    /// Clicks the middle of a place `settledRect` answered.
    void clickAt(const QStringList &g, int button = 1) {
        xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + g[2].toInt() / 2), QString::number(g[1].toInt() + g[3].toInt() / 2)});
        xdotool({"click", QString::number(button)});
        spin(150);
    }

    /// Presses the left button at `from`, moves to `to` in eight steps as a hand would, and lets
    /// go there: a drag the window (or, with a drag source under `from`, a drop) takes as real.
    void drag(QPoint from, QPoint to) {
        xdotool({"mousemove", "--sync", QString::number(from.x()), QString::number(from.y())});
        spin(100);
        xdotool({"mousedown", "1"});
        spin(300);
        for (int step = 1; step <= 8; ++step) {
            const QPoint p = from + (to - from) * step / 8;
            xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())});
            spin(80);
        }
        spin(300);
        xdotool({"mouseup", "1"});
    }

    /// Clicks the middle of the named item once the harness finds it laid out and settled
    /// (button 3: a right click); false when it was not within `waitMs`.
    bool click(const QString &objectName, int button = 1, int waitMs = 10000) {
        const QStringList g = settledRect("geometry " + objectName, waitMs);
        if (g.isEmpty()) return false;
        clickAt(g, button);
        return true;
    }
    /// Clicks the named field, empties it and types `text`, until the field holds it. xdotool
    /// types a character the keyboard map lacks (every Chinese one) by mapping it to a spare key
    /// for a moment; a window slow under load reads the map after it was put back and loses that
    /// character, so what the field holds is checked and typed again, three times at most.
    bool typeInto(const QString &objectName, const QString &text) {
        if (!click(objectName)) return false;
        const QString wanted = QStringLiteral("TEXT ") + text;
        for (int attempt = 0; attempt < 3; ++attempt) {
            xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
            if (!text.isEmpty()) xdotool({"type", "--delay", "10", text});
            // A field without a "text" of its own (an editor inside a frame) cannot be checked.
            bool checkable = true;
            if (spinUntil([&] {
                    const QString now = ask(QStringLiteral("text ") + objectName);
                    checkable = now.startsWith(QLatin1String("TEXT "));
                    return !checkable || now == wanted;
                }, 1500))
                return true;
            if (!checkable) return true;
        }
        return false;
    }
    /// Signs a new user up through the login page's e-mail form, as a visitor would; the user's
    /// e-mail. `name` makes the address and the user name of this run unique.
    QString signUpThroughTheForm(const QString &name) {
        const QString email = QStringLiteral("%1%2@example.test").arg(name).arg(QCoreApplication::applicationPid());
        click(QStringLiteral("switchLoginMode"));
        click(QStringLiteral("signUpModeLink"));
        typeInto(QStringLiteral("emailField"), email);
        typeInto(QStringLiteral("usernameField"), QStringLiteral("%1_%2").arg(name).arg(QCoreApplication::applicationPid() % 100000));
        typeInto(QStringLiteral("passwordField"), QStringLiteral("walk-password-1"));
        click(QStringLiteral("consentBox"));
        click(QStringLiteral("submitButton"));
        return email;
    }

    /// Grabs the window into the build folder's screenshots (and, with TL_UPDATE_SCREENSHOTS=1,
    /// into docs/screenshots); returns the path of the grab, or "" when the harness refused.
    QString screenshot(const QString &name) {
        const QString buildDir = tl::test::binaryDir() + "/screenshots";
        QDir().mkpath(buildDir);
        const QString path = buildDir + "/" + name;
        if (ask("screenshot " + path) != QLatin1String("OK")) return {};
        if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
            const QString docs = tl::test::sourceDir() + "/docs/screenshots/" + name;
            QFile::remove(docs);
            QFile::copy(path, docs);
        }
        return path;
    }
};

}  // namespace tl::test
