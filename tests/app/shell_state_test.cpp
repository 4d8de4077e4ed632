// The small application-wide state of the shell: network status, toasts, interface
// preferences, the update coordinator, the registries and the one-shot hand-overs.
#include <gtest/gtest.h>
#include <iostream>

#include <QSignalSpy>

#include "app/network/network_status.h"
#include <QNetworkAccessManager>
#include <QTcpServer>
#include "services/api/llm_http.h"
#include "services/supabase/refresh_timeout_http_client.h"
#include "support/scripted_model_server.h"
#include "app/state/app_update_notice.h"
#include "app/state/domain_providers.h"
#include "app/state/pending_input_provider.h"
#include "app/state/preference_stores.h"
#include "app/theme.h"
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QAbstractTextDocumentLayout>
#include <QTextTable>
#include "app/toast.h"
#include <qcoro/qcorotimer.h>

#include "support/coro_test.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;

TEST(NetworkStatus, CountsFailuresWithinAMinute) {
    NetworkStatusNotifier n;
    qint64 now = 1'000'000;
    // The clock reads now by reference, so each later change of now moves the notifier's time, in
    // milliseconds, without any real waiting.
    n.setClock([&] { return now; });
    using S = NetworkStatusNotifier::NetworkStatus;
    n.markFailure();
    EXPECT_EQ(n.status(), S::reconnecting);
    EXPECT_EQ(n.bannerText(), "网络不稳，正在重连…");
    now += 5000;
    n.markFailure();
    EXPECT_EQ(n.status(), S::reconnecting);
    now += 5000;
    // The third failure comes 10 s after the first, well inside the minute, and moves the status
    // from reconnecting to offline.
    n.markFailure();
    EXPECT_EQ(n.status(), S::offline);
    EXPECT_EQ(n.bannerText(), "网络连接已中断，部分功能暂不可用");
    n.runRecoveryForTesting();  // failures still young: offline stays offline
    EXPECT_EQ(n.status(), S::offline);
    EXPECT_TRUE(n.recoveryPending());
    // A single success ends the offline state at once and also cancels the recovery that was
    // pending.
    n.markSuccess();
    EXPECT_EQ(n.status(), S::online);
    EXPECT_FALSE(n.recoveryPending());

    // Spread so that the first is 61 s old when the third arrives: two remain.
    n.markFailure();
    now += 31000;
    n.markFailure();
    now += 30000;
    n.markFailure();
    EXPECT_EQ(n.status(), S::reconnecting);
    // The second failure is now 60,001 ms old and has expired; the third is 30,001 ms old and
    // holds the status at reconnecting.
    now += 30001;  // one failure is still younger than 60 s
    n.runRecoveryForTesting();
    EXPECT_EQ(n.status(), S::reconnecting);
    // Brings the third failure to 60,001 ms, so no failure is left inside the window and recovery
    // returns to online.
    now += 30000;  // now both are older
    n.runRecoveryForTesting();
    EXPECT_EQ(n.status(), S::online);
    now += 1;
    // Another recovery run while already online must change nothing.
    n.runRecoveryForTesting();
    EXPECT_EQ(n.status(), S::online);
}

TEST(NetworkStatus, ReportsGoToTheCurrentTarget) {
    reportNetworkFailure();  // no target yet: ignored
    auto n = std::make_unique<NetworkStatusNotifier>();
    // Reports go through free functions to one target for the whole process, so the clients that
    // report need no reference to the notifier.
    setNetworkReportingTarget(n.get());
    reportNetworkFailure();
    EXPECT_EQ(n->statusName(), "reconnecting");
    reportNetworkSuccess();
    EXPECT_EQ(n->statusName(), "online");
    // Destroys the notifier without clearing the target first. The next report must notice that by
    // itself and do nothing.
    n.reset();
    reportNetworkFailure();  // the target is gone
}

