// The file editor on a virtual X display: the real Monaco page in the real web engine, typed at
// with xdotool. Switching files, undo, saving in the file's encoding, the conflict banner, the
// documents kept while the coding panel is closed, the engine's code given back once it is
// closed, Ctrl+Z beside the explorer's undo, an open file renamed in the explorer and on disk, and
// "Open Anyway" on a large file (with its time and memory).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "support/editor_display_fixture.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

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

/// The proportional set size of a process (its share of the pages it maps), in kB; 0 when
/// unreadable.
qint64 pssKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("Pss:")) return line.mid(4).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

/// The parent of a process; 0 when it is gone.
qint64 parentOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();  // "pid (comm) state ppid ..."
    return text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

/// Every process below `pid` (the web engine's zygotes, renderers and GPU process).
QList<qint64> descendantsOf(qint64 pid) {
    QHash<qint64, QList<qint64>> children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 child = entry.toLongLong(&isPid);
        if (!isPid) continue;
        if (const qint64 parent = parentOf(child)) children[parent] << child;
    }
    QList<qint64> out, queue{pid};
    while (!queue.isEmpty()) {
        for (qint64 c : children.value(queue.takeFirst())) {
            out << c;
            queue << c;
        }
    }
    return out;
}

/// The command line of a process, its arguments split.
QList<QByteArray> commandLineOf(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split('\0') : QList<QByteArray>();
}

/// The web engine's page processes below `pid`: those its zygotes forked. Counting every process
/// below it would also count what the window runs meanwhile (a git probe of the project, a search).
QList<qint64> pageProcessesOf(qint64 pid) {
    QList<qint64> pages;
    for (qint64 child : descendantsOf(pid))
        if (commandLineOf(parentOf(child)).contains("--type=zygote")) pages << child;
    return pages;
}

/// The resident part of a process's read-only mappings of the web engine's core library, in kB.
qint64 engineCodeResidentKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    qint64 kb = 0;
    bool engineCode = false;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[0].contains('-'))
            engineCode = fields[5].contains("libQt6WebEngineCore") && !fields[1].contains('w');
        else if (engineCode && fields.value(0) == "Rss:")
            kb += fields.value(1).toLongLong();
    }
    return kb;
}

struct Memory {
    qint64 appKb = 0, engineKb = 0;
    qint64 totalMb() const { return (appKb + engineKb) / 1024; }
};
Memory memoryOf(qint64 pid) {
    Memory m{pssKb(pid), 0};
    for (qint64 child : descendantsOf(pid)) m.engineKb += pssKb(child);
    return m;
}

struct FileEditorXvfb : tl::test::EditorDisplayFixture {
    FileEditorXvfb() : EditorDisplayFixture(160, "1200x800") {}

    QJsonValue call(const QString &op, const QString &args = "{}") {
        return QJsonDocument::fromJson(x.ask("editorcall " + op + " " + args, 20000).toUtf8()).object().value("result");
    }
    /// The value of a script run in the editor's page.
    QJsonValue script(const QString &js) {
        return QJsonDocument::fromJson(x.ask("editorscript " + js, 20000).toUtf8()).object().value("result");
    }
    /// The URI of the document the editor shows: a new document has a new one.
    QString documentUri() { return script("monaco.editor.getEditors()[0].getModel().uri.toString()").toString(); }
    bool codingPanelOpen() { return x.state().value("codingPanelOpen").toBool(); }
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

