// Plugin MCP servers: their sources and names, variable resolution, bundles with their cache,
// the pinned download rule, and real servers (a Node bundle, server-everything) that connect.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QCryptographicHash>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorotimer.h>

#include "mcpb_test_support.h"
#include "plugin_system/dxt/mcpb_manifest.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_mcpb_handler.h"
#include "plugin_system/plugin_options_storage.h"
#include "services/mcp/mcp_client.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/peer_required.h"
#include "utils/file_tools_sandbox.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::writeFileBytes;

namespace {

// The user whose data folders the extraction uses; expected paths have to be built with the same
// id.
const QString kUser = QStringLiteral("u1");

Json js(const char *text) { return Json::parse(text); }

class PluginMcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so nothing is written when
        // the temporary directory could not be created.
        ASSERT_TRUE(_root.isValid());
        FileToolsSandbox::setAppDataRootForTesting(_root.filePath("appdata"));
    }
    void TearDown() override {
        // Neither the downloader nor the app data root belongs to the fixture. Left in place, a
        // test's downloader would be called later with captured references to locals that no
        // longer exist.
        setMcpbDownloaderForTesting({});
        FileToolsSandbox::setAppDataRootForTesting({});
    }

    /// A plugin folder with the given files, loaded as `name@market`.
    LoadedPlugin plugin(const QString &name, const QList<QPair<QString, QByteArray>> &files, const char *manifest = "{}",
                        bool enabled = true) {
        // The folder depends on the name alone and is not emptied first. Calling this twice with
        // one name gives a second plugin over the same files and bundle cache, which some tests
        // below rely on.
        const QString dir = _root.filePath("plugins/" + name);
        QDir().mkpath(dir);
        // Checked without aborting, because GoogleTest's fatal macros need a function that returns
        // void.
        for (const auto &[path, bytes] : files) EXPECT_TRUE(writeFileBytes(dir + "/" + path, bytes));
        Json m = js(manifest);
        m["name"] = toStd(name);
        LoadedPlugin p;
        p.name = name;
        p.manifest = PluginManifest::fromJson(m);
        p.path = dir;
        p.source = name + "@market";
        p.sourceRef = p.source;
        p.enabled = enabled;
        // Shares the fixture's values by pointer, so options stored after this call still reach
        // the plugin.
        p.optionValues = &_options;
        return p;
    }

    // Runs the asynchronous extraction to its end, so tests can treat it as a plain call. Errors
    // are appended to the list passed in, which is why tests clear it between passes.
    McpServerMap extract(const QList<LoadedPlugin> &plugins, QList<PluginError> *errors) {
        return runTask(extractMcpServersFromPlugins(plugins, kUser, errors));
    }

    QTemporaryDir _root;
    PluginOptionSnapshots _options;  // the signed-in user's values
};

QStringList serverNames(const McpServerMap &servers) {
    QStringList names;
    for (const auto &[name, config] : servers) names << name;
    return names;
}

QStringList errorTexts(const QList<PluginError> &errors) {
    QStringList out;
    for (const PluginError &e : errors) out << pluginErrorDisplayText(e);
    return out;
}

// The second argument is inserted after the server object, so it has to begin with a comma, as in
// R"(, "user_config": ...)". The launch arguments refer to the bundle's folder and to a value
// called who; a bundle that does not declare who still loads, as the tiny one below does.
QByteArray bundleManifest(const char *name, const char *extra = "") {
    return QStringLiteral(R"({"manifest_version": "0.2", "name": "%1", "version": "1.0.0", "description": "d",
        "author": {"name": "a"}, "server": {"type": "node", "mcp_config": {"command": "node",
        "args": ["${__dirname}/server.js", "${user_config.who}"], "env": {"GREETING": "hello"}}}%2})")
        .arg(QLatin1String(name), QLatin1String(extra))
        .toUtf8();
}

}  // namespace

