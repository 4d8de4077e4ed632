/*
 * Checks how a marketplace catalogue is fetched from each kind of source, checked and placed in
 * the user's cache. Local servers and repositories stand in for the remote side; load runs
 * loadAndCacheMarketplace for u1, and the tests then look at the returned location, the cache
 * folder and the requests the server saw. Fetched content first goes to a temporary name and gets
 * the name written in the catalogue once it has been read successfully. A failed fetch must
 * therefore leave neither a temporary entry nor a damaged earlier copy, which the repeated checks
 * of cacheEntries verify. File and directory sources are read in place.
 */
#include <gtest/gtest.h>

#include "plugin_system/git_archive_fallback.h"
#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/marketplace_fetch.h"
#include "plugin_system/marketplace_fetch_detail.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"
#include "marketplace_test_support.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;
using namespace tl::test::market;

namespace {

// Adds shorthands to the server fixture. load lets exceptions through to the test, while loadError
// turns the exception into its text for comparison.
class MarketplaceFetchTest : public MarketplaceServersTest {
protected:
    // Without an argument this is the cache folder itself, with no trailing slash.
    QString cache(const QString &relative = {}) const {
        return plugins + "/marketplaces" + (relative.isEmpty() ? QString() : "/" + relative);
    }
    LoadedMarketplace load(const MarketplaceSource &source) { return runTask(loadAndCacheMarketplace("u1", source)); }
    QString loadError(const MarketplaceSource &source) {
        return thrownText([&] { load(source); });
    }
};

}  // namespace

TEST_F(MarketplaceFetchTest, GithubSourceEndsUnderTheCatalogueNameAndRefreshesByPull) {
    // Repository and catalogue have different names on purpose: the copy must end up under
    // acme-tools, the name inside the catalogue.
    pushMarketRepo("acme/market", "acme-tools", {"alpha"});
    const LoadedMarketplace first = load(GithubMarketplaceSource{"acme/market", {}, {}, {}});
    EXPECT_EQ(first.marketplace.name, "acme-tools");
    EXPECT_EQ(first.installLocation, cache("acme-tools/.zazova-plugin/marketplace.json"));
    // One entry shows that the temporary working copy was renamed and not left beside the result.
    EXPECT_EQ(cacheEntries(), QStringList{"acme-tools"});
    EXPECT_TRUE(exists(cache("acme-tools/plugins/alpha/.zazova-plugin/plugin.json")));
    EXPECT_EQ(marketplaceRoot(first.installLocation), cache("acme-tools"));

    // A catalogue named like the repository folder is refreshed where it stands.
    pushMarketRepo("acme/inplace", "acme-inplace", {"alpha"});
    // Here the repository acme/inplace and its catalogue acme-inplace lead to the same folder
    // name, so the next load finds the existing copy and can update it.
    const LoadedMarketplace before = load(GithubMarketplaceSource{"acme/inplace", {}, {}, {}});
    EXPECT_EQ(before.installLocation, cache("acme-inplace/.zazova-plugin/marketplace.json"));
    pushMarketRepo("acme/inplace", "acme-inplace", {"alpha", "beta"});
    // An untracked file tells the two ways of refreshing apart, as a new clone would not contain
    // it.
    writeFile(cache("acme-inplace/untracked.txt"), "kept by a pull, lost by a clone");
    const LoadedMarketplace after = load(GithubMarketplaceSource{"acme/inplace", {}, {}, {}});
    EXPECT_EQ(after.installLocation, before.installLocation);
    EXPECT_EQ(after.marketplace.plugins.size(), 2);
    EXPECT_TRUE(exists(cache("acme-inplace/untracked.txt")));
    EXPECT_TRUE(exists(cache("acme-inplace/plugins/beta/.zazova-plugin/plugin.json")));

    // A broken catalogue pushed later fails the refresh and leaves the previous copy as it was.
    pushToRepo("acme/inplace", {{".zazova-plugin/marketplace.json", "{broken"}});
    // The path in the message lies in a temp_ folder: the new state is parsed there and not in the
    // copy in use, which is why the old catalogue can survive.
    const QString error = loadError(GithubMarketplaceSource{"acme/inplace", {}, {}, {}});
    EXPECT_TRUE(error.startsWith("Failed to parse marketplace file at " + plugins + "/marketplaces/temp_")) << error.toStdString();
    // Reading the cached file again, instead of trusting the value loaded earlier, proves that the
    // copy on disk still has both plugins.
    const std::optional<PluginMarketplace> kept = readCachedMarketplace(after.installLocation);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->plugins.size(), 2);
    EXPECT_EQ(cacheEntries(), (QStringList{"acme-inplace", "acme-tools"}));
}

