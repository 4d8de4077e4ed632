// A new user's first file in the editor, on a virtual X display against a real local backend and
// the scripted model server: sign-up, a model, the agent writes a file, the card's link opens it
// in the editor, the agent edits it and the clean editor follows; then lines 3–7 go to the chat
// through the editor's own context menu, whose filtered items are read from the real menu.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <iostream>

#include "support/backend_suite.h"
#include "support/peer_required.h"
#include "support/scripted_model_server.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

const QString kFirstText = QStringLiteral("def greet(name):\n    return 'hi ' + name\n\nprint(greet('a'))\nprint(greet('b'))\nprint(greet('c'))\nprint(greet('d'))\n");

QString json(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// The labels of the editor's open context menu (Monaco draws it in a shadow root).
const char *kMenuLabelsScript = R"JS((function () {
  const labels = [];
  const visit = root => {
    for (const el of root.querySelectorAll('.monaco-menu .action-label')) labels.push(el.textContent || el.getAttribute('aria-label') || '');
    for (const host of root.querySelectorAll('*')) if (host.shadowRoot) visit(host.shadowRoot);
  };
  visit(document);
  return JSON.stringify(labels.filter(l => l.length > 0));
})())JS";

// The screen-relative centre of the open menu's item with that label, or null.
QString itemCentreScript(const QString &label) {
    return QStringLiteral(R"JS((function () {
  let found = null;
  const visit = root => {
    for (const el of root.querySelectorAll('.monaco-menu .action-label'))
      if (!found && (el.textContent || el.getAttribute('aria-label')) === %1) {
        const r = el.getBoundingClientRect();
        found = { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
      }
    for (const host of root.querySelectorAll('*')) if (host.shadowRoot) visit(host.shadowRoot);
  };
  visit(document);
  return JSON.stringify(found);
})())JS")
        .arg(QString::fromUtf8(QJsonDocument(QJsonArray{label}).toJson(QJsonDocument::Compact)).mid(1).chopped(1));
}

class EditorWalkTest : public tl::test::BackendSuite {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir home;
    tl::test::ScriptedModelServer models;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString() << "; the display test is skipped";
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(870)) << "no free display for Xvfb";
        ASSERT_TRUE(models.start());
        models.answerAfterTurnRequests();
    }
    void TearDown() override {
        if (HasFailure()) {
            x.screenshot("editor-walk-failed.png");
            QStringList logged;
            for (const QByteArray &line : x.output.split('\n'))
                if (!line.startsWith(">> ")) logged << QString::fromUtf8(line);
            std::cerr << "the application's log:\n" << logged.mid(std::max<qsizetype>(0, logged.size() - 60)).join('\n').toStdString() << "\n";
            for (const auto &request : models.requests()) std::cerr << "model request " << request.path.toStdString() << "\n";
        }
        x.stop();
    }

    QString ask(const QString &command) { return x.ask(command, 20000); }
    QString path() { return x.state().value("path").toString(); }
    QJsonObject editor() { return QJsonDocument::fromJson(ask("editor").toUtf8()).object(); }
    /// The value of a script run in the editor's page; the script answers in JSON text (the page
    /// hands back plain values only).
    QJsonValue script(const QString &js) {
        QString oneLine = js;
        oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
        const QString text = QJsonDocument::fromJson(ask("editorscript " + oneLine).toUtf8()).object().value("result").toString();
        const QJsonDocument answer = QJsonDocument::fromJson(("[" + text + "]").toUtf8());
        return answer.array().isEmpty() ? QJsonValue() : answer.array().first();
    }
    bool busy() { return QJsonDocument::fromJson(ask("chat").toUtf8()).object().value("busy").toBool(); }
    void send(const QString &prompt) {
        const QStringList g = ask("geometry composer").split(' ');
        ASSERT_EQ(g.size(), 4);
        x.focusMainWindow();
        x.xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + 40), QString::number(g[1].toInt() + g[3].toInt() / 2)});
        x.xdotool({"click", "1"});
        spin(200);
        x.xdotool({"type", "--delay", "15", prompt});
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
    /// Answers every permission question of the turn with "allow once" or "确认" until `done` holds.
    bool allowUntil(const std::function<bool()> &done, int ms = 60000) {
        return spinUntil([&] {
            if (done()) return true;
            for (const char *button : {"allowOnceButton", "confirmButton"})
                if (ask(QStringLiteral("visible ") + button) == "YES") x.click(button);
            return false;
        }, ms);
    }
};