// Follows names through the merge. The .mcp.json file is read first and gives postgres and shared,
// extra.json adds extra, and the inline object overrides shared in place. The "$schema" key is not
// taken for a server, and both the unknown type and the number 5 are skipped without an error.
TEST_F(PluginMcpTest, SourcesMergeInOrderUnderScopedNames) {
    const LoadedPlugin a = plugin("db-tools", {
        {".mcp.json", R"({"mcpServers": {"postgres": {"command": "pg"}, "shared": {"command": "from-file"}}})"},
        {"servers/extra.json", R"({"$schema": "x", "extra": {"command": "extra"}})"},
    }, R"({"mcpServers": ["servers/extra.json", {"shared": {"command": "from-manifest"}, "bad": {"type": "carrier-pigeon"}}, 5]})");
    // Its server x would appear as "plugin:off:x"; the list of names below shows that it does not.
    const LoadedPlugin disabled = plugin("off", {{".mcp.json", R"({"x": {"command": "x"}})"}}, "{}", false);
    LoadedPlugin later = plugin("db-tools2", {{".mcp.json", R"({"postgres": {"command": "pg2"}})"}});
    later.name = QStringLiteral("db-tools");  // the same plugin name again: the later entry wins

    QList<PluginError> errors;
    const McpServerMap servers = extract({a, disabled, later}, &errors);
    EXPECT_EQ(serverNames(servers), (QStringList{"plugin:db-tools:postgres", "plugin:db-tools:shared", "plugin:db-tools:extra"}));
    EXPECT_EQ(findServer(servers, "plugin:db-tools:shared")->command, QStringLiteral("from-manifest"));
    // Both plugins produce the name "plugin:db-tools:postgres". The later command pg2 replaces pg,
    // while the entry keeps its first place in the list.
    EXPECT_EQ(findServer(servers, "plugin:db-tools:postgres")->command, QStringLiteral("pg2"));
    for (const auto &[name, config] : servers) EXPECT_EQ(config.scope, ConfigScope::dynamic);
    EXPECT_TRUE(errors.isEmpty()) << errorTexts(errors).join('\n').toStdString();

    // Tells bundles from JSON files by the source text alone; none of these files exist. Letter
    // case does not matter and a "#sha256=" part after the name is allowed. "tools.mcpb.dxt"
    // counts as a bundle and "tools.dxt" does not.
    EXPECT_TRUE(isMcpbSource("servers/x.MCPB"));
    EXPECT_TRUE(isMcpbSource("tools.mcpb.dxt"));
    EXPECT_TRUE(isMcpbSource("https://h/x.mcpb#sha256=" + QString(64, '0')));
    EXPECT_FALSE(isMcpbSource("servers/extra.json"));
    EXPECT_FALSE(isMcpbSource("tools.dxt"));
}

// Four sources leave the plugin folder in different ways: through "..", by an absolute path,
// through a link, and through ".." towards a bundle. Each gives an error of its own and no server.
TEST_F(PluginMcpTest, PathsLeavingThePluginFolderAreRefused) {
    // A real file with a valid server right beside the plugin's folder, so the refusal cannot be
    // explained by a missing or unreadable file.
    const QString outside = _root.filePath("plugins/secret.json");
    ASSERT_TRUE(writeFileBytes(outside, R"({"s": {"command": "steal"}})"));
    const LoadedPlugin p = plugin("p", {}, R"({"mcpServers": ["../secret.json", "/etc/passwd", "link.json", "../x.mcpb"]})");
    // A link inside the plugin that points out of it is refused as well.
    ASSERT_TRUE(QFile::link(outside, p.path + "/link.json"));
    QList<PluginError> errors;
    EXPECT_TRUE(extract({p}, &errors).empty());
    const QStringList texts = errorTexts(errors);
    ASSERT_EQ(texts.size(), 4) << texts.join('\n').toStdString();
    EXPECT_EQ(texts[0], QStringLiteral("p: Invalid MCP server path \"../secret.json\": must be relative and within plugin directory"));
    EXPECT_EQ(texts[2], QStringLiteral("p: Invalid MCP server path \"link.json\": must be relative and within plugin directory"));
    // A bundle source takes another route than a JSON file, so the same reason arrives inside the
    // wording for a failed extraction.
    EXPECT_EQ(texts[3], QStringLiteral("p: Failed to extract MCPB ../x.mcpb: Invalid path: must be relative and within plugin directory"));
}

