// Which turns of a conversation written from two devices this device leaves to the other one.
#include <gtest/gtest.h>

#include <QStringList>

#include "query/other_device_turns.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "types/message.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

/// A tiny script of a conversation: "p:<uuid>@<device>" a prompt ("@" alone: no device named),
/// "a:<uuid>" a final answer, "t:<uuid>" an answer that calls a tool, "r:<uuid>" the tool's
/// result, "m:<uuid>" context the turn added.
MessageList conversation(const QStringList &script) {
    MessageList out;
    for (const QString &step : script) {
        // Only the first colon splits off the kind; the rest of the step runs to its end.
        const QString kind = step.section(u':', 0, 0), rest = step.section(u':', 1);
        const QString uuid = rest.section(u'@', 0, 0);
        std::shared_ptr<Message> m;
        if (kind == QLatin1String("p")) {
            auto prompt = std::make_shared<UserMessage>(uuid);
            // With nothing after the "@" the field stays unset, which is how a prompt that names
            // no device looks.
            if (const QString device = rest.section(u'@', 1); !device.isEmpty()) prompt->turnDeviceId = device;
            m = prompt;
        } else if (kind == QLatin1String("a")) {
            // Text without a tool call is what ends a turn in these scripts.
            m = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{uuid}});
        } else if (kind == QLatin1String("t")) {
            m = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{ToolUseBlock{"call-" + uuid, "Bash", Json::object()}});
        } else if (kind == QLatin1String("r")) {
            auto result = std::make_shared<UserMessage>(QStringLiteral("ok"));
            result->toolCallId = QStringLiteral("call");
            m = result;
        } else {
            // Any kind other than p, a, t or r ends up here, so a mistyped letter silently becomes
            // context.
            auto meta = std::make_shared<UserMessage>(QStringLiteral("<system-reminder>x</system-reminder>"));
            meta->isMeta = true;
            m = meta;
        }
        // The script's own name becomes the uuid, so the expected sets can be written in the same
        // short names.
        m->uuid = uuid;
        out.push_back(m);
    }
    return out;
}

}  // namespace

TEST(OtherDevicesOpenTurns, LeavesOutOnlyWhatAnotherDeviceIsStillAnswering) {
    // A turn is open until a final answer follows it. In "p:q1@there, p:q2@here, a:a2, p:q3@here"
    // the answer a2 belongs to q2, the prompt just before it, so q1 is still open and left out. A
    // tool call does not close a turn: m1, t1 and r1 are left out along with q1, since a part of
    // the turn without its prompt would make no sense.
    const struct {
        const char *name;
        QStringList script;
        QStringList leftOut;
    } cases[] = {
        {"the other device's question waits for its answer",
         {"p:q1@here", "a:a1", "p:q2@there", "p:q3@here"}, {"q2"}},
        {"its turn has called a tool and goes on",
         {"p:q1@there", "m:m1", "t:t1", "r:r1", "p:q2@here"}, {"q1", "m1", "t1", "r1"}},
        {"its answer came", {"p:q1@there", "a:a1", "p:q2@here"}, {}},
        {"it asked again since: the earlier one was stopped there",
         {"p:q1@there", "p:q2@there", "a:a2", "p:q3@here"}, {}},
        {"still open after this device's own turns",
         {"p:q1@there", "p:q2@here", "a:a2", "p:q3@here"}, {"q1"}},
        {"an open question of this device's own goes along", {"p:q1@here", "p:q2@here"}, {}},
        {"a prompt that names no device counts as this device's", {"p:q1@", "p:q2@here"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // This device is always "here"; the sets compare without regard to order.
        const QSet<QString> found = otherDevicesOpenTurns(conversation(c.script), QStringLiteral("here"));
        EXPECT_EQ(found, QSet<QString>(c.leftOut.begin(), c.leftOut.end()));
    }
    // Without a known device nothing is left out.
    EXPECT_TRUE(otherDevicesOpenTurns(conversation({"p:q1@there", "p:q2@"}), QString()).isEmpty());
}

// The device has to outlive saving and loading, or a reloaded conversation could no longer tell
// whose turn is open.
TEST(OtherDevicesOpenTurns, ThePromptsDeviceSurvivesTheTranscript) {
    UserMessage prompt(QStringLiteral("hello"));
    prompt.turnDeviceId = QStringLiteral("dev-1");
    EXPECT_EQ(UserMessage::fromJson(prompt.toJson()).turnDeviceId, QStringLiteral("dev-1"));
    // The store's own reader of transcript lines too.
    const QByteArray line = QByteArray::fromStdString(prompt.toJson().dump()) + '\n';
    const std::vector<ParsedLine> parsed = parseTranscriptBytes(line, QStringLiteral("s"));
    // Fatal on purpose, because front() on an empty list would be undefined; the same goes for the
    // null check below.
    ASSERT_EQ(parsed.size(), 1u);
    const auto *read = parsed.front().message->as<UserMessage>();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->turnDeviceId, QStringLiteral("dev-1"));
    // A message saved without a device reads back as unset, not as some device name.
    EXPECT_FALSE(UserMessage::fromJson(UserMessage(QStringLiteral("old")).toJson()).turnDeviceId);
}

}  // namespace TL_UNITY_ID
