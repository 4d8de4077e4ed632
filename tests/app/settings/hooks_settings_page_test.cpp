// The hooks page's view model over a user settings document: counts and order of the events,
// the dialogs' contents (header values hidden), the requests for the assistant, the kill switch
// refreshing the hooks of running conversations, and the hand-over to the chat composer.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

#include "app/settings/hook_event_doc.h"
#include "app/settings/hooks_settings_page.h"
#include "app/settings/settings_fixture.h"
#include "app/state/pending_input_provider.h"
#include "utils/hooks/hook_header_masking.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::spinUntil;

namespace {

// Four hooks are counted from this document: two under PreToolUse, in separate groups, and two in
// the single Stop group. The hook under NotAnEvent adds nothing to that total, and SessionEnd is
// present with an empty list. Group and hook indexes used in the tests follow this order, so a
// hook added or moved here shifts counts, positions and expected texts below.
const char *kHooks = R"({
  "PreToolUse": [
    {"matcher": "Bash", "hooks": [{"type": "command", "command": "./check.sh", "timeout": 30, "once": true}]},
    {"hooks": [{"type": "http", "url": "https://hooks.example/pre", "headers": {"Authorization": "Bearer s3cret", "X-Team": "red"}}]}
  ],
  "Stop": [{"matcher": "", "hooks": [{"type": "prompt", "prompt": "总结一下"}, {"type": "agent", "prompt": "检查", "model": "m1"}]}],
  "NotAnEvent": [{"hooks": [{"type": "command", "command": "x"}]}],
  "SessionEnd": []
})";

// Gives each test its own settings environment, already started with the hooks above as the user's
// stored settings.
class HooksSettingsPageTest : public ::testing::Test {
protected:
    // The hooks are put into the repository before start(), so that they belong to what the
    // environment loads. Hook snapshots live outside the fixture object and would carry over from
    // one test to the next, hence the reset here and again in TearDown.
    void SetUp() override {
        env.repo->stored.setHooks(hooksSettingsFromJson(Json::parse(kHooks)));
        env.layerStore = std::make_shared<test::MemorySettingsStore>();
        env.start({}, std::nullopt);
        resetHooksConfigSnapshotsForTesting();
    }
    void TearDown() override { resetHooksConfigSnapshotsForTesting(); }
    // Flattens the detail rows to "label=value" in the order shown, so one list comparison covers
    // labels, values, order and the absence of extra rows.
    QStringList fields(const HooksSettingsPageModel &page, const QString &event, int group, int index) {
        QStringList out;
        for (const QVariant &f : page.hookDetail(event, group, index).value("fields").toList())
            out << f.toMap().value("label").toString() + "=" + f.toMap().value("value").toString();
        return out;
    }
    test::SettingsPagesEnv env;
};

TEST_F(HooksSettingsPageTest, EventsAreCountedAndConfiguredOnesComeFirst) {
    HooksSettingsPageModel page(env.context.get());
    const QVariantList events = page.events();
    ASSERT_EQ(events.size(), 25);
    QStringList head;
    // Four entries take in both configured events and the first two unconfigured ones. Stop has
    // moved ahead of PostToolUse because it has hooks, while the events at zero follow behind.
    for (int i = 0; i < 4; ++i) head << events[i].toMap().value("event").toString() + ":" + events[i].toMap().value("count").toString();
    EXPECT_EQ(head, (QStringList{"PreToolUse:2", "Stop:2", "PostToolUse:0", "PostToolUseFailure:0"}));
    EXPECT_EQ(events[1].toMap().value("when").toString(), QStringLiteral("本轮将要结束时"));
    EXPECT_EQ(page.totalText(), QStringLiteral("4 条已配置"));
    EXPECT_TRUE(page.switchEnabled());
    EXPECT_EQ(page.helpEvents()[18].toMap().value("event").toString(), QStringLiteral("Elicitation"));

    // Stop already has hooks, so the button offers a change rather than an addition. Its matcher
    // line is empty, as this event has nothing to match on, and the empty matcher string of its
    // group reads as "全部".
    const QVariantMap stop = page.eventDialog("Stop");
    EXPECT_EQ(stop.value("askLabel").toString(), QStringLiteral("让 AI 修改"));
    EXPECT_EQ(stop.value("matcherLine").toString(), QString());
    const QVariantMap group = stop.value("groups").toList().first().toMap();
    EXPECT_EQ(group.value("label").toString(), QStringLiteral("全部"));
    EXPECT_EQ(group.value("countText").toString(), QStringLiteral("2 条"));
    // A key with an empty list counts as having no hooks: the dialog is empty and offers to add
    // one.
    const QVariantMap empty = page.eventDialog("SessionEnd");
    EXPECT_TRUE(empty.value("empty").toBool());
    EXPECT_EQ(empty.value("askLabel").toString(), QStringLiteral("让 AI 添加"));
    EXPECT_EQ(empty.value("matcherLine").toString(), QStringLiteral("匹配 原因（logout / clear）"));
}