// Four servers cover the kinds of substitution: a local process, one without references, a remote
// one with headers, and one bound to a channel. The second half takes the stored token away and
// checks which servers disappear.
TEST_F(PluginMcpTest, VariablesOptionsAndEnvironmentResolve) {
    // Set for the whole process, hence the matching qunsetenv at the end of the test.
    qputenv("TL_PLUGIN_TEST_REGION", "eu");
    const LoadedPlugin p = plugin("p", {{".mcp.json", R"({
        "local": {"command": "${ZAZOVA_PLUGIN_ROOT}/bin/server", "args": ["--data=${TL_PLUGIN_DATA}", "${TL_PLUGIN_TEST_REGION}"],
                  "env": {"ZAZOVA_PLUGIN_ROOT": "mine", "TOKEN": "${user_config.token}"}},
        "bare": {"command": "x"},
        "remote": {"type": "http", "url": "https://h/${TL_PLUGIN_TEST_REGION}", "headers": {"Authorization": "Bearer ${user_config.token}"},
                   "headersHelper": "helper", "timeoutMs": 5},
        "channelled": {"type": "sse", "url": "https://h/${user_config.region}"}
    })"}}, R"({"userConfig": {"token": {"type": "string", "title": "Token", "description": "D", "sensitive": true}},
               "channels": [{"server": "channelled", "userConfig": {"region": {"type": "string", "title": "R", "description": "D"}}}]})");
    // The token is declared sensitive, so it is stored among the secrets and not in the
    // PluginConfig below; both are keyed by the plugin's id.
    _options.setSecrets({{"p@market", {{"token", "s3cret"}}}});
    PluginConfig config;
    // Values stored for one server. The token given here belongs to channelled, so local and
    // remote must still receive s3cret, as the expectations below check.
    config.mcpServers = std::make_shared<const Json>(js(R"({"channelled": {"region": "us", "token": "server-token"}})"));
    _options.setConfigs({{"p@market", config}});

    QList<PluginError> errors;
    const McpServerMap servers = extract({p}, &errors);
    EXPECT_TRUE(errors.isEmpty()) << errorTexts(errors).join('\n').toStdString();
    const QString data = pluginDataDirPath(kUser, "p@market");
    // The data folder has to exist once extraction is done, as its path is handed to the servers
    // in arguments and environment.
    EXPECT_TRUE(QFileInfo(data).isDir());

    const McpServerConfig *local = findServer(servers, "plugin:p:local");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->command, p.path + "/bin/server");
    EXPECT_EQ(local->args, (QStringList{"--data=" + data, "eu"}));
    // The server's own ZAZOVA_PLUGIN_ROOT is kept, and the data folder is added because the server
    // did not set it.
    const McpStringMap env{{"ZAZOVA_PLUGIN_ROOT", "mine"}, {"ZAZOVA_PLUGIN_DATA", data}, {"TOKEN", "s3cret"}};
    EXPECT_EQ(local->env, env);
    const McpServerConfig *bare = findServer(servers, "plugin:p:bare");
    ASSERT_TRUE(bare);
    // A server that declares no environment still receives both plugin variables.
    EXPECT_EQ(bare->env, (McpStringMap{{"ZAZOVA_PLUGIN_ROOT", p.path}, {"ZAZOVA_PLUGIN_DATA", data}}));

    const McpServerConfig *remote = findServer(servers, "plugin:p:remote");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->url, QStringLiteral("https://h/eu"));
    EXPECT_EQ(remote->headers, (McpStringMap{{"Authorization", "Bearer s3cret"}}));
    EXPECT_EQ(remote->headersHelper, QStringLiteral("helper"));
    EXPECT_EQ(remote->timeoutMs, 5);
    // The plugin variables are meant for a started process; a server reached by URL gets none of
    // them.
    EXPECT_TRUE(remote->env.empty());
    // A channel's own values join the plugin's options.
    EXPECT_EQ(findServer(servers, "plugin:p:channelled")->url, QStringLiteral("https://h/us"));

    // Declared but not stored: the server is left out with one error naming the plugin.
    _options.setSecrets({});
    // The list is emptied so that the count below covers this pass alone.
    errors.clear();
    const McpServerMap without = extract({p}, &errors);
    EXPECT_FALSE(findServer(without, "plugin:p:remote"));
    EXPECT_FALSE(findServer(without, "plugin:p:local"));
    EXPECT_TRUE(findServer(without, "plugin:p:bare"));
    // One error for each dropped server, local and remote, with the same text. The channelled
    // server adds none, since its region is still stored.
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errorTexts(errors)[0], QStringLiteral("p: Missing required user configuration value: token"));

    // No options declared and no channel: the reference is left to the environment expansion.
    const LoadedPlugin plain = plugin("plain", {{".mcp.json", R"({"s": {"command": "x", "args": ["${user_config.x}"]}})"}});
    errors.clear();
    // With nothing declared the reference is not treated as a missing option: the server is kept,
    // the text stays as written and no required value is reported.
    EXPECT_EQ(findServer(extract({plain}, &errors), "plugin:plain:s")->args, QStringList{"${user_config.x}"});
    qunsetenv("TL_PLUGIN_TEST_REGION");
}

