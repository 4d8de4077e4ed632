// Two copies of one transcript brought together: nothing either copy holds is lost, the
// conversation stays one chain in the order its turns reached the backend, and the title that
// reached it last wins.
#include <gtest/gtest.h>

#include "services/sync/session_store/session_transcript_merge.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "types/message.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

/// One transcript line: a chain message (`parent` "" makes a root) or, with `title`, a title.
QByteArray mergeLine(const QString &uuid, int second, const QString &parent, const QString &type = QStringLiteral("user"),
                     const QString &content = QString()) {
    Json line{{"type", toStd(type)}, {"uuid", toStd(uuid)},
              {"timestamp", toStd(QDateTime::fromSecsSinceEpoch(1'700'000'000 + second, Qt::UTC).toString(Qt::ISODateWithMs))}};
    if (type == QLatin1String("system")) {
        line["subtype"] = "user_title";
        line["content"] = toStd(content);
    } else {
        line["parent_uuid"] = parent.isEmpty() ? Json() : Json(toStd(parent));
        line["content"] = toStd(content.isEmpty() ? uuid : content);
    }
    return QByteArray::fromStdString(line.dump());
}
/// The result of the tool call `callId`, written after the user allowed it.
QByteArray toolResult(const QString &uuid, int second, const QString &parent, const QString &callId) {
    Json line = Json::parse(mergeLine(uuid, second, parent).toStdString());
    line["tool_call_id"] = toStd(callId);
    return QByteArray::fromStdString(line.dump());
}
/// Context the loop added for the model within a turn.
QByteArray reminder(const QString &uuid, int second, const QString &parent) {
    Json line = Json::parse(mergeLine(uuid, second, parent).toStdString());
    line["is_meta"] = true;
    return QByteArray::fromStdString(line.dump());
}
QByteArray title(const QString &uuid, int second, const QString &text) { return mergeLine(uuid, second, {}, "system", text); }
QByteArray transcriptOf(std::initializer_list<QByteArray> lines) {
    QByteArray out;
    for (const QByteArray &l : lines) out += l + '\n';
    return out;
}
/// The uuids of the conversation chain the session shows, and its last title.
QStringList chainOf(const QByteArray &text) {
    QStringList out;
    for (const MessagePtr &m : buildChainFromLines(parseTranscriptBytes(text, QStringLiteral("s")))) out << m->uuid;
    return out;
}
QString lastTitleOf(const QByteArray &text) {
    QString found;
    for (const QByteArray &line : text.split('\n'))
        if (line.contains("\"user_title\"")) found = fromStd(Json::parse(line.toStdString()).at("content").get<std::string>());
    return found;
}

}  // namespace

TEST(TranscriptMerge, KeepsBothCopiesAdditionsInOneChain) {
    const QByteArray base = mergeLine("q1", 1, "") + '\n' + mergeLine("a1", 2, "q1") + '\n';
    const struct {
        const char *name;
        QByteArray local, remote;
        QStringList chain;
        QString title;
        bool ahead;
    } cases[] = {
        // The other device renamed it while this one asked another question.
        {"rename there, a turn here", base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("a2", 11, "q2")}),
         base + transcriptOf({title("t-there", 5, "renamed there")}), {"q1", "a1", "q2", "a2"}, "renamed there", true},
        // Both renamed: the rename on its way up reaches the backend after the one there, and
        // wins, whatever times the two clocks wrote.
        {"two renames", base + transcriptOf({title("t-here", 9, "renamed here")}), base + transcriptOf({title("t-there", 5, "renamed there")}),
         {"q1", "a1"}, "renamed here", true},
        {"two renames, this clock behind", base + transcriptOf({title("t-here", 3, "renamed here")}),
         base + transcriptOf({title("t-there", 5, "renamed there")}), {"q1", "a1"}, "renamed here", true},
        // Both went on from the same answer: this copy's turn, on its way up, continues the
        // one already on the backend, although its clock says it was written first.
        {"both continued", base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("a2", 11, "q2")}),
         base + transcriptOf({mergeLine("q3", 20, "a1"), mergeLine("a3", 21, "q3")}), {"q1", "a1", "q3", "a3", "q2", "a2"}, "", true},
        // Both went on for two turns each while apart: the backend's turns come first, then this
        // copy's, each in its own order; the times the two clocks wrote decide nothing.
        {"turns of both in the order they reached the backend",
         base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("a2", 11, "q2", "assistant"), mergeLine("q4", 30, "a2"),
                              mergeLine("a4", 31, "q4", "assistant")}),
         base + transcriptOf({mergeLine("q3", 20, "a1"), mergeLine("a3", 21, "q3", "assistant"), mergeLine("q5", 40, "a3"),
                              mergeLine("a5", 41, "q5", "assistant")}),
         {"q1", "a1", "q3", "a3", "q5", "a5", "q2", "a2", "q4", "a4"}, "", true},
        // A question was still being answered on the other device when this one asked the
        // next: the late answer stands by its question, and the next question follows it, on
        // both devices alike.
        {"an answer that came late, merged here",
         base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("q3", 20, "q2"), mergeLine("a3", 21, "q3", "assistant")}),
         base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("a2", 30, "q2", "assistant")}),
         {"q1", "a1", "q2", "a2", "q3", "a3"}, "", true},
        {"an answer that came late, merged there",
         base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("a2", 30, "q2", "assistant")}),
         base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("q3", 20, "q2"), mergeLine("a3", 21, "q3", "assistant")}),
         {"q1", "a1", "q2", "a2", "q3", "a3"}, "", true},
        // A call waited for the user's answer on one device while the other asked the next
        // question: the call's result and the answer after it finish that turn before the
        // other device's question, although they were written later.
        {"a call answered late, merged here",
         base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("c2", 11, "q2", "assistant"), toolResult("r2", 40, "c2", "call-2"),
                              mergeLine("a2", 41, "r2", "assistant")}),
         base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("c2", 11, "q2", "assistant"), mergeLine("q3", 20, "c2"),
                              mergeLine("a3", 21, "q3", "assistant")}),
         {"q1", "a1", "q2", "c2", "r2", "a2", "q3", "a3"}, "", true},
        {"a call answered late, merged there",
         base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("c2", 11, "q2", "assistant"), mergeLine("q3", 20, "c2"),
                              mergeLine("a3", 21, "q3", "assistant")}),
         base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("c2", 11, "q2", "assistant"), toolResult("r2", 40, "c2", "call-2"),
                              mergeLine("a2", 41, "r2", "assistant")}),
         {"q1", "a1", "q2", "c2", "r2", "a2", "q3", "a3"}, "", true},
        // The same, the call's answer coming after a reminder, and a title both copies hold
        // standing before the question here but after the call there (where an earlier merge
        // put it): the other device's question still follows the answer, not the call.
        {"a call answered late, a shared title elsewhere in each copy",
         base + transcriptOf({title("t1", 5, "named"), mergeLine("q2", 10, "a1"), mergeLine("c2", 11, "q2", "assistant"),
                              toolResult("r2", 40, "c2", "call-2"), reminder("m2", 41, "r2"), mergeLine("a2", 42, "m2", "assistant")}),
         base + transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("c2", 11, "q2", "assistant"), title("t1", 5, "named"),
                              mergeLine("q3", 20, "c2"), mergeLine("a3", 21, "q3", "assistant")}),
         {"q1", "a1", "q2", "c2", "r2", "m2", "a2", "q3", "a3"}, "named", true},
        // The local copy holds nothing the other lacks: the result is the other copy.
        {"local behind", base, base + transcriptOf({mergeLine("q2", 10, "a1")}), {"q1", "a1", "q2"}, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TranscriptMerge merged = mergeTranscripts(c.local, c.remote, true);
        EXPECT_EQ(chainOf(merged.text), c.chain);
        EXPECT_EQ(lastTitleOf(merged.text), c.title);
        EXPECT_EQ(merged.aheadOfRemote, c.ahead);
        if (!c.ahead) { EXPECT_EQ(merged.text, c.remote); }
        // Each line once, also when the result is merged again with either copy.
        EXPECT_EQ(mergeTranscripts(merged.text, c.remote, true).text, merged.text);
        EXPECT_EQ(mergeTranscripts(c.local, merged.text, false).text, merged.text);
    }
}