// A refused connection of the backend client or a model client turns the status (and so the
// banner) to reconnecting; any answer from a server turns it back.
TEST(NetworkStatus, TheBackendAndModelClientsReportRefusedConnectionsAndAnswers) {
    NetworkStatusNotifier n;
    setNetworkReportingTarget(&n);
    QUrl refused;
    {
        // Listening gets a free port from the system. The port is read while the server is open,
        // and the end of the scope closes it, so a later connection to that address is refused.
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        refused = QUrl(QStringLiteral("http://127.0.0.1:%1/rest/v1/items").arg(closed.serverPort()));
    }
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    const QUrl answering(server.baseUrl() + QStringLiteral("/rest/v1/items"));
    QNetworkAccessManager nam;

    RefreshTimeoutHttpClient backend(&nam);
    HttpRequestSpec request;
    request.url = refused;
    // The backend client returns a refused connection as status 0 and does not throw, unlike the
    // model client's call further down.
    EXPECT_EQ(runTask(backend.send(request)).status, 0);
    EXPECT_EQ(n.statusName(), "reconnecting");
    request.url = answering;
    // Any status above 0 will do: even an error status shows that a server was reached, which is
    // what turns the banner back.
    EXPECT_GT(runTask(backend.send(request)).status, 0);
    EXPECT_EQ(n.statusName(), "online");

    ReplyPtr toRefused = startPost(nam, refused, "{}", {});
    // The model client's path throws when no response head arrives. The failure has to be reported
    // to the notifier all the same.
    EXPECT_ANY_THROW(runTask(awaitResponseHead(toRefused.get(), std::chrono::seconds(5))));
    EXPECT_EQ(n.statusName(), "reconnecting");
    // The ReplyPtr is held in a variable because awaitResponseHead gets only the raw pointer and
    // the reply has to live until the wait is over.
    ReplyPtr toServer = startPost(nam, answering, "{}", {});
    EXPECT_GT(runTask(awaitResponseHead(toServer.get(), std::chrono::seconds(5))), 0);
    EXPECT_EQ(n.statusName(), "online");
    // n is local to this test, so it is taken out as the target before it goes out of scope.
    setNetworkReportingTarget(nullptr);
}

TEST(Toasts, OneAtATimeWithTheirDurations) {
    ToastOverlay overlay;
    QSignalSpy shown(&overlay, &ToastOverlay::toastShown);
    QSignalSpy removed(&overlay, &ToastOverlay::toastRemoved);
    // An overlay exists but is not registered as the root one, so the error below has nowhere to
    // appear and is dropped.
    AppToast::setRootOverlay(nullptr);
    AppToast::error("无处显示");
    EXPECT_EQ(shown.count(), 0);

    AppToast::setRootOverlay(&overlay);
    AppToast::success("已保存");
    // 2200 ms is what a toast gets when it has neither a duration nor a working action.
    EXPECT_EQ(AppToast::currentDurationMs(), 2200);
    const int first = AppToast::currentId();
    AppToast::info("第二条");  // replaces the first before it was drawn: removed at once
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toInt(), first);
    // The second argument of toastRemoved tells whether the toast had been drawn.
    EXPECT_EQ(removed.at(0).at(1).toBool(), false);

    // Marks the second toast as drawn, which is the only difference from the first replacement and
    // turns the flag of the next removal to true.
    overlay.markDrawn(AppToast::currentId());
    // The short duration of 50 ms lets the test wait for the toast to run out; an id of 0 then
    // means that none is showing.
    AppToast::warning("第三条", 50);
    EXPECT_EQ(removed.at(1).at(1).toBool(), true);  // drawn: slides out
    EXPECT_TRUE(tl::test::spinUntil([] { return AppToast::currentId() == 0; }, 1000));

    int actions = 0;
    // With no duration given, an action that can be pressed raises the time from 2200 to 4500 ms.
    AppToast::showOnOverlay(&overlay, "已删除", AppToastType::success, std::nullopt, "撤销", [&] { ++actions; });
    EXPECT_EQ(AppToast::currentDurationMs(), 4500);
    EXPECT_EQ(shown.last().at(3).toString(), "撤销");
    overlay.pressAction(AppToast::currentId());
    // The action has to run once however often it is pressed; the press also takes the toast away,
    // so the current id ends at 0.
    overlay.pressAction(AppToast::currentId());
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(AppToast::currentId(), 0);

    // A label with an empty callback does not count as an action: the time stays at 2200 ms and
    // the signal's last flag is false.
    AppToast::showOnOverlay(&overlay, "只有标签", AppToastType::info, std::nullopt, "撤销", {});
    EXPECT_EQ(AppToast::currentDurationMs(), 2200);
    EXPECT_FALSE(shown.last().at(4).toBool());

    // The captured overlay keeps working after the root one is cleared, so a job that captured it
    // at its start can still report its end there.
    auto captured = AppToast::captureOverlay();
    AppToast::setRootOverlay(nullptr);
    AppToast::showOnOverlay(captured, "安装失败：x", AppToastType::error);
    EXPECT_EQ(shown.last().at(1).toString(), "安装失败：x");
    // Takes the last toast down before overlay goes out of scope, so none is left showing for
    // later tests.
    AppToast::dismiss();
}

