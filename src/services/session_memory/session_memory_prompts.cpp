// The notes template, the update instructions and the condensing reminders of session notes.
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

#include "services/compact/token_estimator.h"
#include "services/session_memory/session_memory.h"

namespace tl {
namespace {

// Above this many tokens the whole notes file must be condensed.
constexpr qint64 kSessionNotesMaxTokens = 12000;
// Above this many tokens one section must be condensed.
constexpr qint64 kSessionNotesSectionMaxTokens = 2000;

}  // namespace

// The headings and the code that reads them back depend on each other. analyzeSectionSizes starts
// a section at a line beginning with "# ", so a header at another level would be counted as body
// text of the section before it. loadSessionMemoryPrompt names "Current State" and "Key results",
// and generateSectionReminders names "Current State" and "Errors & Corrections", so renaming one
// of these means changing those texts as well.
QString loadSessionMemoryTemplate() {
    return QStringLiteral(
        "# Session Title\n"
        "_A short and distinctive 5-10 word descriptive title for the session. Super info dense, no filler_\n"
        "\n"
        "# Current State\n"
        "_What is actively being worked on right now? Pending tasks not yet completed. Immediate next steps._\n"
        "\n"
        "# Task specification\n"
        "_What did the user ask to build? Any design decisions or other explanatory context_\n"
        "\n"
        "# Files and Functions\n"
        "_What are the important files? In short, what do they contain and why are they relevant?_\n"
        "\n"
        "# Workflow\n"
        "_What bash commands are usually run and in what order? How to interpret their output if not obvious?_\n"
        "\n"
        "# Errors & Corrections\n"
        "_Errors encountered and how they were fixed. What did the user correct? What approaches failed and should "
        "not be tried again?_\n"
        "\n"
        "# Codebase and System Documentation\n"
        "_What are the important system components? How do they work/fit together?_\n"
        "\n"
        "# Learnings\n"
        "_What has worked well? What has not? What to avoid? Do not duplicate items from other sections_\n"
        "\n"
        "# Key results\n"
        "_If the user asked a specific output such as an answer to a question, a table, or other document, repeat "
        "the exact result here_\n"
        "\n"
        "# Worklog\n"
        "_Step by step, what was attempted, done? Very terse summary for each step_\n");
}

// The placeholder words must match the keys that buildSessionMemoryUpdatePrompt fills in, since
// substituteVariables leaves an unmatched one in the prompt as literal text. {{notesPath}} occurs
// twice and both occurrences are replaced. The "~2000 tokens" in the rules is typed by hand and
// agrees with kSessionNotesSectionMaxTokens, so the two have to change together. The text ends
// without a line break because each reminder that may follow brings its own blank line.
QString loadSessionMemoryPrompt() {
    return QStringLiteral(
        "IMPORTANT: This message and these instructions are NOT part of the actual user conversation. Do NOT "
        "include any references to \"note-taking\", \"session notes extraction\", or these update instructions in "
        "the notes content.\n"
        "\n"
        "Based on the user conversation above (EXCLUDING this note-taking instruction message as well as the system "
        "prompt, INSTRUCTIONS.md entries, or any past session summaries), update the session notes file.\n"
        "\n"
        "The file {{notesPath}} has already been read for you. Here are its current contents:\n"
        "<current_notes_content>\n"
        "{{currentNotes}}\n"
        "</current_notes_content>\n"
        "\n"
        "Your ONLY task is to use the Edit tool to update the notes file, then stop. You can make multiple edits "
        "(update every section as needed) - make all Edit tool calls in parallel in a single message. Do not call "
        "any other tools.\n"
        "\n"
        "CRITICAL RULES FOR EDITING:\n"
        "- The file must maintain its exact structure with all sections, headers, and italic descriptions intact\n"
        "-- NEVER modify, delete, or add section headers (the lines starting with '#' like # Task specification)\n"
        "-- NEVER modify or delete the italic _section description_ lines (these are the lines in italics "
        "immediately following each header - they start and end with underscores)\n"
        "-- The italic _section descriptions_ are TEMPLATE INSTRUCTIONS that must be preserved exactly as-is - they "
        "guide what content belongs in each section\n"
        "-- ONLY update the actual content that appears BELOW the italic _section descriptions_ within each existing "
        "section\n"
        "-- Do NOT add any new sections, summaries, or information outside the existing structure\n"
        "- Do NOT reference this note-taking process or instructions anywhere in the notes\n"
        "- It's OK to skip updating a section if there are no substantial new insights to add. Do not add filler "
        "content like \"No info yet\", just leave sections blank/unedited if appropriate.\n"
        "- Write DETAILED, INFO-DENSE content for each section - include specifics like file paths, function names, "
        "error messages, exact commands, technical details, etc.\n"
        "- For \"Key results\", include the complete, exact output the user requested (e.g., full table, full "
        "answer, etc.)\n"
        "- Do not include information that's already in the INSTRUCTIONS.md files included in the context\n"
        "- Keep each section under ~2000 tokens/words - if a section is approaching this limit, condense it by "
        "cycling out less important details while preserving the most critical information\n"
        "- Focus on actionable, specific information that would help someone understand or recreate the work "
        "discussed in the conversation\n"
        "- IMPORTANT: Always update \"Current State\" to reflect the most recent work - this is critical for "
        "continuity after compaction\n"
        "\n"
        "Use the Edit tool with file_path: {{notesPath}}\n"
        "\n"
        "STRUCTURE PRESERVATION REMINDER:\n"
        "Each section has TWO parts that must be preserved exactly as they appear in the current file:\n"
        "1. The section header (line starting with #)\n"
        "2. The italic description line (the _italicized text_ immediately after the header - this is a template "
        "instruction)\n"
        "\n"
        "You ONLY update the actual content that comes AFTER these two preserved lines. The italic description lines "
        "starting and ending with underscores are part of the template structure, NOT content to be edited or "
        "removed.\n"
        "\n"
        "REMEMBER: Use the Edit tool in parallel and stop. Do not continue after the edits. Only include insights "
        "from the actual user conversation, never from these note-taking instructions. Do not delete or change "
        "section headers or italic _section descriptions_.");
}

// Works in one pass over the original text, so inserted values are never searched for
// placeholders. Notes that happen to contain "{{notesPath}}" therefore reach the prompt unchanged,
// which repeated replace calls, one per key, could not promise.
QString substituteVariables(const QString &text, const QHash<QString, QString> &values) {
    // Compiled once and shared by all calls. Only word characters may stand between the braces, so
    // "{{ x }}" with spaces is ordinary text.
    static const QRegularExpression placeholder(QStringLiteral("\\{\\{(\\w+)\\}\\}"));
    QString out;
    qsizetype last = 0;
    auto it = placeholder.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // Copies the plain text between the previous match and this one. For "a {{x}} b" with x =
        // "1" the match spans 2 to 7: "a " is copied, "1" is added, `last` becomes 7 and the tail
        // " b" follows after the loop.
        out += QStringView(text).mid(last, match.capturedStart() - last);
        const auto value = values.constFind(match.captured(1));
        // An unknown word puts back the whole match, braces included, not just the captured word.
        out += value != values.constEnd() ? *value : match.captured(0);
        last = match.capturedEnd();
    }
    // Without any match `last` is still 0, and this copies the entire text.
    out += QStringView(text).mid(last);
    return out;
}

