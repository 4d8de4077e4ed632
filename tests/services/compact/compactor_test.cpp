#include "services/compact/compactor.h"

#include <gtest/gtest.h>


#include "memdir/data/memory_paths.h"
#include "services/api/llm_exceptions.h"
#include "services/state/read_file_state.h"
#include "services/state/session_skill_state.h"
#include "support/coro_test.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Acts as the model in the compaction tests. A request is stored before any throw, so the size of
// requests counts attempts, failed ones included.
struct RecordingSummariser {
    std::vector<Json> requests;
    // The default answer has both blocks, so the formatter has to drop the analysis and unwrap the
    // summary before the text "Summary:\nThe user asked for a fix." can appear in the results.
    QString answer = QStringLiteral("<analysis>thinking</analysis>\n<summary>\nThe user asked for a fix.\n</summary>");
    // Number of coming calls that are refused with status 413. Each refusal takes one off, so a
    // value of 1 means one refusal and then a normal answer.
    int tooLongTimes = 0;
    bool fail = false;

    // The returned callable holds a pointer to this object. The summariser must therefore outlive
    // the Compactor built from it and must not be moved; in return, a test can change answer or
    // fail between two compactions and the same Compactor sees it.
    CompactSummariser function() {
        return [this](Json chatMessages) -> QCoro::Task<QString> {
            requests.push_back(chatMessages);
            if (fail) throw LlmHttpException(500, QStringLiteral("overloaded"));
            if (tooLongTimes > 0) {
                --tooLongTimes;
                throw LlmHttpException(413, QStringLiteral("request too large"));
            }
            co_return QString(answer);  // a copy: co_return of a member moves it out
        };
    }
};

// Waits for the compaction coroutine and hands back its result; what it throws reaches the caller,
// which the EXPECT_THROW tests rely on. The token count is fixed at 4321 and the session at "s1".
// By default there are no files, skills or hooks, so a test passes just the parts it is about.
CompactionResult compact(Compactor &compactor, const MessageList &messages, bool automatic = true,
                         CompactConversationOptions options = {}, ReadFileState *files = nullptr,
                         SessionSkillState *skills = nullptr, std::shared_ptr<HookDispatcher> hooks = nullptr,
                         HookRegistryRef registry = {}) {
    return test::runTask(compactor.compactConversation(messages, hooks, registry, automatic, 4321, files,
                                                       QStringLiteral("s1"), skills, options));
}

QString contentOf(const Json &entry) { return QString::fromStdString(entry["content"].get<std::string>()); }

// Six messages, of which three are summarised: the first two lie up to and including the old
// boundary, and the closing note is a system entry. Packed, that gives the prompt, the reply and
// the tool result, followed by the instructions as a fourth entry. Several tests depend on these
// counts and on the boundary being at index 1.
MessageList sampleConversation() {
    auto earlier = std::make_shared<UserMessage>("old question");
    auto oldBoundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    auto prompt = std::make_shared<UserMessage>("fix the bug");
    // One image carries its third value and the other does not. Both must still leave a numbered
    // placeholder in the packed text, in this order.
    prompt->photoRefs = std::vector<ChatImageRef>{{1, QStringLiteral("file:///a.png"), QStringLiteral("AAAA")},
                                                  {2, QStringLiteral("file:///b.png"), std::nullopt}};
    ToolUseBlock use;
    // The result below repeats this id and the tool name, so the two messages form a matching call
    // and answer. The packed text shows the name and not the id.
    use.toolCallId = "c1";
    use.toolName = "Read";
    use.arguments = Json{{"path", "/src/a.cpp"}};
    auto reply = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{"Reading."}, use});
    auto toolResult = std::make_shared<UserMessage>("int main() {}");
    toolResult->toolCallId = "c1";
    toolResult->toolName = "Read";
    auto note = std::make_shared<SystemMessage>(SystemSubtype::informational);
    note->content = "internal note";
    return {earlier, oldBoundary, prompt, reply, toolResult, note};
}

