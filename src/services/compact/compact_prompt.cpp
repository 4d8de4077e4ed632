// The instructions of the summarising request and the texts that wrap its answer.
#include <QRegularExpression>

#include "services/compact/compactor.h"

namespace tl {
namespace {

// Opens the prompt, ahead of the long instructions. The <analysis> and <summary> tags named here
// are a contract with formatCompactSummary(), which searches for exactly these spellings; renaming
// a tag in one place means renaming it in both and in the reminder below.
const QString kCompactNoToolsPreamble = QStringLiteral(
    "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n"
    "- Do NOT use any tool.\n"
    "- You already have all the context you need in the conversation above.\n"
    "- Tool calls will be REJECTED and will waste your only turn — you will fail the task.\n"
    "- Your entire response must be plain text: an <analysis> block followed by a <summary> block.\n"
    "\n");

// The section list and the example further down describe the same nine headings, so a change to
// one needs the same change in the other. The code does not parse the headings:
// formatCompactSummary() looks at the two outer tags and passes whatever stands inside <summary>
// through, so sections can be changed without touching the parsing.
const QString kCompactSummaryInstructions = QStringLiteral(
    "Your task is to create a detailed summary of the conversation so far, paying close attention to the user's "
    "explicit requests and your previous actions.\n"
    "This summary should be thorough in capturing technical details, code patterns, and architectural decisions "
    "that would be essential for continuing development work without losing context.\n"
    "\n"
    "Before providing your final summary, wrap your analysis in <analysis> tags to organize your thoughts and "
    "ensure you've covered all necessary points. In your analysis process:\n"
    "\n"
    "1. Chronologically analyze each message and section of the conversation. For each section thoroughly "
    "identify:\n"
    "   - The user's explicit requests and intents\n"
    "   - Your approach to addressing the user's requests\n"
    "   - Key decisions, technical concepts and code patterns\n"
    "   - Specific details like:\n"
    "     - file names\n"
    "     - full code snippets\n"
    "     - function signatures\n"
    "     - file edits\n"
    "   - Errors that you ran into and how you fixed them\n"
    "   - Pay special attention to specific user feedback that you received, especially if the user told you to "
    "do something differently.\n"
    "2. Double-check for technical accuracy and completeness, addressing each required element thoroughly.\n"
    "\n"
    "Your summary should include the following sections:\n"
    "\n"
    "1. Primary Request and Intent: Capture all of the user's explicit requests and intents in detail\n"
    "2. Key Technical Concepts: List all important technical concepts, technologies, and frameworks discussed.\n"
    "3. Files and Code Sections: Enumerate specific files and code sections examined, modified, or created. Pay "
    "special attention to the most recent messages and include full code snippets where applicable and include a "
    "summary of why this file read or edit is important.\n"
    "4. Errors and fixes: List all errors that you ran into, and how you fixed them. Pay special attention to "
    "specific user feedback that you received, especially if the user told you to do something differently.\n"
    "5. Problem Solving: Document problems solved and any ongoing troubleshooting efforts.\n"
    "6. All user messages: List ALL user messages that are not tool results. These are critical for understanding "
    "the users' feedback and changing intent.\n"
    "7. Pending Tasks: Outline any pending tasks that you have explicitly been asked to work on.\n"
    "8. Current Work: Describe in detail precisely what was being worked on immediately before this summary "
    "request, paying special attention to the most recent messages from both user and assistant. Include file "
    "names and code snippets where applicable.\n"
    "9. Optional Next Step: List the next step that you will take that is related to the most recent work you were "
    "doing. IMPORTANT: ensure that this step is DIRECTLY in line with the user's most recent explicit requests, "
    "and the task you were working on immediately before this summary request. If your last task was concluded, "
    "then only list next steps if they are explicitly in line with the user's request. Do not start on tangential "
    "requests without confirming with the user first. If there is a next step, include direct quotes from the "
    "most recent conversation showing exactly what task you were working on and where you left off. This should "
    "be verbatim to ensure there's no drift in task interpretation.\n"
    "\n"
    "Here's an example of how your output should be structured:\n"
    "\n"
    "<example>\n"
    "<analysis>\n"
    "[Your thought process, ensuring all points are covered thoroughly and accurately]\n"
    "</analysis>\n"
    "\n"
    "<summary>\n"
    "1. Primary Request and Intent:\n"
    "   [Detailed description]\n"
    "\n"
    "2. Key Technical Concepts:\n"
    "   - [Concept 1]\n"
    "   - [Concept 2]\n"
    "   - [...]\n"
    "\n"
    "3. Files and Code Sections:\n"
    "   - [File Name 1]\n"
    "      - [Summary of why this file is important]\n"
    "      - [Summary of the changes made to this file, if any]\n"
    "      - [Important Code Snippet]\n"
    "   - [...]\n"
    "\n"
    "4. Errors and fixes:\n"
    "    - [Detailed description of error 1]:\n"
    "      - [How you fixed the error]\n"
    "      - [User feedback on the error if any]\n"
    "    - [...]\n"
    "\n"
    "5. Problem Solving:\n"
    "   [Description of solved problems and ongoing troubleshooting]\n"
    "\n"
    "6. All user messages:\n"
    "    - [Detailed non tool use user message]\n"
    "    - [...]\n"
    "\n"
    "7. Pending Tasks:\n"
    "   - [Task 1]\n"
    "   - [...]\n"
    "\n"
    "8. Current Work:\n"
    "   [Precise description of current work]\n"
    "\n"
    "9. Optional Next Step:\n"
    "   [Optional Next step to take]\n"
    "\n"
    "</summary>\n"
    "</example>\n"
    "\n"
    "Please provide your summary based on the conversation so far, following this structure and ensuring "
    "precision and thoroughness in your response.\n"
    "\n"
    "There may be additional summarization instructions provided in the included context. If so, remember to "
    "follow these instructions when creating the above summary. Examples of instructions include:\n"
    "<example>\n"
    "## Compact Instructions\n"
    "When summarizing the conversation focus on code changes and also remember the mistakes you made and how you "
    "fixed them.\n"
    "</example>\n"
    "\n"
    "<example>\n"
    "# Summary instructions\n"
    "When you are using compact - please focus on test output and code changes. Include file reads verbatim.\n"
    "</example>");

// Repeats the ban on tools as the last thing the model reads. It begins with its own blank line
// because it is appended directly to the instructions or to custom text, neither of which is given
// a trailing newline.
const QString kCompactNoToolsReminder = QStringLiteral(
    "\n\nREMINDER: Do NOT call any tools. Respond with plain text only — an <analysis> block followed by a "
    "<summary> block. Tool calls will be rejected and you will fail the task.");

}  // namespace

// Joins preamble, instructions, optional custom text and reminder, in that order. _packMessages()
// sends the result as the final user entry, which is why the texts speak of the conversation
// "above". The pieces are namespace-scope objects, so this must not be called while another source
// file's globals are still being initialised.
QString Compactor::buildCompactPrompt(const std::optional<QString> &customInstructions) {
    QString prompt = kCompactNoToolsPreamble + kCompactSummaryInstructions;
    // Instructions that are absent or just whitespace add no heading. Otherwise they are appended
    // as written, surrounding spaces included, and the reminder still follows them.
    if (customInstructions && !customInstructions->trimmed().isEmpty())
        prompt += QStringLiteral("\n\nAdditional Instructions:\n") + *customInstructions;
    return prompt + kCompactNoToolsReminder;
}

// Reduces the model's answer to readable text. For example "<analysis>a</analysis>\n<summary>\n x
// \n</summary>" first becomes "\n<summary>\n x \n</summary>", then "\nSummary:\nx", and after the
// final trim "Summary:\nx". An answer without tags is kept as it is apart from blank lines and
// outer whitespace. An answer holding just an analysis block ends up empty, which
// compactConversation() treats as a failure.
QString Compactor::formatCompactSummary(const QString &raw) {
    QString text = raw;
    // [\s\S] is used because a plain dot does not match newlines by default, and the lazy *? ends
    // each match at the nearest closing tag. A block that is never closed does not match and stays
    // in the text.
    static const QRegularExpression analysis(QStringLiteral("<analysis>[\\s\\S]*?</analysis>"));
    // The analysis goes first so that a <summary> tag mentioned inside it cannot be taken for the
    // real one.
    text.remove(analysis);
    static const QRegularExpression summary(QStringLiteral("<summary>([\\s\\S]*?)</summary>"));
    // Finds the first complete pair. Text before and after it survives, since the replacement
    // covers just the matched range.
    const QRegularExpressionMatch match = summary.match(text);
    if (match.hasMatch())
        text.replace(match.capturedStart(), match.capturedLength(),
                     QStringLiteral("Summary:\n") + match.captured(1).trimmed());
    // Collapses two or more newlines into one blank line, so "a\n\n\n\nb" becomes "a\n\nb". This
    // also applies inside code snippets in the summary. Lines that hold spaces break up a run and
    // are left alone.
    static const QRegularExpression blankRuns(QStringLiteral("\n\n+"));
    text.replace(blankRuns, QStringLiteral("\n\n"));
    return text.trimmed();
}

// Builds the text that replaces the history in the model's view. It formats the summary itself, so
// raw answers are accepted; text that was already formatted and holds no more tags comes through
// unchanged, which lets compactConversation() format once for its empty check and pass the result
// on.
QString Compactor::getCompactUserSummaryMessage(const QString &summary, bool suppressFollowUpQuestions,
                                                const std::optional<QString> &transcriptPath,
                                                bool recentMessagesPreserved) {
    QString text = QStringLiteral(
                       "This session is being continued from a previous conversation that ran out of context. The "
                       "summary below covers the earlier portion of the conversation.\n\n") +
                   formatCompactSummary(summary);
    // Without a path the hint is left out, so the model is not sent to a file it has no name for.
    if (transcriptPath && !transcriptPath->isEmpty())
        text += QStringLiteral(
                    "\n\nIf you need specific details from before compaction (like exact code snippets, error "
                    "messages, or content you generated), read the full transcript at: ") +
                *transcriptPath;
    if (recentMessagesPreserved) text += QStringLiteral("\n\nRecent messages are preserved verbatim.");
    // Comes last, so that the instruction to resume closes the message, after the transcript hint
    // and the note on preserved messages.
    if (suppressFollowUpQuestions)
        text += QStringLiteral(
            "\nContinue the conversation from where it left off without asking the user any further questions. "
            "Resume directly — do not acknowledge the summary, do not recap what was happening, do not preface with "
            "\"I'll continue\" or similar. Pick up the last task as if the break never happened.");
    return text;
}

}  // namespace tl