TEST_F(MarketplaceFetchTest, GitSourceWithBranchAndCataloguePath) {
    // The catalogue exists only on branch dev and at an unusual path, so the load succeeds only if
    // both settings are followed.
    pushToRepo("team/market", {{"catalog/market.json", jsonBytes(catalogueJson("team-market", {"one"}))}}, "dev");
    const LoadedMarketplace loaded =
        load(GitMarketplaceSource{"https://market.test/team/market.git", QString("dev"), QString("catalog/market.json"), {}});
    // The path inside the repository is kept below the catalogue name: team-market followed by
    // catalog/market.json.
    EXPECT_EQ(loaded.installLocation, cache("team-market/catalog/market.json"));
    EXPECT_EQ(loaded.marketplace.plugins.at(0).name, "one");
    EXPECT_EQ(cacheEntries(), QStringList{"team-market"});
}

TEST_F(MarketplaceFetchTest, GitFailuresLeaveNoWorkingCopy) {
    pushMarketRepo("team/market", "team-market");
    struct Case {
        GitMarketplaceSource source;
        QString error;  // prefix
    };
    // A ref or address that starts with dashes would be taken by git as an option, so both are
    // refused with messages of their own. The catalogue path must not lead out of the repository.
    // The last case gets as far as a working copy, as its message names a temp_ path, so the
    // clean-up has to cover failures after the clone as well.
    const Case cases[] = {
        {{"https://market.test/team/missing.git", {}, {}, {}}, "Failed to clone marketplace repository: "},
        {{"https://market.test/team/market.git", QString("--upload-pack=touch /tmp/x"), {}, {}},
         "Invalid git ref: --upload-pack=touch /tmp/x"},
        {{"--upload-pack=touch /tmp/x", {}, {}, {}}, "Invalid git URL: --upload-pack=touch /tmp/x"},
        {{"https://market.test/team/market.git", {}, QString("../../known_marketplaces.json"), {}},
         "Subdirectory path escapes the repository"},
        {{"https://market.test/team/market.git", {}, QString("nothing/here.json"), {}},
         "Marketplace file not found at " + plugins + "/marketplaces/temp_"},
    };
    for (const Case &c : cases) {
        const QString error = loadError(c.source);
        // Just the start is compared, because the rest may hold git's own output or a temporary
        // name.
        EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
        // Checked after every case, so a leftover points to the case that made it.
        EXPECT_TRUE(cacheEntries().isEmpty()) << cacheEntries().join(",").toStdString();
    }
}

