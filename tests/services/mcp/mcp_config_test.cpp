/*
 * Checks how MCP server entries are read from the user, project and local JSON files, merged into
 * one configuration and written back. The fixture points the process-wide data root at a temporary
 * directory, and the tests write files there, load them through a fresh loader and compare the
 * merged names, scopes and log lines. Writer tests go the other way and compare the exact text
 * left on disk. One table test covers the expansion of variable references without touching files,
 * and the last test follows a watch through a burst of changes and a cancellation.
 */
#include "services/mcp/mcp_config_loader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::capturedLog;
using tl::test::captureLog;

namespace {

class McpConfigFiles : public ::testing::Test {
protected:
    // The captured log is shared by the whole process, so it is emptied here; lines left by an
    // earlier test would upset the counts made on it.
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(_root.path());
        capturedLog().clear();
        setLogSink(&captureLog);
    }
    // Both settings are process-wide and are reset while the temporary directory still exists,
    // because _root is deleted only when the fixture is destroyed, after TearDown.
    void TearDown() override {
        setLogSink(nullptr);
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
    // Each call builds a new loader for the same user and project, so a test that writes through
    // one and loads through the next sees what went through the files.
    McpConfigLoader loader() const {
        return McpConfigLoader([] { return QStringLiteral("u1"); }, [] { return QStringLiteral("p1"); });
    }
    QString userFile() const { return FileToolsSandbox::mcpConfigPath(QStringLiteral("u1")); }
    // The layout is spelled out by hand, so the tests also pin the place where project files are
    // looked for.
    QString projectDir() const { return _root.path() + QStringLiteral("/user_u1/projects/p1"); }
    QString write(const QString &path, const char *text) const { return tl::test::writeFile(path, QByteArray(text)); }
    static QByteArray read(const QString &path) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    // Gives "name:scope", with "(off)" for a disabled server, in the order of the map. Comparing
    // these lists therefore checks the merge order as well as the contents.
    static QStringList names(const McpServerMap &map) {
        QStringList out;
        for (const auto &[name, server] : map) out << name + QLatin1Char(':') + configScopeName(server.scope) + (server.disabled ? QStringLiteral("(off)") : QString());
        return out;
    }

    QTemporaryDir _root;
};

}  // namespace

// Absent files are a normal state: the load succeeds, and the paths are still filled in for files
// that do not exist yet.
TEST_F(McpConfigFiles, NoFilesGivesEmptyConfigWithPaths) {
    const McpConfig config = loader().loadAll();
    EXPECT_TRUE(config.servers.empty());
    EXPECT_TRUE(config.pendingApproval.empty());
    EXPECT_EQ(config.userConfigPath, userFile());
    EXPECT_EQ(config.scopePaths.value(ConfigScope::project), projectDir() + QStringLiteral("/mcp.json"));
    EXPECT_EQ(config.scopePaths.value(ConfigScope::local), projectDir() + QStringLiteral("/mcp.local.json"));
}