/// Runs only internal hooks: those the test puts into the registry's bundle.
std::shared_ptr<HookDispatcher> internalOnlyDispatcher() {
    // The lookup callbacks yield a null executor, no value and an empty config list, so no
    // configured hook can be found, and the last callback discards what it is given. What remains
    // are the entries in the bundle.
    return std::make_shared<HookDispatcher>(
        [](const HookConfig &) { return HookExecutorPtr(); }, [](const QString &) { return std::nullopt; },
        [](HookEvent, const QString &) { return HookConfigList(); }, [](const HookConfigPtr &, const QString &) {});
}

// Makes a hook that succeeds with fixed output and context. Its input is stored in seen when that
// is given; the lambda copies the pointer, not the vector, so the vector must outlive the hook.
InternalHookEntry hookSaying(HookEvent event, const QString &name, std::optional<QString> output,
                             std::optional<QString> context = std::nullopt,
                             std::vector<std::shared_ptr<const HookInput>> *seen = nullptr) {
    // Captures of a coroutine lambda live in the closure and not in the coroutine frame. The entry
    // has to stay alive until a task started from it has finished.
    return InternalHookEntry{event, name, [=](HookInputPtr input) -> QCoro::Task<HookExecutionResult> {
                                 if (seen) seen->push_back(input);
                                 HookExecutionResult result = HookExecutionResult::withOutcome(name, HookOutcome::success);
                                 result.output = output;
                                 result.additionalContext = context;
                                 co_return result;
                             }};
}

}  // namespace

// Checks one compaction from end to end: the request as sent, the boundary's payload and the full
// summary text. Comparing whole strings means that a change of wording in the compactor has to be
// repeated here.
TEST(CompactCompactor, PacksTheViewAsPlainTextAndBuildsBoundaryAndSummary) {
    RecordingSummariser summariser;
    Compactor compactor(summariser.function());
    CompactConversationOptions options;
    options.suppressFollowUpQuestions = true;
    options.transcriptPath = QStringLiteral("/t/s1.jsonl");
    const CompactionResult result = compact(compactor, sampleConversation(), true, options);

    ASSERT_EQ(summariser.requests.size(), 1u);
    const Json &packed = summariser.requests[0];
    ASSERT_EQ(packed.size(), 4u);  // before the newest boundary and system entries are not seen
    EXPECT_EQ(packed[0]["role"], "user");
    // The message text comes first and the placeholders share one line below it, numbered 1 and 2
    // as in the image references.
    EXPECT_EQ(contentOf(packed[0]), "fix the bug\n[Image #1] [Image #2]");
    EXPECT_EQ(packed[1]["role"], "assistant");
    EXPECT_EQ(contentOf(packed[1]), R"(Reading.
[tool_use name="Read" input={"path":"/src/a.cpp"}])");
    EXPECT_EQ(contentOf(packed[2]), R"([tool_result name="Read"]: int main() {})");
    // The instructions travel as the last entry of the same list. Truncation relies on this place:
    // it cuts from the front and keeps the end.
    EXPECT_EQ(contentOf(packed[3]), Compactor::buildCompactPrompt(std::nullopt));

    EXPECT_EQ(result.boundaryMessage->subtype, SystemSubtype::compactBoundary);
    EXPECT_EQ(result.boundaryMessage->content, QStringLiteral("Conversation compacted"));
    // The token count is the 4321 handed in by the helper, not a count of these messages. The
    // number summarised is 3 because the instructions entry is not counted, although the request
    // has 4 entries.
    EXPECT_EQ(result.boundaryMessage->payload, Json::parse(R"({"trigger":"auto","pre_tokens":4321,"messages_summarized":3})"));
    EXPECT_EQ(result.preTokens, 4321);
    EXPECT_EQ(result.messagesSummarized, 3);
    EXPECT_TRUE(result.summaryMessage->isCompactSummary);
    EXPECT_TRUE(result.summaryMessage->isVisibleInTranscriptOnly);
    EXPECT_EQ(result.summaryMessage->content,
              "This session is being continued from a previous conversation that ran out of context. The summary "
              "below covers the earlier portion of the conversation.\n\nSummary:\nThe user asked for a fix.\n\nIf you "
              "need specific details from before compaction (like exact code snippets, error messages, or content "
              "you generated), read the full transcript at: /t/s1.jsonl\nContinue the conversation from where it left "
              "off without asking the user any further questions. Resume directly — do not acknowledge the summary, "
              "do not recap what was happening, do not preface with \"I'll continue\" or similar. Pick up the last "
              "task as if the break never happened.");
    EXPECT_TRUE(result.preservedMessages.empty());
    EXPECT_FALSE(result.hookDisplayText);
}