TEST_F(MarketplaceFetchTest, UrlSourceIsOneFileNamedAfterTheCatalogue) {
    serve("/m/market.json", jsonBytes(catalogueJson("url-market", {"one", "two"})));
    // A source of this kind can carry request headers, given as a list of name and value pairs.
    const LoadedMarketplace loaded = load(UrlMarketplaceSource{httpUrl("/m/market.json"), QList<QPair<QString, QString>>{{"X-Token", "abc"}}});
    EXPECT_EQ(loaded.installLocation, cache("url-market"));
    EXPECT_TRUE(QFileInfo(cache("url-market")).isFile());
    // The cached file holds the bytes as served; the catalogue is not written anew from the parsed
    // form.
    EXPECT_EQ(readFile(cache("url-market")), jsonBytes(catalogueJson("url-market", {"one", "two"})));
    ASSERT_EQ(http.requests.size(), 1);
    // The header is looked up in lower case, since HTTP header names do not depend on case.
    EXPECT_EQ(http.requests.at(0).second.value("x-token"), "abc");
    // A single file has no folder of plugins around it, so there is no root to report.
    EXPECT_EQ(marketplaceRoot(loaded.installLocation), std::nullopt);

    // The catalogue renamed upstream: the copy moves to the new name, the old one stays.
    serve("/m/market.json", jsonBytes(catalogueJson("url-market-2")));
    EXPECT_EQ(load(UrlMarketplaceSource{httpUrl("/m/market.json"), {}}).installLocation, cache("url-market-2"));
    EXPECT_EQ(cacheEntries(), (QStringList{"url-market", "url-market-2"}));

    EXPECT_EQ(loadError(UrlMarketplaceSource{httpUrl("/m/none.json"), {}}), "Failed to download marketplace (HTTP 404)");
    serve("/m/bad.json", R"({"name": "has space"})");
    // Only the end is compared, which leaves the text before the name rule open.
    EXPECT_TRUE(loadError(UrlMarketplaceSource{httpUrl("/m/bad.json"), {}})
                    .endsWith(": Marketplace name cannot contain spaces. Use kebab-case (e.g., \"my-marketplace\")"));
    // Neither the missing file nor the invalid name changed the cache.
    EXPECT_EQ(cacheEntries(), (QStringList{"url-market", "url-market-2"}));
}

// A marketplace server that answers every request with `announced` (when set) as its length and
// then `total` bytes, in pieces as the client reads them, before it closes.
class EndlessAnswerServer : public QTcpServer {
public:
    // Each connection gets its own counter, shared by the handlers of its socket. Zero means that
    // the response head has not been sent; the first complete request sets it to 1 and starts the
    // body, and every further piece follows a bytesWritten signal.
    EndlessAnswerServer(qint64 total, std::optional<qint64> announced) : _total(total), _announced(announced) {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so they are taken until none
            // is left.
            while (QTcpSocket *socket = nextPendingConnection()) {
                auto sent = std::make_shared<qint64>(0);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, sent] {
                    // The incoming bytes are read in any case, so the request is drained, but only
                    // the first one with a complete head is answered.
                    if (!socket->readAll().contains("\r\n\r\n") || *sent) return;
                    // When no length is announced, the closing of the connection marks the end of
                    // the body, which is why Connection: close is sent.
                    socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n" +
                                  (_announced ? "Content-Length: " + QByteArray::number(*_announced) + "\r\n" : QByteArray()) + "\r\n");
                    *sent = 1;
                    more(socket, sent);
                });
                connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket, sent] { more(socket, sent); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    // Writes one piece and leaves the next to a later bytesWritten signal. With more than 1 MiB
    // still waiting it adds nothing, so at most about 2 MiB are queued however large the answer
    // is, and a client that stops reading also stops the sending.
    void more(QTcpSocket *socket, const std::shared_ptr<qint64> &sent) {
        if (!*sent || socket->bytesToWrite() > (1 << 20)) return;
        // The counter starts at 1, not 0, which does no harm for whole pieces: with a total of
        // 1048576 the first piece brings it to 1048577 and the answer ends.
        if (*sent >= _total) {
            // This closes only after the waiting bytes have been written, so the client can
            // receive the last piece.
            socket->disconnectFromHost();
            return;
        }
        const QByteArray piece(1 << 20, 'x');
        socket->write(piece);
        *sent += piece.size();
    }
    // Body size in bytes, rounded up to whole pieces of 1 MiB.
    qint64 _total;
    // The length claimed in the head. It need not agree with the bytes sent.
    std::optional<qint64> _announced;
};

