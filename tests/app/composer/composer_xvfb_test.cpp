// The composer on a virtual X display, driven with real keys through xdotool and a real
// clipboard through xclip, signed in to the local backend with a custom model on the scripted
// model server: a clipboard naming an image attaches it as a chip and inserts the rest of the
// text; a long paste becomes a reference and is sent in full; chips go out as their tokens;
// "!" recalls from the user's history file; the "/" panel lists the commands in order; Escape
// stops a running answer and, when idle, pulls queued text back into the input.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "utils/file_tools_sandbox.h"
#include "utils/shell/shell_history.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class ComposerOnDisplayTest : public tl::test::ModelBackendFixture {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QByteArray &output = x.output;
    std::vector<std::unique_ptr<QProcess>> clipboardOwners;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
            TL_PEER_MISSING() << "xclip is not installed";
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(250)) << "no free display for Xvfb";
    }
    void TearDown() override {
        releaseClipboard();
        x.stop();
        tl::FileToolsSandbox::setAppDataRootForTesting({});
    }
    void releaseClipboard() {
        for (auto &p : clipboardOwners) {
            p->kill();
            p->waitForFinished(-1);
        }
        clipboardOwners.clear();
    }
    /// Puts the bytes on the clipboard as `target`; xclip keeps serving them until released.
    void setClipboard(const QByteArray &bytes, const QString &target = QStringLiteral("UTF8_STRING")) {
        releaseClipboard();
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(x.env());
        p->start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-t", target, "-i"});
        ASSERT_TRUE(p->waitForStarted());
        p->write(bytes);
        p->closeWriteChannel();
        spin(300);
        clipboardOwners.push_back(std::move(p));
    }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    QJsonObject askJson(const QString &command) { return QJsonDocument::fromJson(ask(command).toUtf8()).object(); }
    QJsonObject composer() { return askJson(QStringLiteral("composer")); }
    QJsonObject chat() { return askJson(QStringLiteral("chat")); }
    QString xdotool(const QStringList &args) { return x.xdotool(args); }
    void key(const QString &keys) {
        xdotool({"key", "--clearmodifiers", keys});
        spin(150);
    }
    void type(const QString &text) {
        xdotool({"type", "--delay", "20", text});
        spin(200);
    }
    void clearInput() {
        key("ctrl+a");
        key("BackSpace");
    }
    QStringList userTexts() {
        QStringList out;
        for (const QJsonValue &v : chat().value("rows").toArray())
            if (v.toObject().value("kind").toString() == "userBubble") out << v.toObject().value("text").toString();
        return out;
    }
    std::string logLines() {
        QByteArray o;
        for (const QByteArray &l : output.split('\n'))
            if (!l.startsWith(">>")) o += l + '\n';
        return o.right(4000).toStdString();
    }
    void screenshot(const QString &name) { ASSERT_FALSE(x.screenshot(name).isEmpty()); }
};