TEST_F(McpConfigFiles, PrecedenceAndApprovalStates) {
    write(userFile(), R"({"mcpServers": {"a": {"command": "ua"}, "b": {"command": "ub"}, "c": {"command": "uc"}}})");
    write(projectDir() + "/mcp.json",
          R"({"mcpServers": {"a": {"command": "pa"}, "d": {"type": "http", "url": "http://d"}, "e": {"command": "pe"}, "b": {"command": "pb"}}})");
    write(projectDir() + "/mcp.local.json", R"({"mcpServers": {"e": {"command": "pe", "disabled": true}, "c": {"command": "lc"}}})");
    // Only "b" counts as approved; the number 7 in the list is passed over without failing the
    // load.
    write(projectDir() + "/mcp.approved.json", R"({"servers": ["b", 7]})");

    McpConfig config = loader().loadAll();
    // user a, approved project b in user b's place, local c in user c's place, local e appended
    EXPECT_EQ(names(config.servers), (QStringList{"a:user", "b:project", "c:local", "e:local(off)"}));
    // a unapproved (user a stays active), d unapproved, e answered by the local entry
    EXPECT_EQ(names(config.pendingApproval), (QStringList{"a:project", "d:project"}));
    // The names above show only the scope. This shows that the command came from the project entry
    // too, "pb" instead of "ub".
    EXPECT_EQ(findServer(config.servers, "b")->command, QStringLiteral("pb"));

    loader().setProjectServerApproved(QStringLiteral("d"));
    loader().setProjectServerApproved(QStringLiteral("a"));
    // The approvals were made as d, then a, but the file is sorted, holds the earlier "b" and no
    // longer has the 7.
    EXPECT_EQ(read(projectDir() + "/mcp.approved.json"), QByteArray("{\n  \"servers\": [\n    \"a\",\n    \"b\",\n    \"d\"\n  ]\n}"));
    config = loader().loadAll();
    // The newly approved d stands before e, since project entries are merged before local ones; a
    // and b keep the places that the user file gave them.
    EXPECT_EQ(names(config.servers), (QStringList{"a:project", "b:project", "c:local", "d:project", "e:local(off)"}));
    EXPECT_TRUE(config.pendingApproval.empty());
}

TEST_F(McpConfigFiles, BadEntriesAreSkippedAndBadFilesFail) {
    // Four of the seven entries are dropped: upper, argsText, disabledText and notObject. A
    // malformed "oauth" costs an entry only that field, so badOauth stays.
    write(userFile(), R"({"mcpServers": {"ok1": {"command": "x"}, "upper": {"type": "HTTP"}, "argsText": {"args": "a"},
        "disabledText": {"disabled": "yes"}, "notObject": 5, "ok2": {"type": "ws", "url": "ws://x", "timeoutMs": 1500.9,
        "oauth": {"callbackPort": 8080.7}}, "badOauth": {"oauth": 3}}})");
    const McpConfig config = loader().loadAll();
    EXPECT_EQ(names(config.servers), (QStringList{"ok1:user", "ok2:user", "badOauth:user"}));
    // Fractions are cut off, not rounded: 1500.9 gives 1500 where rounding would give 1501, and
    // 8080.7 gives 8080.
    EXPECT_EQ(findServer(config.servers, "ok2")->timeoutMs, 1500);
    EXPECT_EQ(findServer(config.servers, "ok2")->oauth->callbackPort, 8080);
    EXPECT_FALSE(findServer(config.servers, "badOauth")->oauth);
    EXPECT_TRUE(capturedLog().contains(QStringLiteral("[mcp/config] skipping \"upper\": Unknown MCP transport: HTTP")));
    // Four entries are dropped but three such lines are expected, so one of the drops is not
    // reported in these words.
    EXPECT_EQ(capturedLog().filter(QStringLiteral("[mcp/config] skipping")).size(), 3);

    // A "mcpServers" value of the wrong type reads as no servers. Only a wrong root or broken JSON
    // fails the load, as the cases below show.
    write(userFile(), R"({"mcpServers": [1, 2]})");
    EXPECT_TRUE(loader().loadAll().servers.empty());

    // A null message means that only the exception type is checked, since the text for broken JSON
    // comes from the parser.
    const struct {
        const char *text;
        const char *message;
    } failures[] = {{"[1]", "mcp.json root must be an object"}, {"{not json", nullptr}};
    for (const auto &f : failures) {
        SCOPED_TRACE(f.text);
        write(projectDir() + "/mcp.local.json", f.text);
        try {
            loader().loadAll();
            ADD_FAILURE() << "load did not fail";
        } catch (const McpConfigFileError &e) {
            if (f.message) { EXPECT_EQ(e.message(), QString::fromUtf8(f.message)); }
        }
    }
}

