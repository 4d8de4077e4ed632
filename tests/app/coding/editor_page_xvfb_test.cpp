// The code editor's page in the real web engine on a virtual X display: what it may reach (only
// its own files and its bridge: no network, no files, no workers or pages from elsewhere), and
// the quiet (find results) and inert (settings preview) editors and the filtered context menu,
// asked of the page itself and tried with real input.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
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

void write(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

/// Every way a page script reaches out, each settling as "reached" or "blocked" in
/// window.__tlProbe; the page's own file is the control that shows the probe itself works.
const char *kProbeScript = R"JS((() => {
  const base = 'http://127.0.0.1:PORT/';
  const out = window.__tlProbe = {};
  const attempt = (name, start) => new Promise((ok, no) => start(ok, no))
    .then(() => { out[name] = 'reached'; }, () => { out[name] = 'blocked'; });
  const element = (tag, attrs) => (ok, no) => {
    const e = document.createElement(tag);
    e.onload = ok; e.onerror = no;
    Object.assign(e, attrs);
    document.head.appendChild(e);
  };
  attempt('ownFile', (ok, no) => new FontFace('own', 'url(vs/base/browser/ui/codicons/codicon/codicon.ttf)').load().then(ok, no));
  attempt('fetch', (ok, no) => fetch(base + 'fetch').then(ok, no));
  attempt('localFile', (ok, no) => fetch('file://FILE').then(ok, no));
  attempt('xhr', (ok, no) => { const r = new XMLHttpRequest(); r.onload = ok; r.onerror = no; r.open('GET', base + 'xhr'); r.send(); });
  attempt('webSocket', (ok, no) => { const w = new WebSocket('ws://127.0.0.1:PORT/ws'); w.onopen = ok; w.onerror = no; });
  attempt('eventSource', (ok, no) => { const s = new EventSource(base + 'sse'); s.onopen = ok; s.onerror = () => { s.close(); no(); }; });
  attempt('image', (ok, no) => { const i = new Image(); i.onload = ok; i.onerror = no; i.src = base + 'i.png'; });
  attempt('script', element('script', { src: base + 's.js' }));
  attempt('stylesheet', element('link', { rel: 'stylesheet', href: base + 's.css' }));
  attempt('font', (ok, no) => new FontFace('probe', 'url(' + base + 'f.ttf)').load().then(ok, no));
  attempt('worker', (ok, no) => { const w = new Worker(base + 'w.js'); w.onmessage = ok; w.onerror = no; });
  attempt('blobWorker', (ok, no) => {
    const code = "fetch('" + base + "from-worker').then(() => postMessage(1), () => postMessage(0))";
    const w = new Worker(URL.createObjectURL(new Blob([code])));
    w.onmessage = e => (e.data ? ok() : no()); w.onerror = no;
  });
  attempt('window', (ok, no) => (window.open(base + 'window') ? ok() : no()));
  /* only the server can tell whether these went out */
  const frame = document.createElement('iframe');
  frame.src = base + 'frame'; document.body.appendChild(frame);
  navigator.sendBeacon(base + 'beacon', 'x');
  return true;
})())JS";

/// Leaves the page by a link, a form and the location, each to the loopback server.
const char *kNavigateScript = R"JS((() => {
  const form = document.createElement('form');
  form.method = 'post'; form.action = 'http://127.0.0.1:PORT/form';
  document.body.appendChild(form);
  form.submit();
  const a = document.createElement('a');
  a.href = 'http://127.0.0.1:PORT/link'; document.body.appendChild(a); a.click();
  location.href = 'http://127.0.0.1:PORT/location';
  return true;
})())JS";