// The transcript pointer and the continue instruction come from the options (automatic compaction
// passes both; the manual command passes only the user's instructions), whatever the trigger.
TEST(CompactCompactor, SummaryTailFollowsTheOptionsNotTheTrigger) {
    const QString pointer = QStringLiteral("read the full transcript at: /t/s1.jsonl");
    const QString resume = QStringLiteral("\nContinue the conversation from where it left off");
    // The first and third rows have equal options under different triggers, so their tails must
    // match. The other rows switch the resume text and the transcript pointer on together and one
    // at a time.
    const struct { bool automatic; bool suppress; bool path; } cases[] = {
        {false, false, false}, {false, true, true}, {true, false, false}, {true, true, false}, {true, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "automatic " << c.automatic << " suppress " << c.suppress << " path " << c.path);
        // A fresh summariser for each row keeps the request count at one and stops a row from
        // reading the prompt of an earlier one.
        RecordingSummariser summariser;
        Compactor compactor(summariser.function());
        CompactConversationOptions options;
        options.customInstructions = QStringLiteral("Focus on the tests.");
        options.suppressFollowUpQuestions = c.suppress;
        if (c.path) options.transcriptPath = QStringLiteral("/t/s1.jsonl");
        const CompactionResult result = compact(compactor, sampleConversation(), c.automatic, options);
        EXPECT_EQ(result.boundaryMessage->payload["trigger"], c.automatic ? "auto" : "manual");
        const QString &text = result.summaryMessage->content;
        EXPECT_EQ(text.contains(pointer), c.path);
        EXPECT_EQ(text.contains(resume), c.suppress);
        // With neither option set nothing may follow the summary, so the text has to end with it.
        if (!c.path && !c.suppress) { EXPECT_TRUE(text.endsWith("Summary:\nThe user asked for a fix.")); }
        ASSERT_EQ(summariser.requests.size(), 1u);
        const QString prompt = contentOf(summariser.requests[0].back());
        // The user's instructions go between the body of the prompt and the closing reminder,
        // which leaves the ban on tool calls as the last thing the model reads.
        EXPECT_TRUE(prompt.contains("\n\nAdditional Instructions:\nFocus on the tests.\n\nREMINDER: Do NOT call any tools."));
    }
}