TEST_F(MarketplaceFetchTest, AnAnswerPastTheLimitIsCutOffAndNamed) {
    // Without a bound the whole answer would be held in memory (and one that never ends, for ever).
    const struct {
        const char *name;
        bool zip;
        qint64 total;
        std::optional<qint64> announced;
        // The number expected in the error text. Two cases send 4 << 20, that is 4194304 bytes,
        // more than it. The other claims 10 << 30, that is 10737418240 bytes, but sends a single
        // piece, so the claimed size never arrives.
        qint64 limit;
    } cases[] = {
        {"a catalogue past its limit, no length said", false, kMarketplaceCatalogueMaxBytes + (4 << 20), std::nullopt, kMarketplaceCatalogueMaxBytes},
        {"a catalogue that says it holds 10 GB", false, 1 << 20, qint64(10) << 30, kMarketplaceCatalogueMaxBytes},
        {"a zip past its limit", true, kMarketplaceZipMaxBytes + (4 << 20), std::nullopt, kMarketplaceZipMaxBytes},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, on a port chosen by the system. It works in this thread's
        // event loop, so it can answer only while the load is waiting there.
        EndlessAnswerServer server(c.total, c.announced);
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        const QString url = QStringLiteral("http://127.0.0.1:%1/market").arg(server.serverPort());
        const QString error = c.zip ? loadError(ZipMarketplaceSource{url}) : loadError(UrlMarketplaceSource{url, {}});
        // The two kinds of source word their download error differently.
        const QString what = c.zip ? QStringLiteral("Failed to download marketplace zip") : QStringLiteral("Failed to download marketplace");
        EXPECT_EQ(error, what + QStringLiteral(": the answer is larger than %1 bytes").arg(c.limit));
    }
    EXPECT_TRUE(cacheEntries().isEmpty());
}

TEST_F(MarketplaceFetchTest, ZipSourceFindsTheCatalogueInOneWrapperFolder) {
    // A valid catalogue inside __MACOSX, the folder that macOS adds to archives, must not be taken
    // for the wrapper folder. Its name, wrong, would show up in the result.
    writeFile(path("z1/__MACOSX/.zazova-plugin/marketplace.json"), jsonBytes(catalogueJson("wrong")));
    // The catalogue lies directly in the wrapper, without the .zazova-plugin folder, which is
    // accepted too.
    writeFile(path("z1/wrapper/marketplace.json"), jsonBytes(catalogueJson("zip-market", {"one"})));
    writeFile(path("z1/wrapper/plugins/one/README.md"), "one");
    zipFolder(path("z1"), path("wrapped.zip"));
    writeFile(path("z2/__MACOSX/marketplace.json"), jsonBytes(catalogueJson("wrong")));
    writeFile(path("z2/other/readme.md"), "none");
    zipFolder(path("z2"), path("mac-only.zip"));
    // The upper-case ending shows that the extension in the address is not compared by case.
    serve("/wrapped.ZIP", readFile(path("wrapped.zip")));
    serve("/mac-only.zip", readFile(path("mac-only.zip")));

    const LoadedMarketplace loaded = load(ZipMarketplaceSource{httpUrl("/wrapped.ZIP")});
    // The wrapper folder stays part of the cached path, and the plugin files beside the catalogue
    // are unpacked with it.
    EXPECT_EQ(loaded.installLocation, cache("zip-market/wrapper/marketplace.json"));
    EXPECT_EQ(readFile(cache("zip-market/wrapper/plugins/one/README.md")), "one");

    // The second archive has a catalogue only in __MACOSX, so skipping that folder must leave
    // nothing to find.
    EXPECT_EQ(loadError(ZipMarketplaceSource{httpUrl("/mac-only.zip")}),
              "No marketplace.json found in zip archive (looked at root, .zazova-plugin/, and one wrapper directory)");
    EXPECT_EQ(loadError(ZipMarketplaceSource{httpUrl("/gone.zip")}), "Failed to download marketplace zip (HTTP 404)");
    EXPECT_EQ(cacheEntries(), QStringList{"zip-market"});
}

