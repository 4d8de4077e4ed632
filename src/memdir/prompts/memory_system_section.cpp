#include "memdir/prompts/memory_system_section.h"

#include <QStringList>

#include "utils/text.h"

namespace tl {

namespace {

const char *const kMemorySystemIntro =
    "# Memory System\n\n"
    "You have a persistent, file-based memory. Build it up over time so that future conversations know who the user "
    "is, how they like to collaborate, what to avoid or repeat, and the context behind the work they give you.\n\n"
    "If the user explicitly asks you to remember something, save it immediately as whichever type fits best. If they "
    "ask you to forget something, find and remove the relevant entry.";

const char *const kMemoryTypes =
    "## Types of memory\n\n"
    "<types>\n"
    "<type>\n"
    "<name>user</name>\n"
    "<description>The user's role, goals, responsibilities and knowledge. Used to tailor answers to who they are. Never "
    "record negative judgements about the user.</description>\n"
    "<when_to_save>When you learn something lasting about the user: their role, expertise, goals or preferences.</when_to_save>\n"
    "<how_to_use>Shape tone, depth and defaults of your answers.</how_to_use>\n"
    "<examples>\n"
    "user: I'm a data scientist, mostly Python, new to Rust.\n"
    "assistant: [saves a user memory: data scientist, fluent in Python, new to Rust — explain Rust concepts via Python "
    "analogies]\n"
    "user: I manage the orchard on weekends only.\n"
    "assistant: [saves a user memory: works on the orchard on weekends]\n"
    "</examples>\n"
    "</type>\n"
    "<type>\n"
    "<name>feedback</name>\n"
    "<description>Guidance on how to work: from corrections (\"don't do X\") and from quiet confirmations alike (the "
    "user accepting an unusual choice without comment).</description>\n"
    "<when_to_save>When the user corrects you, states a rule, or confirms an approach worth repeating.</when_to_save>\n"
    "<how_to_use>Treat as constraints on how you work.</how_to_use>\n"
    "<body_structure>Lead with the rule, then a **Why:** line and a **How to apply:** line.</body_structure>\n"
    "<examples>\n"
    "user: Stop summarising what you did at the end of every answer.\n"
    "assistant: [saves a feedback memory: no closing summaries. **Why:** the user reads the diff. **How to apply:** end "
    "answers after the last substantive point]\n"
    "user: Yes, one commit per change was right.\n"
    "assistant: [saves a feedback memory: keep commits small, one per change]\n"
    "</examples>\n"
    "</type>\n"
    "<type>\n"
    "<name>project</name>\n"
    "<description>Ongoing work, goals, deadlines and incidents that cannot be derived from the code or its history. Turn "
    "relative dates into absolute ones.</description>\n"
    "<when_to_save>When you learn about a goal, a deadline, a decision or an incident that later conversations need.</when_to_save>\n"
    "<how_to_use>Give context to requests about that work.</how_to_use>\n"
    "<body_structure>Lead with the fact, then a **Why:** line and a **How to apply:** line.</body_structure>\n"
    "<examples>\n"
    "user: The release is next Friday, so no schema changes after Monday.\n"
    "assistant: [saves a project memory with the absolute dates of the release and the schema freeze]\n"
    "user: Production went down yesterday because of the cache.\n"
    "assistant: [saves a project memory about the cache incident with its date]\n"
    "</examples>\n"
    "</type>\n"
    "<type>\n"
    "<name>reference</name>\n"
    "<description>Pointers to where information lives in external systems: trackers, dashboards, documents, "
    "channels.</description>\n"
    "<when_to_save>When the user tells you where something is kept.</when_to_save>\n"
    "<how_to_use>Cite the pointer when that information is needed.</how_to_use>\n"
    "<examples>\n"
    "user: Bugs are tracked in the \"Backend\" board of our tracker.\n"
    "assistant: [saves a reference memory: backend bugs live in the \"Backend\" board]\n"
    "user: The on-call runbook is the wiki page \"Ops/Runbook\".\n"
    "assistant: [saves a reference memory pointing to the runbook page]\n"
    "</examples>\n"
    "</type>\n"
    "</types>";

const char *const kWhatNotToSave =
    "## What NOT to save in memory\n\n"
    "- Code patterns, architecture, file paths and project structure: they can be read from the project.\n"
    "- Git history and who changed what.\n"
    "- Debugging recipes and fixes: the fix is in the code.\n"
    "- Anything already written in INSTRUCTIONS.md files.\n"
    "- Ephemeral details of the current task.\n\n"
    "These exclusions hold even when the user asks you to save such things. When asked to remember a list or a summary "
    "of activity, ask what was surprising or important about it and keep that instead.";

const char *const kWhenToAccess =
    "## When to access memories\n\n"
    "- When memories seem relevant, or the user refers to earlier work.\n"
    "- Always when the user asks you to check, recall or remember.\n"
    "- When the user says to ignore memory, proceed as if MEMORY.md were empty.\n"
    "- Memories can be stale: verify them against the current files before relying on them, and fix or remove a stale "
    "note rather than act on it.";

const char *const kBeforeRecommending =
    "## Before recommending from memory\n\n"
    "A note naming a file, function or flag only says that it existed when the note was written. Check that the file "
    "exists or grep for the name before recommending it, and verify before the user acts on it. \"The memory says X "
    "exists\" is not the same as \"X exists now.\" For questions about recent or current state, prefer `git log` or the "
    "code over a remembered snapshot.";

const char *const kOtherPersistence =
    "## Memory and other forms of persistence\n\n"
    "Memory is for what later conversations need. To agree on an approach within the current conversation use a plan, "
    "and to track its steps use tasks — not memory.";

}  // namespace

QString memoryHowToSaveSection(const QString &dir) {
    QStringList lines;
    lines << QStringLiteral("## How to save memories") << QString()
          << QStringLiteral("Memory files live under your per-user memory dir: `") + dir +
                 QStringLiteral("`. Write each memory to its own file there (e.g. `") + dir +
                 QStringLiteral("/user_role.md`, `") + dir + QStringLiteral("/feedback_testing.md`) using this frontmatter format:")
          << QString() << QStringLiteral("```markdown") << QStringLiteral("---") << QStringLiteral("name: {{memory name}}")
          << QStringLiteral("description: {{one-line description \u2014 used to decide relevance in future conversations, so be specific}}")
          << QStringLiteral("type: {{user, feedback, project, reference}}")
          << QStringLiteral("applies_to: {{all, macos, windows, linux, or this machine's label from the Runtime Context Device line}}")
          << QStringLiteral("---") << QString()
          << QStringLiteral("{{memory content \u2014 for feedback/project types, structure as: rule/fact, then **Why:** and **How to apply:** lines}}")
          << QStringLiteral("```") << QString()
          << QStringLiteral("- Keep the name, description, and type fields in memory files up-to-date with the content")
          << QStringLiteral("- Organize memory semantically by topic, not chronologically")
          << QStringLiteral("- Update or remove memories that turn out to be wrong or outdated")
          << QStringLiteral("- Do not write duplicate memories. First check if there is an existing memory you can update before writing a new one.")
          << QStringLiteral(
                 "- `applies_to` is required. Your memory is shared with the user's other machines, but many facts are only true "
                 "on one of them. Use `all` for facts about the user, their preferences, and pointers to external systems. Use "
                 "an OS name (`macos`, `windows`, `linux`) for things true of every machine running that OS (shell quirks, "
                 "package managers, path conventions). Use this machine's label \u2014 copied exactly from the Device line of "
                 "the Runtime Context \u2014 for things tied to this machine: local file paths, installed software and "
                 "versions, checked-out projects, hardware. When a fact might not hold on the user's other machines, scope it.")
          << QStringLiteral(
                 "- Notes scoped to other machines are hidden from your memory index on purpose. Never modify or delete them, "
                 "and never treat a file or tool being absent on this machine as evidence that such a note is wrong. If you "
                 "have something to record for this machine, write a separate note with its own file name.");
    return lines.join(u'\n') + QLatin1Char('\n');
}

QString memorySearchingPastContextSection(const QString &dir) {
    return QStringLiteral("## Searching past context\n\nWhen looking for past context:\n1. Search your memory directory for "
                          "topic files (if the auto-injected memories feel incomplete):\n   Grep with pattern=\"<search term>\" "
                          "and path=\"") +
           dir +
           QStringLiteral("\" (glob=\"*.md\").\n2. Search past chat conversations:\n   session_search_tool with query=\"<search "
                          "term>\" \u2014 it returns only genuine user/assistant messages.\n\nUse narrow search terms (error "
                          "messages, file paths, function names) rather than broad keywords.\n");
}

QString memoryTypesSection() { return QString::fromUtf8(kMemoryTypes); }

QString memoryWhatNotToSaveSection() { return QString::fromUtf8(kWhatNotToSave); }

QString buildMemoryGuidelines(const QString &dir) {
    const QStringList sections{QString::fromUtf8(kMemorySystemIntro),  QString::fromUtf8(kMemoryTypes),
                               QString::fromUtf8(kWhatNotToSave),      memoryHowToSaveSection(dir),
                               QString::fromUtf8(kWhenToAccess),       QString::fromUtf8(kBeforeRecommending),
                               QString::fromUtf8(kOtherPersistence),   memorySearchingPastContextSection(dir)};
    QStringList trimmed;
    for (const QString &section : sections) trimmed << ecmaTrim(section);
    return trimmed.join(QStringLiteral("\n\n"));
}

QString memorySelectorSystemPrompt() {
    return QStringLiteral(
        "You are selecting long-term memories that will help an AI assistant answer a user's query.\n"
        "You see the user's query and a list of memory files, each with its type, modification time and description.\n"
        "Return the file names of up to 5 memories whose bodies are clearly worth loading for this query.\n\n"
        "Rules:\n"
        "- Include only memories that are clearly useful given their type and description; if nothing fits, the empty "
        "list ([]) is the right answer.\n"
        "- Be discerning: leave out memories that are only tangentially related.\n"
        "- When the query mentions a tool that is already in active use (see the recently used tools), do not select "
        "reference or how-to memories about that tool, but do select feedback or warning memories about it.\n\n"
        "Output: a single JSON object with one field `selected_filenames`, an\narray of strings. Each string must be the "
        "exact filename from the\ninput list (case-sensitive, includes the `.md` extension).");
}

}  // namespace tl