// Walks the lines once, collecting them under the latest header. "intro\n# A\n_d_\nx\n# B" yields
// one entry, "# A" with the estimate for "_d_\nx": "intro" comes before any header and is dropped,
// and "# B" has no line after it. The italic description line counts towards the size of its
// section. A "## " line does not start a section and stays in the body of the one around it.
std::vector<std::pair<QString, qint64>> analyzeSectionSizes(const QString &notes) {
    std::vector<std::pair<QString, qint64>> sizes;
    const TokenEstimator estimator;
    std::optional<QString> header;
    QStringList body;
    // Records the section collected so far. It does nothing before the first header, and it tests
    // for lines, not for text: a header followed only by blank lines still gets an entry, with the
    // estimate for an empty string.
    auto flush = [&] {
        if (header && !body.isEmpty())
            sizes.emplace_back(*header, estimator.roughTokenCountForString(body.join(u'\n').trimmed()));
    };
    for (const QString &line : notes.split(u'\n')) {
        if (line.startsWith(QLatin1String("# "))) {
            // The finished section must be recorded before `header` and `body` are reused for the
            // new one.
            flush();
            header = line;
            body.clear();
        } else if (header) {
            body << line;
        }
    }
    // The last section has no header after it to trigger its recording.
    flush();
    return sizes;
}

