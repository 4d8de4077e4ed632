// The transcript's tool vocabulary (verbs, categories, count labels, memory predicates) and the
// resolution of a call's card header and result from the tool and its result message.
#include <gtest/gtest.h>

#include "chat_session/cc_tool_summary.h"
#include "feature_flags.h"
#include "support/fake_tool.h"
#include "tool_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Builds the JSON object a tool call would carry as its arguments. Each value is stored as a JSON
// string, so a row that needs another type, such as the numeric command in the category table, has
// to spell out its Json directly.
Json args(std::initializer_list<std::pair<const char *, const char *>> pairs) {
    // Starting from an explicit object matters: a default Json is null, and an empty list of pairs
    // would then yield null instead of {}.
    Json j = Json::object();
    // Assignment through the key means that a key given twice keeps its last value.
    for (const auto &[k, v] : pairs) j[k] = v;
    return j;
}

// The path has the shape the memory predicates look for: a projects directory, one project
// segment, then memory, then a note. Changing any of these parts would turn the memory cases below
// into ordinary file cases.
const char *const kMemoryNote = "/home/u/.tolvane/projects/p1/memory/likes_tea.md";

// Sets the flag for one scope. The overrides are shared by the whole process, so without the reset
// in the destructor a value set here would leak into whichever test runs next, even when an
// assertion leaves the test early.
struct FlagGuard {
    explicit FlagGuard(bool memoryDetailUi) {
        // Clears what an earlier test may have left before setting the one flag, so the test
        // starts from defaults plus this override.
        resetFeatureFlagsForTesting();
        setFeatureFlagOverrides(Json{{"memory_detail_ui", memoryDetailUi}});
    }
    ~FlagGuard() { resetFeatureFlagsForTesting(); }
};

}  // namespace

// The lookup takes the whole name and respects case: "Grep" gives "searched" while "grep" comes
// back as it went in. A tool missing from the vocabulary therefore shows its raw name rather than
// an empty title.
TEST(ToolVocabulary, VerbsForKnownToolsAndNamesOtherwise) {
    const struct { const char *name; const char *verb; } cases[] = {
        {"Grep", "searched"}, {"Glob", "searched"}, {"g_inventory_query", "searched"}, {"Read", "read"},
        {"Write", "wrote"}, {"Edit", "edited"}, {"Bash", "ran"}, {"WebFetch", "fetched"},
        {"orchard_query_care_logs", "queried"}, {"orchard_summarize", "summarised"}, {"TaskUpdate", "updated"},
        {"CronDelete", "deleted"}, {"orchard_log_pest", "logged"}, {"cooking_get_recipe", "found"},
        {"g_inventory_add", "added"}, {"g_episode_save", "saved"}, {"CronCreate", "scheduled"}, {"TaskOutput", "checked"},
        {"g_schedule_complete", "completed"}, {"g_schedule_archive", "archived"}, {"read_mcp_resource", "read MCP"},
        {"list_mcp_resources", "listed MCP"}, {"Skill", "used"}, {"TaskCreate", "created"}, {"TaskStop", "stopped"},
        {"Agent", "spawned"}, {"SendMessage", "messaged"}, {"switch_project_tool", "switched"},
        {"AskUserQuestion", "asked"}, {"snip_tool", "snipped"},
        // Unknown names, MCP tools among them, come back unchanged.
        {"mcp__github__create_issue", "mcp__github__create_issue"}, {"Delete", "Delete"}, {"grep", "grep"},
    };
    // An EXPECT does not stop the loop, so one run reports every wrong row, and the streamed name
    // tells which row it was.
    for (const auto &c : cases) EXPECT_EQ(userFacingToolName(c.name), QString::fromUtf8(c.verb)) << c.name;
}

