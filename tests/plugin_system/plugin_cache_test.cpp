/*
 * Exercises the path a plugin takes on disk: its version is worked out, its files are copied into
 * a folder named after that version, and a record of the installation points there. The copy tests
 * use real files and links in a temporary area, since link targets and permissions are part of
 * what must survive. Records are changed through free functions and read back through store(), so
 * the checks see what was persisted. The versioning test at the end also runs git to compare
 * against a real commit.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QScopeGuard>

#include <filesystem>

#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_installation_records.h"
#include "plugin_system/plugin_versioning.h"
#include "plugin_install_fixture.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

using PluginCacheTest = PluginInstallFixture;

// The name is the same for every entry; only the source differs, as that decides where the copy
// takes its files from.
PluginMarketplaceEntry entryWithSource(PluginSource source) {
    PluginMarketplaceEntry e;
    e.name = "tools";
    e.source = std::move(source);
    return e;
}

}  // namespace

TEST_F(PluginCacheTest, InstallationRecordsAddReplaceAndRemove) {
    QDateTime now = QDateTime::fromString(QStringLiteral("2026-02-03T04:05:06.789Z"), Qt::ISODateWithMs);
    // The clock reads now by reference, so advancing the variable later moves the time stamped on
    // new records.
    setPluginRecordClockForTesting([&now] { return now; });
    // The installed clock refers to a local variable, so it has to be taken out even when an
    // assertion ends the test early. An empty function does that.
    const auto restoreClock = qScopeGuard([] { setPluginRecordClockForTesting({}); });
    addPluginInstallation("u1", "tools@m", PluginScope::user, "/cache/a", std::nullopt, QString("1.0"));
    const QString firstInstalledAt = *store().installationsOf("tools@m").at(0).installedAt;
    EXPECT_EQ(firstInstalledAt, "2026-02-03T04:05:06.789Z");
    now = now.addSecs(60);
    // Same scope and project: replaced in place, with the second install's time.
    addPluginInstallation("u1", "tools@m", PluginScope::user, "/cache/b", std::nullopt, QString("2.0"), QString("abc1234"));
    auto list = store().installationsOf("tools@m");
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.at(0).installPath, "/cache/b");
    EXPECT_EQ(list.at(0).gitCommitSha, "abc1234");
    // 04:05:06 plus 60 seconds. The first install's time is not kept when the record is replaced.
    EXPECT_EQ(*list.at(0).installedAt, "2026-02-03T04:06:06.789Z");

    // Scope and project together identify a record: two projects in the same scope stand side by
    // side, giving three with the user one.
    addPluginInstallation("u1", "tools@m", PluginScope::project, "/cache/b", QString("/p1"), QString("2.0"));
    addPluginInstallation("u1", "tools@m", PluginScope::project, "/cache/b", QString("/p2"), QString("2.0"));
    EXPECT_EQ(store().installationsOf("tools@m").size(), 3);

    // Only the /p2 record at index 2 moves. The /p1 record had the same path and version and must
    // keep them.
    updateInstallationPathOnDisk("u1", "tools@m", PluginScope::project, QString("/p2"), "/cache/c", "3.0", std::nullopt);
    list = store().installationsOf("tools@m");
    EXPECT_EQ(list.at(2).installPath, "/cache/c");
    EXPECT_EQ(list.at(2).version, "3.0");
    EXPECT_EQ(list.at(1).installPath, "/cache/b");

    removePluginInstallation("u1", "tools@m", PluginScope::project, QString("/p1"));
    removePluginInstallation("u1", "tools@m", PluginScope::project, QString("/p2"));
    EXPECT_EQ(store().installationsOf("tools@m").size(), 1);
    removePluginInstallation("u1", "tools@m", PluginScope::user, std::nullopt);
    EXPECT_TRUE(store().plugins.isEmpty());  // the last one takes the key with it

    // Unknown ids write nothing (no file appears).
    QFile::remove(installedPluginsFilePath("u1"));
    // Both removals find nothing. Writing the store anyway would bring back the file deleted just
    // above.
    removePluginInstallation("u1", "nope@m", PluginScope::user, std::nullopt);
    removeInstalledPlugin("u1", "nope@m");
    EXPECT_FALSE(QFileInfo::exists(installedPluginsFilePath("u1")));
}

TEST_F(PluginCacheTest, CopyKeepsLinksInsideRelativeDropsLinksOutAndGit) {
    const QString src = path("src");
    writeFile(src + "/bin/run.sh", "#!/bin/sh\necho hi\n");
    // Sets the owner's execute bit, which the copy has to carry over for scripts to stay runnable.
    QFile(src + "/bin/run.sh").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(src + "/.git/HEAD", "ref: refs/heads/main\n");
    writeFile(path("outside.txt"), "outside");
    // The four links cover each pairing of target inside or outside the plugin with target present
    // or missing. They are created with absolute targets.
    QFile::link(src + "/bin/run.sh", src + "/inside-link");
    QFile::link(path("outside.txt"), src + "/outside-link");
    QFile::link(src + "/gone", src + "/dangling");
    QFile::link(path("gone"), src + "/dangling-out");

    // A source folder is passed in, so it is copied directly and no marketplace path is needed.
    const QString dest =
        copyPluginToVersionedCache(src, "u1", "tools@m", "1.0", entryWithSource(NpmPluginSource{"x", {}, {}}), std::nullopt);
    EXPECT_EQ(dest, versionedCachePath("u1", "tools@m", "1.0"));
    EXPECT_EQ(readFile(dest + "/bin/run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_TRUE(QFileInfo(dest + "/bin/run.sh").permissions() & QFile::ExeOwner);
    EXPECT_FALSE(exists(dest + "/.git"));
    EXPECT_EQ(QFile::symLinkTarget(dest + "/inside-link"), dest + "/bin/run.sh");
    // Reads the stored link text, which symLinkTarget hides by returning an absolute path. The
    // absolute target became relative, so the link points into the copy and not back to the source
    // folder.
    EXPECT_EQ(std::filesystem::read_symlink((dest + "/inside-link").toStdString()).string(), "bin/run.sh");
    // A link leading out of the plugin is not carried into the cache; a dangling one is judged
    // by where its stored target would be.
    EXPECT_FALSE(exists(dest + "/outside-link"));
    // Read as a link because its target does not exist. The target src/gone lies inside the
    // plugin, so it is kept as "gone"; the other dangling link points beside src and is dropped.
    EXPECT_EQ(std::filesystem::read_symlink((dest + "/dangling").toStdString()).string(), "gone");
    EXPECT_FALSE(exists(dest + "/dangling-out"));
    // No staging folder stays beside it.
    EXPECT_EQ(QDir(QFileInfo(dest).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"1.0"});
}

TEST_F(PluginCacheTest, VersionFolderReuseAndFailures) {
    const QString src = path("src");
    writeFile(src + "/a.txt", "new");
    const QString dest = versionedCachePath("u1", "tools@m", "1.0");
    const PluginMarketplaceEntry entry = entryWithSource(NpmPluginSource{"x", {}, {}});

    // A non-empty version folder is shared as it is.
    writeFile(dest + "/a.txt", "old");
    // The source holds "new", but the folder for 1.0 already has content, so nothing is
    // overwritten. Changed files under an unchanged version do not reach the cache.
    copyPluginToVersionedCache(src, "u1", "tools@m", "1.0", entry, std::nullopt);
    EXPECT_EQ(readFile(dest + "/a.txt"), "old");
    // An empty one is filled again.
    QDir(dest).removeRecursively();
    // The folder exists but has no entries, so existence alone must not count as a finished copy.
    QDir().mkpath(dest);
    copyPluginToVersionedCache(src, "u1", "tools@m", "1.0", entry, std::nullopt);
    EXPECT_EQ(readFile(dest + "/a.txt"), "new");

    // A local source is found below the marketplace checkout, and must stay inside it.
    writeFile(path("market/plugins/tools/x.txt"), "x");
    // No source folder is given. The entry's "./plugins/tools" is joined to the marketplace
    // folder, giving market/plugins/tools.
    const QString local = copyPluginToVersionedCache({}, "u1", "tools@m", "2.0", entryWithSource(LocalPluginSource{"./plugins/tools"}),
                                                     path("market"));
    EXPECT_EQ(readFile(local + "/x.txt"), "x");
    try {
        copyPluginToVersionedCache({}, "u1", "tools@m", "3.0", entryWithSource(LocalPluginSource{"./plugins/none"}), path("market"));
        // Reached only when the copy did not throw. The message is compared in full: it names both
        // the resolved folder and the source as the entry spells it.
        ADD_FAILURE();
    } catch (const PluginInstallError &e) {
        EXPECT_EQ(e.message(), "Plugin source directory not found: " + path("market/plugins/none") +
                                   " (from entry.source: ./plugins/none)");
    }
    // Climbing two levels leaves the marketplace folder, which is reported as a format error,
    // unlike the missing folder above.
    EXPECT_THROW(copyPluginToVersionedCache({}, "u1", "tools@m", "3.0", entryWithSource(LocalPluginSource{"./../.."}), path("market")),
                 PluginFormatError);

    QDir().mkpath(path("empty"));
    try {
        // An empty source is a failure, not an empty plugin, and no 4.0 folder may be left behind.
        copyPluginToVersionedCache(path("empty"), "u1", "tools@m", "4.0", entry, std::nullopt);
        ADD_FAILURE();
    } catch (const PluginInstallError &e) {
        EXPECT_EQ(e.message(), "Failed to copy plugin tools@m to versioned cache: destination is empty after copy");
    }
    EXPECT_FALSE(exists(versionedCachePath("u1", "tools@m", "4.0")));
}

TEST_F(PluginCacheTest, PathsMarkersAndDataFolder) {
    // The normalised result decides, not the presence of "..": "a/b/../c" becomes /base/a/c and
    // passes, while "a/../../x" becomes /x and fails. The base folder itself is refused too, so a
    // path must name something below it.
    const struct { QString relative; bool ok; } cases[] = {
        {"sub", true}, {"a/b/../c", true}, {".", false}, {"./", false}, {"..", false}, {"../x", false}, {"/etc", false}, {"a/../../x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.relative.toStdString());
        if (c.ok) EXPECT_TRUE(validatePathWithinBase("/base", c.relative).startsWith("/base/"));
        else EXPECT_THROW(validatePathWithinBase("/base", c.relative), PluginFormatError);
    }

    writeFile(path("v1/x"), "x");
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    markPluginVersionOrphaned(path("v1"));
    const QByteArray marker = readFile(path("v1/.orphaned_at"));
    EXPECT_FALSE(marker.contains('\n'));
    // The marker is a plain number of milliseconds. toLongLong gives 0 for text that is not a
    // number, so this comparison checks the format as well as the time.
    EXPECT_GE(marker.toLongLong(), before);
    markPluginVersionOrphaned(path("missing-folder"));  // ignored

    EXPECT_EQ(marketplaceRoot(std::nullopt), std::nullopt);
    writeFile(path("mk/.zazova-plugin/marketplace.json"), "{}");
    // A catalog inside .zazova-plugin belongs to the folder above it, one lying directly in a
    // folder belongs to that folder, and another file name gives no root.
    EXPECT_EQ(marketplaceRoot(path("mk/.zazova-plugin/marketplace.json")), path("mk"));
    writeFile(path("mk2/marketplace.json"), "{}");
    EXPECT_EQ(marketplaceRoot(path("mk2/marketplace.json")), path("mk2"));
    EXPECT_EQ(marketplaceRoot(path("mk2/catalog.json")), std::nullopt);

    const QString data = pluginDataDirPath("u1", "tools@m");
    // The folder does not exist yet, which is reported as no size.
    EXPECT_EQ(pluginDataDirSize("u1", "tools@m"), std::nullopt);
    writeFile(data + "/empty", "");
    EXPECT_EQ(pluginDataDirSize("u1", "tools@m"), std::nullopt);  // nothing, not zero
    writeFile(data + "/deep/a", "12345");
    writeFile(path("big"), QByteArray(1000, 'x'));
    QFile::link(path("big"), data + "/link");  // links are not followed
    // Five bytes from deep/a, found by descending into subfolders. Following the link would have
    // added 1000.
    EXPECT_EQ(pluginDataDirSize("u1", "tools@m"), 5);
    deletePluginDataDir("u1", "tools@m");
    EXPECT_FALSE(exists(data));
    // A second deletion finds no folder and must pass quietly.
    deletePluginDataDir("u1", "tools@m");
}

TEST(PluginVersioning, VersionFromManifestEntryOrCommit) {
    const QString sha40 = "0123456789abcdef0123456789abcdef01234567";
    PluginManifest withVersion;
    withVersion.name = "t";
    withVersion.version = "2.1.0";
    const GitSubdirPluginSource subdir{"https://x/r.git", "plugins/tools", {}, {}};
    // A plugin in a repository's subfolder gets 12 characters of the commit, a dash and 8 more
    // characters that depend on the subfolder path, 21 in all.
    const QString subdirVersion = runTask(calculatePluginVersion(subdir, {}, std::nullopt, std::nullopt, sha40));
    EXPECT_TRUE(subdirVersion.startsWith("0123456789ab-"));
    EXPECT_EQ(subdirVersion.size(), 12 + 1 + 8);
    // A leading "./", a trailing slash and backslashes are only spellings of the same folder, so
    // they must not produce a second version.
    for (const QString &variant : {QString("./plugins/tools"), QString("plugins/tools/"), QString(".\\plugins\\tools")}) {
        SCOPED_TRACE(variant.toStdString());
        const GitSubdirPluginSource other{"https://x/r.git", variant, {}, {}};
        EXPECT_EQ(runTask(calculatePluginVersion(other, {}, std::nullopt, std::nullopt, sha40)), subdirVersion);
    }
    const UrlPluginSource url{"https://x/r.git", {}, {}};
    // The manifest's version wins over the entry's "9", which in turn wins over the commit. An
    // empty entry version counts as absent, so the commit's first 12 characters are used.
    EXPECT_EQ(runTask(calculatePluginVersion(url, {}, withVersion, QString("9"), sha40)), "2.1.0");
    EXPECT_EQ(runTask(calculatePluginVersion(url, {}, std::nullopt, QString("9"), sha40)), "9");
    EXPECT_EQ(runTask(calculatePluginVersion(url, {}, std::nullopt, QString(""), sha40)), "0123456789ab");
    // A commit shorter than 12 characters is taken whole.
    EXPECT_EQ(runTask(calculatePluginVersion(url, {}, std::nullopt, std::nullopt, QString("abc1234"))), "abc1234");
    // With no version, no commit and no folder to ask, a fixed word still gives a usable version.
    EXPECT_EQ(runTask(calculatePluginVersion(url, {}, std::nullopt, std::nullopt)), "unknown");

    // From the fetched folder's HEAD.
    QTemporaryDir repo;
    PluginInstallFixture::run("git", {"init", "-q", repo.path()});
    // The identity is passed on the command line so the commit works on a machine without git
    // settings, and an empty commit is enough to have a HEAD.
    PluginInstallFixture::run("git", {"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "x"},
                              repo.path());
    const QString head = PluginInstallFixture::run("git", {"rev-parse", "HEAD"}, repo.path());
    EXPECT_EQ(runTask(getGitCommitSha(repo.path())), head);
    // No commit is passed in this time, so it is read from the fetched folder and shortened in the
    // same way.
    EXPECT_EQ(runTask(calculatePluginVersion(url, repo.path(), std::nullopt, std::nullopt)), head.left(12));
    QTemporaryDir notRepo;
    // A folder that is no repository yields no commit instead of an exception.
    EXPECT_EQ(runTask(getGitCommitSha(notRepo.path())), std::nullopt);
}

}  // namespace TL_UNITY_ID