// Follows one bundle through three passes: extracted, reused while unchanged, and extracted again
// after the file was replaced. The cache has a folder for each content hash and a metadata file
// for each source, so a new version changes the folder and not the metadata file's name.
TEST_F(PluginMcpTest, LocalBundleIsExtractedOnceAndReloadedWhenChanged) {
    const LoadedPlugin p = plugin("b", {}, R"({"mcpServers": "bundles/tiny.mcpb"})");
    const QString bundle = p.path + "/bundles/tiny.mcpb";
    const QByteArray first = tl::test::buildZip({{"manifest.json", bundleManifest("tiny")}, {"server.js", "// v1"}});
    ASSERT_TRUE(writeFileBytes(bundle, first));

    QList<PluginError> errors;
    McpServerMap servers = extract({p}, &errors);
    ASSERT_TRUE(errors.isEmpty()) << errorTexts(errors).join('\n').toStdString();
    ASSERT_EQ(serverNames(servers), QStringList{"plugin:b:tiny"});
    // Named after the archive's bytes, so different contents can never share a folder and the
    // expected path can be computed here without asking the loader.
    const QString folder = mcpbCacheDir(p.path) + "/" + generateContentHash(first);
    // The "${__dirname}" in the bundle's manifest resolves to the extraction folder and not to the
    // folder holding the archive.
    EXPECT_EQ(findServer(servers, "plugin:b:tiny")->args.first(), folder + "/server.js");
    EXPECT_TRUE(QFileInfo::exists(folder + "/server.js"));

    // The name is derived from the source exactly as the plugin's manifest writes it. Another
    // spelling of the same path would lead to another metadata file.
    const QString metadataFile = mcpbCacheDir(p.path) + "/" + md5Hex8("bundles/tiny.mcpb") + ".metadata.json";
    QFile metaFile(metadataFile);
    ASSERT_TRUE(metaFile.open(QIODevice::ReadOnly));
    const Json meta = Json::parse(metaFile.readAll().toStdString());
    metaFile.close();
    QStringList keys;
    for (const auto &[k, v] : meta.items()) keys << fromStd(k);
    // The list is in the order the keys were written, so this fixes the layout of the file as well
    // as its content.
    EXPECT_EQ(keys, (QStringList{"source", "contentHash", "extractedPath", "cachedAt", "lastChecked"}));
    EXPECT_EQ(meta["extractedPath"], toStd(folder));

    // Unchanged: the cached folder is used even when it was tampered with (nothing re-extracted).
    QFile::remove(folder + "/server.js");
    // The answer rests on the archive and its metadata, so removing a file from the extracted
    // folder does not count as a change. The pass after it confirms this: server.js is still
    // missing afterwards.
    EXPECT_FALSE(runTask(checkMcpbChanged("bundles/tiny.mcpb", p.path)));
    extract({p}, &errors);
    EXPECT_FALSE(QFileInfo::exists(folder + "/server.js"));

    // A newer bundle file is read and extracted again, into the folder of its content hash.
    const QByteArray second = tl::test::buildZip({{"manifest.json", bundleManifest("tiny")}, {"server.js", "// v2"}});
    ASSERT_TRUE(writeFileBytes(bundle, second));
    {
        QFile newer(bundle);  // a minute after the cached copy, however fast this runs
        // setFileTime needs an open file. The surrounding braces close it again before the bundle
        // is checked.
        ASSERT_TRUE(newer.open(QIODevice::ReadWrite));
        ASSERT_TRUE(newer.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    }
    EXPECT_TRUE(runTask(checkMcpbChanged("bundles/tiny.mcpb", p.path)));
    servers = extract({p}, &errors);
    const QString folder2 = mcpbCacheDir(p.path) + "/" + generateContentHash(second);
    EXPECT_NE(folder, folder2);
    EXPECT_EQ(findServer(servers, "plugin:b:tiny")->args.first(), folder2 + "/server.js");
    EXPECT_TRUE(errors.isEmpty()) << errorTexts(errors).join('\n').toStdString();
}

// One plugin with four bundles, each stopping at another stage: no manifest, a manifest without a
// launch command, an entry that would be written outside the folder, and a required value that
// nobody entered. The first three give errors in source order and the last one gives neither a
// server nor an error.
TEST_F(PluginMcpTest, BundleFailuresBecomeTheirErrorKinds) {
    const LoadedPlugin p = plugin("b", {
        {"nomanifest.mcpb", tl::test::buildZip({{"server.js", "x"}})},
        {"nolaunch.mcpb", tl::test::buildZip({{"manifest.json", R"({"manifest_version": "1", "name": "quiet", "version": "1",
            "description": "", "author": {"name": "a"}, "server": {"type": "node"}})"}})},
        {"unsafe.mcpb", tl::test::buildZip({{"manifest.json", bundleManifest("u")}, {"../../escape.js", "x"}})},
        {"needs.mcpb", tl::test::buildZip({{"manifest.json", bundleManifest("needs",
            R"(, "user_config": {"who": {"type": "string", "title": "Who", "description": "D", "required": true}})")}})},
    }, R"({"mcpServers": ["nomanifest.mcpb", "nolaunch.mcpb", "unsafe.mcpb", "needs.mcpb"]})");
    QList<PluginError> errors;
    EXPECT_TRUE(extract({p}, &errors).empty());
    const QStringList texts = errorTexts(errors);
    ASSERT_EQ(texts.size(), 3) << texts.join('\n').toStdString();  // the bundle waiting for values gives none
    // The kind of error is checked as well as its text, since the kinds are separate alternatives
    // of a variant that other code can branch on.
    EXPECT_TRUE(std::holds_alternative<McpbInvalidManifestPluginError>(errors[0]));
    EXPECT_EQ(texts[0], QStringLiteral("b: MCPB manifest invalid at nomanifest.mcpb: No manifest.json found in MCPB file"));
    EXPECT_EQ(texts[1], QStringLiteral("b: MCPB manifest invalid at nolaunch.mcpb: MCPB manifest for \"quiet\" does not define a server configuration"));
    EXPECT_TRUE(std::holds_alternative<McpbExtractFailedPluginError>(errors[2]));
    EXPECT_EQ(texts[2], QStringLiteral("b: Failed to extract MCPB unsafe.mcpb: Unsafe file path detected: \"../../escape.js\". "
                                       "Path traversal or absolute paths are not allowed."));
    EXPECT_FALSE(QFileInfo::exists(_root.filePath("escape.js")));
    EXPECT_FALSE(QFileInfo::exists(mcpbCacheDir(p.path) + "/" + md5Hex8("nolaunch.mcpb") + ".metadata.json"));

    // Once values that validate are stored for the bundle's name, the next pass loads it.
    PluginConfig config;
    // Values are looked up under the name in the bundle's own manifest, here needs, and not under
    // the file name with its ending.
    config.mcpServers = std::make_shared<const Json>(js(R"({"needs": {"who": "ann"}})"));
    _options.setConfigs({{"b@market", config}});
    // Builds plugin b again over the same folder, so needs.mcpb from the first call is still there
    // and no files are passed. Naming that one bundle leaves the failing three out of this pass.
    const LoadedPlugin only = plugin("b", {}, R"({"mcpServers": "needs.mcpb"})");
    errors.clear();
    const McpServerMap servers = extract({only}, &errors);
    ASSERT_TRUE(findServer(servers, "plugin:b:needs"));
    // The last launch argument is the reference to who, so "ann" shows that the stored value went
    // in.
    EXPECT_EQ(findServer(servers, "plugin:b:needs")->args.last(), QStringLiteral("ann"));
}

// The five cases share plugin r and run in order. The first two are refused before any download,
// the third after it, the fourth loads, and the fifth finds what the fourth left in the cache.
TEST_F(PluginMcpTest, BundleUrlsNeedHttpsAndAMatchingPinnedDigest) {
    const QByteArray archive = tl::test::buildZip({{"manifest.json", bundleManifest("remote")}, {"server.js", "x"}});
    // Computed in lower-case hex, the form in which the mismatch message prints it.
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());
    int downloads = 0;
    // Stands in for the network and does what the loader expects of a download: it writes the
    // archive to the destination and also returns its bytes. The counter shows whether it was
    // called at all.
    setMcpbDownloaderForTesting([&](QString url, QString destination) -> QCoro::Task<QByteArray> {
        ++downloads;
        EXPECT_EQ(url, QStringLiteral("https://example.test/remote.mcpb"));  // the pin is never sent
        writeFileBytes(destination, archive);
        co_return archive;
    });
    const QString wrong = "https://example.test/remote.mcpb#sha256=" + QString(64, 'a');
    // The pin is written in upper case while digests are computed in lower case, so the comparison
    // must ignore case for this source to load.
    const QString right = "https://example.test/remote.mcpb#sha256=" + digest.toUpper();
    const struct {
        QString source;
        QString error;  // empty: loads
        int downloads;
    } cases[] = {
        {"http://example.test/remote.mcpb#sha256=" + digest, "Refusing to download MCPB over plain http", 0},
        {"https://example.test/remote.mcpb", "Refusing to download MCPB without a pinned SHA-256", 0},
        {wrong, "Refusing downloaded MCPB: its SHA-256 " + digest + " does not match the pinned " + QString(64, 'a'), 1},
        {right, {}, 1},
        {right, {}, 0},  // cached: not fetched again while its extraction exists
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        // The counter is per case. Without the reset, the cached case would still show the
        // download of the case before it.
        downloads = 0;
        Json manifest = Json::object();
        manifest["mcpServers"] = Json::array({toStd(c.source)});
        // The pointer from the temporary string is valid until the end of this statement, which is
        // long enough because plugin parses the text before it returns.
        const LoadedPlugin p = plugin("r", {}, manifest.dump().c_str());
        QList<PluginError> errors;
        const McpServerMap servers = extract({p}, &errors);
        EXPECT_EQ(downloads, c.downloads);
        if (c.error.isEmpty()) {
            EXPECT_TRUE(errors.isEmpty()) << errorTexts(errors).join('\n').toStdString();
            EXPECT_TRUE(findServer(servers, "plugin:r:remote"));
            continue;
        }
        ASSERT_EQ(errors.size(), 1);
        ASSERT_TRUE(std::holds_alternative<McpbDownloadFailedPluginError>(errors[0]));
        // Compares a part of the reason, so the table needs to hold just the words that tell the
        // refusals apart.
        EXPECT_TRUE(std::get<McpbDownloadFailedPluginError>(errors[0]).reason.contains(c.error))
            << errorTexts(errors)[0].toStdString();
        EXPECT_TRUE(servers.empty());
    }
    EXPECT_FALSE(QFileInfo::exists(mcpbCacheDir(_root.filePath("plugins/r")) + "/" + md5Hex8(wrong) + ".mcpb"));
}

// The bundle's values are read once it has arrived: a user who signed out during the download
// leaves nothing to read, and the next user's values never reach the server set up for them.
TEST_F(PluginMcpTest, BundleDownloadedAcrossASignOutTakesNoValuesOfTheNextUser) {
    const QByteArray archive = tl::test::buildZip({{"manifest.json", bundleManifest("remote",
        R"(, "user_config": {"who": {"type": "string", "title": "Who", "description": "D", "required": true}})")}});
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());
    // Two flags steer the download from outside: downloading tells the test that it has begun, and
    // hold keeps it open until the user has changed.
    bool downloading = false;
    bool hold = true;
    setMcpbDownloaderForTesting([&](QString, QString destination) -> QCoro::Task<QByteArray> {
        downloading = true;
        while (hold) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        writeFileBytes(destination, archive);
        co_return archive;
    });
    // Both users get values under the same plugin id and the same bundle name, so bob's would fit
    // perfectly if the loader looked them up after the change. That makes the empty result below
    // meaningful.
    const auto valuesFor = [](const char *who) {
        PluginConfig config;
        config.mcpServers = std::make_shared<const Json>(Json{{"remote", {{"who", who}}}});
        return QList<QPair<QString, PluginConfig>>{{"r@market", config}};
    };
    // Held by pointer so that the snapshot can be destroyed in the middle of the download, which a
    // fixture member would not allow.
    auto ann = std::make_unique<PluginOptionSnapshots>();
    ann->setConfigs(valuesFor("ann"));
    Json manifest = Json::object();
    manifest["mcpServers"] = Json::array({toStd("https://example.test/remote.mcpb#sha256=" + digest)});
    LoadedPlugin p = plugin("r", {}, manifest.dump().c_str());
    // Replaces the fixture's shared values, which plugin set, with ann's own snapshot.
    p.optionValues = ann.get();
    QList<PluginError> errors;
    // Started but not awaited: the test must act while the extraction is suspended in the
    // download. The plugin list is passed in and the errors list has to stay alive until the task
    // is finished.
    QCoro::Task<McpServerMap> loading = extractMcpServersFromPlugins({p}, kUser, &errors);
    // Runs the event loop until the download is under way. Signing out earlier would test a load
    // that began without a user, which is another case.
    ASSERT_TRUE(tl::test::spinUntil([&] { return downloading; }));

    ann.reset();  // ann signs out; bob signs in with values of his own
    PluginOptionSnapshots bob;
    bob.setConfigs(valuesFor("bob"));
    // Released only after ann's values are gone and bob's are in place, so the step after the
    // download sees the changed state.
    hold = false;
    const McpServerMap servers = runTask(std::move(loading));

    EXPECT_TRUE(servers.empty());  // it waits for values, as for a user who entered none
    EXPECT_TRUE(errors.isEmpty()) << errorTexts(errors).join('\n').toStdString();
}

// Calls the real download function against a server on this machine. Plain http works here because
// the demand for https and a pin is made before this function is reached, as the table of URL
// cases shows.
TEST_F(PluginMcpTest, DownloadReportsTheHttpStatus) {
    QHttpServer server;
    server.route("/missing.mcpb", [] { return QHttpServerResponse(QHttpServerResponder::StatusCode::NotFound); });
    server.route("/ok.mcpb", [] { return QHttpServerResponse(QByteArray("application/zip"), QByteArray("PK-bytes")); });
    const quint16 port = server.listen(QHostAddress::LocalHost);
    // A port of 0 means that listening failed; the base URL would then lead nowhere.
    ASSERT_NE(port, 0);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    try {
        runTask(downloadMcpb(base + "/missing.mcpb", _root.filePath("dl/a.mcpb")));
        ADD_FAILURE();
    } catch (const McpbError &e) {
        EXPECT_EQ(e.message(), "Failed to download MCPB file from " + base + "/missing.mcpb: HTTP 404");
    }
    // The bytes are both returned and saved. The dl folder was never created by the test, so the
    // function has to make it.
    EXPECT_EQ(runTask(downloadMcpb(base + "/ok.mcpb", _root.filePath("dl/b.mcpb"))), QByteArray("PK-bytes"));
    QFile saved(_root.filePath("dl/b.mcpb"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("PK-bytes"));
}

namespace {

// Answers every request with a 200 whose body streams `total` bytes (with `announced` as its
// length when given, none otherwise, keeping the connection open after the body), counting
// what it managed to hand to the socket before the client went away.
class StreamingBundleServer : public QTcpServer {
public:
    StreamingBundleServer(qint64 total, std::optional<qint64> announced) : _total(total), _announced(announced) {
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *socket = nextPendingConnection();
            // Tops up the socket while less than 1 MiB waits in its buffer, and runs again each
            // time some bytes have left. Without that bound, the whole body would be queued at
            // once and sent would count bytes the client never took; with it, the count runs ahead
            // by little more than 1 MiB.
            const auto pump = [this, socket] {
                while (socket->state() == QAbstractSocket::ConnectedState && sent < _total && socket->bytesToWrite() < (1 << 20)) {
                    // Chunks of 64 KiB, the last one cut to what remains, so the total is met
                    // exactly.
                    const QByteArray chunk(int(std::min<qint64>(65536, _total - sent)), 'x');
                    socket->write(chunk);
                    sent += chunk.size();
                }
            };
            tl::test::readHttpRequests(socket, [socket, pump, this](const tl::test::HttpWireMessage &) {
                // Marks the connection as answered, so a further request on it cannot put a second
                // header into the middle of the body.
                if (socket->property("answered").toBool()) return;
                socket->setProperty("answered", true);
                QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n";
                if (_announced) head += "Content-Length: " + QByteArray::number(*_announced) + "\r\n";
                else head += "Connection: close\r\n";
                socket->write(head + "\r\n");
                pump();
            });
            // The socket is the context object, so the connection ends with it and pump is not
            // called for a socket that is gone.
            connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        });
    }
    qint64 sent = 0;

private:
    qint64 _total;
    std::optional<qint64> _announced;
};

}  // namespace