TEST(CompactCompactor, PromptTexts) {
    const QString prompt = Compactor::buildCompactPrompt(QStringLiteral("  "));
    EXPECT_TRUE(prompt.startsWith("CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n- Do NOT use any tool.\n"
                                  "- You already have all the context you need in the conversation above.\n"
                                  "- Tool calls will be REJECTED and will waste your only turn — you will fail the "
                                  "task.\n- Your entire response must be plain text: an <analysis> block followed by a "
                                  "<summary> block.\n\nYour task is to create a detailed summary of the conversation so "
                                  "far, paying close attention to the user's explicit requests and your previous "
                                  "actions."));
    EXPECT_FALSE(prompt.contains("Additional Instructions"));  // blank instructions are none
    EXPECT_TRUE(prompt.endsWith("\n\nREMINDER: Do NOT call any tools. Respond with plain text only — an <analysis> "
                                "block followed by a <summary> block. Tool calls will be rejected and you will fail "
                                "the task."));
    // Each search starts at the previous hit, so a heading that is out of order is not found,
    // gives -1 and fails the comparison. The first heading must lie beyond position 0, which holds
    // because the prompt opens with the tool warning.
    qsizetype at = 0;
    for (const char *section : {"Primary Request and Intent", "Key Technical Concepts", "Files and Code Sections",
                                "Errors and fixes", "Problem Solving", "All user messages", "Pending Tasks",
                                "Current Work", "Optional Next Step"}) {
        const qsizetype found = prompt.indexOf(QLatin1String(section), at);
        EXPECT_GT(found, at) << section;
        at = found;
    }
    EXPECT_TRUE(prompt.contains("Please provide your summary based on the conversation so far, following this "
                                "structure and ensuring precision and thoroughness in your response."));

    // Without a transcript path or a resume instruction, the note on preserved messages comes
    // straight after the summary.
    const QString preserved = Compactor::getCompactUserSummaryMessage("x", false, QString(), true);
    EXPECT_TRUE(preserved.endsWith("\n\nx\n\nRecent messages are preserved verbatim."));
}