TEST(InterfacePreferences, LoadOnceAndWriteOnUpdate) {
    // This instance is shared by the whole process, so every key the test sets is removed again at
    // the end.
    auto &prefs = Preferences::instance();
    prefs.setString("chat_display_mode", "Verbose");
    prefs.setString("windows_close_behavior", "minimizeToTray");
    prefs.remove("show_top_bar_credits");
    // The stores load once, so without a reset a value loaded earlier would hide the strings just
    // written.
    ChatDisplayModeStore::resetForTesting();
    CloseBehaviorStore::resetForTesting();
    runTask(ensureInterfacePreferenceStores());
    EXPECT_EQ(ChatDisplayModeStore::value(), ChatDisplayMode::normal);  // wrong case: the default
    EXPECT_EQ(CloseBehaviorStore::value(), CloseBehavior::minimizeToTray);
    EXPECT_FALSE(ShowTopBarCreditsStore::value());

    // A new object already sees the loaded value, because the values are kept in the stores and
    // not in the object.
    InterfacePreferences containers;
    EXPECT_EQ(containers.closeBehaviorText(), "minimizeToTray");
    runTask(containers.updateChatDisplayMode(ChatDisplayMode::verbose));
    runTask(containers.updateShowTopBarCredits(true));
    EXPECT_EQ(containers.chatDisplayModeText(), "verbose");
    // Reads the preferences again from where they are stored, so the two checks below show that
    // the updates were written and not just held in memory.
    prefs.reload();
    EXPECT_EQ(prefs.getString("chat_display_mode"), "verbose");
    EXPECT_EQ(prefs.getBool("show_top_bar_credits"), true);
    // Later tests start from the stored defaults.
    prefs.remove("chat_display_mode");
    prefs.remove("windows_close_behavior");
    prefs.remove("show_top_bar_credits");
    CloseBehaviorStore::resetForTesting();
    ChatDisplayModeStore::resetForTesting();
    ShowTopBarCreditsStore::resetForTesting();
}

namespace {
// Leaves install() and ignoreVersion() as the base class has them; the coordinator tests here use
// only the checks.
struct ScriptedUpdates : AppUpdateService {
    std::optional<AppUpdateInfo> next;
    bool fail = false;
    // Raised at the start of each check, so it also counts the checks that fail.
    int calls = 0;
    QCoro::Task<std::optional<AppUpdateInfo>> checkForUpdate() override {
        ++calls;
        // Keeps the check pending for 20 ms, which gives a test time to act while it runs. fail
        // and next are read after the wait, so changing them during a check still affects its
        // result.
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        if (fail) throw std::runtime_error("HTTP 500");
        co_return std::as_const(next);  // a copy: co_return of a member moves it out
    }
    // Passes on to checkForUpdate(), so both kinds of check raise the same counter and obey the
    // same flags.
    QCoro::Task<std::optional<AppUpdateInfo>> checkOnStartup() override { return checkForUpdate(); }
    QCoro::Task<std::optional<AppUpdateInfo>> pendingRetry() override { co_return std::nullopt; }
};
}  // namespace