// Bash is the one tool here whose category depends on its command text. "rg foo src | head -5"
// holds a searching and a reading command and counts as a search. A missing or non-string command
// must give the plain bash category, not an exception. Names are matched whole, so "mcp__x__Read"
// is not a read but lands in write, as Agent does.
TEST(ToolVocabulary, CategoriesByNameAndBashCommand) {
    // With the flag off the memory categories are active, so the Read and Write rows also show
    // that a path outside a memory directory keeps its ordinary category.
    FlagGuard flags(false);
    const struct { const char *name; Json arguments; ToolCategory category; } cases[] = {
        {"Bash", args({{"command", "rg foo src | head -5"}}), ToolCategory::search},  // search wins over read
        {"Bash", args({{"command", "cat README.md"}}), ToolCategory::read},
        {"Bash", args({{"command", "ls -la"}}), ToolCategory::list},
        {"Bash", args({{"command", "cmake --build build"}}), ToolCategory::bash},
        {"Bash", Json::object(), ToolCategory::bash},
        {"Bash", Json{{"command", 5}}, ToolCategory::bash},
        {"Grep", Json::object(), ToolCategory::search},
        {"WebFetch", Json::object(), ToolCategory::search},
        {"LSP", Json::object(), ToolCategory::lsp},
        {"Read", args({{"file_path", "/tmp/a.txt"}}), ToolCategory::read},
        {"TaskGet", Json::object(), ToolCategory::read},
        {"TaskList", Json::object(), ToolCategory::list},
        {"g_schedule_list", Json::object(), ToolCategory::list},
        {"Skill", Json::object(), ToolCategory::meta},
        {"snip_tool", Json::object(), ToolCategory::meta},
        {"Write", args({{"file_path", "/tmp/a.txt"}}), ToolCategory::write},
        {"Agent", Json::object(), ToolCategory::write},
        {"mcp__x__Read", Json::object(), ToolCategory::write},
    };
    // The name alone would not identify a failing Bash row, since several rows share it, so the
    // arguments are printed too.
    for (const auto &c : cases)
        EXPECT_EQ(toolCategory(c.name, c.arguments), c.category) << c.name << " " << c.arguments.dump();
}