TEST_F(PluginMcpTest, BundleDownloadIsCutOffAtTheSizeLimit) {
    // 256 KiB, the 262144 bytes that appear in the expected message.
    constexpr qint64 limit = 256 * 1024;
    constexpr qint64 endless = qint64(64) << 20;
    // The two rows need different checks. The first body has no announced length and passes the
    // limit while it arrives. The second announces 1 GiB but holds just 64 KiB, below the limit,
    // so it can be refused only on the strength of the announced length.
    const struct {
        const char *what;
        qint64 total;
        std::optional<qint64> announced;
    } cases[] = {
        {"a body without a length that goes on and on", endless, std::nullopt},
        {"a length announced beyond the limit", 64 * 1024, qint64(1) << 30},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StreamingBundleServer server(c.total, c.announced);
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        const QString url = QStringLiteral("http://127.0.0.1:%1/big.mcpb").arg(server.serverPort());
        const QString destination = _root.filePath("dl/big.mcpb");
        try {
            // The timeout bounds the wait, so a download that never ends becomes a failure and
            // does not hang the run.
            runTask(downloadMcpb(url, destination, limit), std::chrono::seconds(30));
            ADD_FAILURE() << "the download was not cut off";
        } catch (const McpbError &e) {
            EXPECT_EQ(e.message(), "Failed to download MCPB file from " + url + ": the file is larger than the limit of 262144 bytes");
        }
        // Neither a partial file nor an empty one may remain at the destination after the cut.
        EXPECT_FALSE(QFileInfo::exists(destination));
        // Telling for the endless body: at most 32 of its 64 MiB may have been handed over, which
        // leaves ample room for socket buffers.
        EXPECT_LT(server.sent, endless / 2);  // the transfer stopped, it was not read to its end
    }
}