TEST(UpdateCoordinator, ChecksSetTheNoticeAndActivity) {
    auto service = std::make_shared<ScriptedUpdates>();
    AppUpdateCoordinator c(service);
    service->next = AppUpdateInfo{"2.0.0", "u", "abc", 1};
    EXPECT_EQ(runTask(c.check(true))->version, "2.0.0");
    EXPECT_EQ(c.noticeVersion(), "2.0.0");
    EXPECT_EQ(c.activityName(), "idle");

    service->next.reset();  // a manual check that finds nothing clears the notice
    runTask(c.check());
    EXPECT_FALSE(c.notice());

    c.setUpdating(true);
    // The count stays at 2, from the two checks above: while updating, the coordinator answers
    // with nothing by itself.
    EXPECT_FALSE(runTask(c.check()));  // busy: none at once, the service is not asked
    EXPECT_EQ(service->calls, 2);
    c.setUpdating(false);
    EXPECT_EQ(c.activityName(), "idle");

    c.setNotice(AppUpdateInfo{"3.0.0"});
    service->fail = true;
    // A failed check passes its exception to the caller, keeps the notice that was there and still
    // returns the activity to idle.
    EXPECT_THROW(runTask(c.check()), std::runtime_error);
    EXPECT_EQ(c.noticeVersion(), "3.0.0");
    EXPECT_EQ(c.activityName(), "idle");

    // While a check runs, the end of an installation returns to checking.
    service->fail = false;
    // The call runs up to the wait in the scripted service and then returns, so the activity is
    // already "checking" without any spinning.
    auto running = c.check();
    EXPECT_EQ(c.activityName(), "checking");
    c.setUpdating(true);
    c.setUpdating(false);
    EXPECT_EQ(c.activityName(), "checking");
    // Drives the check to its end while c and the service still exist.
    runTask(std::move(running));
}

TEST(UpdateCoordinator, ARetiredCoordinatorLeavesStateAlone) {
    auto service = std::make_shared<ScriptedUpdates>();
    service->next = AppUpdateInfo{"9.9.9"};
    auto c = std::make_unique<AppUpdateCoordinator>(service);
    auto running = c->check();
    // Retired while the check is still waiting, so the release arrives afterwards and must not
    // become a notice. The coordinator itself stays alive until its notice has been read.
    c->retire();
    runTask(std::move(running));
    EXPECT_FALSE(c->notice());
}

TEST(Registries, PersonasDomainsAndFeatures) {
    // The registries are static and shared by all tests in the process, so the test starts from an
    // empty state and resets it again at the end.
    AppRegistrar::resetForTesting();
    AppRegistrar::bootstrap();
    QStringList ids;
    // all() returns the features in the order of registration, which the checks on the first and
    // last id rely on.
    for (const auto &f : FeatureRegistry::all()) ids << f->id;
    EXPECT_EQ(ids.size(), 11);
    EXPECT_EQ(ids.first(), "general_episodes");
    // The schedule tools and tables have a switch, on unless the user turns it off, listed with
    // the shared (general) features and without a page in the sidebar.
    const FeaturePtr schedules = FeatureRegistry::get("schedules");
    ASSERT_TRUE(schedules);
    EXPECT_TRUE(schedules->defaultEnabled);
    EXPECT_TRUE(schedules->initialRoute.isEmpty());
    EXPECT_TRUE(DomainRegistry::get("general")->featureIds.contains("schedules"));
    EXPECT_EQ(ids.last(), "work_environment_deployment");
    EXPECT_TRUE(enabledFeatures({}).empty());
    // The result follows the order of registration and not that of the request: "friend_contacts"
    // comes first although it is named second.
    EXPECT_EQ(enabledFeatures({"dev_toolkit", "friend_contacts"}).front()->id, "friend_contacts");

    auto domainIds = [](const std::vector<DomainPtr> &ds) {
        QStringList out;
        for (const auto &d : ds) out << d->id;
        return out;
    };
    EXPECT_EQ(domainIds(enabledPersonaDomains({})), QStringList{"general"});
    // "office" and "dev" share the domain "workbench", which is listed once. "general" is added
    // without being asked for, and "cooking" comes before "workbench" whatever the order of the
    // request.
    EXPECT_EQ(domainIds(enabledPersonaDomains({"office", "dev", "cooking"})), (QStringList{"general", "cooking", "workbench"}));
    // An unknown persona still gets the general domain, so the list is not empty.
    EXPECT_EQ(domainIds(domainsForPersona("nobody")), QStringList{"general"});
    EXPECT_EQ(activePersonaId(std::nullopt, {}), "general");
    // The stored persona counts only while it is enabled. "dev" is not among the enabled ones, so
    // the first of them, "office", is used; the next line keeps "cooking" because it is enabled.
    EXPECT_EQ(activePersonaId(QStringLiteral("dev"), {"office", "cooking"}), "office");
    EXPECT_EQ(activePersonaId(QStringLiteral("cooking"), {"office", "cooking"}), "cooking");

    const auto orchard = DomainRegistry::get("orchard");
    // A domain offers the labels of its enabled features, so with none enabled the list is empty.
    EXPECT_TRUE(orchard->plusActionLabels({}).isEmpty());
    EXPECT_EQ(orchard->plusActionLabels({"plant_library"}), QStringList{"植物"});
    EXPECT_EQ(capabilityTypeText(CapabilityType::photo), "CapabilityType.photo");

    // Re-registering keeps the first position.
    auto replaced = std::make_shared<Feature>(*FeatureRegistry::get("general_episodes"));
    replaced->title = "记事";
    FeatureRegistry::registerFeature(replaced);
    EXPECT_EQ(FeatureRegistry::all().front()->title, "记事");
    AppRegistrar::resetForTesting();
}

