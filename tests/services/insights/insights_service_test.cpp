// The insights report: statistics worked out from transcripts, the two caches that spare later
// runs their model calls, the sums and the usage-data text, the narrative calls, the at-a-glance
// text and the page, in which text from transcripts and from the model is shown literally.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "services/insights/insights_service.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "types/message.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Feeds hand-made transcripts to the report's steps, first singly and then as whole runs. The
// helpers build messages on one fixed UTC day, counted in minutes from 10:00, so durations, gaps
// and dates come out the same on each run. The early tests call the static steps for statistics,
// sums and text directly. InsightsRunTest instead drives generate() with sessions held in memory
// and a fake model that records its prompts, and the count of prompts and loads shows what the
// caches spared.
QDateTime insightsAt(int minute, int second = 0) { return QDateTime(QDate(2026, 3, 1), QTime(10, 0).addSecs(minute * 60 + second), Qt::UTC); }

// With meta set, the message is one that the statistics must leave out, though it has text and a
// time like any other.
MessagePtr userText(const QString &text, const QDateTime &at, bool meta = false) {
    auto m = std::make_shared<UserMessage>(text);
    m->timestamp = Timestamp::fromDateTime(at);
    m->isMeta = meta;
    return m;
}

// Also a UserMessage, told from a typed one only by its toolCallId. The id matches no call made by
// assistantCalls, so the statistics tested here rest on the result's text.
MessagePtr toolResult(const QString &text, const QDateTime &at) {
    auto m = std::make_shared<UserMessage>(text);
    m->timestamp = Timestamp::fromDateTime(at);
    m->toolCallId = QStringLiteral("call");
    return m;
}

// The text, if there is one, goes before the calls; with no calls this is a plain reply. Call ids
// start again at c1 in each message.
MessagePtr assistantCalls(std::vector<std::pair<QString, Json>> calls, const QDateTime &at, const QString &text = {}) {
    std::vector<ContentBlock> blocks;
    if (!text.isEmpty()) blocks.emplace_back(TextBlock{text});
    int n = 0;
    for (auto &[name, args] : calls) {
        ToolUseBlock b;
        b.toolCallId = QStringLiteral("c%1").arg(++n);
        b.toolName = name;
        b.arguments = args;
        blocks.emplace_back(b);
    }
    auto m = std::make_shared<AssistantMessage>(std::move(blocks));
    m->timestamp = Timestamp::fromDateTime(at);
    return m;
}

// The session's length is taken from these two times and not from its messages, and the project id
// comes back as the statistics' projectPath.
LogOption listing(const QString &id, const QDateTime &start, const QDateTime &end) {
    LogOption o;
    o.sessionId = id;
    o.created = start;
    o.modified = end;
    o.lineCount = 3;
    o.projectId = QStringLiteral("default-sandbox");
    return o;
}

}  // namespace

