// Glob, Grep, ToolSearch and session search as the model calls them.
#include <gtest/gtest.h>

#include "services/search/file_search_service.h"
#include "services/search/ripgrep_search_engine.h"
#include "services/search/search_tree.h"
#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "support/peer_required.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/session_search_tool.h"
#include "tools/tool_search_tool.h"
#include "utils/settings/project_path_store.h"

#include <QDateTime>
#include <QSet>
#include <QStandardPaths>
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using test::runTask;

// Runs the Glob and Grep tools over a temporary tree and, where it can, takes the expected values
// from running rg directly on that tree. SetUp finds rg first because engine() wraps that path,
// then maps project p1 to the tree so that the resolver's relative paths land in it.
class SearchToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
        if (rg.isEmpty()) TL_PEER_MISSING() << "rg is not installed";
        // Checked first because canonicalPath returns an empty string for a folder that does not
        // exist. Resolving links matters where the system's temporary folder is itself behind one.
        ASSERT_TRUE(appData.isValid());
        FileToolsSandbox::setAppDataRootForTesting(QDir(appData.path()).canonicalPath());
        paths.writeAll({{"p1", {tree.root, {}}}});
    }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }
    // The resolver gets a pointer to the fixture's store, so tools built from it must not outlive
    // the fixture. The tests keep them as locals.
    ToolPathResolver resolver() const { return ToolPathResolver(QStringLiteral("alice"), QStringLiteral("p1"), true, &paths); }
    SearchEnginePtr engine() const { return std::make_shared<RipgrepSearchEngine>(rg); }
    // Goes straight to execute, so validateInput is not part of this path and has its own tests.
    Json run(AiTool &tool, const Json &input) { return runTask(tool.execute(input)).data; }

    QString rg;
    QTemporaryDir appData;
    test::SearchTree tree;
    ProjectPathStore paths;
};

TEST_F(SearchToolsTest, GlobToolListsLikeRipgrepAndTruncates) {
    GlobTool tool(engine(), resolver(), [] { return QStringLiteral("alice"); });
    const Json data = run(tool, Json{{"pattern", "**/*.txt"}});
    // The names are compared as an ordered list, so the direct call needs the same sort, and it
    // must include ignored and hidden files as the tool does.
    const QStringList direct = tree.rg({"--files", "--glob", "**/*.txt", "--sort=modified", "--no-ignore", "--hidden", "."});
    EXPECT_EQ(data["numFiles"], 100);
    EXPECT_EQ(data["truncated"], true);
    QStringList names;
    for (const Json &f : data["filenames"]) names << QString::fromStdString(f.get<std::string>());
    // The tool stops at 100 names, and they must be the first 100 of rg's order, not just any 100.
    EXPECT_EQ(names, direct.mid(0, 100));
    // "filenames" holds paths relative to the root, while "search_files" carries the absolute form
    // of the same entry.
    EXPECT_EQ(data["search_files"][0]["abs"].get<std::string>(), (tree.root + u'/' + names.first()).toStdString());
    EXPECT_TRUE(tool.formatToolResult(data).endsWith("\n(Results are truncated. Consider using a more specific path or pattern.)"));
    // isResultTruncated reads the full envelope, unlike formatToolResult, which takes only the
    // data, so the data is wrapped again here.
    EXPECT_TRUE(tool.isResultTruncated(successEnvelope(data)));

    const Json none = run(tool, Json{{"pattern", "*.nothing"}});
    EXPECT_EQ(tool.formatToolResult(none), "No files found");
    EXPECT_EQ(tool.buildToolResultCard(none, false)->summary, "Found 0 files");
    // With nothing found the card has a summary but no body.
    EXPECT_FALSE(tool.buildToolResultCard(none, false)->body);
}