TEST_F(McpConfigFiles, JsonFormOfAServer) {
    McpServerConfig stdio;
    stdio.command = QStringLiteral("node");
    // Fields left at their defaults are not written, but the type is, even for the default stdio
    // transport.
    EXPECT_EQ(stdio.toJson().dump(), R"({"type":"stdio","command":"node"})");

    // The keys are given in reverse, so the dump below proves that the writer has its own fixed
    // order. "${T}" has to come back unexpanded, and the empty "oauth" object has to stay distinct
    // from an absent one.
    McpServerConfig full = McpServerConfig::fromJson(Json::parse(R"({"disabled": true, "timeoutMs": 5, "oauth": {}, "headersHelper": "h",
        "headers": {"X": "${T}"}, "url": "https://u", "env": {"A": "1"}, "args": ["-v"], "command": "c", "type": "sse"})"),
                                                     ConfigScope::local);
    EXPECT_EQ(full.scope, ConfigScope::local);
    EXPECT_EQ(full.toJson().dump(),
              R"({"type":"sse","command":"c","args":["-v"],"env":{"A":"1"},"url":"https://u","headers":{"X":"${T}"},"headersHelper":"h","oauth":{},"timeoutMs":5,"disabled":true})");
    // The scope is not part of the JSON, so it is passed in again for the two values to compare
    // equal.
    EXPECT_EQ(McpServerConfig::fromJson(full.toJson(), ConfigScope::local), full);
    EXPECT_FALSE(full.copyWith(false).disabled);
    EXPECT_EQ(full.copyWith(false).url, full.url);
}

TEST_F(McpConfigFiles, WritersKeepWhatTheyCannotRead) {
    write(userFile(), R"({"version": 2, "mcpServers": {"bad": {"type": "HTTP", "url": "http://x", "extra": 1}, "a": {"command": "x"},
        "odd": 5}})");
    const McpWriteReport report = loader().upsertServer(ConfigScope::user, QStringLiteral("n"), McpServerConfig::fromJson(Json::parse(R"({"command": "n"})"), ConfigScope::user));
    EXPECT_EQ(report.keptUnreadable, (QStringList{"bad", "odd"}));
    const Json written = Json::parse(read(userFile()).toStdString());
    // The unreadable entries keep their content and position, including the unknown "extra" key,
    // and so does "version". The readable "a" is rewritten in normal form, which adds its type,
    // and the new "n" goes last.
    EXPECT_EQ(written.dump(),
              R"({"version":2,"mcpServers":{"bad":{"type":"HTTP","url":"http://x","extra":1},"a":{"type":"stdio","command":"x"},"odd":5,"n":{"type":"stdio","command":"n"}}})");
    EXPECT_TRUE(capturedLog().filter(QStringLiteral("kept unreadable entry \"bad\"")).size() == 1);

    // Enabling and removing work around the unreadable entries; a name that is absent writes nothing.
    const QByteArray before = read(userFile());
    loader().setServerEnabled(ConfigScope::user, QStringLiteral("missing"), false);
    // Comparing bytes also catches a rewrite that changed nothing but the formatting.
    EXPECT_EQ(read(userFile()), before);
    loader().setServerEnabled(ConfigScope::user, QStringLiteral("a"), false);
    loader().removeServer(ConfigScope::user, QStringLiteral("n"));
    const McpConfig config = loader().loadAll();
    // "bad" and "odd" are still in the file but do not load, so only "a" shows up here.
    EXPECT_EQ(names(config.servers), (QStringList{"a:user(off)"}));
    EXPECT_TRUE(Json::parse(read(userFile()).toStdString())["mcpServers"].contains("bad"));

    // A file that cannot be read at all is not written.
    write(userFile(), "{broken");
    EXPECT_THROW(loader().removeServer(ConfigScope::user, QStringLiteral("a")), McpConfigFileError);
    EXPECT_EQ(read(userFile()), QByteArray("{broken"));
    // No temporary file may be left beside the config, neither by the writes that succeeded nor by
    // the one that failed.
    EXPECT_EQ(QDir(QFileInfo(userFile()).absolutePath()).entryList(QStringList{"*.tmp.*"}, QDir::Files).size(), 0);
}

