// "/insights" from end to end: real transcripts in a session store, the model calls over HTTP to
// the scripted model server and counted in the conversation's costs, the page written beside the
// caches, then rendered by a headless browser: the screenshot is a real page and hostile text
// from the transcript and the model stays text (no script runs, no element appears).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include "bootstrap/insights_composition.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

const QString kHostile = QStringLiteral("<script>document.body.setAttribute('data-pwned','1')</script><img src=x onerror=\"document.title='pwned'\">");

/// One answer that serves every call of a run: facets, the seven sections and the summary.
ScriptedTurn insightsAnswerTurn() {
    const std::string h = toStd(kHostile);
    const Json answer{
        {"underlying_goal", h},
        {"outcome", "fully_achieved"},
        {"brief_summary", h},
        {"areas", Json::array({Json{{"name", h}, {"session_count", 1}, {"description", "图表与测试"}}})},
        {"narrative", "You iterate quickly. " + h},
        {"impressive_workflows", Json::array({Json{{"title", "Test-first fixes"}, {"description", h}}})},
        {"categories", Json::array({Json{{"category", "Flaky builds"}, {"description", h}}})},
        {"features_to_try", Json::array({Json{{"feature", "Plans"}, {"one_liner", "Think first"}, {"why_for_you", h}}})},
        {"opportunities", Json::array({Json{{"title", "Parallel agents"}, {"whats_possible", h}}})},
        {"headline", "A memorable moment"},
        {"whats_working", "You keep sessions short."},
        {"quick_wins", "Try plans."},
    };
    ScriptedTurn t;
    t.textChunks = {QString::fromStdString(answer.dump())};
    return t;
}

struct BrowserRun {
    int exitCode = -1;
    QByteArray out;
};

BrowserRun runChromium(const QStringList &extra, const QString &page) {
    QTemporaryDir profile;
    QStringList args{"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile.path()};
    args << extra << QUrl::fromLocalFile(page).toString();
    QProcess p;
    p.start(QStringLiteral("/usr/bin/chromium"), args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

}  // namespace

TEST(InsightsReport, ThePageRendersInABrowserWithHostileTextEscaped) {
    SessionFixture fixture;
    std::shared_ptr<SessionStore> store = fixture.store();
    const QString id = runTask(store->createSession(QStringLiteral("default-sandbox")));
    auto user = std::make_shared<UserMessage>(QStringLiteral("请修复 ") + kHostile);
    ToolUseBlock call;
    call.toolCallId = "c1";
    call.toolName = "Edit";
    call.arguments = Json{{"file_path", "/w/chart.py"}, {"old_string", "a"}, {"new_string", "a\nb"}};
    auto assistant = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{"修好了"}, call});
    runTask(store->appendEntries(id, {user, assistant}));

    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    for (int i = 0; i < 1 + 7 + 1; ++i) server.enqueue(insightsAnswerTurn());
    QTemporaryDir support;
    auto cost = std::make_shared<SessionCostAccumulator>();

    InsightsCommandInputs inputs;
    inputs.sessions = store;
    inputs.model = scriptedCustomModel(server.baseUrl());
    inputs.cost = cost;
    inputs.supportDir = support.path();
    const QString answer = runTask(runInsightsCommand(inputs));

    EXPECT_TRUE(answer.startsWith("## Insights\n\n**Sessions:** 1\n\n## At a Glance\n\n**What's working:** You keep sessions short.\n\n"
                                  "**Quick wins to try:** Try plans.\n\n**Report:** "))
        << answer.toStdString();
    const QString page = answer.section("**Report:** ", 1);
    EXPECT_TRUE(QRegularExpression("/insights-\\d{13}\\.html$").match(page).hasMatch()) << page.toStdString();
    ASSERT_TRUE(QFile::exists(page));
    EXPECT_EQ(server.requests().size(), 9);
    EXPECT_EQ(server.pendingTurns(), 0);
    EXPECT_FALSE(cost->modelUsage().empty());  // every call is charged to the conversation
    EXPECT_TRUE(QFile::exists(support.filePath("insights/session-meta/" + id + ".json")));
    EXPECT_TRUE(QFile::exists(support.filePath("insights/facets/" + id + ".json")));
    QFile html(page);
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    const QByteArray bytes = html.readAll();
    EXPECT_FALSE(bytes.contains("<script>"));
    EXPECT_FALSE(bytes.contains("<img"));

    // Without a usable model the command says so and calls nothing.
    InsightsCommandInputs none;
    none.sessions = store;
    EXPECT_EQ(runTask(runInsightsCommand(none)), "Insights requires an active chat model (Settings → Models).");

    if (!QFileInfo::exists("/usr/bin/chromium")) TL_PEER_MISSING() << "/usr/bin/chromium is not installed: the page was not rendered";

    // What the browser makes of the page after its scripts would have run.
    const BrowserRun dom = runChromium({"--dump-dom"}, page);
    ASSERT_EQ(dom.exitCode, 0);
    EXPECT_TRUE(dom.out.contains("<h1>Insights</h1>"));
    EXPECT_FALSE(dom.out.contains("data-pwned=\"1\""));
    EXPECT_FALSE(dom.out.contains("<title>pwned</title>"));
    EXPECT_FALSE(dom.out.contains("<img"));
    EXPECT_TRUE(dom.out.contains("&lt;script&gt;document.body.setAttribute('data-pwned','1')&lt;/script&gt;"));
    EXPECT_TRUE(dom.out.contains("图表与测试"));

    const QString shots = tl::test::binaryDir() + "/screenshots";
    QDir().mkpath(shots);
    const QString png = shots + "/insights-report.png";
    QFile::remove(png);
    const BrowserRun shot = runChromium({"--screenshot=" + png, "--window-size=1000,1400"}, page);
    ASSERT_EQ(shot.exitCode, 0);
    const QImage image(png);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(1000, 1400));
    // The heading and the text are drawn: dark pixels near the top, a white page around them.
    int dark = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 100 ? 1 : 0;
    EXPECT_GT(dark, 500);
    EXPECT_EQ(qGray(image.pixel(image.width() - 1, image.height() - 1)), 255);
    if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
        const QString docs = tl::test::sourceDir() + "/docs/screenshots/insights-report.png";
        QFile::remove(docs);
        QFile::copy(png, docs);
    }
}

}  // namespace TL_UNITY_ID
