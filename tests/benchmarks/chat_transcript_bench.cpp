// A 5,000-row transcript in the chat area: turning the messages into rows and feeding the row
// model (rows per second), a streaming update of the last row, and scrolling the whole list a
// page at a time in a real QQuickView under the offscreen platform (frame time per page).
#include <benchmark/benchmark.h>

#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>

#include "app/app_shell.h"
#include "app/chat/chat_row_list_model.h"
#include "app/shell_services.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

using namespace tl;

constexpr int kExchanges = 1250;  // four rows each: prompt, avatar, a folded group, the answer

MessageList benchTranscript() {
    MessageList out;
    for (int i = 0; i < kExchanges; ++i) {
        auto q = std::make_shared<UserMessage>(QStringLiteral("问题 %1：这棵树的叶子为什么发黄？").arg(i));
        out.push_back(q);
        ToolUseBlock read;
        read.toolCallId = QStringLiteral("call-%1").arg(i);
        read.toolName = QStringLiteral("Read");
        read.arguments = Json{{"file_path", "/home/demo/orchard/notes.md"}};
        out.push_back(std::make_shared<AssistantMessage>(
            std::vector<ContentBlock>{ThinkingBlock{QStringLiteral("先读记录。")}, read}));
        auto result = std::make_shared<UserMessage>(QStringLiteral("ok"));
        result->toolCallId = read.toolCallId;
        out.push_back(result);
        out.push_back(std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{QStringLiteral(
            "根据 /home/demo/orchard/notes.md:%1 的记录，**叶片偏黄**可能缺氮。\n\n- 追施尿素\n- 一周后复查").arg(i)}}));
    }
    return out;
}

void BM_ChatRowsNormalizeAndFill(benchmark::State &state) {
    const MessageList messages = benchTranscript();
    qint64 rows = 0;
    for (auto _ : state) {
        ChatRowListModel model;
        model.setRows(normalizeMessages(false, messages, ChatDisplayMode::normal));
        rows += model.rowCount();
        benchmark::DoNotOptimize(model.rowCount());
    }
    state.SetItemsProcessed(rows);
    state.SetLabel("rows");
}
BENCHMARK(BM_ChatRowsNormalizeAndFill)->Unit(benchmark::kMillisecond);

void BM_ChatRowsNormalizeOnly(benchmark::State &state) {
    const MessageList messages = benchTranscript();
    qint64 rows = 0;
    for (auto _ : state) {
        const NormalizedRows out = normalizeMessages(false, messages, ChatDisplayMode::normal);
        rows += qint64(out.size());
    }
    state.SetItemsProcessed(rows);
    state.SetLabel("rows");
}
BENCHMARK(BM_ChatRowsNormalizeOnly)->Unit(benchmark::kMillisecond);

/// The answer of a new turn streams in: each update replaces the last message with a longer one.
/// `incremental`: fed as the session feeds it (only the changed turn is normalised again);
/// otherwise the whole transcript is normalised and diffed on every update.
void streamingUpdates(benchmark::State &state, bool incremental) {
    MessageList messages = benchTranscript();
    messages.push_back(std::make_shared<UserMessage>(QStringLiteral("再问一个问题")));
    ChatRowListModel model;
    const auto feed = [&] {
        if (incremental) model.setMessages(true, messages, ChatDisplayMode::normal);
        else model.setRows(normalizeMessages(true, messages, ChatDisplayMode::normal));
    };
    feed();
    QString text;
    int n = 0;
    for (auto _ : state) {
        text += QStringLiteral("更多的文字 %1 ").arg(++n);
        auto grown = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{text}});
        grown->uuid = QStringLiteral("streaming");
        if (messages.back()->uuid == grown->uuid) messages.back() = grown;
        else messages.push_back(grown);
        feed();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("updates");
}
void BM_ChatRowsStreamingUpdate(benchmark::State &state) { streamingUpdates(state, true); }
void BM_ChatRowsStreamingUpdateWhole(benchmark::State &state) { streamingUpdates(state, false); }
BENCHMARK(BM_ChatRowsStreamingUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatRowsStreamingUpdateWhole)->Unit(benchmark::kMillisecond);

struct BenchAuth : AuthSource {
    bool signedIn() const override { return true; }
    std::optional<QString> userId() const override { return QStringLiteral("bench"); }
};

void BM_ChatAreaScrollFiveThousandRows(benchmark::State &state) {
    QTemporaryDir root;
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    BenchAuth auth;
    DefaultUserSettingsSource settings;
    AppShellOptions options;
    options.desktopCloseBehavior = false;
    AppShell shell(&auth, &settings, options);  // the theme the views read
    ChatRowListModel model;
    model.setRows(normalizeMessages(false, benchTranscript(), ChatDisplayMode::normal));

    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tolvane/app/chat/ChatArea.qml")));
    if (view.status() != QQuickView::Ready) {
        state.SkipWithError("ChatArea.qml did not load");
        return;
    }
    QQmlProperty::write(view.rootObject(), QStringLiteral("rowModel"), QVariant::fromValue(&model));
    view.resize(800, 900);
    view.show();
    QQuickItem *list = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("chatList"));
    view.grabWindow();
    double y = list->property("originY").toDouble();
    qint64 frames = 0;
    for (auto _ : state) {
        // One page down, laid out and rendered; back to the top at the end of the list.
        y += 900;
        const double max = list->property("originY").toDouble() + list->property("contentHeight").toDouble() - 900;
        if (y > max) y = list->property("originY").toDouble();
        list->setProperty("contentY", y);
        benchmark::DoNotOptimize(view.grabWindow());
        ++frames;
    }
    state.SetItemsProcessed(frames);
    state.SetLabel("frames");
    FileToolsSandbox::setAppDataRootForTesting({});
}
BENCHMARK(BM_ChatAreaScrollFiveThousandRows)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace TL_UNITY_ID