// In the second row the four line breaks shrink to two, while removing the analysis leaves the
// spaces on both sides of it, hence the double space before "end". An answer that is analysis
// alone becomes empty, which the compactor treats as a failure.
TEST(CompactCompactor, FormatsTheSummaryAnswer) {
    const struct {
        const char *raw;
        const char *formatted;
        bool stable;  // formatting the result again changes nothing
    } cases[] = {
        {"<analysis>a\nb</analysis>\n\n\n<summary>\n  word \n\n</summary>", "Summary:\nword", true},
        {"Plain text\n\n\n\nwith gaps <analysis>x</analysis> end", "Plain text\n\nwith gaps  end", true},
        // Only the first summary block is unwrapped.
        {"<summary>one</summary> and <summary>two</summary>", "Summary:\none and <summary>two</summary>", false},
        {"  <analysis>only</analysis>  ", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        const QString once = Compactor::formatCompactSummary(QString::fromUtf8(c.raw));
        EXPECT_EQ(once, QString::fromUtf8(c.formatted));
        // The row marked false still holds a complete summary block after the first pass, so
        // formatting it again would not have to give the same text.
        if (c.stable) {
            EXPECT_EQ(Compactor::formatCompactSummary(once), once);
        }
    }
}

TEST(CompactCompactor, TooLongSummaryRequestsLoseTheirOldestFifthAndRetryAtMostThreeTimes) {
    // Builds n entries: n - 1 numbered ones and the instructions at the end. With n = 11 the cut
    // removes entries 0 and 1, so entry 2 leads afterwards, and its role decides whether a marker
    // is needed.
    const auto packedOf = [](int n, const char *firstRoleAfterCut) {
        Json list = Json::array();
        for (int i = 0; i < n - 1; ++i)
            list.push_back(Json{{"role", i == 2 ? firstRoleAfterCut : (i % 2 ? "assistant" : "user")},
                                {"content", std::to_string(i)}});
        list.push_back(Json{{"role", "user"}, {"content", "instructions"}});
        return list;
    };
    // 11 entries: 10 before the instructions, a fifth (2) goes.
    const auto cut = Compactor::truncateHeadForRetry(packedOf(11, "user"));
    ASSERT_TRUE(cut);
    // 11 entries less the 2 that were cut; the instructions are among the 9 that stay.
    EXPECT_EQ(cut->size(), 9u);
    EXPECT_EQ((*cut)[0]["content"], "2");
    // When the first remaining entry is the model's, a marker goes in front.
    const auto marked = Compactor::truncateHeadForRetry(packedOf(11, "assistant"));
    ASSERT_TRUE(marked);
    // The same 9 entries plus the marker.
    EXPECT_EQ(marked->size(), 10u);
    EXPECT_EQ((*marked)[0]["content"], "[earlier conversation truncated for compaction retry]");
    // One conversation entry and the instructions: cutting the single entry would leave nothing to
    // summarise, so no shortened list is returned.
    EXPECT_FALSE(Compactor::truncateHeadForRetry(packedOf(2, "user")));

    // Through the compactor: one too-long answer, then a summary from the shortened list.
    RecordingSummariser summariser;
    summariser.tooLongTimes = 1;
    Compactor compactor(summariser.function());
    // The sample packs to 3 entries before the instructions. A fifth of 3 rounds down to 0, yet
    // one entry is dropped, so a retry does send a shorter list.
    const CompactionResult result = compact(compactor, sampleConversation());
    ASSERT_EQ(summariser.requests.size(), 2u);
    // The prompt went; the reply that now leads is preceded by the marker.
    EXPECT_EQ(summariser.requests[1][0]["content"], "[earlier conversation truncated for compaction retry]");
    EXPECT_EQ(summariser.requests[1][1], summariser.requests[0][1]);
    EXPECT_TRUE(result.summaryMessage);

    // Always too long: the first call and three retries, then the error.
    MessageList longer = sampleConversation();
    // The extra messages leave enough to cut in every round, so it is the retry limit that ends
    // the loop and not a lack of entries.
    for (int i = 0; i < 20; ++i) longer.push_back(std::make_shared<UserMessage>(QStringLiteral("more %1").arg(i)));
    RecordingSummariser stubborn;
    stubborn.tooLongTimes = 100;
    Compactor failing(stubborn.function());
    EXPECT_THROW(compact(failing, longer), LlmHttpException);
    EXPECT_EQ(stubborn.requests.size(), 4u);

    // Nothing left to cut: rethrown at once.
    RecordingSummariser tiny;
    // A single message packs to the two-entry list that cannot be shortened, so the limit of three
    // retries plays no part here.
    tiny.tooLongTimes = 100;
    Compactor tinyCompactor(tiny.function());
    EXPECT_THROW(compact(tinyCompactor, {std::make_shared<UserMessage>("hi")}), LlmHttpException);
    EXPECT_EQ(tiny.requests.size(), 1u);
}

// Covers a model error, an answer without a summary and a view with nothing in it. One summariser
// serves all the steps, so the later request counts are compared with a stored number.
TEST(CompactCompactor, FailuresOfTheSummary) {
    RecordingSummariser summariser;
    Compactor compactor(summariser.function());

    summariser.fail = true;
    EXPECT_THROW(compact(compactor, sampleConversation()), LlmHttpException);

    summariser.fail = false;
    // Formatting removes the analysis and trims the rest, which leaves an empty text. That has to
    // count as an error, since the conversation would otherwise be replaced by nothing.
    summariser.answer = QStringLiteral("<analysis>all thought</analysis>\n");
    try {
        compact(compactor, sampleConversation());
        ADD_FAILURE() << "an empty summary must fail";
    } catch (const CompactionError &error) {
        // The message quotes the raw answer, trailing line break included, because the formatted
        // text is empty and would not show what the model said.
        EXPECT_EQ(QString::fromUtf8(error.what()),
                  "Compactor: summariser returned empty text. Raw=<analysis>all thought</analysis>\n");
    }

    // An empty view fails before the model is asked; a view of attachments alone still asks.
    const std::size_t asked = summariser.requests.size();
    MessageList onlyOld = sampleConversation();
    // Keeps the old question and the boundary, so nothing comes after the newest boundary.
    onlyOld.resize(2);
    EXPECT_THROW(compact(compactor, onlyOld), CompactionError);
    EXPECT_EQ(summariser.requests.size(), asked);
    summariser.answer = QStringLiteral("ok");
    compact(compactor, {std::make_shared<AttachmentMessage>()});
    ASSERT_EQ(summariser.requests.size(), asked + 1);
    // The attachment gets past the check for an empty view but adds no packed entry, so the
    // request holds the instructions alone.
    EXPECT_EQ(summariser.requests.back().size(), 1u);
}

// By time the candidates are big at 6000, f3 to f0 from 2003 down to 2000, and oldest at 1000.
// Five places exist, so oldest drops out.
TEST(CompactCompactor, ReattachesTheNewestFilesWithinTheBudgetAndClearsTheReadState) {
    ReadFileState files;
    files.set("/w/oldest.txt", "oldest", false, 1000);
    files.set("/w/big.txt", QString(30000, 'b'), false, 6000);
    // This entry and the memory note below have the latest times. Without the filters they would
    // take the first two places, so their absence from the result shows that they are skipped
    // before the newest five are chosen.
    files.set("/w/partial.txt", "partial", true, 7000);
    files.set("/data/user_u1/projects/p1/memory/note.md", "memory note", false, 8000);
    for (int i = 0; i < 4; ++i) files.set(QStringLiteral("/w/f%1.txt").arg(i), QStringLiteral("text %1").arg(i), false, 2000 + i);

    RecordingSummariser summariser;
    // The second argument tells the compactor which paths are memory notes and so not to be
    // attached again.
    Compactor compactor(summariser.function(), [](const QString &path) { return isMemoryNotePath(path); });
    const CompactionResult result = compact(compactor, sampleConversation(), true, {}, &files);

    // The whole read state is emptied, including the entries that were not attached.
    EXPECT_EQ(files.length(), 0);
    // Six candidates (partial views and memory notes never count): the five newest, newest first.
    ASSERT_EQ(result.fileAttachments.size(), 5u);
    const QString big = result.fileAttachments[0]->content().value();
    EXPECT_TRUE(big.startsWith("<file path=\"/w/big.txt\">\n"));
    const QString marker = "\n\n[... file content truncated for compaction; use Read on the path if you need the full text]";
    // The limit of 20000 characters covers the marker but not the file tags around it, so the text
    // kept is 20000 less the marker's length.
    EXPECT_EQ(big, "<file path=\"/w/big.txt\">\n" + QString(20000 - marker.size(), 'b') + marker + "\n</file>");
    EXPECT_EQ(result.fileAttachments[1]->content().value(), "<file path=\"/w/f3.txt\">\ntext 3\n</file>");
    EXPECT_EQ(result.fileAttachments[4]->content().value(), "<file path=\"/w/f0.txt\">\ntext 0\n</file>");
    for (const MessagePtr &message : result.fileAttachments) EXPECT_TRUE(message->isMeta);
}

TEST(CompactCompactor, CarriesInvokedSkillsWithinTheirBudget) {
    QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00Z"), Qt::ISODate);
    // The clock reads now by reference, so moving now forward before each skill gives it a later
    // time. Without distinct times the newest-first order would not be defined by this test.
    SessionSkillState skills([&now] { return now; });
    skills.addSkill("small", "/skills/small", "short skill");
    for (int i = 0; i < 6; ++i) {
        now = now.addSecs(1);  // invoked one after the other
        skills.addSkill(QStringLiteral("s%1").arg(i), "/skills/s", QString(18000, 's'));  // 4500 tokens each
    }
    const auto entry = Compactor::buildInvokedSkillsEntry(&skills);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->isMeta);
    ASSERT_TRUE(entry->invokedSkills);
    // Newest first: five fit into 25000 tokens, the sixth does not, the small older one still does.
    QStringList names;
    for (const InvokedSkill &skill : *entry->invokedSkills) names << skill.name;
    // Five skills of 4500 tokens make 22500; a sixth would make 27000 and exceed 25000, so s0 is
    // left out. The selection goes on after that and the short skill fits into the remaining 2500.
    EXPECT_EQ(names, (QStringList{"s5", "s4", "s3", "s2", "s1", "small"}));
    EXPECT_TRUE(entry->content.startsWith("<skill name=\"s5\" path=\"/skills/s\">\n"));
    EXPECT_TRUE(entry->content.endsWith("</skill>\n\n<skill name=\"small\" path=\"/skills/small\">\nshort skill\n</skill>"));

    // A long skill is cut to 20000 characters, marker included.
    SessionSkillState one;
    one.addSkill("huge", "/skills/h", QString(40000, 'h'));
    const auto cut = Compactor::buildInvokedSkillsEntry(&one);
    ASSERT_TRUE(cut);
    // The limit applies to the stored skill content itself, not just to the text of the message.
    EXPECT_EQ(cut->invokedSkills->front().content.size(), 20000);
    EXPECT_TRUE(cut->invokedSkills->front().content.endsWith(
        "\n\n[... skill content truncated for compaction; use Read on the skill path if you need the full text]"));

    EXPECT_FALSE(Compactor::buildInvokedSkillsEntry(nullptr));
    SessionSkillState none;
    EXPECT_FALSE(Compactor::buildInvokedSkillsEntry(&none));
}