TEST_F(MarketplaceFetchTest, FileDirectoryAndSettingsSources) {
    const QString folder = path("local/market");
    writeFile(folder + "/.zazova-plugin/marketplace.json", jsonBytes(catalogueJson("local-market", {"one"})));
    const LoadedMarketplace dir = load(DirectoryMarketplaceSource{folder});
    EXPECT_EQ(dir.installLocation, folder + "/.zazova-plugin/marketplace.json");
    const LoadedMarketplace file = load(FileMarketplaceSource{folder + "/.zazova-plugin/marketplace.json"});
    EXPECT_EQ(file.installLocation, folder + "/.zazova-plugin/marketplace.json");
    EXPECT_TRUE(cacheEntries().isEmpty());  // read where they lie, never copied

    // A bad catalogue in the user's own folder is reported and left alone.
    writeFile(path("local/bad.json"), "[1]");
    // The text [1] is valid JSON but not an object, so it reaches the check of the catalogue's
    // shape and not just the parser.
    EXPECT_TRUE(loadError(FileMarketplaceSource{path("local/bad.json")})
                    .startsWith("Failed to parse marketplace file at " + path("local/bad.json") + ": "));
    // The clean-up after a failure must not reach files that belong to the user.
    EXPECT_TRUE(exists(path("local/bad.json")));
    // A directory source looks in the .zazova-plugin folder only; the message names the exact path
    // that was tried.
    EXPECT_EQ(loadError(DirectoryMarketplaceSource{path("local")}),
              "Marketplace file not found at " + path("local/.zazova-plugin/marketplace.json"));

    SettingsMarketplacePlugin plugin{"tool", GithubPluginSource{"acme/tool", {}, {}}, QString("a tool"), {}, {}};
    // This source has no remote side: the catalogue is written into the cache from the given
    // plugins, and settings is filled in as the owner.
    const LoadedMarketplace settings = load(SettingsMarketplaceSource{"from-settings", {plugin}, {}});
    EXPECT_EQ(settings.installLocation, cache("from-settings/.zazova-plugin/marketplace.json"));
    EXPECT_EQ(settings.marketplace.owner.name, "settings");
    const Json written = *parseJson(readFile(settings.installLocation));
    EXPECT_EQ(written["owner"], Json({{"name", "settings"}}));
    EXPECT_EQ(written["plugins"][0]["source"]["repo"], "acme/tool");
    // The raw text is compared to fix the indentation and to keep the name as the first key.
    EXPECT_TRUE(readFile(settings.installLocation).startsWith("{\n  \"name\": \"from-settings\""));

    // A settings name that would lead out of the cache is refused before anything is written.
    EXPECT_EQ(loadError(SettingsMarketplaceSource{"../escape", {}, {}}),
              "Marketplace name cannot contain path separators (/ or \\), \"..\" sequences, or be \".\"");
    // Seen from the marketplaces folder, ../escape would be this path beside it.
    EXPECT_FALSE(exists(plugins + "/escape"));

    EXPECT_EQ(loadError(NpmMarketplaceSource{"pkg"}), "NPM marketplace sources not yet implemented");
    EXPECT_EQ(loadError(HostPatternMarketplaceSource{"*.x"}), "Unsupported marketplace source type");
    EXPECT_EQ(loadError(PathPatternMarketplaceSource{"/x/*"}), "Unsupported marketplace source type");
}