// A running label starts with a capital and uses the -ing form, a finished one is lower case and
// in the past tense, so (2, memoryDelete, true) gives "Forgetting 2 memories" and (1,
// memoryDelete, false) gives "forgot 1 memory". Write has no verb in either tense, and meta yields
// an empty label whatever its count.
TEST(ToolVocabulary, CountLabelsInBothTenses) {
    const struct { int count; ToolCategory category; bool running; const char *label; } cases[] = {
        {1, ToolCategory::search, false, "searched for 1 pattern"}, {4, ToolCategory::search, true, "Searching for 4 patterns"},
        {1, ToolCategory::read, true, "Reading 1 file"}, {3, ToolCategory::read, true, "Reading 3 files"},
        {3, ToolCategory::read, false, "read 3 files"}, {2, ToolCategory::lsp, false, "inspected 2 symbols"},
        {1, ToolCategory::lsp, true, "Inspecting 1 symbol"}, {2, ToolCategory::list, false, "listed 2 directories"},
        {1, ToolCategory::list, true, "Listing 1 directory"}, {1, ToolCategory::bash, false, "ran 1 bash command"},
        {5, ToolCategory::bash, true, "Running 5 bash commands"}, {1, ToolCategory::write, true, "1 write"},
        {2, ToolCategory::write, false, "2 writes"}, {2, ToolCategory::write, true, "2 writes"},
        {1, ToolCategory::memoryWrite, true, "Writing 1 memory"}, {2, ToolCategory::memoryWrite, false, "wrote 2 memories"},
        {1, ToolCategory::memoryRead, false, "recalled 1 memory"}, {3, ToolCategory::memoryRead, true, "Recalling 3 memories"},
        {1, ToolCategory::memorySearch, false, "searched 1 memory"}, {2, ToolCategory::memorySearch, true, "Searching 2 memories"},
        {1, ToolCategory::memoryDelete, false, "forgot 1 memory"}, {2, ToolCategory::memoryDelete, true, "Forgetting 2 memories"},
        {1, ToolCategory::meta, false, ""}, {7, ToolCategory::meta, true, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(categoryToolLabel(c.count, c.category, c.running), QString::fromUtf8(c.label)) << c.label;
    // A count of zero gives an empty label in both tenses, not "read 0 files".
    for (auto category : {ToolCategory::search, ToolCategory::read, ToolCategory::write, ToolCategory::memoryDelete})
        for (bool running : {false, true}) EXPECT_TRUE(categoryToolLabel(0, category, running).isEmpty());
}

// A memory category replaces the ordinary one for the same tool: Write on a note is memoryWrite,
// not write. The flag works the other way round from what one might expect, because these
// categories exist while memory_detail_ui is off and vanish when it is on.
TEST(ToolVocabulary, MemoryPredicatesFollowTheirArgumentsAndTheFlag) {
    FlagGuard flags(false);
    // Agent memory has one more level, the agent's own directory, between agent-memory and the
    // note, and a note there must count as well.
    const char *agentMemory = "/home/u/.tolvane/projects/p1/agent-memory/reviewer/notes.md";
    // Searches name the directory itself, with no trailing slash and no file, so the directory
    // check must accept the bare path.
    const char *memoryDir = "/home/u/.tolvane/projects/p1/memory";
    EXPECT_EQ(toolCategory("Write", args({{"file_path", kMemoryNote}})), ToolCategory::memoryWrite);
    // Edit is recognised through "path" as well as "file_path", unlike Delete, which a few lines
    // further down is recognised through "file_path" alone.
    EXPECT_EQ(toolCategory("Edit", args({{"path", kMemoryNote}})), ToolCategory::memoryWrite);
    EXPECT_EQ(toolCategory("Edit", args({{"file_path", agentMemory}})), ToolCategory::memoryWrite);
    EXPECT_EQ(toolCategory("Read", args({{"file_path", kMemoryNote}})), ToolCategory::memoryRead);
    EXPECT_EQ(toolCategory("Delete", args({{"file_path", kMemoryNote}})), ToolCategory::memoryDelete);
    EXPECT_EQ(toolCategory("Grep", args({{"path", memoryDir}})), ToolCategory::memorySearch);
    EXPECT_TRUE(isMemoryTool("Glob", args({{"path", memoryDir}})));

    // Only the argument each predicate reads counts.
    EXPECT_FALSE(isMemoryDelete("Delete", args({{"path", kMemoryNote}})));
    // A search is judged by "path" only, so the same directory under "file_path" makes this an
    // ordinary Grep.
    EXPECT_FALSE(isMemorySearch("Grep", args({{"file_path", memoryDir}})));
    // The index and ordinary files are not memory notes; Bash never is a memory operation.
    EXPECT_FALSE(isMemoryRead("Read", args({{"file_path", "/home/u/.tolvane/projects/p1/memory/MEMORY.md"}})));
    // A segment called memory is not enough. This path has no projects directory and project
    // segment before it, so the write stays an ordinary one.
    EXPECT_FALSE(isMemoryWriteOrEdit("Write", args({{"file_path", "/tmp/memory/x.md"}})));
    // The temporary string lives until the full expression ends, which is long enough for args to
    // copy the characters into the JSON object.
    EXPECT_FALSE(isMemoryTool("Bash", args({{"command", std::string("cat ").append(kMemoryNote).c_str()}})));
    // A call without arguments must be answered with false, not fail on the missing key.
    EXPECT_FALSE(isMemoryWriteOrEdit("Write", Json::object()));

    // The override is changed while the guard is still in scope, so its destructor also undoes
    // this value. The same calls that were memory operations above must now fall back to write and
    // read.
    setFeatureFlagOverrides(Json{{"memory_detail_ui", true}});
    EXPECT_EQ(toolCategory("Write", args({{"file_path", kMemoryNote}})), ToolCategory::write);
    EXPECT_EQ(toolCategory("Read", args({{"file_path", kMemoryNote}})), ToolCategory::read);
    EXPECT_FALSE(isMemoryTool("Grep", args({{"path", memoryDir}})));
}

// The match works on whole path segments. "/home/u/projects/p1/memory" passes,
// "/home/u/projects/memory" lacks the project segment, and "memoryx" only begins like the right
// name. A relative path may start directly with memory, backslashes separate segments like
// slashes, and the empty path is outside.
TEST(ToolVocabulary, MemoryDirectoryTest) {
    const struct { const char *path; bool in; } cases[] = {
        {"memory", true}, {"memory/a.md", true}, {"/home/u/projects/p1/memory", true},
        {"C:\\Users\\u\\projects\\p1\\memory\\x.md", true}, {"/home/u/memory", false}, {"/home/u/projects/memory", false},
        {"/home/u/projects/p1/memoryx", false}, {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isInMemoryDir(c.path), c.in) << c.path;
}

// ---- card resolution ----------------------------------------------------------------------

namespace {

/// A tool with the card hooks a test sets.
class CardTool : public test::FakeTool {
public:
    using FakeTool::FakeTool;
    // Receives the data of a successful result, already taken out of its envelope. While it is
    // unset the tool offers no card.
    std::function<std::optional<ToolCardResult>(const Json &)> resultCard;
    // Receives the whole error envelope, so a test can decide by the "error" code whether the tool
    // has a card of its own.
    std::function<std::optional<ToolCardResult>(const Json &)> errorCard;
    // Receives the input of the refused call and not the result, because a refusal carries nothing
    // the tool produced.
    std::function<std::optional<ToolCardResult>(const Json &)> rejectedCard;
    // Makes the title lookup throw, to show that a tool failing on its input does not take the
    // card header down with it.
    bool throwOnName = false;

    QString userFacingName(const Json &input) const override {
        if (throwOnName) throw std::runtime_error("unexpected input");
        return FakeTool::userFacingName(input);
    }
    // Calling an empty std::function throws std::bad_function_call, so each hook is tested first
    // and an unset one answers nullopt. The second argument is ignored, so these cards look the
    // same in every display mode.
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool) const override {
        return resultCard ? resultCard(data) : std::nullopt;
    }
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json &envelope, bool) const override {
        return errorCard ? errorCard(envelope) : std::nullopt;
    }
    std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json &input, bool) const override {
        return rejectedCard ? rejectedCard(input) : std::nullopt;
    }
};

// Fills in the summary only. The error and rejection marks keep their defaults, which lets a test
// tell this card from a generic one by its text alone.
ToolCardResult summaryCard(const char *s) {
    ToolCardResult r;
    r.summary = QString::fromUtf8(s);
    return r;
}

// Builds a failure envelope. Leaving out the message omits the key, while passing "" keeps the key
// with an empty text. The error table needs both forms: a bare AskDenied reads "Denied", and an
// ExecutionError with an empty message shows its code.
Json errorEnv(const char *code, std::optional<const char *> message = std::nullopt) {
    Json j{{"ok", false}, {"error", code}};
    if (message) j["message"] = *message;
    return j;
}

}  // namespace