TEST(InsightsSessionMeta, CountsToolsLinesGitErrorsAndReplies) {
    // Longer than the 100 characters kept of a first prompt, so the expected value is cut and ends
    // in an ellipsis.
    const QString longPrompt = QString(150, u'x');
    const MessageList messages = {
        userText(longPrompt + "\nsecond line", insightsAt(0)),
        assistantCalls({{"Bash", Json{{"command", "git commit -m x && git push"}}},
                        {"Edit", Json{{"file_path", "/p/a.py"}, {"old_string", "one\ntwo"}, {"new_string", "one\n2\nthree"}}},
                        {"Write", Json{{"file_path", "/p/b.TS"}, {"content", "a\nb\n"}}},
                        {"Edit", Json{{"file_path", "/p/a.py"}, {"old_string", "x"}, {"new_string", "x"}}},
                        {"Agent", Json::object()},
                        {"mcp__srv__tool", Json::object()},
                        {"WebFetch", Json{{"url", "https://example.test"}}}},
                       insightsAt(1)),
        toolResult("Error: file not found", insightsAt(1)),
        toolResult("User rejected the edit", insightsAt(1)),
        toolResult("done", insightsAt(1)),
        userText("quick reply", insightsAt(1, 1)),           // 1 s: no response time
        assistantCalls({}, insightsAt(2), "answer"),
        userText("[Request interrupted by user]", insightsAt(2, 10)),  // 10 s
        assistantCalls({}, insightsAt(3), "answer"),
        userText("an hour later", insightsAt(63)),            // exactly 3600 s: none
        userText("hidden", insightsAt(64), true),
        userText("   ", insightsAt(65)),
    };
    const SessionMeta m = InsightsService::extractSessionMeta(listing("s1", insightsAt(0), insightsAt(65, 30)), messages);
    // Counted are the long prompt, the quick reply, the interruption and "an hour later". Tool
    // results, the meta message and the one of spaces only are not.
    EXPECT_EQ(m.userMessageCount, 4);
    // The listing runs for 65 minutes and 30 seconds; the part minute is dropped.
    EXPECT_EQ(m.durationMinutes, 65);
    // One Bash command holds both the commit and the push, and each is counted once.
    EXPECT_EQ(m.gitCommits, 1);
    EXPECT_EQ(m.gitPushes, 1);
    // The first Edit adds "2" and "three". The Write adds three lines, since the newline after "b"
    // leaves an empty last one. The Edit from "x" to "x" adds none.
    EXPECT_EQ(m.linesAdded, 2 + 3);
    EXPECT_EQ(m.linesRemoved, 1);
    EXPECT_EQ(m.toolCounts.value("Edit"), 2);
    // Languages are counted per call, so the two edits of a.py give 2, while filesModified below
    // lists the file once. The ending is matched without regard to case, as ".TS" shows.
    EXPECT_EQ(m.languages.value("Python"), 2);
    EXPECT_EQ(m.languages.value("TypeScript"), 1);
    EXPECT_EQ(m.filesModified, (QStringList{"/p/a.py", "/p/b.TS"}));
    EXPECT_TRUE(m.usesTaskAgent && m.usesMcp && m.usesWebFetch);
    // "done" does not look like an error, which leaves the missing file and the rejected edit.
    EXPECT_EQ(m.toolErrors, 2);
    EXPECT_EQ(m.toolErrorCategories.value("File Not Found"), 1);
    EXPECT_EQ(m.toolErrorCategories.value("User Rejected"), 1);
    // A response time runs from the assistant's message to the next typed one. The gaps here are 1
    // s, 10 s and 3600 s, and only the middle one lies within the accepted range; the first prompt
    // has no reply before it to measure from.
    EXPECT_EQ(m.userResponseTimes, (std::vector<qint64>{10}));
    EXPECT_EQ(m.userInterruptions, 1);
    EXPECT_EQ(m.firstPrompt, QString(100, u'x') + "…");
    EXPECT_EQ(m.projectPath, QString("default-sandbox"));
    EXPECT_EQ(m.userMessageTimestamps.size(), 4);
    EXPECT_EQ(m.messageHours.size(), 4u);
    EXPECT_EQ(m.inputTokens, 0);

    // The cache form has exactly the documented keys, in order, and reads back the same.
    QStringList keys;
    // The order of keys is compared as well, so the Json type has to keep them as they were
    // inserted.
    const Json j = m.toJson();
    for (auto it = j.begin(); it != j.end(); ++it) keys << fromStd(it.key());
    EXPECT_EQ(keys.join(","), "session_id,user_message_count,duration_minutes,start_time,end_time,input_tokens,output_tokens,"
                              "tool_counts,languages,git_commits,git_pushes,project_path,summary,first_prompt,user_interruptions,"
                              "tool_errors,tool_error_categories,user_response_times,uses_task_agent,uses_mcp,uses_web_fetch,"
                              "lines_added,lines_removed,files_modified,message_hours,user_message_timestamps");
    EXPECT_EQ(SessionMeta::fromJson(j), m);
}

