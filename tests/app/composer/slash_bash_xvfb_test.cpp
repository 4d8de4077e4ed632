// Slash commands and "!" commands typed into the running application on a virtual display:
// "/cost" and "/release-notes" print into the transcript without a model turn, "!echo hi" runs
// in the project's bash and shows its output, and a command whose only output is an error
// still shows that error.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class SlashAndBashOnDisplayTest : public tl::test::ModelBackendFixture {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QByteArray &output = x.output;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(260)) << "no free display for Xvfb";
    }
    void TearDown() override {
        x.stop();
        tl::FileToolsSandbox::setAppDataRootForTesting({});
    }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    QJsonObject askJson(const QString &command) { return QJsonDocument::fromJson(ask(command).toUtf8()).object(); }
    QJsonObject composer() { return askJson(QStringLiteral("composer")); }
    QJsonArray rows() { return askJson(QStringLiteral("chat")).value("rows").toArray(); }
    QString xdotool(const QStringList &args) { return x.xdotool(args); }
    void key(const QString &keys) {
        xdotool({"key", "--clearmodifiers", keys});
        spin(150);
    }
    void type(const QString &text) {
        xdotool({"type", "--delay", "20", text});
        spin(200);
    }
    /// The first row of `kind` whose text contains `needle`, or an empty object.
    QJsonObject rowWith(const QString &kind, const QString &needle) {
        for (const QJsonValue &v : rows()) {
            const QJsonObject row = v.toObject();
            if (row.value("kind").toString() == kind && row.value("text").toString().contains(needle)) return row;
        }
        return {};
    }
    /// Types a command and sends it; a "/" command is taken from the panel first, as a chip.
    std::string logLines() {
        QByteArray o;
        for (const QByteArray &l : output.split('\n'))
            if (!l.startsWith(">>")) o += l + '\n';
        return o.right(4000).toStdString();
    }
    /// Clicks into the input, as a user does after the page changed under it.
    void focusComposer() {
        const QStringList g = ask("geometry composer").split(' ');
        ASSERT_EQ(g.size(), 4);
        xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + 40), QString::number(g[1].toInt() + g[3].toInt() / 2)});
        xdotool({"click", "1"});
        spin(200);
    }
    void send(const QString &text) {
        focusComposer();
        type(text);
        if (text.startsWith(u'/')) {
            ASSERT_TRUE(spinUntil([&] { return composer().value("slashOpen").toBool(); }, 5000)) << ask("composer").toStdString();
            key("Return");  // the highlighted suggestion becomes a chip
        }
        key("Return");
        ASSERT_TRUE(spinUntil([&] { return composer().value("text").toString().isEmpty(); }, 8000))
            << ask("composer").toStdString();
    }
};

TEST_F(SlashAndBashOnDisplayTest, CostReleaseNotesAndShellCommandsReachTheTranscript) {
    const QString email = QStringLiteral("slash%1@example.test").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("pw-slash-123");
    {
        tl::BackendClient signup(config, QString());
        tl::test::runTask(signup.signUp(email, password));
    }
    tl::test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    server.answerAfterTurnRequests();
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1000x760", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    ASSERT_EQ(ask("custommodel " + server.baseUrl()), "OK") << output.toStdString();
    const qsizetype modelRequests = server.requests().size();

    ASSERT_FALSE(x.focusMainWindow().isEmpty());

    // "/cost": the report as local-command output, and no model turn.
    send(QStringLiteral("/cost"));
    ASSERT_TRUE(spinUntil([&] { return !rowWith("bashTerminal", "Total cost:").isEmpty(); }, 15000))
        << ask("chat").toStdString() << logLines();
    const QString cost = rowWith("bashTerminal", "Total cost:").value("text").toString();
    EXPECT_TRUE(cost.startsWith(QStringLiteral("<local-command-stdout>Total cost:            $0.0000\n"))) << cost.toStdString();
    EXPECT_TRUE(cost.contains(QStringLiteral("Usage:                 0 input, 0 output, 0 cache read, 0 cache write")));
    EXPECT_EQ(server.requests().size(), modelRequests) << "a local command asks no model";

    send(QStringLiteral("/release-notes"));
    EXPECT_TRUE(spinUntil([&] { return !rowWith("bashTerminal", "Version ").isEmpty(); }, 15000)) << ask("chat").toStdString();

    // "!echo hi": the command and its output in one terminal card.
    send(QStringLiteral("!echo hi"));
    ASSERT_TRUE(spinUntil([&] { return !rowWith("bashTerminal", "<bash-input>echo hi</bash-input>").isEmpty(); }, 20000))
        << ask("chat").toStdString();
    ASSERT_TRUE(spinUntil([&] {
        return rowWith("bashTerminal", "<bash-input>echo hi</bash-input>").value("bashOutput").toString() ==
               QStringLiteral("<bash-stdout>hi\n</bash-stdout><bash-stderr></bash-stderr>");
    }, 20000)) << ask("chat").toStdString();

    // A command whose only output is an error line still shows it.
    send(QStringLiteral("!ls /no-such-dir-here"));
    ASSERT_TRUE(spinUntil([&] {
        return rowWith("bashTerminal", "<bash-input>ls /no-such-dir-here</bash-input>")
            .value("bashOutput").toString().contains(QStringLiteral("No such file or directory"));
    }, 20000)) << ask("chat").toStdString();
    EXPECT_EQ(ask("visibletext No such file or directory"), "YES");
    ASSERT_FALSE(x.screenshot("slash-and-bash-transcript.png").isEmpty());
    EXPECT_EQ(server.requests().size(), modelRequests);
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