/// The options the quiet and inert scripts set, and the page's pointer style.
const char *kOptionsScript = R"JS((() => { try {
  const e = monaco.editor.getEditors()[0];
  if (!e) return '';
  const O = monaco.editor.EditorOption;
  const u = e.getOption(O.unicodeHighlighting), g = e.getOption(O.guides);
  const html = getComputedStyle(document.documentElement), body = getComputedStyle(document.body);
  return JSON.stringify({
    matchBrackets: e.getOption(O.matchBrackets),
    bracketPairColorization: e.getOption(O.bracketPairColorization).enabled,
    guides: [g.bracketPairs, g.highlightActiveBracketPair],
    unicodeHighlight: [u.ambiguousCharacters, u.invisibleCharacters, u.nonBasicASCII, u.includeComments, u.includeStrings],
    domReadOnly: e.getOption(O.domReadOnly),
    pointerEvents: [html.pointerEvents, body.pointerEvents],
    userSelect: [html.userSelect, body.userSelect],
    overflow: [html.overflow, body.overflow],
  });
} catch (error) { return String(error); } })())JS";

/// The ids of the actions the editor's context menu would show now (a separator is
/// "vs.actions.separator"), whether the filter is installed, and whether the editor has the two
/// actions the filter keeps out of the menu.
const char *kMenuActionsScript = R"JS((() => { try {
  const e = monaco.editor.getEditors()[0];
  const c = e && e.getContribution('editor.contrib.contextmenu');
  if (!c || !e.getModel()) return '';
  return JSON.stringify({
    filtered: !!c.__tlMenuFiltered,
    ids: c._getMenuActions(e.getModel(), e.contextMenuId).map(a => a.id),
    hasRemoved: !!e.getAction('editor.action.changeAll') && !!e.getAction('editor.action.quickCommand'),
  });
} catch (error) { return String(error); } })())JS";

QString oneLine(QString script, quint16 port = 0, const QString &file = {}) {
    return script.replace(QStringLiteral("PORT"), QString::number(port)).replace(QStringLiteral("FILE"), file).replace('\n', ' ');
}

struct EditorPageXvfb : tl::test::EditorDisplayFixture {
    EditorPageXvfb() : EditorDisplayFixture(230, "1300x850") {}

    /// The value of a script in the file editor's page ("editorscript") or in the page of the
    /// named editor ("pagescript NAME").
    QJsonValue script(const QString &target, const QString &js) {
        const QString command = target.isEmpty() ? "editorscript " + js : "pagescript " + target + " " + js;
        lastAnswer = x.ask(command, 20000);
        return QJsonDocument::fromJson(lastAnswer.toUtf8()).object().value("result");
    }
    QString lastAnswer;  // for the failure messages
    QJsonObject options(const QString &target) {
        return QJsonDocument::fromJson(script(target, oneLine(kOptionsScript)).toString().toUtf8()).object();
    }
    /// Empty when the context menu of the editor (`target` as for script()) is filtered and tidy:
    /// neither removed action in it, and no separator first, last or after another; else what is
    /// wrong.
    QString menuFault(const QString &target) {
        const QJsonObject o = QJsonDocument::fromJson(script(target, oneLine(kMenuActionsScript)).toString().toUtf8()).object();
        if (!o.value("filtered").toBool()) return "no filter: " + lastAnswer;
        if (!o.value("hasRemoved").toBool()) return "the editor lacks the removed actions, so the filter is not tried: " + lastAnswer;
        const QJsonArray ids = o.value("ids").toArray();
        if (ids.isEmpty()) return "an empty menu";
        const QString separator = "vs.actions.separator";
        for (int i = 0; i < ids.size(); ++i) {
            const QString id = ids[i].toString();
            if (id == "editor.action.changeAll" || id == "editor.action.quickCommand") return id + " is in the menu: " + lastAnswer;
            if (id == separator && (i == 0 || i == ids.size() - 1 || ids[i - 1].toString() == separator))
                return QStringLiteral("a stray separator at %1: ").arg(i) + lastAnswer;
        }
        return {};
    }
    /// Reloads the page of the editor (`target` as for script()) and waits until the new page
    /// has its editor.
    bool reload(const QString &target) {
        script(target, "window.__tlBeforeReload = true; location.reload(); true");
        return spinUntil([&] {
            return script(target, "!window.__tlBeforeReload && !!(window.monaco && monaco.editor.getEditors()[0])") == QJsonValue(true);
        }, 60000);
    }
    void clickAt(const QString &name, int dx, int dy, int repeat = 1) {
        QStringList g;
        spinUntil([&] { return (g = x.ask("geometry " + name).split(' ')).size() == 4; }, 10000);
        ASSERT_EQ(g.size(), 4) << name.toStdString();
        x.xdotool({"windowfocus", "--sync", windowId});
        x.xdotool({"mousemove", "--window", windowId, QString::number(g[0].toInt() + dx), QString::number(g[1].toInt() + dy)});
        x.xdotool({"click", "--repeat", QString::number(repeat), "--delay", "80", "1"});
        spin(300);
    }
};

}  // namespace