TEST_F(ComposerOnDisplayTest, PasteChipsHistorySlashPanelAndEscape) {
    const QString email = QStringLiteral("composer%1@example.test").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("pw-composer-123");
    QString userId;
    {
        tl::BackendClient signup(config, QString());
        tl::test::runTask(signup.signUp(email, password));
        tl::BackendClient probe(config, QString());
        userId = tl::test::runTask(probe.signInWithPassword(email, password)).user.id;
    }
    // The user's shell history, oldest first, where the application keeps it.
    tl::FileToolsSandbox::setAppDataRootForTesting(dir.path());
    const QString historyPath = tl::ShellHistory::historyFilePath(userId);
    QDir().mkpath(QFileInfo(historyPath).absolutePath());
    {
        QFile history(historyPath);
        ASSERT_TRUE(history.open(QIODevice::WriteOnly));
        history.write("!echo first\n!git status --short\n");
    }
    // A screenshot file on disk that the clipboard text names.
    const QString shot = dir.filePath(QStringLiteral("shot.png"));
    {
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        ASSERT_TRUE(image.save(shot));
    }

    tl::test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    server.answerAfterTurnRequests();
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1000x760", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    ASSERT_EQ(ask("custommodel " + server.baseUrl()), "OK") << output.toStdString();

    ASSERT_FALSE(x.focusMainWindow().isEmpty());
    const QStringList g = ask("geometry composer").split(' ');
    ASSERT_EQ(g.size(), 4);
    xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + 40), QString::number(g[1].toInt() + g[3].toInt() / 2)});
    xdotool({"click", "1"});
    spin(200);

    // 1. A clipboard text naming an existing image: the image becomes a chip, the rest is typed in.
    setClipboard(("look at " + shot).toUtf8());
    key("ctrl+v");
    ASSERT_TRUE(spinUntil([&] { return composer().value("images").toInt() == 1; }, 10000)) << ask("composer").toStdString() << logLines();
    ASSERT_TRUE(spinUntil([&] { return composer().value("text").toString().contains("look at"); }, 5000));
    EXPECT_EQ(composer().value("text").toString(), QStringLiteral("<0:[Image #1]>look at"));
    type(" please ");

    // Resting the pointer on the image chip shows its preview.
    const QStringList chip = ask("geometry composerChip_0_0").split(' ');
    ASSERT_EQ(chip.size(), 4) << ask("composer").toStdString();
    xdotool({"mousemove", "--sync", QString::number(chip[0].toInt() + chip[2].toInt() / 2), QString::number(chip[1].toInt() + 10)});
    EXPECT_TRUE(spinUntil([&] { return ask("visible imagePreviewCard") == "YES"; }, 4000));
    screenshot("composer-image-chip.png");
    xdotool({"mousemove", "--sync", "500", "300"});
    EXPECT_TRUE(spinUntil([&] { return ask("visible imagePreviewCard") == "NO"; }, 4000));

    // A file copied in the file manager becomes a file chip at the caret.
    const QString notes = dir.filePath(QStringLiteral("notes.txt"));
    {
        QFile f(notes);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("notes\n");
    }
    setClipboard(QUrl::fromLocalFile(notes).toString().toUtf8() + "\r\n", QStringLiteral("text/uri-list"));
    key("ctrl+v");
    ASSERT_TRUE(spinUntil([&] { return composer().value("files").toInt() == 1; }, 8000)) << ask("composer").toStdString();
    EXPECT_EQ(composer().value("text").toString(), QStringLiteral("<0:[Image #1]>look at please <2:notes.txt>"));

    // 2. Enter sends the chips as their tokens.
    server.enqueue(tl::test::ScriptedTurn::okText());
    key("Return");
    const QString sentWithChips = QStringLiteral("[Image #1]look at please ") + notes;
    ASSERT_TRUE(spinUntil([&] { return userTexts().contains(sentWithChips); }, 20000))
        << userTexts().join(" | ").toStdString() << " " << ask("chat").toStdString();
    EXPECT_EQ(composer().value("text").toString(), QString()) << "the accepted send clears the input";
    EXPECT_EQ(composer().value("images").toInt(), 0);
    ASSERT_TRUE(spinUntil([&] { return !chat().value("busy").toBool(); }, 20000));
    spin(500);  // the conversation's title takes the next request

    // The message's copy button, revealed under the pointer, puts its text on the clipboard.
    releaseClipboard();
    const QStringList copy = ask("geometry copyButton").split(' ');
    ASSERT_EQ(copy.size(), 4);
    xdotool({"mousemove", "--sync", QString::number(copy[0].toInt() + 10), QString::number(copy[1].toInt() + 10)});
    spin(300);
    xdotool({"click", "1"});
    EXPECT_TRUE(spinUntil([&] { return x.run("xclip", {"-o", "-selection", "clipboard"}) == sentWithChips; }, 5000))
        << x.run("xclip", {"-o", "-selection", "clipboard"}).toStdString();
    xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + 40), QString::number(g[1].toInt() + g[3].toInt() / 2)});
    xdotool({"click", "1"});
    spin(200);

    // 3. A long paste becomes a reference and goes out in full.
    QStringList lines;
    for (int i = 1; i <= 30; ++i) lines << QStringLiteral("line %1 of a long paste, with enough words to be long").arg(i);
    const QString longText = lines.join('\n');
    setClipboard(longText.toUtf8());
    key("ctrl+v");
    ASSERT_TRUE(spinUntil([&] { return composer().value("text").toString() == QStringLiteral("[Pasted text #1 +29 lines]"); }, 8000))
        << ask("composer").toStdString();
    screenshot("composer-pasted-reference.png");
    server.enqueue(tl::test::ScriptedTurn::okText());
    key("Return");
    ASSERT_TRUE(spinUntil([&] { return userTexts().contains(longText); }, 20000)) << userTexts().join(" | ").toStdString();
    EXPECT_EQ(composer().value("pasted").toInt(), 0);
    ASSERT_TRUE(spinUntil([&] { return !chat().value("busy").toBool(); }, 20000));
    spin(500);

    // 4. The "/" panel lists the commands: local ones by name, then the prompt commands with the
    // conversation's skills.
    type("/");
    ASSERT_TRUE(spinUntil([&] { return composer().value("slashOpen").toBool(); }, 5000));
    QStringList slash;
    for (const QJsonValue &v : composer().value("slash").toArray()) slash << v.toString();
    EXPECT_EQ(slash, (QStringList{"/compact", "/context", "/cost", "/files", "/insights", "/release-notes", "/reload-plugins",
                                  "/commit", "/cooking-recipes", "/init", "/inventory-management", "/orchard-recording",
                                  "/pr-comments", "/remember", "/review", "/run-skill-generator", "/security-review",
                                  "/simplify", "/skillify", "/update-config", "/verify", "/vision-analysis"}));
    EXPECT_EQ(ask("visible slashCommandPanel"), "YES");
    screenshot("composer-slash-panel.png");
    type("rev");
    key("Return");
    EXPECT_EQ(composer().value("text").toString(), QStringLiteral("<1:/review> ")) << "the chosen command becomes a chip";
    key("Escape");
    clearInput();
    EXPECT_EQ(composer().value("text").toString(), QString());

    // 5. "!" recalls from the history file, newest first; the ghost completes a prefix.
    type("!");
    key("Up");
    ASSERT_TRUE(spinUntil([&] { return composer().value("text").toString() == QStringLiteral("!git status --short"); }, 5000))
        << ask("composer").toStdString();
    key("Up");
    EXPECT_EQ(composer().value("text").toString(), QStringLiteral("!echo first"));
    clearInput();
    type("!ec");
    ASSERT_TRUE(spinUntil([&] { return composer().value("ghost").toString() == QStringLiteral("ho first"); }, 5000));
    screenshot("composer-bash-ghost.png");
    key("Tab");
    EXPECT_EQ(composer().value("text").toString(), QStringLiteral("!echo first"));
    clearInput();

    // 6. Escape while the answer runs stops it.
    tl::test::ScriptedTurn hanging;
    hanging.textChunks = {QStringLiteral("thinking"), QStringLiteral("...")};
    hanging.stallAfterEvents = 3;
    server.enqueue(hanging);
    type("wait");
    key("Return");
    ASSERT_TRUE(spinUntil([&] { return chat().value("busy").toBool(); }, 10000));
    spin(300);
    key("Escape");
    EXPECT_TRUE(spinUntil([&] { return !chat().value("busy").toBool(); }, 10000)) << "Escape stops the running turn";

    // 7. Idle, Escape pulls the queued text back before what is typed.
    ASSERT_EQ(ask("queue queued later"), "OK");
    type("now");
    key("Escape");
    EXPECT_TRUE(spinUntil([&] { return composer().value("text").toString() == QStringLiteral("queued later\nnow"); }, 5000))
        << ask("composer").toStdString();
    screenshot("composer-queued-recall.png");
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