    // A character GBK cannot hold: the save is refused with the reason, nothing is written (no
    // "?" in its place) and the tab stays dirty.
    const QByteArray before = readAll(a);
    // Typed through the editor's own typing command: xdotool cannot type a character outside the
    // keyboard map into the page.
    script("monaco.editor.getEditors()[0].trigger('keyboard', 'type', { text: '\\u{1F600}' })");
    ASSERT_TRUE(spinUntil([&] { return editor().value("text").toString().contains(QStringLiteral("\U0001F600")); }, 10000))
        << x.ask("editor").toStdString();
    key("ctrl+s");
    EXPECT_TRUE(spinUntil([&] {
        return x.ask("text toastMessage") == "TEXT Save failed: The character U+1F600 cannot be written in the file's encoding (gbk)";
    }, 10000)) << x.ask("text toastMessage").toStdString();
    spin(500);
    EXPECT_EQ(readAll(a), before);
    EXPECT_TRUE(editor().value("dirty").toBool());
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
    EXPECT_TRUE(spinUntil([&] { return x.ask("text toastMessage") == "TEXT File conflict: modified on disk since last read."; }, 5000))
        << x.ask("text toastMessage").toStdString();
    EXPECT_EQ(readAll(path), "print('theirs')\n");
    // The picture shows the banner whole, once the toast over it has gone.
    EXPECT_TRUE(spinUntil([&] { return x.ask("visible toastMessage") != "YES"; }, 15000)) << x.ask("text toastMessage").toStdString();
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

// With unsaved typing, closing the coding panel keeps the file editor off stage with its
// documents: while it is closed the editor still holds the typing, and reopened it shows the same document with the
// typing, the dirty mark and the undo history.
TEST_F(FileEditorXvfb, ClosingTheCodingPanelKeepsTheOpenDocuments) {
    const QString path = project.filePath("draft.txt");
    write(path, "first line\n");
    ASSERT_TRUE(open(path, "first line\n")) << x.output.toStdString();
    ASSERT_TRUE(codingPanelOpen());
    const QString document = documentUri();
    ASSERT_FALSE(document.isEmpty());
    clickEditor();
    call("setPosition", R"({"line":1,"column":1})");
    type("new");  // one word: Monaco undoes a word and the space after it in two steps
    const QString typed = "newfirst line\n";
    ASSERT_TRUE(spinUntil([&] { return editor().value("dirty").toBool() && editor().value("text").toString() == typed; }, 10000))
        << x.ask("editor").toStdString();

    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return !codingPanelOpen(); }));
    spin(500);
    EXPECT_EQ(x.ask("visible cc_monaco_shared"), "NO");
    QJsonObject e = editor();
    EXPECT_EQ(e.value("text").toString(), typed) << "the closed panel's editor still holds the typing";
    EXPECT_TRUE(e.value("dirty").toBool());

    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return codingPanelOpen() && x.ask("visible cc_monaco_shared") == "YES"; }));
    ASSERT_TRUE(spinUntil([&] { return editor().value("text").toString() == typed; }, 20000)) << x.ask("editor").toStdString();
    e = editor();
    EXPECT_EQ(e.value("path").toString(), path);
    EXPECT_TRUE(e.value("dirty").toBool());
    EXPECT_EQ(documentUri(), document) << "the same document, not the file read again";
    EXPECT_EQ(readAll(path), "first line\n") << "nothing was saved on the way";

    clickEditor();
    key("ctrl+z");
    EXPECT_TRUE(spinUntil([&] { return editor().value("text").toString() == "first line\n"; }, 10000))
        << "the typing is still in the undo history: " << x.ask("editor").toStdString();
}

// With nothing unsaved, closing the coding panel lets the editor and its page go (the window does
// not keep a web page it does not show); reopened, the panel shows the same tabs and the active
// file's text, read again.
TEST_F(FileEditorXvfb, ClosingTheCodingPanelWithNothingUnsavedLetsTheEditorGo) {
    const QString first = project.filePath("first.txt");
    const QString second = project.filePath("second.txt");
    write(first, "first file\n");
    write(second, "second file\n");
    ASSERT_TRUE(open(first, "first file\n")) << x.output.toStdString();
    ASSERT_TRUE(open(second, "second file\n")) << x.output.toStdString();
    // The editor's page runs in a process of its own beside the engine's zygotes, which stay.
    const qint64 pid = x.app->processId();
    const QList<qint64> pages = pageProcessesOf(pid);
    ASSERT_FALSE(pages.isEmpty()) << "no page process runs the editor";
    const QString tabs = x.ask("tabs");

    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return !codingPanelOpen(); }));
    EXPECT_TRUE(spinUntil([&] { return x.ask("editor") == "NONE"; }, 10000)) << "the closed panel still holds the editor";
    EXPECT_TRUE(spinUntil([&] {
        const QList<qint64> running = pageProcessesOf(pid);
        return std::any_of(pages.begin(), pages.end(), [&](qint64 page) { return !running.contains(page); });
    }, 30000)) << "the editor's page still runs";
    EXPECT_EQ(x.ask("tabs"), tabs) << "closing the panel closed no tab";

    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return codingPanelOpen(); }));
    ASSERT_TRUE(spinUntil([&] {
        const QJsonObject e = editor();
        return e.value("path").toString() == second && e.value("text").toString() == "second file\n";
    }, 60000)) << x.ask("editor").toStdString();
    EXPECT_EQ(x.ask("tabs"), tabs);
    EXPECT_FALSE(editor().value("dirty").toBool());
}