// The page loaded only its own files; every way out of it (requests, sockets, elements, fonts,
// workers from elsewhere or made from a blob, windows, frames, beacons, forms, links, the
// location) stays inside, and the loopback server next door never hears from it.
TEST_F(EditorPageXvfb, ThePageReachesNothingBeyondItsOwnFiles) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = server.nextPendingConnection()) {
            ++connections;
            s->abort();
            s->deleteLater();
        }
    });
    const QString file = project.filePath("secret.txt");
    write(file, "not for the page\n");
    ASSERT_TRUE(open(file, "not for the page\n")) << x.output.toStdString();

    // Every script and style sheet the page loaded (Monaco's loader adds one element per file)
    // came from the application's own scheme.
    const QJsonArray loaded = QJsonDocument::fromJson(
        script({}, "JSON.stringify([...document.querySelectorAll('script[src], link[href]')].map(e => e.src || e.href))").toString().toUtf8()).array();
    QStringList names;
    for (const QJsonValue &v : loaded) names << v.toString();
    EXPECT_TRUE(names.contains("tl-editor://app/vs/editor/editor.main.js")) << lastAnswer.toStdString();
    for (const QString &name : names) EXPECT_TRUE(name.startsWith("tl-editor://app/")) << name.toStdString();

    ASSERT_EQ(script({}, oneLine(kProbeScript, server.serverPort(), file)), QJsonValue(true)) << lastAnswer.toStdString();
    const QStringList attempts{"ownFile", "fetch", "localFile", "xhr", "webSocket", "eventSource", "image", "script",
                               "stylesheet", "font", "worker", "blobWorker", "window"};
    QJsonObject outcome;
    ASSERT_TRUE(spinUntil([&] {
        outcome = QJsonDocument::fromJson(script({}, "JSON.stringify(window.__tlProbe)").toString().toUtf8()).object();
        return outcome.size() == attempts.size();
    }, 20000)) << QJsonDocument(outcome).toJson().toStdString();
    for (const QString &name : attempts) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(outcome.value(name).toString(), name == "ownFile" ? "reached" : "blocked");
    }

    script({}, oneLine(kNavigateScript, server.serverPort()));
    spin(2000);
    EXPECT_EQ(script({}, "location.href").toString(), "tl-editor://app/editor.html");
    const QJsonObject e = editor();
    EXPECT_EQ(e.value("text").toString(), "not for the page\n") << "the editor still answers over its bridge";
    EXPECT_EQ(connections, 0);
}