TEST(CompactCompactor, RunsTheCompactionHooksAndReportsThem) {
    std::vector<std::shared_ptr<const HookInput>> seen;
    // The bundle is built anew for each event and holds one hook for each of the three compaction
    // events. All of them write to the same vector, so its order is the order in which the hooks
    // ran.
    HookRegistryRef registry = [&seen](HookEvent event, const QString &) {
        HookEventBundle bundle;
        if (event == HookEvent::preCompact)
            bundle.internal.push_back(hookSaying(event, "focus", QStringLiteral("Keep the test names."), std::nullopt, &seen));
        if (event == HookEvent::postCompact) bundle.internal.push_back(hookSaying(event, "after", std::nullopt, std::nullopt, &seen));
        if (event == HookEvent::sessionStart)
            bundle.internal.push_back(hookSaying(event, "start", QStringLiteral("welcome back"), QStringLiteral("ctx"), &seen));
        return bundle;
    };
    RecordingSummariser summariser;
    Compactor compactor(summariser.function());
    CompactConversationOptions options;
    options.customInstructions = QStringLiteral("Be brief.");
    const CompactionResult result =
        compact(compactor, sampleConversation(), true, options, nullptr, nullptr, internalOnlyDispatcher(), registry);

    // The PreCompact output joins the instructions.
    EXPECT_TRUE(contentOf(summariser.requests[0].back()).contains("Additional Instructions:\nBe brief.\n\nKeep the test names."));
    // PreCompact runs first because its output has to be in the prompt. SessionStart comes before
    // PostCompact.
    ASSERT_EQ(seen.size(), 3u);
    const auto *pre = dynamic_cast<const PreCompactInput *>(seen[0].get());
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->trigger, "auto");
    // The hook is shown the user's instructions as given, before its own output is added to them.
    EXPECT_EQ(pre->customInstructions, QStringLiteral("Be brief."));
    const auto *start = dynamic_cast<const SessionStartInput *>(seen[1].get());
    ASSERT_TRUE(start);
    EXPECT_EQ(start->source, "compact");
    const auto *post = dynamic_cast<const PostCompactInput *>(seen[2].get());
    ASSERT_TRUE(post);
    // The hook gets the formatted summary alone, without the sentences about continuing the
    // session that surround it in the summary message.
    EXPECT_EQ(post->compactSummary, "Summary:\nThe user asked for a fix.");

    // Both messages come from the SessionStart hook, its output first and its context second. The
    // PreCompact output went into the prompt and is not repeated here.
    ASSERT_EQ(result.hookMessages.size(), 2u);
    EXPECT_EQ(result.hookMessages[0]->content(), QStringLiteral("welcome back"));
    EXPECT_EQ(result.hookMessages[1]->content(), QStringLiteral("ctx"));
    // The display text reports the PreCompact and PostCompact hooks, one line each. SessionStart
    // is absent, as its output is already carried by the messages.
    EXPECT_EQ(result.hookDisplayText,
              QStringLiteral("PreCompact [focus] completed successfully: Keep the test names.\nPostCompact [after] completed successfully"));
    EXPECT_EQ(compactedReportText(result), "Compacted\n" + *result.hookDisplayText);
    // A result without display text gives the bare title, with no trailing line break.
    EXPECT_EQ(compactedReportText(CompactionResult{}), "Compacted");
}

