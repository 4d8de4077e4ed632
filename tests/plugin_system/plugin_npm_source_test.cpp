/*
 * Tests plugin installation from an npm registry with real processes. The fixture starts a
 * registry on a loopback port, registers a user and publishes two versions of one demo package
 * with the npm client, so a fixture test starts with both on offer. The install test then goes
 * through PluginInstallManager and compares the stored entry with the files on disk. SetUp depends
 * on its order: the port gives the registry URL, the URL gives the token, and the token goes into
 * the npmrc that publishing reads. The spec test at the end calls validateNpmSpec alone and needs
 * no server.
 */
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>

#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_manager.h"
#include "plugin_system/plugin_npm_installer.h"
#include "plugin_install_fixture.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/peer_required.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

QString npmRegistryFolder() { return tl::test::sourceDir() + QStringLiteral("/tests/plugin_system/npm_registry"); }

// A real npm registry (verdaccio) on loopback with one package published in two versions; the
// package's install script would leave a file behind if it ever ran.
class NpmSourceTest : public PluginInstallFixture {
protected:
    void SetUp() override {
        PluginInstallFixture::SetUp();
        const QString verdaccio = npmRegistryFolder() + "/node_modules/verdaccio/bin/verdaccio";
        if (!QFileInfo::exists(verdaccio)) TL_PEER_MISSING() << "verdaccio is not installed (scripts/install-deps.sh)";
        // With no uplinks, packages come from local storage only, so an unpublished name fails
        // instead of being fetched from elsewhere. Publishing needs a login, hence addUser and the
        // npmrc; reading is open to all, so the installs under test pass no token.
        writeFile(path("registry/config.yaml"),
                  "storage: " + path("registry/storage").toUtf8() + "\n"
                  "auth:\n  htpasswd:\n    file: " + path("registry/htpasswd").toUtf8() + "\n    max_users: 10\n"
                  "uplinks: {}\n"
                  "packages:\n  '**':\n    access: $all\n    publish: $authenticated\n"
                  "log: { type: stdout, format: pretty, level: warn }\n");
        port = test::listenOnFreeLoopbackPort(server, [&](quint16 free) {
            return server.start("node", {verdaccio, "--config", path("registry/config.yaml"), "--listen", "127.0.0.1:" + QString::number(free)});
        }, 30000);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // registry that is not there. TearDown still runs.
        ASSERT_TRUE(port) << "the registry did not come up";
        registry = "http://127.0.0.1:" + QString::number(port) + "/";

        const QString token = addUser();
        ASSERT_FALSE(token.isEmpty());
        // npm finds credentials by the registry URL without its scheme, so this key has to match
        // `registry` from the slashes on, trailing slash included. On port 5000 both have ":5000/"
        // before the token part.
        writeFile(path("npmrc"), "//127.0.0.1:" + QByteArray::number(port) + "/:_authToken=" + token.toUtf8() + "\n");
        publish("1.0.0");
        // Published last, so npm's default tag "latest" points to 2.0.0; the install without a
        // version relies on that.
        publish("2.0.0");
    }
    void TearDown() override {
        // The registry keeps its storage under path(), so it is stopped before the base fixture
        // cleans up.
        server.kill();
        PluginInstallFixture::TearDown();
    }

    // Registers the user and returns the token from the JSON reply. Success is judged by the body,
    // not the HTTP status: a body that does not parse or has no token gives an empty string, which
    // SetUp treats as fatal.
    QString addUser() {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(registry + "-/user/org.couchdb.user:tester"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = manager.put(request, R"({"name":"tester","password":"plugin-test-pass"})");
        // The reply finishes through Qt's event loop, so the wait must keep processing events.
        spinUntil([&] { return reply->isFinished(); }, 15000);
        const std::optional<Json> body = parseJson(reply->readAll());
        reply->deleteLater();
        if (!body || !body->contains("token")) return {};
        return fromStd((*body)["token"].get<std::string>());
    }
    // Writes the version into package.json, plugin.json and the command file, so a test can tell
    // from metadata and content alike which version it got: "1.0.0" yields "hello 1.0.0".
    void publish(const QByteArray &version) {
        const QString folder = path("pkg-" + QString::fromUtf8(version));
        writeFile(folder + "/package.json",
                  R"({"name":"tl-demo-plugin","version":")" + version +
                      R"(","scripts":{"postinstall":"node -e \"require('fs').writeFileSync('SCRIPT_RAN','1')\""}})");
        writeFile(folder + "/.zazova-plugin/plugin.json", R"({"name":"demo","version":")" + version + R"("})");
        writeFile(folder + "/commands/hello.md", "hello " + version);
        run("npm", {"publish", "--userconfig", path("npmrc"), "--registry", registry, "--ignore-scripts"}, folder);
    }

    test::LoopbackServerProcess server;
    quint16 port = 0;
    // Ends with a slash; addUser appends its path directly.
    QString registry;
};

}  // namespace