TEST(TranscriptMerge, ALinkAnEarlierMergeMadeIsNeverUndone) {
    const QByteArray base = transcriptOf({mergeLine("q1", 1, ""), mergeLine("a1", 2, "q1")});
    const QByteArray one = transcriptOf({mergeLine("q2", 10, "a1"), mergeLine("a2", 11, "q2")});
    const QByteArray two = transcriptOf({mergeLine("q3", 20, "a1"), mergeLine("a3", 21, "q3")});
    const TranscriptMerge first = mergeTranscripts(base + one, base + two, true);
    // The other device still holds its turn under its old link and has written more since.
    const QByteArray later = base + two + mergeLine("q4", 30, "a3") + '\n';
    const TranscriptMerge second = mergeTranscripts(later, first.text, true);
    const QStringList all{"q1", "a1", "q3", "a3", "q2", "a2", "q4"};
    EXPECT_EQ(chainOf(second.text), all);
    EXPECT_EQ(chainOf(mergeTranscripts(first.text, second.text, false).text), all);
}

TEST(TranscriptMerge, ALineBothHoldComesFromTheCopyWithTheNewerChangeAndBrokenLinesStay) {
    const QByteArray first = mergeLine("q1", 1, "");
    const QByteArray local = transcriptOf({first, mergeLine("a1", 2, "q1", "assistant", "patched here"), "{not json"});
    const QByteArray remote = transcriptOf({first, mergeLine("a1", 2, "q1", "assistant", "as sent")});
    const TranscriptMerge unsent = mergeTranscripts(local, remote, true);
    EXPECT_TRUE(unsent.text.contains("patched here"));
    EXPECT_FALSE(unsent.text.contains("as sent"));
    EXPECT_TRUE(unsent.text.contains("{not json")) << "a line nobody can read is still not dropped";
    EXPECT_TRUE(unsent.aheadOfRemote);
    const TranscriptMerge clean = mergeTranscripts(local, remote, false);
    EXPECT_TRUE(clean.text.contains("as sent"));
    EXPECT_FALSE(clean.text.contains("patched here"));
}

}  // namespace TL_UNITY_ID