// Once the closed panel's engine has settled, the window drops its pages of the engine's code
// (its helper processes, which stay, map the same pages); reopened, the editor runs from them again
// and takes typing.
TEST_F(FileEditorXvfb, TheClosedPanelGivesBackTheEnginesCodeAndTheReopenedEditorRuns) {
    const QString path = project.filePath("kept.txt");
    write(path, "kept file\n");
    ASSERT_TRUE(open(path, "kept file\n")) << x.output.toStdString();
    const qint64 pid = x.app->processId();
    const qint64 whileOpen = engineCodeResidentKb(pid);
    ASSERT_GT(whileOpen, 0) << "the window maps no engine code";

    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return !codingPanelOpen(); }));
    // Given back twice: as the views go, and once more after the engine's own tear-down.
    ASSERT_TRUE(spinUntil([&] { return x.output.count("[webengine] no view left: its code pages handed back") >= 2; }, 60000))
        << x.output.right(3000).toStdString();
    const qint64 closed = engineCodeResidentKb(pid);
    EXPECT_LT(closed, whileOpen / 4) << "of " << whileOpen << " kB of engine code " << closed << " kB stay resident";

    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return codingPanelOpen(); }));
    ASSERT_TRUE(spinUntil([&] { return editor().value("text").toString() == "kept file\n"; }, 60000)) << x.ask("editor").toStdString();
    clickEditor();
    call("setPosition", R"({"line":1,"column":1})");
    type("ok ");
    EXPECT_TRUE(spinUntil([&] { return editor().value("text").toString() == "ok kept file\n"; }, 10000)) << x.ask("editor").toStdString();
}

// Undo goes to what has the focus: in the editor Ctrl+Z undoes the typing, and neither it nor the
// explorer's undo key (Super+Z) touches the explorer's pending undo (a file it deleted); a click on
// the explorer gives it the focus, and Super+Z there brings the file back.
TEST_F(FileEditorXvfb, CtrlZInTheEditorLeavesTheExplorersUndoAlone) {
    const QString sandbox = dir.filePath("sandbox");
    ASSERT_TRUE(QDir().mkpath(sandbox));
    const QString kept = sandbox + "/kept.txt";
    const QString scratch = sandbox + "/scratch.txt";
    write(kept, "kept\n");
    write(scratch, "scratch\n");
    ASSERT_TRUE(open(kept, "kept\n")) << x.output.toStdString();

    const QString rootRow = "explorerRow:" + sandbox;
    ASSERT_TRUE(spinUntil([&] { return x.ask("visible " + rootRow) == "YES"; }, 30000)) << x.output.right(3000).toStdString();
    if (x.ask("visible " + rootRow + "/scratch.txt") != "YES") { ASSERT_TRUE(x.click(rootRow)); }
    ASSERT_TRUE(spinUntil([&] { return x.ask("visible " + rootRow + "/scratch.txt") == "YES"; }, 20000));
    ASSERT_TRUE(x.click(rootRow + "/scratch.txt", 3));
    ASSERT_TRUE(x.click("menu:delete"));
    const QString trashed = sandbox + "/.tl_trash/scratch.txt";
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(trashed) && !QFile::exists(scratch); }, 10000));

    clickEditor();
    call("setPosition", R"({"line":1,"column":5})");
    type("abc");
    ASSERT_TRUE(spinUntil([&] { return editor().value("text").toString() == "keptabc\n"; }, 10000)) << x.ask("editor").toStdString();
    key("ctrl+z");
    ASSERT_TRUE(spinUntil([&] { return editor().value("text").toString() == "kept\n"; }, 10000)) << x.ask("editor").toStdString();
    // Super+Z is the explorer's undo key: with the focus in the editor it is not the explorer's.
    key("super+z");
    spin(1000);  // an undo of the explorer's runs on a worker: give it the time to show
    EXPECT_FALSE(QFile::exists(scratch)) << "an undo key in the editor undid the explorer's delete";
    EXPECT_TRUE(QFile::exists(trashed));
    EXPECT_EQ(editor().value("text").toString(), "kept\n") << "the undo key typed in the editor";

    ASSERT_TRUE(x.click("explorerToolbar"));  // the focus on the explorer, not on a text field
    ASSERT_TRUE(spinUntil([&] { return x.ask("focused") == "ccExplorerTree"; }, 5000)) << x.ask("focused").toStdString();
    const QString text = editor().value("text").toString();
    key("super+z");
    EXPECT_TRUE(spinUntil([&] { return QFile::exists(scratch); }, 10000)) << "the explorer's delete was still there to undo";
    EXPECT_EQ(editor().value("text").toString(), text);
}