// A registered tool supplies title and subtitle itself, and lacking one of them can hide the card.
// The vocabulary's verb steps in only when there is no tool to ask or when the tool throws.
TEST(ToolCardResolution, Headers) {
    ToolRegistry registry;
    auto plain = std::make_shared<CardTool>(QStringLiteral("Plain"));
    plain->facingName = QStringLiteral("Plain tool");
    plain->rendering = QStringLiteral("a.txt");
    auto emptySubtitle = std::make_shared<CardTool>(QStringLiteral("NoSub"));
    emptySubtitle->facingName = QStringLiteral("No sub");
    // An empty rendering is not the same as none. It keeps the header and drops the subtitle,
    // while the "Hidden" tool, whose rendering is never set, gets no header at all.
    emptySubtitle->rendering = QString();
    auto hiddenBySubtitle = std::make_shared<CardTool>(QStringLiteral("Hidden"));
    hiddenBySubtitle->facingName = QStringLiteral("Hidden");
    auto hiddenByTitle = std::make_shared<CardTool>(QStringLiteral("Untitled"));
    hiddenByTitle->rendering = QStringLiteral("x");
    // Registered under a name the vocabulary knows, so the fallback is visible: "edited" can only
    // come from the verb table, whereas an unknown name would merely be repeated.
    auto throwing = std::make_shared<CardTool>(QStringLiteral("Edit"));
    throwing->throwOnName = true;
    for (auto t : {plain, emptySubtitle, hiddenBySubtitle, hiddenByTitle, throwing}) registry.registerTool(t);

    // The registry is a pointer in each row so that one row can pass null, which must behave like
    // a registry without the tool.
    const struct { const ToolRegistry *registry; const char *name; std::optional<ToolCardHeader> header; } cases[] = {
        {&registry, "Plain", ToolCardHeader{"Plain tool", QStringLiteral("a.txt")}},
        {&registry, "NoSub", ToolCardHeader{"No sub", std::nullopt}},
        {&registry, "Hidden", std::nullopt},
        {&registry, "Untitled", std::nullopt},
        {&registry, "Grep", ToolCardHeader{"searched", std::nullopt}},           // not registered: the verb
        {&registry, "mcp__s__t", ToolCardHeader{"mcp__s__t", std::nullopt}},
        {nullptr, "Plain", ToolCardHeader{"Plain", std::nullopt}},               // no registry: no tool
        {&registry, "Edit", ToolCardHeader{"edited", std::nullopt}},             // a throwing tool falls back
    };
    for (const auto &c : cases) EXPECT_EQ(resolveToolCardHeader(c.registry, c.name, Json::object()), c.header) << c.name;
}