TEST(CompactCompactor, HookDisplayLinesPerOutcome) {
    AggregatedHookResult result;
    auto run = [](const char *name, HookOutcome outcome, std::optional<QString> output, std::optional<QString> error) {
        HookExecutionResult r = HookExecutionResult::withOutcome(name, outcome);
        r.output = output;
        r.error = error;
        return r;
    };
    // Blank output in the first result counts as none, so its line has no colon. An error text is
    // appended when there is one, cancellation has its own wording, and a detached hook is
    // reported as completed.
    result.results = {run("a", HookOutcome::success, QStringLiteral(" "), std::nullopt),
                      run("b", HookOutcome::nonBlockingError, std::nullopt, QStringLiteral("boom")),
                      run("c", HookOutcome::blocking, std::nullopt, std::nullopt),
                      run("d", HookOutcome::cancelled, std::nullopt, std::nullopt),
                      run("e", HookOutcome::asyncDetached, std::nullopt, std::nullopt)};
    EXPECT_EQ(hookDisplayLines("PostCompact", result),
              (QStringList{"PostCompact [a] completed successfully", "PostCompact [b] failed: boom", "PostCompact [c] failed",
                           "PostCompact [d] failed: Hook cancelled", "PostCompact [e] completed successfully"}));
}

TEST(CompactCompactor, PlanModeAttachmentCarriesTheFullReminder) {
    const auto message = Compactor::buildPlanModeAttachment(true, QStringLiteral("/home/u/.plans/p.md"));
    ASSERT_TRUE(message);
    const auto *plan = message->attachment.as<PlanModeAttachment>();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->reminderType, "full");
    EXPECT_EQ(plan->planFilePath, "/home/u/.plans/p.md");
    EXPECT_TRUE(plan->planExists);
}

