#pragma once
// One device of a multi-device display test: a virtual display, the shell harness started on
// it with an app-data folder of its own, and the questions tests ask it.
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>

#include <gtest/gtest.h>

#include "support/scripted_model_server.h"
#include "support/coro_test.h"
#include "support/test_paths.h"
#include "support/xvfb_session.h"

namespace tl::test {

struct HarnessDevice {
    XvfbSession x;
    QTemporaryDir home;
    QStringList args;

    bool launch() { return x.launch(shellHarnessExe(), args) && x.waitReady(); }
    /// The system's time-faking library, which starts a process with its clock off the real one.
    static QString fakeTimeLibrary() { return QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"); }
    /// The harness started with the process's clock `offset` seconds off the real one.
    bool launchWithClockOff(int offset) {
        qputenv("LD_PRELOAD", fakeTimeLibrary().toUtf8());
        qputenv("FAKETIME", (offset >= 0 ? "+" : "") + QByteArray::number(offset));
        qputenv("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        const bool up = launch();
        for (const char *name : {"LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC"}) qunsetenv(name);
        return up;
    }
    /// The harness's answer; a slow one is logged, since a loaded machine shows first there.
    QString ask(const QString &command) {
        QElapsedTimer took;
        took.start();
        const QString answer = x.ask(command, 15000);
        if (took.elapsed() > 3000)
            std::fprintf(stderr, "[slow] %s took %lld ms\n", qPrintable(command.left(40)), static_cast<long long>(took.elapsed()));
        return answer;
    }
    QJsonObject askObject(const QString &command) { return QJsonDocument::fromJson(ask(command).toUtf8()).object(); }
    QJsonArray conversations() { return QJsonDocument::fromJson(ask(QStringLiteral("conversations")).toUtf8()).array(); }
    bool lists(const QString &id) {
        for (const QJsonValue &v : conversations())
            if (v.toObject().value("id").toString() == id) return true;
        return false;
    }
    QString titleOf(const QString &id) {
        for (const QJsonValue &v : conversations())
            if (v.toObject().value("id").toString() == id) return v.toObject().value("title").toString();
        return {};
    }
    /// The texts of the open conversation's rows of one kind.
    QStringList rowTexts(const QString &kind) {
        QStringList out;
        for (const QJsonValue &v : askObject(QStringLiteral("chat")).value("rows").toArray())
            if (v.toObject().value("kind").toString() == kind) out << v.toObject().value("text").toString();
        return out;
    }
    bool idle() { return !askObject(QStringLiteral("chat")).value("busy").toBool(); }
    bool shows(const QString &text) { return ask("visibletext " + text) == "YES"; }
    /// Types a prompt into the composer with real keys and sends it (plain ASCII: the X keyboard
    /// of the virtual display types nothing else reliably).
    void send(const QString &text) {
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
        const QStringList g = ask("geometry composer").split(' ');
        ASSERT_EQ(g.size(), 4);
        // No "--sync": a pointer already on that spot never reports a move, and the wait for one
        // would hold every later prompt. The pauses pace the pointer and the keys.
        x.xdotool({"mousemove", QString::number(g[0].toInt() + 40), QString::number(g[1].toInt() + g[3].toInt() / 2)});
        spin(100);
        x.xdotool({"click", "1"});
        spin(150);
        x.xdotool({"type", "--delay", "15", text});
        spin(150);
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
    /// Asks one question (the scripted server answers it) and waits for the whole answer.
    void askAndWait(ScriptedModelServer &models, const QString &prompt, const QString &answer) {
        ScriptedTurn turn;
        turn.textChunks = {answer};
        models.enqueue(turn);
        ASSERT_NO_FATAL_FAILURE(send(prompt));
        ASSERT_TRUE(spinUntil([&] { return rowTexts("text").contains(answer) && idle(); }, 30000)) << ask("chat").toStdString();
    }
    /// The conversation's transcript file as this device keeps it ("" when there is none).
    QString transcript(const QString &id) {
        QDirIterator it(home.path(), {id + ".jsonl"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly)) return QString::fromUtf8(file.readAll());
        }
        return {};
    }
    std::string logs() const { return x.output.right(3000).toStdString(); }
};

/// The two devices' windows next to each other at half size, as one small picture under the
/// build's screenshots (and docs/screenshots with TL_UPDATE_SCREENSHOTS).
inline void saveSideBySide(HarnessDevice &left, HarnessDevice &right, const QString &name) {
    const QString dir = binaryDir() + "/screenshots";
    QDir().mkpath(dir);
    const QString leftFile = dir + "/left-" + name, rightFile = dir + "/right-" + name;
    ASSERT_EQ(left.ask("screenshot " + leftFile), "OK");
    ASSERT_EQ(right.ask("screenshot " + rightFile), "OK");
    const QImage l = QImage(leftFile).scaledToWidth(500, Qt::SmoothTransformation);
    const QImage r = QImage(rightFile).scaledToWidth(500, Qt::SmoothTransformation);
    ASSERT_FALSE(l.isNull() || r.isNull()) << "no grab of a window";
    QImage both(l.width() + r.width() + 8, std::max(l.height(), r.height()), QImage::Format_RGB32);
    both.fill(Qt::darkGray);
    QPainter painter(&both);
    painter.drawImage(0, 0, l);
    painter.drawImage(l.width() + 8, 0, r);
    painter.end();
    const QString path = dir + "/" + name;
    ASSERT_TRUE(both.save(path));
    if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
        const QString docs = sourceDir() + "/docs/screenshots/" + name;
        QFile::remove(docs);
        QFile::copy(path, docs);
    }
}

}  // namespace tl::test
