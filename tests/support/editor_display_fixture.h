#pragma once
// A display test of the coding workspace's editor: the shell harness signed in as "u1" on a
// display of its own, with an empty app-data folder and a project folder for the test's files,
// and the steps such tests take (the editor's state, opening a file, keys, typing).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"

namespace tl::test {

class EditorDisplayFixture : public ::testing::Test {
protected:
    /// `firstDisplay`: the first X display number the suite tries (suites that run side by side
    /// start apart); `size`: the window's size, as "WIDTHxHEIGHT".
    EditorDisplayFixture(int firstDisplay, QString size) : _firstDisplay(firstDisplay), _size(std::move(size)) {}

    XvfbSession x;
    QTemporaryDir dir;      // the harness's app-data folder
    QTemporaryDir project;  // the files the test opens
    QString windowId;

    void SetUp() override {
        if (const QString missing = XvfbSession::missingTools(); !missing.isEmpty()) TL_PEER_MISSING() << missing.toStdString();
        ASSERT_TRUE(x.start(_firstDisplay)) << "no free display for Xvfb";
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--signed-in", "u1", "--size", _size, "--app-data", dir.path()}));
        ASSERT_TRUE(x.waitReady()) << x.output.toStdString();
        windowId = x.mainWindow(20000);
        ASSERT_FALSE(windowId.isEmpty());
    }
    void TearDown() override {
        x.stopApp();
        x.stop();
    }

    QJsonObject editor() { return QJsonDocument::fromJson(x.ask("editor", 20000).toUtf8()).object(); }
    /// Opens the file and waits until the editor shows `text`.
    bool open(const QString &path, const QString &text) {
        x.ask("openfile " + path);
        return spinUntil([&] {
            const QJsonObject e = editor();
            return e.value("path").toString() == path && e.value("text").toString() == text;
        }, 60000);
    }
    void key(const QString &keys) {
        x.xdotool({"key", "--clearmodifiers", keys});
        spin(150);
    }
    void type(const QString &text, int delayMs = 20) {
        x.xdotool({"type", "--delay", QString::number(delayMs), text});
        spin(150);
    }

private:
    int _firstDisplay;
    QString _size;
};

}  // namespace tl::test