// An open file with unsaved edits renamed through the explorer's "Rename...": its tab follows
// with the same document (edits, dirty mark and undo history kept), the language follows the
// new name, and Ctrl+S writes the new path only. Renamed away on disk by another program, the
// tab shows the file as deleted; renamed back, the editor returns with the edits still there.
TEST_F(FileEditorXvfb, AnOpenFileRenamedInTheExplorerAndOnDisk) {
    const QString sandbox = dir.filePath("sandbox");
    ASSERT_TRUE(QDir().mkpath(sandbox));
    const QString before = sandbox + "/notes.txt";
    const QString after = sandbox + "/notes.py";
    write(before, "alpha\nbeta\n");
    ASSERT_TRUE(open(before, "alpha\nbeta\n")) << x.output.toStdString();
    const auto language = [&] { return script("monaco.editor.getEditors()[0].getModel().getLanguageId()").toString(); };
    const QString document = documentUri();
    EXPECT_EQ(language(), "plaintext");
    clickEditor();
    call("setPosition", R"({"line":1,"column":1})");
    type("X");
    ASSERT_TRUE(spinUntil([&] { return editor().value("dirty").toBool(); }, 10000));

    const QString rootRow = "explorerRow:" + sandbox;
    const QString row = rootRow + "/notes.txt";
    ASSERT_TRUE(spinUntil([&] { return x.ask("visible " + rootRow) == "YES"; }, 30000)) << x.output.right(3000).toStdString();
    if (x.ask("visible " + row) != "YES") { ASSERT_TRUE(x.click(rootRow)); }
    ASSERT_TRUE(spinUntil([&] { return x.ask("visible " + row) == "YES"; }, 20000));
    ASSERT_TRUE(x.click(row, 3));
    ASSERT_TRUE(x.click("menu:rename"));
    ASSERT_TRUE(x.typeInto("textInputField", "notes.py"));
    ASSERT_TRUE(x.click("textInputConfirm"));
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(after) && editor().value("path").toString() == after; }, 20000))
        << x.ask("tabs").toStdString();
    EXPECT_FALSE(QFile::exists(before));
    QJsonObject e = editor();
    EXPECT_EQ(e.value("text").toString(), "Xalpha\nbeta\n");
    EXPECT_TRUE(e.value("dirty").toBool());
    EXPECT_EQ(documentUri(), document) << "the same document, not a new one";
    ASSERT_TRUE(spinUntil([&] { return language() == "python"; }, 10000)) << language().toStdString();
    const QJsonArray tabs = QJsonDocument::fromJson(x.ask("tabs").toUtf8()).object().value("tabs").toArray();
    ASSERT_EQ(tabs.size(), 1);
    EXPECT_EQ(tabs[0].toObject().value("path").toString(), after);

    // The typing is still in the document's undo history; saving writes the new name.
    clickEditor();
    key("ctrl+z");
    ASSERT_TRUE(spinUntil([&] { return editor().value("text").toString() == "alpha\nbeta\n"; }, 10000));
    call("setPosition", R"({"line":2,"column":1})");
    type("Y");
    key("ctrl+s");
    ASSERT_TRUE(spinUntil([&] { return readAll(after) == "alpha\nYbeta\n"; }, 10000)) << readAll(after).toStdString();
    ASSERT_TRUE(spinUntil([&] { return !editor().value("dirty").toBool(); }, 5000));
    EXPECT_FALSE(QFile::exists(before)) << "the old name is not written again";

    // Another program renames it away and back while it holds an unsaved edit.
    type("Z");
    ASSERT_TRUE(spinUntil([&] { return editor().value("dirty").toBool(); }, 10000));
    const QString away = sandbox + "/elsewhere.py";
    ASSERT_TRUE(QFile::rename(after, away));
    ASSERT_TRUE(spinUntil([&] { return editor().value("shown").toString() == "missing"; }, 10000));
    EXPECT_EQ(x.ask("text editorMessageText"), "TEXT File has been deleted: " + after);
    spin(300);
    EXPECT_FALSE(x.screenshot("editor-renamed-away.png").isEmpty());
    ASSERT_TRUE(QFile::rename(away, after));
    ASSERT_TRUE(spinUntil([&] { return editor().value("shown").toString() == "editor"; }, 10000));
    e = editor();
    EXPECT_EQ(e.value("text").toString(), "alpha\nYZbeta\n") << "the unsaved edit survives the file's return";
    EXPECT_TRUE(e.value("dirty").toBool());
    EXPECT_EQ(e.value("banner").toString(), "") << "the same file came back: nothing to reconcile";
}