TEST_F(NpmSourceTest, InstallsTheAskedVersionWithoutRunningScripts) {
    PluginManifest manifest;
    manifest.name = "demo";
    const QString id = runTask(PluginInstallManager::installPluginFromSource(
        "u1", NpmPluginSource{"tl-demo-plugin", QString("1.0.0"), registry}, "mk", manifest));
    // The id joins the manifest name and the marketplace argument; the npm package name plays no
    // part in it.
    EXPECT_EQ(id, "demo@mk");
    auto entry = store().installationsOf(id).at(0);
    EXPECT_EQ(entry.version, "1.0.0");
    EXPECT_EQ(readFile(entry.installPath + "/commands/hello.md"), "hello 1.0.0");
    EXPECT_FALSE(exists(entry.installPath + "/SCRIPT_RAN"));
    // npm runs postinstall inside the unpacked package, so the marker would appear here first. The
    // installed plugin folder is checked as well, in case it was copied over.
    EXPECT_FALSE(exists(npmInstallPrefix("u1", "tl-demo-plugin", QString("1.0.0")) + "/node_modules/tl-demo-plugin/SCRIPT_RAN"));

    // Without a version the newest is installed, beside the pinned one.
    runTask(PluginInstallManager::installPluginFromSource("u1", NpmPluginSource{"tl-demo-plugin", {}, registry}, "mk", manifest));
    const auto entries = store().installationsOf(id);
    // The second install replaces the stored entry for this id, while the npm prefix differs per
    // version, so the files of 1.0.0 stay on disk.
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.at(0).version, "2.0.0");
    EXPECT_EQ(readFile(entries.at(0).installPath + "/commands/hello.md"), "hello 2.0.0");
    EXPECT_TRUE(exists(npmInstallPrefix("u1", "tl-demo-plugin", QString("1.0.0")) + "/node_modules/tl-demo-plugin/package.json"));

    QTemporaryDir target;
    try {
        // The name is well formed but unpublished, so the error comes from the npm run and not
        // from name checking.
        runTask(installFromNpm("tl-no-such-package", target.path() + "/x", "u1", registry, {}));
        ADD_FAILURE();
    } catch (const TlError &e) {
        EXPECT_TRUE(e.message().startsWith("Failed to install npm package: ")) << e.message().toStdString();
    }
}

TEST(NpmSpec, RefusesWhatNpmWouldReadAsOptions) {
    // A leading dash is refused in each of the three fields. The other refusals are a registry
    // with a file scheme, a package given as a relative path and a name with a capital letter. A
    // scoped name with a version range and an https registry passes.
    const struct { QString package; std::optional<QString> version; std::optional<QString> registry; bool ok; } cases[] = {
        {"tl-demo-plugin", std::nullopt, std::nullopt, true},
        {"@scope/pkg", QString("^1.2.0"), QString("https://registry.example/"), true},
        {"--foo", std::nullopt, std::nullopt, false},
        {"-g", std::nullopt, std::nullopt, false},
        {"pkg", QString("--registry=http://evil"), std::nullopt, false},
        {"pkg", std::nullopt, QString("--global"), false},
        {"pkg", std::nullopt, QString("file:///etc"), false},
        {"../../x", std::nullopt, std::nullopt, false},
        {"Upper", std::nullopt, std::nullopt, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.package.toStdString());
        bool ok = true;
        try {
            validateNpmSpec(c.package, c.version, c.registry);
        } catch (const PluginFormatError &) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok);
    }
}

}  // namespace TL_UNITY_ID