TEST(InsightsSessionMeta, ReadingTheCacheIsLenientExceptForTheId) {
    // An id that is not text gives no result at all, since the statistics could not be tied to a
    // session.
    EXPECT_FALSE(SessionMeta::fromJson(Json{{"session_id", 5}}));
    // Fractions are cut, not rounded: 3.9 reads as 3 and 2.5 as 2. A count that is not a number
    // reads as 0 without spoiling its neighbours, and missing fields take their defaults.
    const auto m = SessionMeta::fromJson(Json{{"session_id", "s"}, {"user_message_count", 3.9}, {"tool_counts", Json{{"Bash", "x"}, {"Read", 2.5}}}});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->userMessageCount, 3);
    EXPECT_EQ(m->toolCounts.value("Bash"), 0);
    EXPECT_EQ(m->toolCounts.value("Read"), 2);
    EXPECT_FALSE(m->usesMcp);
    EXPECT_TRUE(m->filesModified.isEmpty());
    // Facets read strictly: a value of the wrong kind fails.
    EXPECT_THROW(SessionFacets::fromJson(Json{{"outcome", 3}}), std::exception);
    EXPECT_EQ(SessionFacets::fromJson(Json{{"session_id", "s"}}).helpfulness, "unclear");
}

TEST(InsightsSessionMeta, DiffLineCountsAndErrorCategories) {
    // Lines are matched by content and order, not by position: from "a, b, c" to "c" two lines go
    // and "c" is kept, though it moves from third to first. Two empty texts differ by nothing.
    const struct { const char *a, *b; qint64 added, removed; } diffs[] = {
        {"one\ntwo", "one\n2\nthree", 2, 1}, {"", "", 0, 0}, {"a\nb\nc", "c", 0, 2}, {"x", "x\ny", 1, 0},
    };
    for (const auto &d : diffs) {
        SCOPED_TRACE(d.a);
        EXPECT_EQ(InsightsService::diffLineCounts(d.a, d.b), std::make_pair(d.added, d.removed));
    }
    // Some texts would fit more than one category: "String to replace not found" also says "not
    // found", yet counts as a failed edit. An error that fits none becomes "Other".
    const struct { const char *text, *category; } errors[] = {
        {"Exit code 1", "Command Failed"},       {"Rejected: the user doesn't want to proceed", "User Rejected"},
        {"String to replace not found", "Edit Failed"}, {"File has been modified since read", "File Changed"},
        {"File too large", "File Too Large"},    {"Path does not exist", "File Not Found"},
        {"Exception: boom", "Other"},
    };
    for (const auto &e : errors) {
        EXPECT_TRUE(InsightsService::looksLikeToolError(e.text)) << e.text;
        EXPECT_EQ(InsightsService::toolErrorCategory(e.text), e.category) << e.text;
    }
    EXPECT_FALSE(InsightsService::looksLikeToolError("all good"));
}