// "Open Anyway" on a file over the size limit: the too-large message, then the file in the
// editor. It also measures what opening a large file costs: the time from the click until the
// editor has drawn the file's first line, and the memory (proportional set size) of the
// application with its web engine's processes, read once the text is painted and before anything
// copies the text back.
// The file is 10 MB; TL_OPEN_ANYWAY_MB sets another size:
//   TL_OPEN_ANYWAY_MB=10 build/tests/tolvane_ui_tests --gtest_filter='FileEditorXvfb.OpenAnyway*'
TEST_F(FileEditorXvfb, OpenAnywayOnALargeFile) {
    const qint64 megabytes = qEnvironmentVariableIsSet("TL_OPEN_ANYWAY_MB") ? qEnvironmentVariableIntValue("TL_OPEN_ANYWAY_MB") : 10;
    const QString path = project.filePath("big.cpp");
    QByteArray bytes = "//first_line_of_the_big_file\n";
    for (int i = 0; bytes.size() < megabytes * 1000 * 1000; ++i)
        bytes += QByteArray("static int value_") + QByteArray::number(i) + " = " + QByteArray::number(i * 7) + ";  // a line of padding text\n";
    const int lines = int(bytes.count('\n')) + 1;
    write(path, bytes);

    x.ask("openfile " + path);
    ASSERT_TRUE(spinUntil([&] { return editor().value("shown").toString() == "tooLarge"; }, 60000)) << x.output.toStdString();
    EXPECT_EQ(x.ask("text editorMessageText"), "TEXT File is too large (>1 MB) to open in editor");
    ASSERT_TRUE(spinUntil([&] { return editor().value("ready").toBool(); }, 60000));
    spin(1000);
    const qint64 pid = x.app->processId();
    const Memory idle = memoryOf(pid);

    const QStringList g = x.ask("geometry openAnywayButton").split(' ');
    ASSERT_EQ(g.size(), 4);
    x.xdotool({"mousemove", "--window", windowId, QString::number(g[0].toInt() + g[2].toInt() / 2),
               QString::number(g[1].toInt() + g[3].toInt() / 2)});
    // Painted: the editor's rendered lines show the file's first line, and its document has all
    // of the file's lines. The question is cheap; the text itself stays in the page.
    const QString painted = QStringLiteral(
        "editorscript (() => { const l = document.querySelector('.view-lines'); const e = monaco.editor.getEditors()[0];"
        " const m = e && e.getModel(); return !!(l && m && m.getLineCount() === %1"
        " && l.textContent.indexOf('//first_line_of_the_big_file') >= 0); })()").arg(lines);
    QElapsedTimer clock;
    clock.start();
    x.xdotool({"click", "1"});
    ASSERT_TRUE(spinUntil([&] {
        return QJsonDocument::fromJson(x.ask(painted, 60000).toUtf8()).object().value("result").toBool();
    }, 120000)) << x.output.right(3000).toStdString();
    const qint64 paintedMs = clock.elapsed();
    spin(1000);  // settled
    const Memory open = memoryOf(pid);

    // One read of the whole text at the end.
    const QJsonObject e = editor();
    EXPECT_EQ(e.value("shown").toString(), "editor");
    EXPECT_EQ(e.value("text").toString().size(), bytes.size());
    EXPECT_FALSE(e.value("dirty").toBool());
    EXPECT_FALSE(e.value("readonly").toBool());

    RecordProperty("open_anyway_file_mb", int(megabytes));
    RecordProperty("open_anyway_painted_ms", int(paintedMs));
    RecordProperty("open_anyway_pss_mb", int(open.totalMb()));
    std::cout << "[figures] Open Anyway on a " << megabytes << " MB file: painted " << paintedMs << " ms after the click; Pss "
              << open.totalMb() << " MB (application " << open.appKb / 1024 << " MB, web engine " << open.engineKb / 1024
              << " MB), " << idle.totalMb() << " MB before the click" << std::endl;
}

}  // namespace TL_UNITY_ID