// The tool is registered with no hook set, so each hook answers nullopt and the generic wording
// applies. The rows also cover an unregistered name, which must get the same error and refusal
// cards.
TEST(ToolCardResolution, ErrorEnvelopesWithoutToolCards) {
    ToolRegistry registry;
    auto tool = std::make_shared<CardTool>(QStringLiteral("Plain"));
    registry.registerTool(tool);
    struct Case {
        const char *label;
        const char *name;
        Json envelope;
        bool verbose;
        std::optional<QString> summary;
        // An empty optional means that the card must have no detail at all, which is a stricter
        // demand than an empty text.
        std::optional<QString> detail;
        // Error and rejection are separate marks. A cancelled or denied call is a rejection and no
        // error, a failed one is an error and no rejection, and AskDenied or a declined question
        // is neither.
        bool isError;
        bool isRejected;
    };
    const Case cases[] = {
        {"ask denied with message", "Plain", errorEnv("AskDenied", "Not now"), false, "Not now", {}, false, false},
        {"ask denied bare", "Plain", errorEnv("AskDenied"), false, "Denied", {}, false, false},
        {"declined question", "AskUserQuestion", errorEnv("UserCancelled", "x"), false, "User declined to answer questions", {}, false, false},
        {"cancelled", "Plain", errorEnv("UserCancelled"), false, "Interrupted · What should the app do instead?", {}, false, true},
        {"permission denied", "Plain", errorEnv("PermissionDenied", "no"), true, "Interrupted · What should the app do instead?", {}, false, true},
        {"hook denied, unknown tool", "Nope", errorEnv("HookDenied"), false, "Interrupted · What should the app do instead?", {}, false, true},
        {"validation, compact", "Plain", errorEnv("InputValidationError", "file_path: required"), false, "Invalid tool parameters", {}, true, false},
        {"validation, verbose", "Plain", errorEnv("InputValidationError", "file_path: required"), true, "Error: file_path: required", {}, true, false},
        {"two lines, String: detail dropped", "Plain", errorEnv("ExecutionError", "boom\nString: boom"), false, "Error: boom", {}, true, false},
        {"two lines, detail kept", "Plain", errorEnv("ExecutionError", "Error: boom\n  at line 3  \n"), false, "Error: boom", "at line 3", true, false},
        {"cancelled message unchanged", "Plain", errorEnv("Interrupted", "Cancelled: by user"), false, "Cancelled: by user", {}, true, false},
        {"code when no message", "Plain", errorEnv("ExecutionError", ""), false, "Error: ExecutionError", {}, true, false},
        {"unknown tool still gets errors", "Nope", errorEnv("ExecutionError", "bad"), false, "Error: bad", {}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = resolveToolCardResult(&registry, c.name, c.envelope, Json::object(), c.verbose);
        // Fatal on purpose, since the next lines dereference the card.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->summary, c.summary);
        EXPECT_EQ(r->body, c.detail);
        EXPECT_EQ(r->isError, c.isError);
        EXPECT_EQ(r->isRejection, c.isRejected);
    }
    // A call that still awaits confirmation has no outcome yet, so this code gives no card, unlike
    // the codes in the table.
    EXPECT_FALSE(resolveToolCardResult(&registry, "Plain", errorEnv("AwaitingUserConfirmation"), Json::object(), false));
}

TEST(ToolCardResolution, ToolCardsTakeOverWhereTheyExist) {
    ToolRegistry registry;
    auto tool = std::make_shared<CardTool>(QStringLiteral("Write"));
    // Reads "n" from whatever the resolver hands over as data, and "?" would show that the wrong
    // level of the envelope was passed. The text pointer is valid during the call, and summaryCard
    // copies it.
    tool->resultCard = [](const Json &data) { return summaryCard(("wrote " + data.value("n", std::string("?"))).c_str()); };
    // Claims one code and declines the rest with nullopt, which sends the resolver on to the
    // generic text. The return type is spelled out because the two returns have different types,
    // which a lambda cannot deduce.
    tool->errorCard = [](const Json &env) -> std::optional<ToolCardResult> {
        if (env.value("error", std::string()) == "Mine") return summaryCard("own error");
        return std::nullopt;
    };
    tool->rejectedCard = [](const Json &input) { return summaryCard(("rejected " + input.value("file_path", std::string())).c_str()); };
    registry.registerTool(tool);
    const Json input{{"file_path", "a.txt"}};

    EXPECT_EQ(resolveToolCardResult(&registry, "Write", Json{{"ok", true}, {"data", {{"n", "3"}}}}, input, false)->summary, "wrote 3");
    // An object without "ok" is no envelope, so the whole object is passed to the tool as its
    // data.
    EXPECT_EQ(resolveToolCardResult(&registry, "Write", Json{{"n", "bare"}}, input, false)->summary, "wrote bare");
    EXPECT_EQ(resolveToolCardResult(&registry, "Write", errorEnv("Mine", "m"), input, false)->summary, "own error");
    EXPECT_EQ(resolveToolCardResult(&registry, "Write", errorEnv("Other", "m"), input, false)->summary, "Error: m");
    // A cancellation goes to the rejection hook with the call's input, hence the file name in the
    // text. Without that hook the generic "Interrupted" line would appear.
    EXPECT_EQ(resolveToolCardResult(&registry, "Write", errorEnv("UserCancelled"), input, false)->summary, "rejected a.txt");
    // A successful result of a tool the registry does not know has no card.
    EXPECT_FALSE(resolveToolCardResult(&registry, "Unknown", Json{{"ok", true}, {"data", {{"n", "3"}}}}, input, false));
    EXPECT_FALSE(resolveToolCardResult(nullptr, "Write", Json{{"ok", true}, {"data", Json::object()}}, input, false));
}

// A result can arrive as a structured value, as JSON text in the content, or as plain text. The
// order in which these are tried decides the card, and each case uses a different marker text so
// that the source can be read off the summary.
TEST(ToolCardResolution, FromTheResultMessage) {
    ToolRegistry registry;
    auto tool = std::make_shared<CardTool>(QStringLiteral("Plain"));
    // The default text "structured" appears if the hook is called with data that has no "s", so a
    // case that picked the wrong source would not pass by chance.
    tool->resultCard = [](const Json &data) { return summaryCard(data.value("s", std::string("structured")).c_str()); };
    registry.registerTool(tool);
    const Json none = Json::object();

    // The structured result wins over the content.
    EXPECT_EQ(tryResolveToolResult(&registry, "Plain", QStringLiteral("{\"s\":\"content\"}"), none, false,
                                   Json{{"ok", true}, {"data", {{"s", "tool"}}}}, false)->summary, "tool");
    // An empty structured result falls back to the content, decoded when it is an object.
    EXPECT_EQ(tryResolveToolResult(&registry, "Plain", QStringLiteral("{\"ok\":true,\"data\":{\"s\":\"content\"}}"), none, false,
                                   Json::object(), false)->summary, "content");
    // No result yet.
    EXPECT_FALSE(tryResolveToolResult(&registry, "Plain", std::nullopt, none, false, std::nullopt, false));
    // Empty content counts as no result, just like missing content.
    EXPECT_FALSE(tryResolveToolResult(&registry, "Plain", QString(), none, false, std::nullopt, false));
    // Plain text: the detail for the read and search tools, the summary for every other one.
    for (const char *name : {"Read", "Grep", "Glob"}) {
        // None of these three names is registered, so the placement of the text depends on the
        // name alone and needs no tool.
        const auto r = tryResolveToolResult(&registry, name, QStringLiteral("1\tline"), none, false, std::nullopt, false);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->summary);
        EXPECT_EQ(r->body, "1\tline");
    }
    // The content parses as JSON but is an array. Only an object is treated as a result, so this
    // stays plain text and goes into the summary.
    const auto text = tryResolveToolResult(&registry, "Unknown", QStringLiteral("[1,2]"), none, true, std::nullopt, false);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->summary, "[1,2]");
    // Plain text has no error code to judge by, so the mark comes from the error flag passed with
    // the message.
    EXPECT_TRUE(text->isError);
    EXPECT_FALSE(text->isRejection);
    // A JSON object from an unknown tool with no error gives no card.
    EXPECT_FALSE(tryResolveToolResult(&registry, "Unknown", QStringLiteral("{\"a\":1}"), none, false, std::nullopt, false));
}

}  // namespace TL_UNITY_ID