TEST(InsightsAggregation, SumsAndTheUsageDataText) {
    SessionMeta a;
    a.sessionId = "a";
    a.startTime = "2026-03-01T10:00:00.000Z";
    a.userMessageCount = 5;
    a.durationMinutes = 30;
    a.userResponseTimes = {10, 20};
    // Twelve tools with counts 1 to 12, two more than the text lists, so tool0 and tool1 must be
    // missing from "Top tools".
    for (int i = 0; i < 12; ++i) a.toolCounts.add(QStringLiteral("tool%1").arg(i), i + 1);
    SessionMeta b;
    b.sessionId = "b";
    // A start time that cannot be read falls back to 1970-01-01. It still counts as a day, which
    // makes that the first date and gives two active days.
    b.startTime = "garbage";
    b.userMessageCount = 2;
    b.durationMinutes = 60;
    b.userResponseTimes = {30};
    b.filesModified = {"x", "y"};
    SessionFacets fa;
    fa.sessionId = "a";
    fa.outcome = "fully_achieved";
    fa.frictionCounts.add("buggy_code", 2);
    // A count of zero must not appear as friction, so one kind remains in the sums.
    fa.frictionCounts.add("wrong_approach", 0);
    // Only "a" has facets; "b" still counts in every sum taken from the statistics.
    const AggregatedData d = InsightsService::aggregateData({a, b}, {{"a", fa}});
    EXPECT_EQ(d.firstDate, "1970-01-01");
    EXPECT_EQ(d.lastDate, "2026-03-01");
    EXPECT_EQ(d.daysActive, 2);
    // 5 + 2 messages over two days.
    EXPECT_DOUBLE_EQ(d.messagesPerDay, 3.5);
    EXPECT_DOUBLE_EQ(d.durationHours, 1.5);
    // The mean of all three times, (10 + 20 + 30) / 3 = 20, not of the two sessions' own means,
    // which would be 22.5.
    EXPECT_DOUBLE_EQ(d.avgResponseTime, 20.0);
    EXPECT_EQ(d.files, 2);
    EXPECT_EQ(d.outcomes.value("fully_achieved"), 1);
    EXPECT_EQ(d.friction.size(), 1);

    // The two empty texts are the summaries and the friction details; their headings are written
    // all the same, as the end of the text shows.
    const QString text = InsightsService::dataContext(d, QString(), QString());
    EXPECT_TRUE(text.startsWith("Total sessions: 2\nDate range: 1970-01-01 to 2026-03-01\nTotal messages: 7\n"
                                "Total duration (hours): 1.5\nGit commits: 0, Git pushes: 0\n"
                                "Top tools: tool11=12, tool10=11, tool9=10, tool8=9, tool7=8, tool6=7, tool5=6, tool4=5, tool3=4, tool2=3\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("\nFriction: buggy_code=2\n"));
    EXPECT_TRUE(text.contains("\nAvg response time (s): 20.0\nDays active: 2, Messages/day: 3.5\n"));
    EXPECT_TRUE(text.endsWith("\nLines added/removed: +0 -0, files: 2\n\nSession summaries:\n\n\nFriction details:\n\n"));
}

namespace {

/// A fake model: answers by what the prompt asks for and records every prompt.
struct FakeInsightsModel {
    QStringList prompts;
    // Each of the seven sections gets this same object, so a test puts the fields of several
    // sections side by side in it.
    Json sectionAnswer;
    // Left unset, the at-a-glance call throws; a run must still produce its report then.
    std::optional<Json> glanceAnswer;
    bool failFacets = false;
    int facetCalls() const {
        int n = 0;
        for (const QString &p : prompts) n += p.startsWith("Analyze this app session") ? 1 : 0;
        return n;
    }
    InsightsCompletion completion() {
        // The call is taken by value because a coroutine can outlive its caller's arguments. The
        // lambda holds a pointer to this model, which therefore has to outlive the service.
        return [this](InsightsCall call) -> QCoro::Task<Json> {
            // Recorded before anything can throw, so failed calls are counted too.
            prompts << call.userPrompt;
            if (call.userPrompt.startsWith("Analyze this app session")) {
                if (failFacets) throw std::runtime_error("no facets today");
                // EXPECT and not ASSERT, whose plain return does not compile in a coroutine.
                EXPECT_EQ(call.retries, 2);
                // The answer names a session id of its own; the facets are nevertheless stored
                // under the real one, as the tests see from the file names.
                co_return Json{{"session_id", "ignored"}, {"brief_summary", "wanted <b>bold</b>"}, {"outcome", "mostly_achieved"},
                               {"helpfulness", "very_helpful"}, {"friction_detail", "slow"}};
            }
            EXPECT_EQ(call.retries, 1);
            EXPECT_EQ(call.maxTokens, 8192);
            if (call.userPrompt.startsWith("You're writing an \"At a Glance\"")) {
                if (!glanceAnswer) throw std::runtime_error("no glance");
                co_return Json(*glanceAnswer);  // a copy: co_return would move the member out
            }
            co_return Json(sectionAnswer);
        };
    }
};

class InsightsRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sessions of 30 and 10 minutes on the same day: 40 minutes in all, shown on the page as
        // 0.7h.
        sessions = {listing("s1", insightsAt(0), insightsAt(30)), listing("s2", insightsAt(40), insightsAt(50))};
        transcripts["s1"] = {userText("fix the <script>alert(1)</script> bug", insightsAt(0)), assistantCalls({}, insightsAt(1), "done")};
        transcripts["s2"] = {userText("second", insightsAt(40))};
    }
    // Makes a new service each time, so whatever a second run knows of the first can only come
    // from the files in the support folder.
    InsightsService service() {
        InsightsSources sources;
        sources.listSessions = [this]() -> QCoro::Task<std::vector<LogOption>> { co_return std::vector<LogOption>(sessions); };
        sources.loadSession = [this](QString id) -> QCoro::Task<MessageList> {
            // Counts the transcripts read, to show whether a run worked from the caches.
            ++loads;
            // A copy is returned so that the fixture's transcript remains for the next run.
            co_return MessageList(transcripts[id]);
        };
        return InsightsService(sources, model.completion(), support.path());
    }

    QTemporaryDir support;
    std::vector<LogOption> sessions;
    std::map<QString, MessageList> transcripts;
    int loads = 0;
    FakeInsightsModel model;
};

}  // namespace