TEST(Registries, DomainChangeCountersCountTheirTools) {
    DomainChangeCounters counters;
    // Inventory is compared with its starting value. Of the three tool names below, "Read" belongs
    // to neither counter and each of the others raises one.
    const int inv = counters.inventory();
    counters.onToolSucceeded("g_inventory_update");
    counters.onToolSucceeded("Read");
    counters.onToolSucceeded("cooking_add_recipe");
    EXPECT_EQ(counters.inventory(), inv + 1);
    EXPECT_EQ(counters.recipe(), 1);
}

TEST(HandOvers, PendingValues) {
    PendingInputProvider pending;
    pending.setPendingInput("c1", QStringLiteral("再来一次"));
    EXPECT_EQ(pending.pendingInput("c1"), "再来一次");
    // Setting no value removes the entry for that key.
    pending.setPendingInput("c1", std::nullopt);
    EXPECT_FALSE(pending.pendingInput("c1"));
    // Taking an empty text returns nothing and does not use it up, while a text with content is
    // handed out once and then cleared.
    pending.setPendingComposerAppend(QString());
    EXPECT_FALSE(pending.takePendingComposerAppend());
    EXPECT_EQ(pending.pendingComposerAppend(), QString());  // an empty text is left as it is
    pending.setPendingComposerAppend(QStringLiteral("问问 AI"));
    EXPECT_EQ(pending.takePendingComposerAppend(), "问问 AI");
    EXPECT_FALSE(pending.pendingComposerAppend());
}

TEST(Theme, MarkdownSheetsScaleHeadingsFromTheBody) {
    // The document sizes are fractions, so they are rounded to two decimals before the comparison.
    const auto round2 = [](double v) { return std::round(v * 100) / 100; };
    const MarkdownSheet doc = AppMarkdown::document();
    // These are the compact sizes below scaled from a body of 13 to one of 15: 20 × 15 / 13 =
    // 23.077, rounded to 23.08, and 17 × 15 / 13 = 19.615, rounded to 19.62. The last two equal
    // the body.
    const double expected[6] = {23.08, 19.62, 17.31, 16.15, 15, 15};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(round2(doc.headings[i].size), expected[i]) << i;
    const MarkdownSheet compact = AppMarkdown::compact();
    const double compactSizes[6] = {20, 17, 15, 14, 13, 13};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(compact.headings[i].size, compactSizes[i]);
    EXPECT_TRUE(doc.inlineCodeFill);
    EXPECT_TRUE(compact.inlineCodeFill);
    // The muted sheet drops the fill behind inline code and the space between blocks but keeps the
    // fill of code blocks.
    const MarkdownSheet muted = AppMarkdown::compactMuted();
    EXPECT_FALSE(muted.inlineCodeFill);
    EXPECT_EQ(muted.blockSpacing, 0);
    EXPECT_EQ(muted.body.colorRole, "mutedText");
    EXPECT_EQ(muted.codeBlockFillRole, "highestContainer");
    AppTheme theme;
    EXPECT_EQ(theme.primary, QColor("#22C55E"));
    EXPECT_EQ(theme.toastAccents.value("info").value<QColor>(), QColor("#3B82F6"));
}