TEST_F(HooksSettingsPageTest, DetailsListTheFieldsAndHideHeaderValues) {
    HooksSettingsPageModel page(env.context.get());
    EXPECT_EQ(fields(page, "PreToolUse", 0, 0),
              (QStringList{"类型=命令", "匹配=Bash", "命令=./check.sh", "超时=30 秒", "执行次数=仅一次"}));
    const QString mask = maskedHookHeaderValue();
    // This group has no matcher key at all and still shows "全部". Both headers share one row,
    // separated by a line feed, and X-Team is masked like the token, so hiding does not depend on
    // the header's name.
    EXPECT_EQ(fields(page, "PreToolUse", 1, 0),
              (QStringList{"类型=HTTP", "匹配=全部", "地址=https://hooks.example/pre",
                           "请求头=Authorization: " + mask + "\nX-Team: " + mask}));
    EXPECT_EQ(fields(page, "Stop", 0, 1), (QStringList{"类型=子代理", "匹配=全部", "提示词=检查", "模型=m1"}));

    HttpHookConfig bare;
    bare.url = "https://x.example";
    // emplace() makes the headers present but empty, which differs from leaving them unset. The
    // http hook above shows four rows with its headers, so three remain without that row.
    bare.headers.emplace();
    EXPECT_EQ(hookFields(bare).size(), 3);  // no 请求头 row for an empty map

    // The request carries the hook's JSON with masked values, then an open line for the user to
    // complete. One arg() call fills both %1 places.
    const QString edit = page.editPrompt("PreToolUse", 1, 0);
    EXPECT_FALSE(edit.contains("s3cret"));
    EXPECT_EQ(edit, QStringLiteral("帮我改这条 hook，改完直接写入我的 hooks 配置。\n\n当前这条：\n{\n"
                                   "  \"type\": \"http\",\n  \"url\": \"https://hooks.example/pre\",\n  \"headers\": {\n"
                                   "    \"Authorization\": \"%1\",\n    \"X-Team\": \"%1\"\n  }\n}\n\n我要改成（在这里补充）：\n")
                        .arg(mask));
}

TEST_F(HooksSettingsPageTest, TheAddRequestCarriesEveryEventAndTheMaskedHooks) {
    QString events;
    // The expected list is built from the same event table the request uses, so a new event is
    // covered without editing this test. The two literal lines checked afterwards pin the wording
    // and format, which a comparison against the table alone could not.
    for (HookEvent e : allHookEvents()) {
        const HookEventDoc &doc = hookEventDoc(e);
        events += hookEventWireName(e) + " — " + doc.when + (doc.matcherHint ? "（匹配 " + *doc.matcherHint + "）" : QString()) + "\n";
    }
    EXPECT_TRUE(events.startsWith(QStringLiteral("PreToolUse — 工具执行前（匹配 工具名（Bash、Read、Edit…；支持 `A|B` 与正则））\n")));
    EXPECT_EQ(events.split('\n')[3], QStringLiteral("UserPromptSubmit — 用户消息提交后、发给模型前"));
    const QString tail = QStringLiteral("\n我要的效果（在这里补充）：\n");
    // With no hooks the current configuration prints as {}. The event list ends in a line feed and
    // the next part starts with one, which gives the blank line between them.
    EXPECT_EQ(buildHookAddPrompt(HookEvent::stop, {}, true),
              QStringLiteral("帮我添加一个 hook，直接写入我的 hooks 配置。\n\n目标事件：Stop — 本轮将要结束时\n\n可用事件：\n") + events +
                  QStringLiteral("\n当前我的 hooks：\n{}\n") + tail);

    HooksSettingsPageModel page(env.context.get());
    const QString change = page.addPrompt("Stop");
    EXPECT_TRUE(change.startsWith(QStringLiteral("帮我修改一个 hook")));
    EXPECT_TRUE(change.contains("\"SessionEnd\": []"));
    EXPECT_TRUE(change.contains("\"command\": \"./check.sh\""));  // the hooks of every event
    EXPECT_TRUE(change.contains("\"Authorization\": \"" + maskedHookHeaderValue() + "\""));
    EXPECT_FALSE(change.contains("s3cret"));
    EXPECT_TRUE(change.endsWith(tail));
    EXPECT_TRUE(page.addPrompt("SessionEnd").startsWith(QStringLiteral("帮我添加")));
}

TEST_F(HooksSettingsPageTest, TheKillSwitchStoresTheFlagAndRefreshesRunningConversations) {
    // Stands for a conversation that is already open: it holds its own copy of the hooks, taken
    // before the switch is touched.
    captureHooksConfigSnapshot("open-chat", env.settings()->hooks());
    HooksSettingsPageModel page(env.context.get());
    QSignalSpy done(&page, &HooksSettingsPageModel::actionFinished);
    page.setDisableAll(true);
    ASSERT_TRUE(spinUntil([&] { return done.count() == 1; }));
    EXPECT_TRUE(page.disableAll());
    EXPECT_TRUE(page.switchEnabled());
    // The stored flag is waited for separately instead of being assumed from the finished signal.
    ASSERT_TRUE(spinUntil([&] { return env.repo->stored.disableAllHooks; }));
    // The open conversation's hooks are the merged layers now: none while all are off.
    ASSERT_TRUE(hooksConfigSnapshotFor("open-chat").has_value());
    EXPECT_EQ(totalHooks(*hooksConfigSnapshotFor("open-chat")), 0);
    EXPECT_EQ(page.totalText(), QStringLiteral("4 条已配置"));  // the page still lists them

    // Back on: the user's hooks return to the conversation.
    page.setDisableAll(false);
    // The spy's count is cumulative, so the second action is finished at 2.
    ASSERT_TRUE(spinUntil([&] { return done.count() == 2; }));
    EXPECT_EQ(totalHooks(*hooksConfigSnapshotFor("open-chat")), 4);
}

TEST_F(HooksSettingsPageTest, AskingTheAssistantFillsTheClipboardAndTheComposer) {
    // The context takes a plain pointer, so the provider is declared before the page and outlives
    // it.
    PendingInputProvider handOvers;
    env.context->handOvers = &handOvers;
    HooksSettingsPageModel page(env.context.get());
    const QString prompt = page.addPrompt("Stop");
    page.askAi(prompt);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), prompt);
    EXPECT_EQ(handOvers.takePendingComposerAppend(), prompt);
}

}  // namespace

}  // namespace TL_UNITY_ID