TEST_F(InsightsRunTest, NoSessionsMeansNoReportAndNoModelCall) {
    sessions.clear();
    const InsightsReport r = runTask(service().generate());
    EXPECT_FALSE(r.made);
    EXPECT_TRUE(model.prompts.isEmpty());
    EXPECT_EQ(insightsCommandAnswer(r, QString()), "No sessions found.");
}

TEST_F(InsightsRunTest, ASecondRunTakesStatisticsAndFacetsFromTheCaches) {
    model.sectionAnswer = Json{{"areas", Json::array({Json{{"name", "Tooling"}, {"session_count", 2}, {"description", "builds"}}})}};
    const InsightsReport first = runTask(service().generate());
    ASSERT_TRUE(first.made);
    EXPECT_EQ(first.sessionCount, 2);
    EXPECT_EQ(model.facetCalls(), 2);
    // Two facets, seven sections and one at-a-glance prompt. The last throws here and is still
    // recorded once, so repeating a failed call is left to whoever serves it, through the call's
    // retries.
    EXPECT_EQ(model.prompts.size(), 2 + 7 + 1);
    // One load for each session, although both its statistics and its facets are drawn from the
    // transcript.
    EXPECT_EQ(loads, 2);
    EXPECT_TRUE(QFile::exists(support.filePath("insights/session-meta/s1.json")));
    EXPECT_TRUE(QFile::exists(support.filePath("insights/facets/s2.json")));
    // The facets prompt carries the transcript; every section gets the same data text.
    EXPECT_TRUE(model.prompts[0].contains("\n\nSESSION:\n[user] fix the <script>alert(1)</script> bug\n[assistant] done\n\nRESPOND"));
    // Includes the heading before the data, so only the section prompts match: seven of the ten.
    const QString dataMark = "\n\nDATA:\nTotal sessions: 2\n";
    int sections = 0;
    for (const QString &p : model.prompts) sections += p.contains(dataMark) ? 1 : 0;
    EXPECT_EQ(sections, 7);
    // The at-a-glance prompt has to come last because it is built from the sections' answers as
    // well as the facets.
    EXPECT_TRUE(model.prompts.last().contains("\n\n## Project Areas (what user works on)\n- Tooling: builds\n\n## Big Wins"));
    EXPECT_TRUE(model.prompts.last().contains("- wanted <b>bold</b> (mostly_achieved, very_helpful)\n"));

    model.prompts.clear();
    const InsightsReport second = runTask(service().generate());
    EXPECT_EQ(model.facetCalls(), 0);
    // The seven sections and the at-a-glance text are asked for again; only the work done per
    // session is cached.
    EXPECT_EQ(model.prompts.size(), 8);
    EXPECT_EQ(loads, 2);  // nothing loaded again
    EXPECT_EQ(second.html.toStdString(), first.html.toStdString());
}

TEST_F(InsightsRunTest, FailedFacetsAreNotCachedAndTriedAgain) {
    model.failFacets = true;
    const InsightsReport r = runTask(service().generate());
    // Missing facets do not fail the run: the report is made from the statistics alone.
    EXPECT_TRUE(r.made);
    EXPECT_FALSE(QFile::exists(support.filePath("insights/facets/s1.json")));
    model.failFacets = false;
    model.prompts.clear();
    runTask(service().generate());
    // Both sessions are asked about again, since the failure left nothing in the cache that could
    // pass for an answer.
    EXPECT_EQ(model.facetCalls(), 2);
}

