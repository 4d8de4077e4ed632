/*
 * Installs plugins from git sources in two settings. GitSourcesTest runs the real git against
 * repositories served on loopback, while GitArchiveFallbackTest hides git and serves branch
 * archives over HTTP, so the same install calls take the download path. The plain tests cover what
 * comes before any transfer, such as checks of URLs, refs and commit ids and the building of
 * archive URLs, and the bounds and folder handling of a download. Asynchronous calls are run to
 * their end by runTask(), and failures are compared as text through errorText().
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "plugin_system/git_archive_fallback.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_git_installer.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_install_manager.h"
#include "loopback_git_daemon.h"
#include "plugin_install_fixture.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Gives the message of any TlError, or an empty string when f() returns normally; the validation
// tests read an empty result as "accepted". Other exceptions pass through.
QString errorText(const std::function<void()> &f) {
    try {
        f();
    } catch (const TlError &e) {
        return e.message();
    }
    return {};
}

// Stands for the manifest a catalogue entry supplies; it names the plugin when the source has no
// manifest of its own.
PluginManifest manifestNamed(const QString &name, std::optional<QString> version = std::nullopt) {
    PluginManifest m;
    m.name = name;
    m.version = std::move(version);
    return m;
}

// Two repositories served by a real git daemon on loopback; https addresses of the GitHub host
// and of "plugins.test" are rewritten to it by git's own URL rewriting.
class GitSourcesTest : public PluginInstallFixture {
protected:
    void SetUp() override {
        PluginInstallFixture::SetUp();
        const QString root = path("served");
        // Keeps the sha of the "v1" commit. The tip of main is the "v2" commit, so a test can tell
        // a pinned install from a plain one by the README.
        toolsFirst = makeRepo(root + "/acme/tools.git", {{"README.md", "v1"}}, {{"README.md", "v2"}});
        makeBranch(root + "/acme/tools.git", "dev", "README.md", "dev branch");
        monoFirst = makeRepo(root + "/acme/mono.git", {{"plugins/tools/commands/x.md", "x1"}, {"other/y.md", "y"}},
                             {{"plugins/tools/commands/x.md", "x2"}});
        // Asked of the bare repository, so this is the tip that a clone without a ref receives.
        monoHead = run("git", {"--git-dir", root + "/acme/mono.git", "rev-parse", "HEAD"});

        // A fatal failure in SetUp skips the test body, so no test runs without the daemon.
        ASSERT_TRUE(gitDaemon.start(root, {"https://github.com/", "https://plugins.test/"}));
        port = gitDaemon.port;
    }
    void TearDown() override {
        // The daemon serves a folder of the base fixture, so it stops before that fixture is torn
        // down.
        gitDaemon.stop();
        PluginInstallFixture::TearDown();
    }

    // Writes the files into the work tree, commits everything there and returns the new commit's
    // sha. Files of earlier commits stay unless they are overwritten.
    QString commit(const QString &work, const QList<QPair<QString, QByteArray>> &files, const QString &message) {
        for (const auto &[file, bytes] : files) writeFile(work + "/" + file, bytes);
        run("git", {"add", "-A"}, work);
        // The identity is given on the command line, so the commit works on a machine without any
        // git configuration.
        run("git", {"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "-m", message}, work);
        return run("git", {"rev-parse", "HEAD"}, work);
    }
    /// A bare repository with two commits on "main"; the first commit's sha.
    QString makeRepo(const QString &bare, const QList<QPair<QString, QByteArray>> &first,
                     const QList<QPair<QString, QByteArray>> &second) {
        // The work tree stays beside the bare repository because makeBranch() finds it again by
        // this suffix.
        const QString work = bare + ".work";
        // The branch is named here so that the machine's own default for new repositories has no
        // influence.
        run("git", {"init", "-q", "-b", "main", work});
        const QString sha = commit(work, first, "first");
        commit(work, second, "second");
        // Cloned after both commits, so the bare repository holds both and its HEAD is main.
        run("git", {"clone", "-q", "--bare", work, bare});
        return sha;
    }
    // Adds a branch with one commit to a repository from makeRepo(), which must have run first.
    // The branch starts at the work tree's current commit, and only the work tree switches to it;
    // the bare repository's HEAD stays on main.
    void makeBranch(const QString &bare, const QString &branch, const QString &file, const QByteArray &bytes) {
        const QString work = bare + ".work";
        run("git", {"checkout", "-q", "-b", branch}, work);
        commit(work, {{file, bytes}}, "branch");
        run("git", {"push", "-q", bare, branch}, work);
    }
    // value(0) gives a default entry when nothing is recorded, so a failed install shows up as an
    // empty path and not as an access past the end.
    QString installed(const QString &id) const { return store().installationsOf(id).value(0).installPath; }

    LoopbackGitDaemon gitDaemon;
    quint16 port = 0;
    // The first commits of the two repositories, used for pinning, and the tip of mono, the commit
    // an install without a ref should record.
    QString toolsFirst, monoFirst, monoHead;
};

}  // namespace

TEST_F(GitSourcesTest, GithubAndUrlSourcesCloneWithBranchAndPinnedCommit) {
    // Neither a branch nor a commit is given, so the tip of the default branch is installed: "v2".
    const QString id = runTask(PluginInstallManager::installPluginFromSource("u1", GithubPluginSource{"acme/tools", {}, {}}, "mk",
                                                                             manifestNamed("tools", QString("1.0.0"))));
    EXPECT_EQ(id, "tools@mk");
    const QString folder = installed(id);
    EXPECT_EQ(folder, versionedCachePath("u1", id, "1.0.0"));
    EXPECT_EQ(readFile(folder + "/README.md"), "v2");
    // The repository has no manifest: the catalogue's is written.
    EXPECT_EQ(readFile(folder + "/.zazova-plugin/plugin.json"), R"({"name":"tools","version":"1.0.0"})");
    // An install of a whole repository leaves the commit out of the record; compare the subfolder
    // install below, which fills it in.
    EXPECT_FALSE(store().installationsOf(id).at(0).gitCommitSha);

    const QString dev = runTask(PluginInstallManager::installPluginFromSource(
        "u1", GithubPluginSource{"acme/tools", QString("dev"), {}}, "mk", manifestNamed("tools-dev", QString("1"))));
    EXPECT_EQ(readFile(installed(dev) + "/README.md"), "dev branch");

    // A pinned commit that is not a branch tip.
    const QString pinned = runTask(PluginInstallManager::installPluginFromSource(
        "u1", UrlPluginSource{"https://plugins.test/acme/tools.git", {}, toolsFirst}, "mk", manifestNamed("old", QString("0.1"))));
    // "v1" exists only in the first commit, so the checkout really went back from the tip.
    EXPECT_EQ(readFile(installed(pinned) + "/README.md"), "v1");

    // No temporary folder of these installs stays behind.
    EXPECT_FALSE(exists(versionedCachePath("u1", id, "1.0.0") + ".clone"));
}

TEST_F(GitSourcesTest, GitSubdirRecordsTheCommit) {
    // The subfolder is written with a leading "./" and a trailing slash, and still has to match
    // plugins/tools.
    const QString id = runTask(PluginInstallManager::installPluginFromSource(
        "u1", GitSubdirPluginSource{"https://plugins.test/acme/mono.git", "./plugins/tools/", {}, {}}, "mk",
        manifestNamed("mono-tools", QString("1.0"))));
    const auto entry = store().installationsOf(id).at(0);
    // No commit was asked for, so the record holds the one that was found.
    EXPECT_EQ(entry.gitCommitSha, monoHead);
    // The subfolder becomes the plugin's root: plugins/tools/commands/x.md is now commands/x.md,
    // and the rest of the repository is left out.
    EXPECT_EQ(readFile(entry.installPath + "/commands/x.md"), "x2");
    EXPECT_FALSE(exists(entry.installPath + "/other"));

    QTemporaryDir target;
    // With a pinned commit the result is that same sha, and the file has the first commit's text,
    // "x1", not "x2".
    const auto sha = runTask(installFromGitSubdir("https://plugins.test/acme/mono.git", target.path() + "/t", "plugins/tools", {}, monoFirst));
    EXPECT_EQ(sha, monoFirst);
    EXPECT_EQ(readFile(target.path() + "/t/commands/x.md"), "x1");
    EXPECT_FALSE(exists(target.path() + "/t.clone"));

    EXPECT_EQ(errorText([&] { runTask(installFromGitSubdir("https://plugins.test/acme/mono.git", target.path() + "/n", "nope", {}, {})); }),
              "Subdirectory 'nope' not found in repository https://plugins.test/acme/mono.git");
    // A path that climbs out is refused with its own message, not reported as a missing folder.
    EXPECT_EQ(errorText([&] { runTask(installFromGitSubdir("https://plugins.test/acme/mono.git", target.path() + "/e", "../..", {}, {})); }),
              "Subdirectory path escapes the repository");
    // The temporary clone goes away after a failure too, here the missing subfolder.
    EXPECT_FALSE(exists(target.path() + "/n.clone"));
}

TEST_F(GitSourcesTest, CatalogueDataNeverBecomesAGitOption) {
    const QString marker = path("pwned");
    // If git read this text as an option, it would run the touch command and the marker file would
    // appear.
    const QString hostile = "--upload-pack=touch " + marker;
    QTemporaryDir target;
    // The same text is tried in turn as ref, commit, URL and ref of a subfolder install. Each call
    // must fail with the message of its own check, before the value reaches git.
    EXPECT_EQ(errorText([&] { runTask(installFromGit("https://plugins.test/acme/tools.git", target.path() + "/a", hostile, {})); }),
              "Invalid git ref: " + hostile);
    EXPECT_EQ(errorText([&] { runTask(installFromGit("https://plugins.test/acme/tools.git", target.path() + "/b", {}, hostile)); }),
              "Invalid commit sha: " + hostile);
    EXPECT_EQ(errorText([&] { runTask(installFromGit(hostile, target.path() + "/c", {}, {})); }), "Invalid git URL: " + hostile);
    EXPECT_EQ(errorText([&] { runTask(installFromGitSubdir("https://plugins.test/acme/mono.git", target.path() + "/d", "plugins", hostile, {})); }),
              "Invalid git ref: " + hostile);
    EXPECT_FALSE(exists(marker));

    // The ref rules are git's own.
    for (const QString ref : {"main", "feature/x", "v1.2", "a..b", "-x", "x.lock", "a b", "a~1", "a^", "a:b", "@", "x/", ".hidden", "a@{1}", "a//b", "ok-1_2"}) {
        SCOPED_TRACE(ref.toStdString());
        QProcess git;
        // The extra flag lets names without a slash, such as "main", count as valid.
        git.start("git", {"check-ref-format", "--allow-onelevel", ref});
        git.waitForFinished();
        // A leading dash is refused whatever git answers, because on a command line such a ref
        // reads as an option.
        const bool gitAccepts = git.exitCode() == 0 && !ref.startsWith('-');
        EXPECT_EQ(errorText([&] { validateGitRef(ref); }).isEmpty(), gitAccepts);
    }
    // A commit id has 7 to 64 hex digits: the lengths 7, 40 and 64 pass here, while 6 and 65 fail
    // in the next line.
    for (const QString &sha : QStringList{"abc1234", QString(40, 'f'), QString(64, '0')}) EXPECT_TRUE(errorText([&] { validateGitSha(sha); }).isEmpty());
    // "xyz1234" has a valid length but letters outside hex, and a symbolic name like "HEAD" is no
    // commit id either.
    for (const QString &sha : QStringList{"abc123", QString(65, 'f'), "xyz1234", "HEAD"}) EXPECT_FALSE(errorText([&] { validateGitSha(sha); }).isEmpty());
}

TEST(GitUrls, ProtocolsAndRepositoryNames) {
    // An accepted URL is returned unchanged. This form has no scheme and is recognised by its
    // "git@" start.
    EXPECT_EQ(validateGitUrl("git@example.org:acme/tools.git"), "git@example.org:acme/tools.git");
    EXPECT_EQ(validateGitUrl("file:///srv/repo"), "file:///srv/repo");
    EXPECT_EQ(validateGitUrl("http://example.org/r.git"), "http://example.org/r.git");
    // SSH is accepted only in the "git@" form; with an explicit scheme it is refused by name.
    EXPECT_EQ(errorText([] { validateGitUrl("ssh://example.org/r.git"); }),
              "Invalid git URL protocol: ssh. Only HTTPS, HTTP, file:// and SSH (git@) URLs are supported.");
    EXPECT_EQ(errorText([] { validateGitUrl("plain-text"); }), "Invalid git URL: plain-text");
    // The short form "owner/repo" is completed to a GitHub address.
    EXPECT_EQ(resolveGitSubdirUrl("acme/tools"), "https://github.com/acme/tools.git");
    // Three parts are refused by the format check, so the target folder is never used.
    EXPECT_EQ(errorText([] { runTask(installFromGitHub("acme/tools/extra", "/tmp/none", {}, {})); }),
              "Invalid GitHub repository format. Expected: owner/repo");

    // The source type is known to the installer, but installing from it ends in an error.
    const auto pip = [] {
        runTask(PluginInstallManager::installPluginFromSource("u1", PipPluginSource{"x", {}, {}}, "mk", manifestNamed("x")));
    };
    EXPECT_EQ(errorText(pip), "Python package plugins are not yet supported");
}

TEST(GitArchiveUrls, HostsAndRefs) {
    // Without a ref the default branch is unknown, so there are two candidates in the order they
    // are tried: main, then master. The ".git" ending is dropped from the path.
    EXPECT_EQ(gitArchiveUrls("https://github.com/acme/tools.git", std::nullopt),
              (QStringList{"https://github.com/acme/tools/archive/refs/heads/main.zip",
                           "https://github.com/acme/tools/archive/refs/heads/master.zip"}));
    EXPECT_EQ(gitArchiveUrls("https://www.github.com/acme/tools", QString("dev")),
              QStringList{"https://github.com/acme/tools/archive/refs/heads/dev.zip"});
    EXPECT_EQ(gitArchiveUrls("https://gitee.com/acme/tools.git", QString("v2")),
              QStringList{"https://gitee.com/acme/tools/repository/archive/v2.zip"});
    // A host without a known archive layout, an SSH address and a path without a repository all
    // give an empty list and not an error; the error comes when a download is started with no URL,
    // as the last check shows.
    EXPECT_TRUE(gitArchiveUrls("https://example.org/acme/tools.git", std::nullopt).isEmpty());
    EXPECT_TRUE(gitArchiveUrls("git@github.com:acme/tools.git", std::nullopt).isEmpty());
    EXPECT_TRUE(gitArchiveUrls("https://github.com/acme", std::nullopt).isEmpty());
    EXPECT_EQ(errorText([] { runTask(downloadAndExtractGitArchive({}, "/tmp/none")); }), "No archive URL available for this source");
}

namespace {

// Without git: branch archives come from a loopback server standing in for the GitHub host.
class GitArchiveFallbackTest : public PluginInstallFixture {
protected:
    void SetUp() override {
        PluginInstallFixture::SetUp();
        // The files sit in one wrapping folder named after repository and branch, which the
        // installer has to remove.
        writeFile(path("z1/tools-master/README.md"), "from archive");
        writeFile(path("z1/tools-master/plugins/sub/a.md"), "sub");
        zipFolder(path("z1"), path("master.zip"));
        const QByteArray zip = readFile(path("master.zip"));
        // The bytes are captured by value because the handler runs long after this function has
        // returned. No route exists for this repository's main.zip, so that request is answered
        // with 404.
        server.route("/acme/tools/archive/refs/heads/master.zip", [zip] { return QHttpServerResponse("application/zip", zip); });
        server.route("/acme/moved/archive/refs/heads/main.zip", [] {
            QHttpServerResponse r(QHttpServerResponse::StatusCode::Found);
            // A relative address, which has to be resolved against the request's own URL.
            r.setHeader("Location", "/acme/tools/archive/refs/heads/master.zip");
            return r;
        });
        // Port 0 lets the system pick a free one; the origin set below needs the number, so
        // listening comes first.
        port = server.listen(QHostAddress::LocalHost, 0);
        GitHostNames names;
        names.githubArchiveOrigin = "http://127.0.0.1:" + QString::number(port);
        setGitHostNamesForTesting(names);
        ASSERT_TRUE(noPath.isValid());
        // From here on PATH names an empty folder, so no git can be found. This is done last, when
        // the archive is already built and served.
        noGit = std::make_unique<PathOverride>(noPath.path());
    }
    void TearDown() override {
        // Brings PATH back first, in reverse order of SetUp, so that the rest of the teardown runs
        // in the normal environment.
        noGit.reset();
        setGitHostNamesForTesting(GitHostNames());
        PluginInstallFixture::TearDown();
    }
    QHttpServer server;
    quint16 port = 0;
    QTemporaryDir noPath;
    // Held by pointer so that the override can begin at the end of SetUp and end at the start of
    // TearDown.
    std::unique_ptr<PathOverride> noGit;
};

}  // namespace

TEST_F(GitArchiveFallbackTest, BranchArchiveReplacesTheClone) {
    // Fatal, because with git present the calls below would clone and prove nothing about the
    // archives.
    ASSERT_FALSE(runTask(checkGitAvailable()));
    // "main" answers 404, "master" has it; the wrapping folder is dropped.
    const QString id = runTask(PluginInstallManager::installPluginFromSource("u1", GithubPluginSource{"acme/tools", {}, {}}, "mk",
                                                                             manifestNamed("tools", QString("1.0"))));
    EXPECT_EQ(readFile(store().installationsOf(id).at(0).installPath + "/README.md"), "from archive");

    QTemporaryDir target;
    // Asks for moved's main.zip and is redirected to the archive of tools, so the README is the
    // same.
    runTask(installFromGit("https://github.com/acme/moved.git", target.path() + "/redirected", QString("main"), {}));
    EXPECT_EQ(readFile(target.path() + "/redirected/README.md"), "from archive");

    const auto sha = runTask(installFromGitSubdir("acme/tools", target.path() + "/sub", "plugins/sub", QString("master"), {}));
    // An archive does not tell its commit, so there is none to return; with git the same call
    // gives a sha.
    EXPECT_EQ(sha, std::nullopt);
    EXPECT_EQ(readFile(target.path() + "/sub/a.md"), "sub");
    EXPECT_FALSE(exists(target.path() + "/sub.tl_archive"));

    // The archive addresses are built from branch names, so a fixed commit cannot be served this
    // way. It is refused rather than replaced by the branch tip.
    EXPECT_EQ(errorText([&] { runTask(installFromGit("https://github.com/acme/tools.git", target.path() + "/p", {}, QString("abc1234"))); }),
              "Pinning a commit (\"sha\") requires git — install git first");
    EXPECT_EQ(errorText([&] { runTask(installFromGitSubdir("acme/tools", target.path() + "/q", "plugins/sub", {}, QString("abc1234"))); }),
              "Pinning a commit (\"sha\") requires git — install git first");
    // Neither main nor master exists for this repository; after the last candidate the HTTP status
    // ends up in the message.
    const QString missing = errorText([&] { runTask(installFromGit("https://github.com/acme/none.git", target.path() + "/m", {}, {})); });
    EXPECT_TRUE(missing.startsWith("Could not download the repository archive (HTTP 404). A private repository")) << missing.toStdString();
    // Neither the target nor the extraction folder is left after the failure.
    EXPECT_FALSE(exists(target.path() + "/m"));
    EXPECT_FALSE(exists(target.path() + "/m.tl_extract"));
}

TEST_F(GitArchiveFallbackTest, ARedirectIsFollowedOnlyToHttpsOrWithinThisMachine) {
    // Each target breaks the rule in its own way: a local file, a wrong scheme although the host
    // is loopback, and plain HTTP to another host.
    const struct {
        const char *name;
        const char *location;
    } cases[] = {
        {"file", "file:///etc/passwd"},
        {"ftp", "ftp://127.0.0.1/acme/tools.zip"},
        {"plain-http-elsewhere", "http://archives.example/acme/tools.zip"},
    };
    QTemporaryDir target;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString route = QStringLiteral("/redirect/%1.zip").arg(c.name);
        const QByteArray location = c.location;
        // The handler outlives this round of the loop, so it keeps its own copy of the address.
        server.route(route, [location] {
            QHttpServerResponse r(QHttpServerResponse::StatusCode::Found);
            r.setHeader("Location", location);
            return r;
        });
        const QString url = "http://127.0.0.1:" + QString::number(port) + route;
        // The error names both ends of the redirect, which shows that the refusal comes from the
        // check and not from a failed connection.
        const QString error = errorText([&] { runTask(downloadAndExtractGitArchive({url}, target.path() + "/" + c.name)); });
        EXPECT_TRUE(error.startsWith("Could not download the repository archive (Refusing the redirect from " + url + " to " +
                                     c.location + ": archives are fetched over HTTPS only)"))
            << error.toStdString();
        EXPECT_FALSE(exists(target.path() + "/" + c.name));
    }
    // A stand-in on this machine may still redirect within it (the fixture's "moved" repository).
    runTask(downloadAndExtractGitArchive({"http://127.0.0.1:" + QString::number(port) + "/acme/moved/archive/refs/heads/main.zip"},
                                         target.path() + "/moved"));
    EXPECT_EQ(readFile(target.path() + "/moved/README.md"), "from archive");
}

TEST(GitArchiveFallback, AnArchivePastTheBoundIsCutOffAndNothingIsLeft) {
    // Written to disk as it arrives, an endless archive would fill it; the next ref is not tried.
    constexpr qint64 bound = qint64(1) << 20;
    // 64 MiB against a bound of 1 MiB (1048576 bytes, the number in the expected message), so
    // stopping early is easy to tell from reading to the end.
    constexpr qint64 endless = qint64(64) << 20;
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // Temporary files go to a folder of this test's own, so the partial download can be looked for
    // by name at the end.
    const QByteArray oldTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", scratch.path().toUtf8());
    for (const auto &c : CountingLoopbackServer::pastABound(endless, "application/zip")) {
        SCOPED_TRACE(c.what);
        CountingLoopbackServer server(c.body);
        ASSERT_TRUE(server.listening());
        QTemporaryDir target;
        const QString main = server.url("/acme/tools/archive/refs/heads/main.zip");
        const QString error = errorText([&] {
            // Two candidates are passed so that the test can see whether the second is tried. The
            // limit of 60 seconds ends the test if the download does not stop.
            runTask(downloadAndExtractGitArchive({main, server.url("/acme/tools/archive/refs/heads/master.zip")},
                                                 target.path() + "/repo", bound),
                    std::chrono::seconds(60));
        });
        EXPECT_EQ(error, "The repository archive at " + main + " is larger than the limit of 1048576 bytes");
        // Qt may ask for the same archive again when the server's close comes before it read the
        // answer; the next ref is never asked for.
        EXPECT_EQ(server.paths().filter(QStringLiteral("master")), QStringList()) << server.paths().join(' ').toStdString();
        // Without any request the check above would hold for nothing.
        EXPECT_FALSE(server.paths().isEmpty());
        // Buffers and a repeated request may carry more than the bound, so the test asks only for
        // less than 32 MiB, half of the body.
        EXPECT_LT(server.bytesSent(), endless / 2);
        EXPECT_FALSE(QFileInfo::exists(target.path() + "/repo"));
        EXPECT_FALSE(QFileInfo::exists(target.path() + "/repo.tl_extract"));
        // The partial download went too.
        EXPECT_TRUE(QDir(scratch.path()).entryList({"tl_repo_archive_*"}, QDir::Files).isEmpty());
    }
    // A null value means the variable was not set before, so it is removed again rather than set
    // to an empty text.
    if (oldTemp.isNull()) qunsetenv("TMPDIR");
    else qputenv("TMPDIR", oldTemp);
}

TEST(GitArchiveFallback, OnlyWrapperFoldersAreCollapsed) {
    // At most two single folders are entered: for a/b below repo-main the result stops at a. A
    // folder that holds a file is not entered further, and .zazova-plugin is never taken for a
    // wrapper, because it belongs to the repository's content.
    const struct {
        const char *file;      // the one file the archive holds
        const char *expected;  // the folder taken as the repository, relative to the extract folder
    } cases[] = {
        {"repo-main/README.md", "repo-main"},
        {"repo-main/inner/README.md", "repo-main/inner"},
        {"repo-main/a/b/README.md", "repo-main/a"},
        {"repo-main/.zazova-plugin/marketplace.json", "repo-main"},
        {".zazova-plugin/marketplace.json", ""},
    };
    for (const auto &c : cases) {
        QTemporaryDir tmp;
        const QString file = tmp.path() + "/" + QString::fromLatin1(c.file);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // An empty file is enough, since only the layout is looked at.
        f.close();
        // An empty expectation stands for the extract folder itself, where nothing was collapsed.
        const QString expected = QString::fromLatin1(c.expected).isEmpty() ? tmp.path() : tmp.path() + "/" + c.expected;
        EXPECT_EQ(collapseSingleRoot(tmp.path()), QDir::cleanPath(expected)) << c.file;
    }
}

}  // namespace TL_UNITY_ID