TEST_F(McpConfigFiles, ScopeWritesAndTheirLimits) {
    McpServerMap servers;
    McpServerConfig s;
    s.command = QStringLiteral("x");
    // "z" goes in before "a" on purpose: the expected text keeps the insertion order and would
    // differ if the writer sorted.
    putServer(servers, QStringLiteral("z"), s);
    putServer(servers, QStringLiteral("a"), s);
    loader().writeScopeConfig(ConfigScope::local, servers);
    EXPECT_EQ(read(projectDir() + "/mcp.local.json"),
              QByteArray("{\n  \"mcpServers\": {\n    \"z\": {\n      \"type\": \"stdio\",\n      \"command\": \"x\"\n    },\n    \"a\": {\n      \"type\": \"stdio\",\n      \"command\": \"x\"\n    }\n  }\n}"));
    try {
        // The dynamic scope has no file behind it, so the write has to throw instead of picking
        // another scope's file.
        loader().writeScopeConfig(ConfigScope::dynamic, servers);
        ADD_FAILURE();
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("ConfigScope.dynamic scope has no writable config file"));
    }
}

TEST(McpExpand, VariableReferences) {
    // EMPTY is set but empty. That counts as set, so "${EMPTY:-d}" gives an empty text and not
    // "d", unlike the same form in a shell.
    const QMap<QString, QString> vars{{"SET", "v"}, {"EMPTY", ""}};
    const struct {
        QString text;
        QString value;
        QStringList missing;
    } cases[] = {
        {"a${SET}b", "avb", {}},
        {"${UNSET:-dflt}", "dflt", {}},
        {"${UNSET:-}", "", {}},
        {"x${UNSET}y${UNSET}", "x${UNSET}y${UNSET}", {"UNSET", "UNSET"}},
        {"${A:-b:-c}", "b:-c", {}},
        {"${EMPTY}|${EMPTY:-d}", "|", {}},
        {"${}${SET", "${}${SET", {}},
        {"${ SET}", "${ SET}", {" SET"}},
    };
    // A missing name is listed once per occurrence and its reference stays in the text. Only the
    // first ":-" splits, so "${A:-b:-c}" yields "b:-c". Names are not trimmed, and an empty or
    // unclosed reference is plain text, not a missing variable.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const ExpandResult r = expandEnvVarsInString(c.text, vars);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.missing, c.missing);
    }
}

TEST_F(McpConfigFiles, WatchEmitsOnceAfterABurst) {
    QDir().mkpath(projectDir());
    write(userFile(), R"({"mcpServers": {}})");
    auto watch = loader().watch();
    QList<McpConfig> seen;
    QObject::connect(watch.get(), &McpConfigWatch::configChanged, [&](const McpConfig &c) { seen << c; });
    watch->start();
    // start() emits the current configuration before it returns; no event loop has run yet at this
    // point.
    ASSERT_EQ(seen.size(), 1);
    // The writes come 20 ms apart, close enough together to count as one burst.
    for (int i = 0; i < 3; ++i) {
        loader().upsertServer(ConfigScope::local, QStringLiteral("s%1").arg(i), McpServerConfig());
        tl::test::spin(20);
    }
    EXPECT_TRUE(tl::test::spinUntil([&] { return seen.size() >= 2; }));
    // A change after the burst brings the next emission: a second one for the burst comes first.
    loader().upsertServer(ConfigScope::local, QStringLiteral("after"), McpServerConfig());
    ASSERT_TRUE(tl::test::spinUntil([&] { return seen.size() >= 3; }));
    ASSERT_EQ(seen.size(), 3);
    // The one emission for the burst holds s0, s1 and s2 together. Had the burst caused a second
    // emission, seen[2] would hold three servers and not four.
    EXPECT_EQ(seen[1].servers.size(), 3u);
    EXPECT_EQ(seen[2].servers.size(), 4u);

    // Cancelled: a watch still running hears the next change, the cancelled one does not.
    auto running = loader().watch();
    QList<McpConfig> heard;
    QObject::connect(running.get(), &McpConfigWatch::configChanged, [&](const McpConfig &c) { heard << c; });
    running->start();
    ASSERT_EQ(heard.size(), 1);
    watch->cancel();
    loader().upsertServer(ConfigScope::user, QStringLiteral("late"), McpServerConfig());
    // The running watch serves as the clock: once it has heard the change, the cancelled one has
    // had its chance as well.
    ASSERT_TRUE(tl::test::spinUntil([&] { return heard.size() >= 2; }));
    EXPECT_EQ(seen.size(), 3);
    running->cancel();
}

}  // namespace TL_UNITY_ID