TEST_F(InsightsRunTest, ThePageShowsModelTextLiterallyAndKeepsEmptySections) {
    // Ends in "&amp;" to show that text is never taken as already escaped: its ampersand is
    // escaped too, giving "&amp;amp;" on the page.
    const QString hostile = "<script>document.title='pwned'</script><img src=x onerror=alert(1)>&amp;";
    model.sectionAnswer = Json{
        {"narrative", toStd(hostile)},
        {"impressive_workflows", Json::array({Json{{"title", toStd(hostile)}, {"description", "ok"}}})},
        {"categories", Json::array({Json{{"category", "c"}, {"description", toStd(hostile)}}})},
        {"features_to_try", Json::array({Json{{"feature", "f"}, {"one_liner", "o"}}})},
        {"opportunities", Json::array()},
    };
    model.glanceAnswer = Json{{"quick_wins", "Try <b>plans</b>"}};
    const InsightsReport r = runTask(service().generate());
    EXPECT_FALSE(r.html.contains("<script>"));
    EXPECT_FALSE(r.html.contains("<img"));
    EXPECT_TRUE(r.html.contains("&lt;script&gt;document.title='pwned'&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;&amp;amp;"));
    // The answer has no "areas", so the next heading follows at once: a section without content
    // keeps its heading.
    EXPECT_TRUE(r.html.contains("<h2>Project Areas</h2><h2>Interaction Style</h2>"));
    EXPECT_TRUE(r.html.contains("<p><b>f</b> — o<br></p>"));  // a missing field is written as nothing
    EXPECT_TRUE(r.html.contains("<h2>On the Horizon</h2><h2>Stats</h2><pre>Total messages: 2\nDuration: 0.7h\nGit: 0 commits, 0 pushes\n"
                                "Tool errors: 0\nLines: +0 -0\n</pre></body></html>"));
    EXPECT_TRUE(r.html.startsWith("<!DOCTYPE html>"));
    EXPECT_TRUE(r.html.contains("<title>Insights</title>"));
    EXPECT_TRUE(r.html.contains("<p>2 sessions · 2026-03-01 to 2026-03-01</p>"));
    // This text is Markdown for the conversation, not HTML, so the tags stay as the model wrote
    // them.
    EXPECT_EQ(r.atAGlance, "## At a Glance\n\n**Quick wins to try:** Try <b>plans</b>");
    EXPECT_EQ(insightsCommandAnswer(r, "/tmp/r.html"),
              "## Insights\n\n**Sessions:** 2\n\n## At a Glance\n\n**Quick wins to try:** Try <b>plans</b>\n\n**Report:** /tmp/r.html");
}

TEST_F(InsightsRunTest, MalformedAnswersFailTheRun) {
    // An entry of the wrong kind ends the run with an exception, unlike a missing field, which is
    // written as nothing.
    model.sectionAnswer = Json{{"areas", Json::array({"not an object"})}};
    EXPECT_THROW(runTask(service().generate()), std::exception);
    // An empty object is a valid answer for the sections, so the failure below can come only from
    // the at-a-glance value. A failed at-a-glance call is tolerated, but an answer with a number
    // for text is not.
    model.sectionAnswer = Json::object();
    model.glanceAnswer = Json{{"whats_working", 3}};
    EXPECT_THROW(runTask(service().generate()), std::exception);
}

TEST(InsightsAtAGlance, ParagraphsInOrderWithoutTrailingSpace) {
    InsightResults r;
    // With no at-a-glance answer not even the heading is written.
    EXPECT_EQ(InsightsService::atAGlanceText(r), "");
    // Given out of order on purpose: the paragraphs follow a fixed order and not that of the keys,
    // and the empty "whats_hindering" leaves neither a label nor a blank paragraph.
    r.atAGlance = Json{{"ambitious_workflows", "D"}, {"whats_working", "A"}, {"whats_hindering", ""}, {"quick_wins", "C"}};
    EXPECT_EQ(InsightsService::atAGlanceText(r),
              "## At a Glance\n\n**What's working:** A\n\n**Quick wins to try:** C\n\n**Ambitious workflows:** D");
}

}  // namespace TL_UNITY_ID