// The find results editor is quiet (no bracket matching, pair colours or guides, no unicode
// highlights); the settings' preview is inert: it takes no pointer,
// selection or scrolling and its text is read-only, and a double click on a word selects
// nothing. The file editor, for contrast, is neither (and shows its file again after a reload).
// The context menu of the file editor and of the find results leaves out "Change All
// Occurrences" and "Command Palette" without stray separators; a reloaded page gets its filter
// and quiet options again.
TEST_F(EditorPageXvfb, QuietAndInertEditors) {
    const QString file = project.filePath("needle.c");
    write(file, "int needle(int a) { return (a); }\n");
    ASSERT_TRUE(open(file, "int needle(int a) { return (a); }\n")) << x.output.toStdString();
    const QJsonObject plain = options({});
    EXPECT_EQ(plain.value("matchBrackets").toString(), "always") << lastAnswer.toStdString();
    EXPECT_TRUE(plain.value("bracketPairColorization").toBool());
    EXPECT_FALSE(plain.value("domReadOnly").toBool());
    EXPECT_EQ(plain.value("pointerEvents").toArray().at(1).toString(), "auto");
    QString fault;
    EXPECT_TRUE(spinUntil([&] { return (fault = menuFault({})).isEmpty(); }, 10000)) << fault.toStdString();
    // Its page reloaded, the file editor shows the open file again from what was read, with the
    // menu filtered again.
    ASSERT_TRUE(reload({})) << lastAnswer.toStdString();
    ASSERT_TRUE(spinUntil([&] { return editor().value("text").toString() == "int needle(int a) { return (a); }\n"; }, 60000))
        << x.output.right(3000).toStdString();
    EXPECT_TRUE(spinUntil([&] { return (fault = menuFault({})).isEmpty(); }, 10000)) << "after the reload: " << fault.toStdString();

    // Quiet: the find results.
    x.xdotool({"windowfocus", "--sync", windowId});
    key("ctrl+shift+f");
    ASSERT_TRUE(spinUntil([&] { return x.ask("focused") == "findField:find"; }, 10000)) << x.ask("focused").toStdString();
    type("needle");
    clickAt("findField:where", 20, 10);
    type(project.path());
    clickAt("findField:find", 20, 10);
    key("Return");
    const auto isQuiet = [](const QJsonObject &o) {
        return o.value("matchBrackets").toString() == "never" && !o.value("bracketPairColorization").toBool() &&
               o.value("guides").toArray() == QJsonArray{false, false} &&
               o.value("unicodeHighlight").toArray() == QJsonArray{false, false, false, false, false};
    };
    QJsonObject quiet;
    ASSERT_TRUE(spinUntil([&] { return isQuiet(quiet = options("findResultsEditor")); }, 60000))
        << QJsonDocument(quiet).toJson().toStdString();
    EXPECT_FALSE(quiet.value("domReadOnly").toBool()) << "quiet, not inert: its lines can still be clicked";
    EXPECT_TRUE(spinUntil([&] { return (fault = menuFault("findResultsEditor")).isEmpty(); }, 10000)) << fault.toStdString();
    // Reloaded, the find results' page is quiet and filtered again.
    ASSERT_TRUE(reload("findResultsEditor")) << lastAnswer.toStdString();
    ASSERT_TRUE(spinUntil([&] { return isQuiet(quiet = options("findResultsEditor")); }, 60000))
        << "after the reload: " << QJsonDocument(quiet).toJson().toStdString();
    EXPECT_TRUE(spinUntil([&] { return (fault = menuFault("findResultsEditor")).isEmpty(); }, 10000))
        << "after the reload: " << fault.toStdString();

    // Inert: the settings' preview.
    ASSERT_EQ(x.ask("go /settings/displays"), "OK");
    QJsonObject inert;
    ASSERT_TRUE(spinUntil([&] {
        inert = options("editorPreviewView");
        return inert.value("domReadOnly").toBool();
    }, 60000)) << QJsonDocument(inert).toJson().toStdString() << x.output.right(2000).toStdString();
    EXPECT_EQ(inert.value("pointerEvents").toArray(), (QJsonArray{"none", "none"}));
    EXPECT_EQ(inert.value("userSelect").toArray(), (QJsonArray{"none", "none"}));
    EXPECT_EQ(inert.value("overflow").toArray(), (QJsonArray{"hidden", "hidden"}));
    EXPECT_EQ(inert.value("matchBrackets").toString(), "always") << "inert is not quiet";
    spin(500);
    clickAt("editorPreviewView", 100, 12, 2);
    EXPECT_EQ(script("editorPreviewView", oneLine(R"JS((() => {
      const e = monaco.editor.getEditors()[0];
      return JSON.stringify([e.getModel().getValueInRange(e.getSelection()), e.hasTextFocus()]); })())JS")).toString(),
              R"(["",false])");
}

}  // namespace TL_UNITY_ID