TEST(Theme, MarkdownSheetsStyleWhatTheAnswerIsMadeOf) {
    const QString markdown = QStringLiteral(
        "# 标题\n\n正文 `code` 与 **重点** 和 [链接](https://example.test)\n\n> 引用\n\n"
        "```\nline one\nline two\n```\n\n---\n\n| 头 | 列 |\n|---|---|\n| a | b |\n\n## 小标题\n");
    const AppTheme palette;
    // setMarkdown replaces the whole content, so the sheet is applied after it. The document is a
    // QObject and cannot be copied, so it is handed out through a unique_ptr.
    auto styled = [&](const MarkdownSheet &sheet) {
        auto doc = std::make_unique<QTextDocument>();
        doc->setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
        sheet.applyTo(*doc, palette);
        return doc;
    };
    // Returns the first block that contains the text. "标题" is also part of "小标题", so the order in
    // the Markdown makes the first heading the one found. A miss is recorded as a failure and
    // gives an invalid block.
    auto blockOf = [](QTextDocument &doc, const QString &text) {
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
            if (b.text().contains(text)) return b;
        ADD_FAILURE() << "no block holding " << text.toStdString();
        return QTextBlock();
    };
    // A fragment is a run of characters with the same format, so searching by text finds the
    // format of one part of a mixed paragraph, such as its code or its link.
    auto formatAt = [](QTextDocument &doc, const QTextBlock &block, const QString &text) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().text().contains(text)) return it.fragment().charFormat();
        ADD_FAILURE() << "no fragment holding " << text.toStdString();
        Q_UNUSED(doc);
        return QTextCharFormat();
    };
    auto pixelSize = [](const QTextCharFormat &f) { return f.property(QTextFormat::FontPixelSize).toInt(); };

    auto compact = styled(AppMarkdown::compact());
    QTextDocument &d = *compact;
    const QTextBlock heading = blockOf(d, "标题");
    EXPECT_EQ(pixelSize(formatAt(d, heading, "标题")), 20);
    EXPECT_EQ(formatAt(d, heading, "标题").fontWeight(), QFont::Bold);
    // Line heights are multiples of the font size (20 × 1.3), as a minimum for the line.
    EXPECT_EQ(heading.blockFormat().lineHeightType(), QTextBlockFormat::MinimumHeight);
    EXPECT_DOUBLE_EQ(heading.blockFormat().lineHeight(), 26);
    EXPECT_EQ(pixelSize(formatAt(d, blockOf(d, "小标题"), "小标题")), 17);
    const QTextBlock body = blockOf(d, "正文");
    EXPECT_EQ(pixelSize(formatAt(d, body, "正文")), 13);
    EXPECT_EQ(formatAt(d, body, "正文").foreground().color(), palette.text);
    // 13 × 2: body text has a larger line factor than the heading, so both come to 26.
    EXPECT_DOUBLE_EQ(body.blockFormat().lineHeight(), 26);
    EXPECT_DOUBLE_EQ(body.blockFormat().bottomMargin(), 8);
    const QTextCharFormat inlineCode = formatAt(d, body, "code");
    EXPECT_EQ(pixelSize(inlineCode), 11);
    EXPECT_EQ(inlineCode.foreground().color(), palette.secondaryText);
    EXPECT_EQ(inlineCode.background().color(), palette.highestContainer);
    EXPECT_EQ(formatAt(d, body, "重点").fontWeight(), QFont::DemiBold);
    const QTextCharFormat link = formatAt(d, body, "链接");
    EXPECT_EQ(link.foreground().color(), palette.strongGreen);
    EXPECT_TRUE(link.fontUnderline());
    EXPECT_EQ(formatAt(d, blockOf(d, "引用"), "引用").foreground().color(), palette.secondaryText);
    // The code block's lines sit together on the code background, with the space after the last.
    const QTextBlock first = blockOf(d, "line one"), second = blockOf(d, "line two");
    EXPECT_EQ(first.blockFormat().background().color(), palette.highestContainer);
    EXPECT_EQ(pixelSize(formatAt(d, first, "line one")), 11);
    // Expects 0 when the two code lines are separate blocks, since the space belongs after the
    // last one. If both lines were in one block, that block would be the last and carry the 8
    // itself.
    EXPECT_DOUBLE_EQ(first.blockFormat().bottomMargin(), second.blockNumber() == first.blockNumber() ? 8 : 0);
    EXPECT_DOUBLE_EQ(second.blockFormat().bottomMargin(), 8);
    // The rule in the border colour; the table's lines 1 wide in it, its head semibold.
    bool rule = false;
    // A rule has no text for blockOf() to find, so it is recognised by its block property. The
    // flag makes sure that one was met and its colour checked.
    for (QTextBlock b = d.begin(); b.isValid(); b = b.next())
        if (b.blockFormat().hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)) {
            rule = true;
            EXPECT_EQ(b.blockFormat().background().color(), palette.border);
        }
    EXPECT_TRUE(rule);
    QTextTable *table = nullptr;
    // Qt keeps a table as a child frame of the root frame, and the cast picks it out from other
    // frames.
    for (QTextFrame *f : d.rootFrame()->childFrames())
        if (auto *t = qobject_cast<QTextTable *>(f)) table = t;
    ASSERT_TRUE(table);
    EXPECT_DOUBLE_EQ(table->format().border(), 1);
    EXPECT_EQ(table->format().borderBrush().color(), palette.border);
    EXPECT_EQ(formatAt(d, blockOf(d, "头"), "头").fontWeight(), QFont::DemiBold);
    EXPECT_EQ(pixelSize(formatAt(d, blockOf(d, "a"), "a")), 13);
    EXPECT_EQ(table->cellAt(1, 1).format().verticalAlignment(), QTextCharFormat::AlignMiddle);

    // The document sheet scales from 15; the muted sheet has no inline-code fill and no spacing.
    auto document = styled(AppMarkdown::document());
    // The heading size of 23.08 is read as whole pixels here, hence 23.
    EXPECT_EQ(pixelSize(formatAt(*document, blockOf(*document, "标题"), "标题")), 23);
    // 15 × 1.6: the document sheet has a smaller line factor than the compact one, which uses 2.
    EXPECT_DOUBLE_EQ(blockOf(*document, "正文").blockFormat().lineHeight(), 24);
    auto muted = styled(AppMarkdown::compactMuted());
    const QTextBlock mutedBody = blockOf(*muted, "正文");
    EXPECT_EQ(formatAt(*muted, mutedBody, "正文").foreground().color(), palette.mutedText);
    // No brush at all, as opposed to a brush in some background colour: the text behind shows
    // through.
    EXPECT_EQ(formatAt(*muted, mutedBody, "code").background().style(), Qt::NoBrush);
    EXPECT_DOUBLE_EQ(mutedBody.blockFormat().bottomMargin(), 0);
    EXPECT_EQ(blockOf(*muted, "line one").blockFormat().background().color(), palette.highestContainer);
}