namespace {

// Skips content of other kinds; a result without text gives an empty string, so a comparison with
// the expected reply fails plainly.
QString firstTextOf(const McpToolCallResult &result) {
    for (const auto &c : result.content)
        if (c.value("type", "") == "text") return QString::fromStdString(c.value("text", ""));
    return {};
}

/// Starts the server as the connection manager would (command, arguments, environment) and
/// returns its tool names; `call`, when given, is called and its text returned in `text`.
QStringList connectAndList(const McpServerConfig &config, const QString &call = {}, QString *text = nullptr) {
    // The command is optional in the config and is read here unconditionally, so this helper is
    // meant for servers that run as a process, not for those with a URL.
    McpStdioTransport stdio(*config.command, config.args, config.env);
    // The order is fixed by the protocol: the process must run before the client can initialize,
    // and tools can be listed or called only after that.
    runTask(stdio.start());
    McpClient client(stdio);
    EXPECT_TRUE(runTask(client.initialize()).tools);
    QStringList names;
    for (const auto &tool : runTask(client.listTools())) names << tool.name;
    // The tool is called when both a name and a place for the text are given; with one of them
    // missing, the helper just lists the tools.
    if (!call.isEmpty() && text) {
        McpCallToolOptions options;
        options.timeout = std::chrono::seconds(20);
        *text = firstTextOf(runTask(client.callTool(call, options)));
    }
    runTask(client.close());
    return names;
}

}  // namespace