// Two of the three messages are preserved. They must leave their old places and appear once, after
// the summary, so the list grows from 3 to 9 entries: first, boundary, summary, the two kept,
// skills, file, hook message and plan.
TEST(CompactSplice, AppendsThePartsInOrderAndMovesPreservedMessages) {
    auto first = std::make_shared<UserMessage>("first");
    auto keptOld = std::make_shared<UserMessage>("recent question");
    auto last = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{"recent answer"}});
    MessageList messages = {first, keptOld, last};

    CompactionResult result;
    result.boundaryMessage = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    result.summaryMessage = std::make_shared<UserMessage>("summary");
    // A copy forces the splice to recognise the old message by uuid. Comparing pointers would miss
    // it and leave the question in the list twice.
    auto keptCopy = std::make_shared<UserMessage>(*keptOld);  // same uuid, another object
    result.preservedMessages = {keptCopy, last};
    result.invokedSkillsEntry = std::make_shared<UserMessage>("skills");
    auto restored = std::make_shared<UserMessage>("<file>");
    result.fileAttachments = {restored};
    auto hookMessage = std::make_shared<UserMessage>("hook says hi");
    result.hookMessages = {hookMessage};
    const auto plan = Compactor::buildPlanModeAttachment(false, "/p.md");

    spliceCompactionResult(messages, result, plan);
    const MessageList expected = {first, result.boundaryMessage, result.summaryMessage, keptCopy, last,
                                  result.invokedSkillsEntry, restored, hookMessage, plan};
    // The elements are shared pointers, so this compares objects and not contents. The copy taken
    // from the result has to be in the list, not the original question.
    EXPECT_EQ(messages, expected);
}

}  // namespace TL_UNITY_ID