// Laid out as the transcript lays it out: wrapped lines of 13 px text sit 26 px apart whatever the
// font's own line spacing, and a document that is only a table takes no height above or below it.
TEST(Theme, MarkdownSheetsLayOutLinesAndTablesAtTheirSize) {
    const AppTheme palette;
    QTextDocument prose;
    prose.setDefaultFont(QFont(palette.bodyFont));
    // Sixty wide characters of about 13 px need some 780 px, more than three times the text width
    // of 240 set below, so the paragraph has at least the three lines that are measured.
    prose.setMarkdown(QString(60, QChar(0x5B57)) + "\n\n- 一项\n- 二项\n", QTextDocument::MarkdownDialectGitHub);
    AppMarkdown::compact().applyTo(prose, palette);
    prose.setTextWidth(240);  // a narrow pane: the paragraph wraps
    prose.size();             // lays it out
    const QTextLayout *paragraph = prose.begin().layout();
    ASSERT_GE(paragraph->lineCount(), 3);
    // Measures the distance from one line's top to the next, so the document margin and the
    // paragraph's own position do not matter.
    EXPECT_NEAR(paragraph->lineAt(1).y() - paragraph->lineAt(0).y(), 26, 0.5);
    EXPECT_NEAR(paragraph->lineAt(2).y() - paragraph->lineAt(1).y(), 26, 0.5);
    // A list's markers are text at the start of their items, which hang under their text.
    QStringList items;
    for (QTextBlock b = prose.begin(); b.isValid(); b = b.next())
        if (b.text().contains("项")) {
            items << b.text();
            EXPECT_FALSE(b.textList()) << "the layout's own marker would sit above the baseline";
            // The negative indent pulls the first line back for the marker while wrapped lines
            // stay at the left margin. The sum checked next is where the marker starts: 20.
            EXPECT_LT(b.blockFormat().textIndent(), 0);
            EXPECT_DOUBLE_EQ(b.blockFormat().leftMargin() + b.blockFormat().textIndent(), 20);
        }
    // The no-break space keeps a marker on the same line as the first word of its item.
    EXPECT_EQ(items, QStringList({QStringLiteral("•\u00A0一项"), QStringLiteral("•\u00A0二项")}));
    QTextDocument numbered;
    // Mixes a numbered list, a nested bullet and a task item. The first three lines are compared
    // exactly; the task item is searched for in the joined text by its box and label.
    numbered.setMarkdown("1. 甲\n2. 乙\n   - 丙\n- [x] 丁\n", QTextDocument::MarkdownDialectGitHub);
    AppMarkdown::compact().applyTo(numbered, palette);
    QStringList lines;
    for (QTextBlock b = numbered.begin(); b.isValid(); b = b.next()) lines << b.text();
    EXPECT_EQ(lines.mid(0, 3), QStringList({QStringLiteral("1.\u00A0甲"), QStringLiteral("2.\u00A0乙"), QStringLiteral("•\u00A0丙")}))
        << lines.join('|').toStdString();
    EXPECT_TRUE(lines.join('|').contains(QStringLiteral("☑\u00A0丁"))) << lines.join('|').toStdString();

    QTextDocument table;
    table.setDefaultFont(QFont(palette.bodyFont));
    // The long cell has to wrap at a width of 240, so the height is measured on a table with a row
    // of several lines.
    table.setMarkdown("| 头 | 列 |\n|---|---|\n| a | 很长的一段说明文字，会在窄的单元格里换成好几行 |\n", QTextDocument::MarkdownDialectGitHub);
    AppMarkdown::compact().applyTo(table, palette);
    table.setTextWidth(240);
    // size() makes the layout happen, so the table's rectangle can be read afterwards.
    const double height = table.size().height();
    QTextTable *t = nullptr;
    for (QTextFrame *f : table.rootFrame()->childFrames())
        if (auto *found = qobject_cast<QTextTable *>(f)) t = found;
    ASSERT_TRUE(t);
    const QRectF box = table.documentLayout()->frameBoundingRect(t);
    // Without the margins at top and bottom, the document must be as high as the table alone. The
    // empty blocks Qt keeps around a table would otherwise add their line height.
    EXPECT_NEAR(height - 2 * table.documentMargin(), box.height(), 0.5) << "the table alone: no room above or below it";
    // Each cell's text sits in its padding, with no margin of its own below it.
    for (QTextBlock b = table.begin(); b.isValid(); b = b.next()) EXPECT_EQ(b.blockFormat().bottomMargin(), 0) << b.text().toStdString();
}

}  // namespace TL_UNITY_ID