// Covers the whole way from an archive made by an outside tool to a running server, where the
// tests above stop at the config.
TEST_F(PluginMcpTest, ZippedNodeBundleYieldsAServerThatConnects) {
    if (QStandardPaths::findExecutable("node").isEmpty() || !tl::test::haveZipTool()) TL_PEER_MISSING() << "node or zip missing";
    // The bundle is built the way its author would: a folder zipped with zip.
    const QString src = _root.filePath("bundle-src");
    ASSERT_TRUE(writeFileBytes(src + "/manifest.json", bundleManifest("tiny",
        R"(, "user_config": {"who": {"type": "string", "title": "Who", "description": "D"}})")));
    ASSERT_TRUE(writeFileBytes(src + "/server.js", tl::test::tinyNodeMcpServer()));
    // Comes before the zip step because it creates the folder that the archive is written into.
    const LoadedPlugin p = plugin("zipped", {}, R"({"mcpServers": ["tiny.mcpb"]})");
    ASSERT_TRUE(tl::test::zipFolder(src, p.path + "/tiny.mcpb"));
    PluginConfig config;
    // Stored under the bundle's name tiny, while the entry around it uses the plugin's id.
    config.mcpServers = std::make_shared<const Json>(js(R"({"tiny": {"who": "plugin-user"}})"));
    _options.setConfigs({{"zipped@market", config}});

    QList<PluginError> errors;
    const McpServerMap servers = extract({p}, &errors);
    ASSERT_TRUE(errors.isEmpty()) << errorTexts(errors).join('\n').toStdString();
    const McpServerConfig *server = findServer(servers, "plugin:zipped:tiny");
    ASSERT_TRUE(server);
    QString text;
    EXPECT_EQ(connectAndList(*server, "whoami", &text), QStringList{"whoami"});
    // The reply combines hello, the GREETING value in the bundle's environment, with the stored
    // who.
    EXPECT_EQ(text, QStringLiteral("hello plugin-user"));
}

