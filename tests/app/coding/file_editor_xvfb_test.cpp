// The file editor on a virtual X display: the real Monaco page in the real web engine, typed at
// with xdotool. Switching files, undo, saving in the file's encoding and the conflict banner.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"

using tl::test::spin;
using tl::test::spinUntil;

namespace {

QByteArray gbk(const QString &text) {
    QProcess p;
    p.start(QStringLiteral("iconv"), {QStringLiteral("-f"), QStringLiteral("UTF-8"), QStringLiteral("-t"), QStringLiteral("GBK")});
    p.write(text.toUtf8());
    p.closeWriteChannel();
    p.waitForFinished(10000);
    return p.readAllStandardOutput();
}

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString &path, const QByteArray &bytes, int secondsAhead = 0) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    if (secondsAhead) f.setFileTime(QDateTime::currentDateTime().addSecs(secondsAhead), QFileDevice::FileModificationTime);
}

struct FileEditorXvfb : ::testing::Test {
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QTemporaryDir project;
    QString windowId;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        ASSERT_TRUE(x.start(160)) << "no free display for Xvfb";
        ASSERT_TRUE(x.launch(QStringLiteral(TL_SHELL_HARNESS_EXE), {"--signed-in", "u1", "--size", "1200x800", "--app-data", dir.path()}));
        ASSERT_TRUE(x.waitReady()) << x.output.toStdString();
        ASSERT_TRUE(spinUntil([&] {
            windowId = x.xdotool({"search", "--name", "TolvaneEngine"}).section('\n', 0, 0);
            return !windowId.isEmpty();
        }, 10000));
    }
    void TearDown() override {
        x.stopApp();
        x.stop();
    }

    QJsonObject editor() { return QJsonDocument::fromJson(x.ask("editor", 20000).toUtf8()).object(); }
    QJsonValue call(const QString &op, const QString &args = "{}") {
        return QJsonDocument::fromJson(x.ask("editorcall " + op + " " + args, 20000).toUtf8()).object().value("result");
    }
    /// Opens the file and waits until the editor shows `text`.
    bool open(const QString &path, const QString &text) {
        x.ask("openfile " + path);
        return spinUntil([&] {
            const QJsonObject e = editor();
            return e.value("path").toString() == path && e.value("text").toString() == text;
        }, 60000);
    }
    /// Clicks into the editor, so that keys go to it.
    void clickEditor() {
        const QStringList g = x.ask("geometry cc_monaco_shared").split(' ');
        ASSERT_EQ(g.size(), 4) << g.join(' ').toStdString();
        x.xdotool({"windowfocus", "--sync", windowId});
        x.xdotool({"mousemove", "--window", windowId, QString::number(g[0].toInt() + g[2].toInt() / 2),
                   QString::number(g[1].toInt() + 200)});
        x.xdotool({"click", "1"});
        spin(200);
    }
    void key(const QString &keys) {
        x.xdotool({"key", "--clearmodifiers", keys});
        spin(150);
    }
    void type(const QString &text) {
        x.xdotool({"type", "--delay", "30", text});
        spin(150);
    }
};

}  // namespace

// Each file keeps its own text, undo history and cursor across switches; Ctrl+Z undoes only what
// was typed (never the loading of the file); Ctrl+S writes the file back in its encoding.
TEST_F(FileEditorXvfb, SwitchingUndoAndSaveInTheFilesEncoding) {
    const QString gbkText = QStringLiteral("// 中文注释\nint x = 1;\n");
    const QString a = project.filePath("legacy.c");
    const QString b = project.filePath("notes.txt");
    write(a, gbk(gbkText));
    write(b, "plain notes\n");

    ASSERT_TRUE(open(a, gbkText)) << x.output.toStdString();
    EXPECT_EQ(editor().value("encoding").toString(), "gbk");
    clickEditor();
    call("setPosition", R"({"line":2,"column":1})");
    type("abc");
    ASSERT_TRUE(spinUntil([&] { return editor().value("dirty").toBool(); }, 10000));
    const QString edited = QStringLiteral("// 中文注释\nabcint x = 1;\n");
    EXPECT_EQ(editor().value("text").toString(), edited);
    const QJsonValue cursor = call("getPosition");
    EXPECT_EQ(cursor.toObject().value("line").toInt(), 2);
    EXPECT_EQ(cursor.toObject().value("column").toInt(), 4);

    ASSERT_TRUE(open(b, "plain notes\n"));
    EXPECT_FALSE(editor().value("dirty").toBool());
    ASSERT_TRUE(open(a, edited)) << "the first file kept its edits: " << x.ask("editor").toStdString() << x.ask("tabs").toStdString();
    EXPECT_EQ(call("getPosition"), cursor) << "and its cursor";

    clickEditor();
    call("setPosition", R"({"line":2,"column":4})");
    key("ctrl+z");
    ASSERT_TRUE(spinUntil([&] { return editor().value("text").toString() == gbkText; }, 10000));
    key("ctrl+z");  // nothing left to undo: the loaded text stays
    spin(300);
    EXPECT_EQ(editor().value("text").toString(), gbkText);

    type("ok");
    key("ctrl+s");
    const QString saved = editor().value("text").toString();
    ASSERT_TRUE(spinUntil([&] { return readAll(a) == gbk(saved); }, 10000)) << readAll(a).toHex().toStdString();
    EXPECT_TRUE(saved.contains("ok"));
    ASSERT_TRUE(spinUntil([&] { return !editor().value("dirty").toBool(); }, 5000));
}

// Another program wrote the file after the editor read it: Ctrl+S is refused with the conflict
// banner, and "Reload from Disk" brings the other program's text in, clean.
TEST_F(FileEditorXvfb, ConflictBannerAndReloadFromDisk) {
    const QString path = project.filePath("main.py");
    write(path, "print('mine')\n");
    ASSERT_TRUE(open(path, "print('mine')\n"));
    clickEditor();
    type("x");
    ASSERT_TRUE(spinUntil([&] { return editor().value("dirty").toBool(); }, 10000));
    write(path, "print('theirs')\n", 5);
    key("ctrl+s");
    ASSERT_TRUE(spinUntil([&] { return editor().value("banner").toString() == "conflict"; }, 10000));
    EXPECT_EQ(readAll(path), "print('theirs')\n");
    spin(500);
    EXPECT_FALSE(x.screenshot("editor-conflict.png").isEmpty());

    const QStringList g = x.ask("geometry reloadFromDiskButton").split(' ');
    ASSERT_EQ(g.size(), 4);
    x.xdotool({"mousemove", "--window", windowId, QString::number(g[0].toInt() + g[2].toInt() / 2),
               QString::number(g[1].toInt() + g[3].toInt() / 2)});
    x.xdotool({"click", "1"});
    ASSERT_TRUE(spinUntil([&] {
        const QJsonObject e = editor();
        return e.value("text").toString() == "print('theirs')\n" && !e.value("dirty").toBool() && e.value("banner").toString().isEmpty();
    }, 10000)) << x.output.toStdString();
}