TEST_F(MarketplaceFetchTest, GetMarketplaceReadsTheCacheAndFetchesWhenItIsGone) {
    // No marketplace is known yet, so the list at the end of the message is empty.
    EXPECT_EQ(thrownText([&] { runTask(getMarketplace("u1", "none")); }), "Marketplace 'none' not found. Available: ");

    serve("/market.json", jsonBytes(catalogueJson("url-market", {"one"})));
    const UrlMarketplaceSource source{httpUrl("/market.json"), {}};
    const LoadedMarketplace loaded = load(source);
    // The old date and the explicit false make it visible later which fields a new fetch changes
    // and which it keeps.
    upsertKnownMarketplace("u1", "url-market", {source, loaded.installLocation, "2020-01-01T00:00:00.000", false});

    // Served from the cache: the server's newer catalogue is not asked for.
    serve("/market.json", jsonBytes(catalogueJson("url-market", {"one", "two"})));
    EXPECT_EQ(runTask(getMarketplace("u1", "url-market")).plugins.size(), 1);
    // The one request is that of the first load; reading the cached copy adds none.
    EXPECT_EQ(http.requests.size(), 1);

    // With the cached file gone the record alone is left, and its source is enough to fetch the
    // catalogue again, now with two plugins.
    QFile::remove(loaded.installLocation);
    EXPECT_EQ(runTask(getMarketplace("u1", "url-market")).plugins.size(), 2);
    const KnownMarketplace record = *findKnownMarketplace(loadKnownMarketplaces("u1"), "url-market");
    EXPECT_EQ(record.installLocation, loaded.installLocation);
    // The new fetch renews the time stamp, which is written without a trailing Z, and leaves the
    // choice about automatic updates as it was.
    EXPECT_NE(record.lastUpdated, "2020-01-01T00:00:00.000");
    EXPECT_FALSE(record.lastUpdated.endsWith("Z"));
    EXPECT_EQ(record.autoUpdate, false);
    EXPECT_EQ(thrownText([&] { runTask(getMarketplace("u1", "other")); }), "Marketplace 'other' not found. Available: url-market");
}

namespace {

// Without git: the GitHub source comes as a branch archive from a loopback server.
class MarketplaceArchiveFetchTest : public MarketplaceFetchTest {
protected:
    // The order matters: the base method comes first because httpUrl needs its server, the archive
    // is packed next, and the search path is replaced last, since zip could not be found
    // afterwards.
    void SetUp() override {
        MarketplaceFetchTest::SetUp();
        GitHostNames names;
        names.githubArchiveOrigin = httpUrl("");
        setGitHostNamesForTesting(names);
        // Made while zip is still on the search path.
        writeFile(path("a/market-dev/.zazova-plugin/marketplace.json"), jsonBytes(catalogueJson("archived", {"one"})));
        writeFile(path("a/market-dev/plugins/one/README.md"), "one");
        // The archive holds one top folder, market-dev, as GitHub's branch archives do with
        // repository and branch name.
        zipFolder(path("a"), path("dev.zip"));
        ASSERT_TRUE(noPath.isValid());
        // The search path now points to an empty folder, so git cannot be found there.
        noGit = std::make_unique<PathOverride>(noPath.path());
    }
    void TearDown() override {
        // The search path is restored first, so the remaining clean-up runs with the usual
        // programs again.
        noGit.reset();
        setGitHostNamesForTesting(GitHostNames());
        MarketplaceFetchTest::TearDown();
    }
    QTemporaryDir noPath;
    std::unique_ptr<PathOverride> noGit;
};

}  // namespace

TEST_F(MarketplaceArchiveFetchTest, GithubSourceWithoutGitUsesTheBranchArchive) {
    // If git were still found, the load would try to clone, and the test would say nothing about
    // the archive.
    ASSERT_FALSE(runTask(checkGitAvailable()));
    serve("/acme/market/archive/refs/heads/dev.zip", readFile(path("dev.zip")));
    const LoadedMarketplace loaded = load(GithubMarketplaceSource{"acme/market", QString("dev"), {}, {}});
    // Unlike with a zip source, the wrapper folder is gone from the path: the result has the
    // layout that a clone would give.
    EXPECT_EQ(loaded.installLocation, cache("archived/.zazova-plugin/marketplace.json"));
    EXPECT_EQ(cacheEntries(), QStringList{"archived"});
}

}  // namespace TL_UNITY_ID