TEST_F(EditorWalkTest, TheAgentsFileOpensFromItsLinkFollowsItsEditAndSendsLinesToTheChat) {
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--backend", config.url, config.publishableKey, "--follow-sign-in",
                                                                 "--app-data", home.path(), "--size", "1400x900"}));
    ASSERT_TRUE(x.waitReady()) << x.output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return path() == "/login"; }, 10000));
    x.signUpThroughTheForm("editorwalk");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000)) << x.output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return ask("conversations") == "[]"; }, 15000)) << "the user's scope was not built";
    ASSERT_EQ(ask("custommodel " + models.baseUrl() + "/v1"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("defaultmodel").startsWith("custom:"); }, 15000));

    // The user's own folder is made at sign-up; the agent works in its sandbox.
    const QStringList users = QDir(home.path()).entryList({"user_*"}, QDir::Dirs);
    ASSERT_EQ(users.size(), 1) << QDir(home.path()).entryList().join(' ').toStdString();
    const QString file = QDir(home.filePath(users.first() + "/sandbox")).filePath("greet.py");

    // The sandbox's folder is made when the workspace first opens; the explorer, which looked
    // before it was there, shows its tree.
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return x.state().value("codingPanelOpen").toBool(); }));
    const QString sandbox = QFileInfo(file).absolutePath();
    ASSERT_TRUE(spinUntil([&] { return ask("visible explorerRow:" + sandbox) == "YES"; }, 30000))
        << "explorer placeholder: " << ask("text explorerPlaceholder").toStdString();

    // The agent writes the file.
    tl::test::ScriptedTurn write;
    write.toolCalls = {{"call_write_1", "Write", {json(QJsonObject{{"file_path", file}, {"content", kFirstText}})}}};
    models.enqueue(write);
    tl::test::ScriptedTurn written;
    written.textChunks = {"已写好 greet.py"};
    models.enqueue(written);
    ASSERT_NO_FATAL_FAILURE(send("Write greet.py"));
    const auto fileHolds = [&](const QString &text) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll()) == text;
    };
    ASSERT_TRUE(allowUntil([&] { return fileHolds(kFirstText) && !busy(); })) << ask("chat").toStdString();

    // Its link on the card opens it in the editor.
    ASSERT_TRUE(x.click("writeEditFileLink")) << "no link on the write card";
    ASSERT_TRUE(spinUntil([&] {
        const QJsonObject e = editor();
        return e.value("path").toString() == file && e.value("text").toString() == kFirstText;
    }, 60000)) << ask("editor").toStdString() << ask("state").toStdString();
    EXPECT_FALSE(editor().value("dirty").toBool());

    // The agent edits it; the clean editor shows the new text.
    const QString edited = QString(kFirstText).replace("'hi '", "'hello, '");
    tl::test::ScriptedTurn edit;
    edit.toolCalls = {{"call_edit_1", "Edit",
                       {json(QJsonObject{{"file_path", file}, {"old_string", "'hi '"}, {"new_string", "'hello, '"}})}}};
    models.enqueue(edit);
    tl::test::ScriptedTurn editedAnswer;
    editedAnswer.textChunks = {"已改好"};
    models.enqueue(editedAnswer);
    ASSERT_NO_FATAL_FAILURE(send("Say hello instead"));
    ASSERT_TRUE(allowUntil([&] { return fileHolds(edited) && !busy(); })) << ask("chat").toStdString();
    ASSERT_TRUE(spinUntil([&] { return editor().value("text").toString() == edited; }, 20000)) << ask("editor").toStdString();
    EXPECT_FALSE(editor().value("dirty").toBool());
    x.screenshot("editor-first-file.png");

    // Lines 3–7 selected, the editor's own context menu: filtered, with "Add to Chat" in it.
    ask(R"(editorcall setSelection {"startLine":3,"startColumn":1,"endLine":7,"endColumn":18})");
    const QStringList g = ask("geometry cc_monaco_shared").split(' ');
    ASSERT_EQ(g.size(), 4);
    // A loaded machine may still be placing the menu when it is first measured, so the item's
    // centre is read until two reads agree; a click that still misses opens the menu again.
    bool added = false;
    for (int attempt = 0; attempt < 3 && !added; ++attempt) {
        x.focusMainWindow();
        x.xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + 120), QString::number(g[1].toInt() + 80)});
        x.xdotool({"click", "3"});
        QStringList labels;
        ASSERT_TRUE(spinUntil([&] {
            labels.clear();
            for (const QJsonValue &v : script(kMenuLabelsScript).toArray()) labels << v.toString();
            return labels.contains("Add to Chat");
        }, 20000)) << labels.join(" | ").toStdString();
        EXPECT_FALSE(labels.contains("Change All Occurrences")) << labels.join(" | ").toStdString();
        EXPECT_FALSE(labels.contains("Command Palette")) << labels.join(" | ").toStdString();
        QJsonObject centre, previous;
        ASSERT_TRUE(spinUntil([&] {
            previous = centre;
            centre = script(itemCentreScript("Add to Chat")).toObject();
            return !centre.isEmpty() && centre == previous;
        }, 10000));
        x.xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + centre.value("x").toInt()),
                   QString::number(g[1].toInt() + centre.value("y").toInt())});
        x.xdotool({"click", "1"});
        added = spinUntil([&] { return ask("composer").contains("greet.py"); }, 20000);
        if (!added) x.xdotool({"key", "Escape"});
    }
    ASSERT_TRUE(added) << ask("composer").toStdString();
    // The empty composer now holds one file chip (kind 2) with the file's name and the lines.
    const QJsonObject composer = QJsonDocument::fromJson(ask("composer").toUtf8()).object();
    EXPECT_EQ(composer.value("text").toString().trimmed(), "<2:greet.py:3-7>") << json(composer).toStdString();
    EXPECT_EQ(composer.value("files").toInt(), 1) << json(composer).toStdString();
    x.screenshot("editor-add-to-chat.png");
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