TEST_F(SearchToolsTest, GlobToolValidation) {
    GlobTool tool(engine(), resolver(), [] { return QStringLiteral("alice"); });
    // Message and code are compared only for rows that fail, so passing rows carry fillers. "A"
    // differs from the existing "a" only in case and gets a suggestion, while "zzz" gets none. The
    // path with two leading slashes passes without the missing-directory error.
    const struct { const char *path; bool ok; const char *message; qint64 code; } cases[] = {
        {"A", false, "Directory does not exist: A. Did you mean a?", 1},
        {"zzz", false, "Directory does not exist: zzz.", 1},
        {"top.txt", false, "Path is not a directory: top.txt", 2},
        {"a/b", true, "", 0},
        {"//server/share", true, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const ToolValidation v = runTask(tool.validateInput(Json{{"pattern", "*"}, {"path", c.path}}));
        EXPECT_EQ(v.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(v.message, QString::fromUtf8(c.message));
            EXPECT_EQ(v.errorCode, c.code);
        }
    }
    // The limit is 50 characters including the ellipsis: 50 stay untouched, while 51 become 49
    // plus the ellipsis.
    EXPECT_EQ(shortenSearchSummary(QString(50, u'x')).size(), 50);
    EXPECT_EQ(shortenSearchSummary(QString(51, u'x')), QString(49, u'x') + QStringLiteral("…"));
}

TEST_F(SearchToolsTest, GrepToolModesAndTexts) {
    GrepTool tool(engine(), resolver(), [] { return QStringLiteral("alice"); });
    EXPECT_TRUE(tool.usesRipgrep());
    // The "type" parameter is offered only with the ripgrep engine; the built-in engine's schema
    // is checked below to lack it.
    EXPECT_TRUE(tool.parametersSchema()["properties"].contains("type"));

    const Json files = run(tool, Json{{"pattern", "needle"}});
    // Hidden files are searched but .git is left out. There is no --no-ignore here, so ignore
    // rules apply, unlike in the Glob listing.
    const QStringList direct = tree.rg({"--hidden", "-g", "!.git", "-l", "needle", "."});
    EXPECT_EQ(files["mode"], "files_with_matches");
    EXPECT_EQ(files["num_files"], qint64(direct.size()));
    EXPECT_TRUE(QString::fromStdString(files["output"].get<std::string>())
                    .startsWith(QStringLiteral("Found %1 files\n").arg(direct.size())));

    // An offset of 10 with a limit of 5 skips ten entries and returns the next five. The header
    // then counts the five returned, not all the matches, and the result counts as truncated.
    const Json paged = run(tool, Json{{"pattern", "needle"}, {"path", "many"}, {"head_limit", 5}, {"offset", 10}});
    EXPECT_EQ(paged["applied_limit"], 5);
    EXPECT_EQ(paged["applied_offset"], 10);
    EXPECT_TRUE(tool.isResultTruncated(successEnvelope(paged)));
    EXPECT_TRUE(QString::fromStdString(paged["output"].get<std::string>()).startsWith("Found 5 files limit: 5, offset: 10\n"));

    const Json count = run(tool, Json{{"pattern", "needle"}, {"output_mode", "count"}, {"path", "a"}});
    EXPECT_EQ(count["num_matches"], 4);  // one.txt twice, three.txt and deep.cpp once each; "NEEDLE" differs in case
    EXPECT_EQ(tool.buildToolResultCard(count, false)->summary, "Found 4 matches across 3 files");

    const Json content = run(tool, Json{{"pattern", "needle"}, {"output_mode", "content"}, {"path", "a/one.txt"},
                                        {"-B", 5}, {"context", 1}});
    EXPECT_EQ(content["output"], "a/one.txt:1:needle one\na/one.txt-2-filler\na/one.txt-3-filler\na/one.txt:4:needle again");
    EXPECT_EQ(content["num_lines"], 4);
}

TEST_F(SearchToolsTest, GrepToolErrorsAndValidation) {
    GrepTool tool(engine(), resolver(), [] { return QStringLiteral("alice"); });
    // Caught by hand because the message prefix is checked too. "(x" is an unclosed group, and
    // ADD_FAILURE reports the case where nothing is thrown.
    try {
        runTask(tool.execute(Json{{"pattern", "(x"}}));
        ADD_FAILURE() << "no error";
    } catch (const ToolArgumentError &e) {
        EXPECT_TRUE(e.message().startsWith("GrepError: ")) << e.message().toStdString();
    }
    EXPECT_THROW(runTask(tool.execute(Json{{"pattern", ""}})), ToolArgumentError);
    const ToolValidation v = runTask(tool.validateInput(Json{{"pattern", "x"}, {"path", "TOP.md"}}));
    // The suggestion looks past both case and extension: TOP.md leads to top.txt.
    EXPECT_EQ(v.message, QStringLiteral("Path does not exist: TOP.md. Did you mean top.txt?"));
    // Grep accepts a single file as its path, whereas Glob rejects this same file as not a
    // directory.
    EXPECT_TRUE(runTask(tool.validateInput(Json{{"pattern", "x"}, {"path", "top.txt"}})).ok);

    // Only the descriptive methods are called on this instance and no search is run, so the user
    // callback can stay empty.
    GrepTool builtin(std::make_shared<FileSearchService>(), resolver(), {});
    EXPECT_FALSE(builtin.usesRipgrep());
    EXPECT_FALSE(builtin.parametersSchema()["properties"].contains("type"));
    EXPECT_TRUE(builtin.description().startsWith("A powerful search tool for local files."));
}

// A deferred tool with a given name, description and hint.
class StubTool : public AiTool {
public:
    StubTool(QString name, QString description, std::optional<QString> hint, bool deferred)
        : _name(std::move(name)), _description(std::move(description)), _hint(std::move(hint)), _deferred(deferred) {}
    QString name() const override { return _name; }
    QString description() const override { return _description; }
    Json parametersSchema() const override { return Json::object(); }
    std::optional<QString> searchHint() const override { return _hint; }
    bool isDeferred() const override { return _deferred; }
    // Searching needs only the metadata above, so an empty outcome will do. The co_return makes
    // the body a coroutine that yields the Task.
    QCoro::Task<ToolOutcome> execute(Json) override { co_return ToolOutcome{}; }

private:
    QString _name, _description;
    std::optional<QString> _hint;
    bool _deferred;
};

TEST(ToolSearchTool, ScoringAndSelection) {
    std::vector<AiToolPtr> deferred{
        std::make_shared<StubTool>("WebFetch", "Fetch a web page and read it", std::nullopt, true),
        std::make_shared<StubTool>("LSP", "Code intelligence from language servers", QStringLiteral("go to definition"), true),
        std::make_shared<StubTool>("mcp__server__create_item", "Creates an item. a+b web.fetch", std::nullopt, true),
        std::make_shared<StubTool>("EnterPlanMode", "Plan before you act", std::nullopt, true),
    };
    const auto terms = [](const char *q) { return QString::fromUtf8(q).split(u' '); };
    // Scores add up over terms and fields. For "item", the word in the tool's name gives 10 and
    // the word in its description 2, so 12. "fet" earns 5 from the name alone, since a description
    // counts whole words only.
    const struct { const char *tool; const char *query; int score; } scores[] = {
        {"WebFetch", "web page", 14},   // 10 name word + 2 description, 2 description
        {"WebFetch", "fet", 5},         // part of a name word
        {"LSP", "definition", 4},       // hint as a whole word
        {"LSP", "defin", 0},            // not a whole word
        {"mcp__server__create_item", "item", 12},
        {"mcp__server__create_item", "a+b", 2},
        {"mcp__server__create_item", "web.fetch", 2},
        {"WebFetch", "web.fetch", 0},   // "." is literal
    };
    for (const auto &s : scores) {
        SCOPED_TRACE(std::string(s.tool) + " / " + s.query);
        // Every tool named in the table must be in the deferred list, because the iterator is
        // dereferenced without a check.
        const auto it = std::find_if(deferred.begin(), deferred.end(), [&](const AiToolPtr &t) { return t->name() == s.tool; });
        EXPECT_EQ(ToolSearchTool::score(**it, terms(s.query)), s.score);
    }
    // A "select:" query ignores case, keeps the requested order, drops duplicates and unknown
    // names, and is not cut by a maximum of 0. A plain query ranks by score, so for "web"
    // WebFetch, which has it in name and description, precedes the tool with it only in the
    // description. There the maximum applies, and 0 returns nothing.
    const struct { const char *query; qint64 max; QStringList result; } searches[] = {
        {"lsp", 5, {"LSP"}},
        {"SELECT: lsp , webfetch,LSP, nope", 5, {"LSP", "WebFetch"}},
        {"select:EnterPlanMode", 0, {"EnterPlanMode"}},
        {"web", 5, {"WebFetch", "mcp__server__create_item"}},
        {"web", 1, {"WebFetch"}},
        {"web", 0, {}},
        {"   ", 5, {}},
    };
    for (const auto &s : searches) {
        SCOPED_TRACE(s.query);
        // Trimmed here because the blank row is meant to reach search as an empty query.
        EXPECT_EQ(ToolSearchTool::search(QString::fromUtf8(s.query).trimmed(), deferred, s.max), s.result);
    }
}

TEST(ToolSearchTool, ExecuteReportsAndRecordsDiscovered) {
    ToolRegistry registry;
    registry.registerTool(std::make_shared<StubTool>("Visible", "web tool", std::nullopt, false));
    registry.registerTool(std::make_shared<StubTool>("WebFetch", "web", std::nullopt, true));
    QSet<QString> discovered;
    int calls = 0;
    // The registry is fetched through a callback, and the names found go out through a second one.
    // Both capture locals by reference, so those are declared before the tool.
    ToolSearchTool tool([&] { return &registry; }, [&](const QSet<QString> &names) {
        discovered += names;
        ++calls;
    });
    // "Visible" matches by name but is not deferred, so it is neither returned nor counted in the
    // total of 1. The query is reported back trimmed.
    const Json data = runTask(tool.execute(Json{{"query", " visible "}})).data;
    EXPECT_EQ(data["matches"], Json::array());
    EXPECT_EQ(data["query"], "visible");
    EXPECT_EQ(data["total_deferred_tools"], 1);
    EXPECT_EQ(tool.formatToolResult(data), "No matching deferred tools found");
    const Json found = runTask(tool.execute(Json{{"query", "web"}})).data;
    EXPECT_EQ(tool.formatToolResult(found), QStringLiteral("Fetched: WebFetch — you can now call this tool."));
    EXPECT_EQ(discovered, QSet<QString>{"WebFetch"});
    // The callback also runs for the search without a match, which adds no name to the set.
    EXPECT_EQ(calls, 2);
}

class SessionSearchTest : public ::testing::Test {
protected:
    QString line(const char *type, const QString &text, const QString &stamp, const char *extra = "") {
        // Dumping the text through Json adds the quotes and escapes, so %3 stands unquoted.
        // Passing all four strings to one arg call replaces them in a single pass, so a percent
        // marker inside the text is left alone. A non-empty extra has to begin with a comma.
        return QStringLiteral("{\"type\":\"%1\",\"timestamp\":\"%2\",\"content\":%3%4}")
            .arg(QString::fromUtf8(type), stamp, QString::fromStdString(Json(text.toStdString()).dump()), QString::fromUtf8(extra));
    }
    QTemporaryDir dir;
};

TEST_F(SessionSearchTest, FindsGenuineMessagesNewestFirst) {
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    // Only the first line may match. The others each fall out for their own reason: a meta flag, a
    // tool call id, the system type, an unreadable timestamp, text that is not JSON, and an
    // assistant entry whose only block is thinking.
    QStringList older{line("user", "Tomato blight again", "2025-03-01T10:00:00.000Z"),
                      line("user", "tomato meta", "2025-03-01T10:00:00.000Z", ",\"is_meta\":true"),
                      line("user", "tomato tool", "2025-03-01T10:00:00.000Z", ",\"tool_call_id\":\"t1\""),
                      line("system", "tomato system", "2025-03-01T10:00:00.000Z"),
                      line("user", "tomato no stamp", "nonsense"),
                      QStringLiteral("not json tomato"),
                      QStringLiteral("{\"type\":\"assistant\",\"timestamp\":\"2025-03-01T10:01:00Z\",\"content\":\"tomato ignored\","
                                     "\"content_blocks\":[{\"type\":\"thinking\",\"text\":\"tomato\"}]}")};
    test::writeFile(dir, "old.jsonl", older.join(u'\n').toUtf8());
    // The second block has no "text" key and must be tolerated without losing the match in the
    // first.
    test::writeFile(dir, "new.jsonl",
                    (QStringLiteral("{\"type\":\"assistant\",\"timestamp\":\"") + now +
                     QStringLiteral("\",\"content_blocks\":[{\"type\":\"text\",\"text\":\"Use copper for TOMATO\"},{\"type\":\"text\"}]}"))
                        .toUtf8());
    // Matches the query and is recent, yet must not be counted, because subfolders are not
    // searched.
    test::writeFile(dir, "sub/inner.jsonl", line("user", "tomato nested", now).toUtf8());
    QFile old(dir.filePath("old.jsonl"));
    // setFileTime needs an open file, and Append opens it for writing without emptying it.
    ASSERT_TRUE(old.open(QIODevice::Append));
    // With this, both the file time and the 2025 message stamp lie outside the one-day window
    // queried below.
    ASSERT_TRUE(old.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime));
    old.close();

    SessionSearchTool tool([&] { return dir.path(); });
    const Json data = runTask(tool.execute(Json{{"query", "  tomato "}})).data;
    // One match from each top-level file. The count is asserted before indexing, so a shortfall
    // ends the test and prints the data.
    ASSERT_EQ(data["num_matches"], 2) << data.dump();
    // The session is the file name without its extension. The upper-case TOMATO shows that
    // matching ignores case, while the excerpt keeps the original spelling.
    EXPECT_EQ(data["matches"][0]["session"], "new");
    EXPECT_EQ(data["matches"][0]["role"], "assistant");
    EXPECT_EQ(data["matches"][0]["excerpt"], "Use copper for TOMATO");
    EXPECT_EQ(data["matches"][1]["date"], "2025-03-01");
    EXPECT_FALSE(data.contains("truncated"));

    // A limit of 0 is raised to 1 instead of returning nothing, and since two messages match, the
    // result is marked truncated.
    const Json limited = runTask(tool.execute(Json{{"query", "tomato"}, {"limit", 0}})).data;
    EXPECT_EQ(limited["num_matches"], 1);
    EXPECT_EQ(limited["truncated"], true);
    const Json recent = runTask(tool.execute(Json{{"query", "tomato"}, {"days", 1}})).data;
    EXPECT_EQ(recent["num_matches"], 1);
    EXPECT_THROW(runTask(tool.execute(Json{{"query", "   "}})), ToolArgumentError);
    EXPECT_EQ(tool.buildToolResultCard(data, false)->summary, "Recalled 2 past messages");

    SessionSearchTool missing([] { return QStringLiteral("/nonexistent/sessions"); });
    // A missing folder gives an empty result, not an error. Comparing the whole object also shows
    // that no "truncated" key is added.
    EXPECT_EQ(runTask(missing.execute(Json{{"query", "x"}})).data, (Json{{"num_matches", 0}, {"matches", Json::array()}}));
}

TEST(SessionSearchExcerpt, CutsAroundTheNeedle) {
    const QString shortText(300, u'a');
    // A text of 300 characters comes back whole with no ellipsis, even though the needle is not in
    // it.
    EXPECT_EQ(SessionSearchTool::excerpt(shortText, "zz"), shortText);
    // The needle starts at 500 in a text of 500 + 6 + 494 = 1000 characters. The excerpt keeps 160
    // characters on either side and marks both cuts, giving 1 + 160 + 6 + 160 + 1 = 328.
    const QString longText = QString(500, u'a') + QStringLiteral("needle") + QString(494, u'b');
    const QString e = SessionSearchTool::excerpt(longText, "needle");
    EXPECT_EQ(e, QStringLiteral("…") + QString(160, u'a') + QStringLiteral("needle") + QString(160, u'b') + QStringLiteral("…"));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