// The two checks are independent, so the result can hold either part or both. A total of 13000
// spread over ten sections of 1300 gives only the CRITICAL part; a total of 9000 with one section
// at 2500 gives only the section list. The section sizes leave out the header lines while the
// total covers the whole text, so they need not add up to it.
QString generateSectionReminders(const std::vector<std::pair<QString, qint64>> &sectionSizes, qint64 totalTokens) {
    // Both limits are inclusive: exactly 12000 tokens overall, or 2000 in a section, asks for
    // nothing.
    const bool over = totalTokens > kSessionNotesMaxTokens;
    std::vector<std::pair<QString, qint64>> oversized;
    for (const auto &section : sectionSizes)
        if (section.second > kSessionNotesSectionMaxTokens) oversized.push_back(section);
    // Largest first, so the sections where condensing gains most lead the list. The stable sort
    // keeps equal sizes in file order: 2500, 3000, 2500 becomes 3000, then the two 2500s as they
    // stood.
    std::stable_sort(oversized.begin(), oversized.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    if (!over && oversized.empty()) return QString();

    QString out;
    if (over)
        out += QStringLiteral("\n\nCRITICAL: The session memory file is currently ~") + QString::number(totalTokens) +
               QStringLiteral(" tokens, which exceeds the maximum of ") + QString::number(kSessionNotesMaxTokens) +
               QStringLiteral(
                   " tokens. You MUST condense the file to fit within this budget. Aggressively shorten oversized "
                   "sections by removing less important details, merging related items, and summarizing older "
                   "entries. Prioritize keeping \"Current State\" and \"Errors & Corrections\" accurate and detailed.");
    if (!oversized.empty()) {
        QStringList lines;
        for (const auto &[header, tokens] : oversized)
            lines << QStringLiteral("- \"") + header + QStringLiteral("\" is ~") + QString::number(tokens) +
                         QStringLiteral(" tokens (limit: ") + QString::number(kSessionNotesSectionMaxTokens) +
                         QStringLiteral(")");
        // When the CRITICAL part precedes it, the list needs only a plain heading; on its own it
        // has to carry the demand to condense itself.
        out += QStringLiteral("\n\n") +
               (over ? QStringLiteral("Oversized sections to condense")
                     : QStringLiteral("IMPORTANT: The following sections exceed the per-section limit and MUST be "
                                      "condensed")) +
               QStringLiteral(":\n") + lines.join(u'\n');
    }
    return out;
}

// The reminders are appended after substitution, so a section header containing braces is quoted
// as it is. Both the sections and the total are measured on the same `currentNotes` that goes into
// the prompt, which keeps the reported sizes in step with the text the worker sees.
QString buildSessionMemoryUpdatePrompt(const QString &currentNotes, const QString &notesPath) {
    const QHash<QString, QString> values{{QStringLiteral("currentNotes"), currentNotes},
                                         {QStringLiteral("notesPath"), notesPath}};
    const QString instructions = substituteVariables(loadSessionMemoryPrompt(), values);
    return instructions + generateSectionReminders(analyzeSectionSizes(currentNotes),
                                                   TokenEstimator().roughTokenCountForString(currentNotes));
}

}  // namespace tl
