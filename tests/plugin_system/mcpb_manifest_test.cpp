/*
 * Checks how an MCP bundle's manifest is validated and turned into a launch configuration, and how
 * its archive is checked, unzipped and written out. Manifest text goes through the parser, and the
 * parsed struct then goes to getMcpConfigForManifest together with a folder, system directories
 * and stored values. The archive cases first call the per-entry check with hand-made running
 * totals, then build real zips in memory and hand the unzipped files to extraction. Failures are
 * told apart by their message text, so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "plugin_system/dxt/dxt_archive.h"
#include "plugin_system/dxt/mcpb_manifest.h"
#include "plugin_system/plugin_exceptions.h"
#include "mcpb_test_support.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Returns the error text, or a marker no error would use, so that accepted input cannot be
// mistaken for an error with an empty message. An exception that is not a TlError passes through
// and fails the test.
QString manifestFailure(const QString &text) {
    try {
        parseAndValidateManifestFromText(text);
    } catch (const TlError &e) {
        return e.message();
    }
    return QStringLiteral("<accepted>");
}

// The same option stands once as a whole argument and once inside "--root=", because the two
// expand differently. SEP is set in the base and again in the linux override to show which one
// wins. The description is empty on purpose: the key is required, but its text may be empty.
const char *kValidManifest = R"({
  "manifest_version": "0.2", "name": "files", "version": "1.0.0", "description": "",
  "author": {"name": "A"},
  "server": {"type": "node", "entry_point": "server/index.js",
             "mcp_config": {"command": "node", "args": ["${__dirname}/server/index.js", "${user_config.dirs}", "--root=${user_config.dirs}"],
                            "env": {"HOME_DIR": "${HOME}", "KEY": "${user_config.key}", "SEP": "a${/}b${pathSeparator}c"},
                            "platform_overrides": {"win32": {"command": "node.exe"}, "linux": {"env": {"EXTRA": "1", "SEP": "x"}}}}},
  "user_config": {"dirs": {"type": "directory", "title": "Dirs", "description": "D", "multiple": true}}
})";

}  // namespace

// Each row passes the rules of the rows before it and breaks a later one, which pins the order of
// the checks. The row with an empty author object and no server reports the server, so missing
// top-level keys are reported before missing nested ones such as author.name.
TEST(McpbManifest, ValidationFailsWithTheFirstBrokenRule) {
    const struct {
        const char *label;
        const char *json;
        const char *error;
    } cases[] = {
        {"not json", "{", "Invalid JSON in manifest.json: "},
        {"array", "[]", "Invalid manifest: not a JSON object"},
        {"no version of manifest", R"({"name": "n"})", "Invalid manifest: manifest_version is required"},
        {"empty name", R"({"manifest_version": "1", "name": ""})", "Invalid manifest: name is required"},
        {"no version", R"({"manifest_version": "1", "name": "n"})", "Invalid manifest: version is required"},
        {"no description", R"({"manifest_version": "1", "name": "n", "version": "1"})", "Invalid manifest: description is required"},
        {"author as text", R"({"manifest_version": "1", "name": "n", "version": "1", "description": "", "author": "me"})",
         "Invalid manifest: author is required"},
        {"no server", R"({"manifest_version": "1", "name": "n", "version": "1", "description": "", "author": {}})",
         "Invalid manifest: server is required"},
        {"author without name", R"({"manifest_version": "1", "name": "n", "version": "1", "description": "", "author": {}, "server": {}})",
         "Invalid manifest: author.name is required"},
        {"server without type",
         R"({"manifest_version": "1", "name": "n", "version": "1", "description": "", "author": {"name": "a"}, "server": {}})",
         "Invalid manifest: server.type is required"},
        {"hyphenated option key",
         R"({"manifest_version": "1", "name": "n", "version": "1", "description": "", "author": {"name": "a"}, "server": {"type": "node"},
             "user_config": {"my-key": {"type": "string", "title": "T", "description": "D"}}})",
         R"(Option key "my-key" must be a valid identifier (letters, digits, underscore; no leading digit))"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Compared as a prefix because the parser's own detail follows "Invalid JSON in
        // manifest.json: ".
        EXPECT_TRUE(manifestFailure(QString::fromUtf8(c.json)).startsWith(QString::fromUtf8(c.error)))
            << manifestFailure(QString::fromUtf8(c.json)).toStdString();
    }
    // Wrongly typed optional keys fail too; a launch configuration that is no object counts as absent.
    EXPECT_NE(manifestFailure(R"({"manifest_version": "1", "name": "n", "version": "1", "description": "",
        "author": {"name": "a", "email": 5}, "server": {"type": "node"}})"), QStringLiteral("<accepted>"));
    const McpbManifest noLaunch = parseAndValidateManifestFromText(R"({"manifest_version": "1", "name": "n", "version": "1",
        "description": "", "author": {"name": "a"}, "server": {"type": "node", "mcp_config": "node x"}})");
    EXPECT_FALSE(noLaunch.server.mcpConfig);
    // The byte 0xFF never occurs in valid UTF-8, so this input has to go in as raw bytes; a
    // QString could not carry it.
    EXPECT_THROW(parseAndValidateManifestFromBytes(QByteArray("{\"name\": \"\xff\"}")), McpbError);
}

TEST(McpbManifest, LaunchConfigurationSubstitutesFolderDirectoriesAndValues) {
    const McpbManifest manifest = parseAndValidateManifestFromText(QString::fromUtf8(kValidManifest));
    ASSERT_TRUE(manifest.userConfig);
    const McpbSystemDirectories dirs{{"HOME", "/home/u"}, {"DESKTOP", "/home/u/Desktop"}, {"DOCUMENTS", ""}, {"DOWNLOADS", ""}};
    // "key" is a number here and is not declared under user_config in the manifest; it must still
    // reach the environment, as the text "7".
    const Json values = Json::parse(R"({"dirs": ["/a", "/b"], "key": 7})");
    const McpServerConfig config = getMcpConfigForManifest("/cache/abc", manifest, dirs, values);
    EXPECT_EQ(config.transport, McpTransport::stdio);
    EXPECT_EQ(config.scope, ConfigScope::dynamic);
    // Only this host's override applies: on Linux the "linux" one adds and replaces variables.
    EXPECT_EQ(config.command, QStringLiteral("node"));
    // Three manifest arguments become four: a reference that is the whole argument yields one
    // argument per list item, "/a" and "/b", while one inside a longer text joins the items with a
    // comma, giving "--root=/a,/b".
    EXPECT_EQ(config.args, (QStringList{"/cache/abc/server/index.js", "/a", "/b", "--root=/a,/b"}));
    // The base SEP with its separator references is replaced whole by the override's "x", EXTRA is
    // added, and HOME_DIR and KEY stay from the base. These values hold for a Linux host.
    const McpStringMap expectedEnv{{"HOME_DIR", "/home/u"}, {"KEY", "7"}, {"SEP", "x"}, {"EXTRA", "1"}};
    EXPECT_EQ(config.env, expectedEnv);
    EXPECT_TRUE(config.headers.empty());
    EXPECT_FALSE(config.url);

    // Without stored values the references stay as written; an empty directory is not replaced.
    const McpbSubstitution bare("/x", {{"HOME", ""}}, Json::object());
    EXPECT_EQ(bare.substituteArg("${user_config.dirs}"), QStringList{"${user_config.dirs}"});
    EXPECT_EQ(bare.substitute("${HOME}/y ${__dirname}"), QStringLiteral("${HOME}/y /x"));
    // An empty list removes the argument altogether instead of leaving an empty string, which is
    // why substituteArg returns a list.
    const McpbSubstitution emptyList("/x", {}, Json::parse(R"({"dirs": []})"));
    EXPECT_TRUE(emptyList.substituteArg("${user_config.dirs}").isEmpty());
}

TEST(McpbManifest, LaunchConfigurationFailures) {
    McpbManifest manifest;
    manifest.name = QStringLiteral("srv");
    try {
        getMcpConfigForManifest("/x", manifest, {}, Json::object());
        // Reached only when the call returns normally; without it a missing exception would let
        // the test pass unnoticed.
        ADD_FAILURE();
    } catch (const McpbError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Failed to generate MCP server configuration from manifest \"srv\""));
    }
    // Now a launch configuration is present but its command is null, which adds the reason ": no
    // command" to the same message.
    manifest.server.mcpConfig = McpbMcpConfig{};
    manifest.server.mcpConfig->command = QString();
    try {
        getMcpConfigForManifest("/x", manifest, {}, Json::object());
        ADD_FAILURE();
    } catch (const McpbError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Failed to generate MCP server configuration from manifest \"srv\": no command"));
    }
}

TEST(DxtArchive, EntryValidationLimitsAndMessages) {
    // Two dots inside a name are not a step to the parent folder.
    EXPECT_TRUE(isDxtPathSafe("a..b"));
    EXPECT_TRUE(isDxtPathSafe("dir/file.js"));
    EXPECT_TRUE(isDxtPathSafe("C:file"));
    // Backslashes count as separators too, and a parent step is refused even where the path would
    // end up inside the folder, as in "a\..\b".
    for (const char *unsafe : {"../evil", "a\\..\\b", "/abs", "C:\\x", "\\\\server\\share", "a/../../b"}) EXPECT_FALSE(isDxtPathSafe(unsafe)) << unsafe;

    // Takes entry and state by value, so each case starts from its own totals. An empty result
    // means the entry was accepted.
    const auto failure = [](DxtZipEntryInfo entry, DxtZipValidationState state) -> QString {
        try {
            validateDxtZipFile(entry, state);
        } catch (const McpbError &e) {
            return e.message();
        }
        return {};
    };
    const qint64 mib = 1048576;
    // The state holds the entries seen so far, the bytes unpacked so far and the compressed size.
    // With 100000 seen, the next entry is number 100001 and fails; 1000 MiB plus 100 MiB gives
    // 1100 against 1024; 50.5 MiB from 1 MiB compressed gives 50.5:1. Values exactly at a limit
    // pass. One byte over 512 MiB still prints as 512MB because the message rounds.
    const struct {
        const char *label;
        DxtZipEntryInfo entry;
        DxtZipValidationState state;
        QString error;
    } cases[] = {
        {"last allowed entry", {"f", true, 1}, {99999, 0, 1000}, {}},
        {"one entry too many", {"f", true, 1}, {100000, 0, 1000}, "Archive contains too many files: 100001 (max: 100000)"},
        {"unsafe", {"../evil", true, 1}, {0, 0, 1000}, R"(Unsafe file path detected: "../evil". Path traversal or absolute paths are not allowed.)"},
        {"exactly 512 MiB", {"big", true, 512 * mib}, {0, 0, 512 * mib}, {}},
        {"one byte more", {"big", true, 512 * mib + 1}, {0, 0, 512 * mib}, R"(File "big" is too large: 512MB (max: 512MB))"},
        {"total", {"f", true, 100 * mib}, {1, 1000 * mib, 1000 * mib}, "Archive total size is too large: 1100MB (max: 1024MB)"},
        {"ratio", {"f", true, 50 * mib + mib / 2}, {0, 0, mib}, "Suspicious compression ratio detected: 50.5:1 (max: 50:1). This may be a zip bomb."},
        {"ratio exactly 50", {"f", true, 50 * mib}, {0, 0, mib}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failure(c.entry, c.state), c.error);
    }
}

TEST(DxtArchive, RealArchivesUnzipOrFailWithTheLimitsText) {
    using tl::test::buildZip;
    const auto unzipFailure = [](const QByteArray &zip) -> QString {
        try {
            unzipDxtFile(zip);
        } catch (const McpbError &e) {
            return e.message();
        }
        return {};
    };
    // A traversal entry is refused before anything is read.
    EXPECT_EQ(unzipFailure(buildZip({{"manifest.json", "{}"}, {"../evil.sh", "rm -rf"}})),
              QStringLiteral(R"(Unsafe file path detected: "../evil.sh". Path traversal or absolute paths are not allowed.)"));
    EXPECT_EQ(unzipFailure(buildZip({{"/etc/evil", "x"}})),
              QStringLiteral(R"(Unsafe file path detected: "/etc/evil". Path traversal or absolute paths are not allowed.)"));
    // Zeros compress far beyond the allowed ratio.
    const QString bomb = unzipFailure(buildZip({{"zeros.bin", {}, 8 * 1048576}}));
    // The exact ratio depends on the compressor, so only the text around the number is compared.
    EXPECT_TRUE(bomb.startsWith(QStringLiteral("Suspicious compression ratio detected: "))) << bomb.toStdString();
    EXPECT_TRUE(bomb.endsWith(QStringLiteral(":1 (max: 50:1). This may be a zip bomb."))) << bomb.toStdString();
    EXPECT_FALSE(unzipFailure("not a zip at all").isEmpty());

    const DxtUnzipResult ok = unzipDxtFile(buildZip({{"dir/", {}}, {"manifest.json", "{\"a\": 1}"}, {"dir/x.js", "console.log(1)"}}));
    // Three entries go in and two come out: the folder entry "dir/" is not listed. The size is
    // asserted first because the lines below index the list.
    ASSERT_EQ(ok.files.size(), 2);
    EXPECT_EQ(ok.files[0].first, QStringLiteral("manifest.json"));
    EXPECT_EQ(ok.files[1].second, QByteArray("console.log(1)"));

    QTemporaryDir dir;
    extractDxtContents(ok, dir.filePath("out"));
    // Neither "out" nor "out/dir" existed before, so extraction has to create the parent folders
    // from the file's path.
    QFile f(dir.filePath("out/dir/x.js"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("console.log(1)"));
}

// The name "lib/payload.js" has no parent step and is not absolute, so a check of names alone
// would let it pass. Only a look at the target folder while writing shows that "lib" leads
// elsewhere. The unzip result is filled by hand to test extraction alone.
TEST(DxtArchive, ExtractionNeverWritesThroughALink) {
    QTemporaryDir dir;
    const QString outside = dir.filePath("outside");
    QDir().mkpath(outside);
    QDir().mkpath(dir.filePath("out"));
    ASSERT_TRUE(QFile::link(outside, dir.filePath("out/lib")));
    DxtUnzipResult planted;
    planted.files.append(qMakePair(QStringLiteral("lib/payload.js"), QByteArray("bad")));
    EXPECT_THROW(extractDxtContents(planted, dir.filePath("out")), McpbError);
    // The exception alone is not enough, since it could come after the bytes had already landed
    // outside.
    EXPECT_FALSE(QFileInfo::exists(outside + "/payload.js"));
}

}  // namespace TL_UNITY_ID