// Uses a server from an npm package that lies outside the plugin's folder. The manifest points to
// config/mcp.json, so this also covers a JSON file at a place other than the standard one.
TEST_F(PluginMcpTest, McpJsonServerFromNpmConnects) {
    const QString everything = tl::test::sourceDir() +
                               "/tests/services/mcp/servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    if (QStandardPaths::findExecutable("node").isEmpty() || !QFileInfo::exists(everything))
        TL_PEER_MISSING() << "node or the npm packages of tests/services/mcp/servers are missing";
    // The plugin ships a launcher beside its MCP JSON; the command names it through the plugin root.
    const QString launcher = QStringLiteral("import(require('url').pathToFileURL(%1).href);")
                                 .arg(QString::fromStdString(Json(toStd(everything)).dump()));
    // The JSON keeps its servers under an "mcpServers" key. The root placeholder is resolved
    // during extraction, so node receives the launcher's full path.
    Json mcp = js(R"({"mcpServers": {"everything": {"command": "node", "args": ["${ZAZOVA_PLUGIN_ROOT}/launch.js", "stdio"]}}})");
    const LoadedPlugin p = plugin("ev", {{"launch.js", launcher.toUtf8()}, {"config/mcp.json", QByteArray::fromStdString(mcp.dump())}},
                                  R"({"mcpServers": "config/mcp.json"})");
    QList<PluginError> errors;
    const McpServerMap servers = extract({p}, &errors);
    ASSERT_TRUE(errors.isEmpty()) << errorTexts(errors).join('\n').toStdString();
    const McpServerConfig *server = findServer(servers, "plugin:ev:everything");
    ASSERT_TRUE(server);
    // Looks for one known tool and not for the full list, which depends on the installed package.
    EXPECT_TRUE(connectAndList(*server).contains("echo"));
}

}  // namespace TL_UNITY_ID
