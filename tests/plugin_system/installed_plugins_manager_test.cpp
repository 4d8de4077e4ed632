/*
 * Checks how the per-user store of installed plugins is read, written, converted from version 1,
 * migrated and cached in memory, and how old cache folders are cleaned up. Each test puts store
 * files and folders below a temporary application data root, calls the functions under test for
 * user u1, then compares both the disk and what is loaded back. Two distinctions recur: loading
 * turns an unreadable store into an empty one, while saving refuses to replace it. The root
 * redirection, the once-per-process migration mark and the in-memory copy outlive a single call,
 * so the fixture resets them to keep the tests independent of their order.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

class InstalledPluginsTest : public ::testing::Test {
protected:
    // The root is redirected before anything else touches the store. The user folder is spelled
    // out by hand, so it has to match the place the tested code derives for u1; the expected cache
    // paths are all built from it.
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        FileToolsSandbox::setAppDataRootForTesting(tmp.path());
        resetPluginMigrationStateForTesting();
        clearInstalledPluginsSnapshot();
        plugins = tmp.path() + "/user_u1/plugins";
        QDir().mkpath(plugins);
    }
    // Both settings are process-wide. The temporary folder is deleted only after this method, when
    // the fixture is destroyed, so a redirection left in place would point the next test at a
    // folder that is gone.
    void TearDown() override {
        clearInstalledPluginsSnapshot();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    // Missing parent folders are created first. A failed ASSERT_TRUE returns from this helper
    // only, so the calling test carries on and fails again at its own checks.
    void writeFile(const QString &path, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A missing file and an empty one both read as no bytes. Comparing with non-empty content
    // therefore also proves that the file exists.
    QByteArray readFile(const QString &path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return f.readAll();
    }
    void makeDir(const QString &relative) { ASSERT_TRUE(QDir().mkpath(plugins + "/" + relative)); }
    bool isDir(const QString &relative) { return QFileInfo(plugins + "/" + relative).isDir(); }

    // Project path, dates and commit stay unset, which lets a test see how absent optional fields
    // are written.
    static PluginInstallationEntry userEntry(const QString &path, std::optional<QString> version = {}) {
        PluginInstallationEntry e;
        e.scope = PluginScope::user;
        e.installPath = path;
        e.version = version;
        return e;
    }

    QTemporaryDir tmp;
    QString plugins;
};

}  // namespace

// Round trip through the file: two installations of one plugin in different scopes, and a plugin
// with an empty installation list, must come back equal.
TEST_F(InstalledPluginsTest, SaveAndLoadVersion2) {
    EXPECT_TRUE(loadInstalledPlugins("u1").plugins.isEmpty());  // no file

    PluginInstallationEntry project;
    project.scope = PluginScope::project;
    project.projectPath = "/work/proj";
    project.installPath = "/p/fmt";
    project.version = "1.0.0";
    project.installedAt = "2026-01-02T03:04:05.000Z";
    project.lastUpdated = "2026-01-03T03:04:05.000Z";
    project.gitCommitSha = "abc";
    InstalledPluginsFileV2 store;
    store.plugins = {{"fmt@tools", {userEntry("/p/fmt-user"), project}}, {"empty@tools", {}}};
    saveInstalledPlugins("u1", store);

    const Json written = Json::parse(readFile(installedPluginsFilePath("u1")).toStdString());
    // Comparing the dumped text pins the key order as well as the values. It also shows that unset
    // fields are left out and not written as null: the user entry has just scope and installPath.
    EXPECT_EQ(written.dump(),
              R"({"version":2,"plugins":{"fmt@tools":[{"scope":"user","installPath":"/p/fmt-user"},)"
              R"({"scope":"project","projectPath":"/work/proj","installPath":"/p/fmt","version":"1.0.0",)"
              R"("installedAt":"2026-01-02T03:04:05.000Z","lastUpdated":"2026-01-03T03:04:05.000Z",)"
              R"("gitCommitSha":"abc"}],"empty@tools":[]}})");
    // Parsing drops white space, so the layout has to be checked on the raw bytes.
    EXPECT_TRUE(readFile(installedPluginsFilePath("u1")).contains("\n  \"plugins\""));  // two-space indentation
    EXPECT_EQ(loadInstalledPlugins("u1"), store);
    EXPECT_TRUE(store.installationsOf("empty@tools").isEmpty());
}

// One bad entry empties the whole loaded store, and loading reports this as an empty result, not
// as an exception. The cases share one file, so each load must also read the disk anew.
TEST_F(InstalledPluginsTest, ReadingRulesAndVersion1Conversion) {
    // Version 1 holds one object for each plugin where version 2 holds a list. Its path is
    // deliberately outside the cache: conversion in memory builds the path from id and version, so
    // fmt@tools at 1.0.0 becomes cache/tools/fmt/1.0.0, marketplace folder first.
    const QString v1 =
        R"({"plugins": {"fmt@tools": {"version": "1.0.0", "installedAt": "t0", "installPath": "/anywhere/fmt",
            "gitCommitSha": "abc"}}})";
    const struct {
        const char *label;
        QString text;
        bool empty;
    } cases[] = {
        {"version 1 without a version key", v1, false},
        {"version 2 written as text counts as 1 and fails", R"({"version": "2", "plugins": {"a@b": [{"scope": "user", "installPath": "/x"}]}})", true},
        {"unknown scope", R"({"version": 2, "plugins": {"a@b": [{"scope": "global", "installPath": "/x"}]}})", true},
        {"install path of the wrong kind", R"({"version": 2, "plugins": {"a@b": [{"scope": "user", "installPath": 5}]}})", true},
        {"not JSON", "{", true},
        {"null plugins", R"({"version": 2, "plugins": null})", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(installedPluginsFilePath("u1"), c.text.toUtf8());
        EXPECT_EQ(loadInstalledPlugins("u1").plugins.isEmpty(), c.empty);
    }

    writeFile(installedPluginsFilePath("u1"), v1.toUtf8());
    const auto loaded = loadInstalledPlugins("u1");
    ASSERT_EQ(loaded.plugins.size(), 1);
    const auto entries = loaded.installationsOf("fmt@tools");
    ASSERT_EQ(entries.size(), 1);
    // Version 1 records no scope, so the converted entry becomes a user installation without a
    // project path.
    EXPECT_EQ(entries[0].scope, PluginScope::user);
    EXPECT_EQ(entries[0].projectPath, std::nullopt);
    // The recorded path is replaced by the versioned cache path.
    EXPECT_EQ(entries[0].installPath, plugins + "/cache/tools/fmt/1.0.0");
    EXPECT_EQ(entries[0].gitCommitSha, "abc");
    // Reading converts in memory only.
    EXPECT_EQ(readFile(installedPluginsFilePath("u1")), v1.toUtf8());
}

// Saving looks at the existing file first. If that file cannot be understood, the save throws,
// keeps the file byte for byte and puts a copy beside it, so a caller holding an empty store after
// a failed load cannot wipe the user's records.
TEST_F(InstalledPluginsTest, CorruptStoreIsNeverOverwritten) {
    const QByteArray corrupt = R"({"version": 2, "plugins": {"a@b": [{"scope": "global", "installPath": "/x"}]}})";
    writeFile(installedPluginsFilePath("u1"), corrupt);
    InstalledPluginsFileV2 store;
    store.plugins = {{"new@tools", {userEntry("/p/new")}}};

    try {
        saveInstalledPlugins("u1", store);
        // FAIL returns from the test, so a save that does not throw stops here. An exception of
        // another type is not caught below and fails the test too.
        FAIL() << "the write went through";
    } catch (const PluginStoreCorruptError &e) {
        EXPECT_TRUE(e.message().contains("Unknown plugin scope: global")) << e.message().toStdString();
    }
    EXPECT_EQ(readFile(installedPluginsFilePath("u1")), corrupt);
    EXPECT_EQ(readFile(pluginStoreBackupPath(installedPluginsFilePath("u1"))), corrupt);
    // The read that returns the file state tells a corrupt store from a missing one, which loading
    // alone cannot do, as both give no plugins.
    EXPECT_EQ(readInstalledPlugins("u1").file.state, PluginStoreFileState::corrupt);

    // Once the file is repaired (here: removed), writing works again.
    QFile::remove(installedPluginsFilePath("u1"));
    saveInstalledPlugins("u1", store);
    EXPECT_EQ(loadInstalledPlugins("u1"), store);
}

TEST_F(InstalledPluginsTest, MigrationMovesLegacyFoldersIntoTheVersionedLayout) {
    makeDir("cache/fmt/commands");  // recorded, moves
    makeDir("cache/lint");          // recorded, but its target exists already
    makeDir("cache/tools/lint/2.0.0/x");
    makeDir("cache/stale");  // named by nothing: removed
    const QString ownFolder = tmp.path() + "/my-plugin-sources";
    ASSERT_TRUE(QDir().mkpath(ownFolder + "/src"));  // outside the cache: never moved
    // The two-argument form of arg fills %1 and %2 by number in one pass. The order in which they
    // appear does not matter, and a percent sign inside a temporary path is not replaced again.
    const QString v1 = QString(R"({"version": 1, "plugins": {
        "own@tools": {"version": "0.1.0", "installedAt": "t0", "installPath": "%2"},
        "fmt@tools": {"version": "1.0.0", "installedAt": "t0", "installPath": "%1/cache/fmt"},
        "lint@tools": {"version": "2.0.0", "installedAt": "t1", "lastUpdated": "t2", "installPath": "%1/cache/lint"}}})")
                           .arg(plugins, ownFolder);
    writeFile(installedPluginsFilePath("u1"), v1.toUtf8());

    // No value means that no failure was reported.
    EXPECT_EQ(migratePluginFilesIfNeeded("u1"), std::nullopt);
    EXPECT_TRUE(QFileInfo(ownFolder + "/src").isDir());
    EXPECT_FALSE(isDir("cache/tools/own"));

    EXPECT_TRUE(isDir("cache/tools/fmt/1.0.0/commands"));
    EXPECT_FALSE(isDir("cache/fmt"));
    // The target folder already existed, so the legacy lint folder is not moved over it; the
    // record just switches to the versioned path.
    EXPECT_TRUE(isDir("cache/tools/lint/2.0.0"));
    EXPECT_FALSE(isDir("cache/stale"));
    // The old folder of lint is no longer named by any installation, so clean-up removed it.
    EXPECT_FALSE(isDir("cache/lint"));

    // Unlike a plain load, migration writes the converted store back to disk.
    const Json written = Json::parse(readFile(installedPluginsFilePath("u1")).toStdString());
    EXPECT_EQ(written["version"], 2);
    const auto store = loadInstalledPlugins("u1");
    // Calling value(0) on an empty list gives a default entry, so a lost record shows up as a
    // failed comparison and not as a crash.
    EXPECT_EQ(store.installationsOf("fmt@tools").value(0).installPath, plugins + "/cache/tools/fmt/1.0.0");
    EXPECT_EQ(store.installationsOf("own@tools").value(0).installPath, ownFolder);
    EXPECT_EQ(store.installationsOf("lint@tools").value(0).installPath, plugins + "/cache/tools/lint/2.0.0");
    EXPECT_EQ(store.installationsOf("lint@tools").value(0).lastUpdated, "t2");

    // Once per user per process: a new legacy folder is left alone by a second call.
    makeDir("cache/stale2");
    // This call also returns no value, though it did no work, so the result alone does not tell
    // whether a migration ran.
    EXPECT_EQ(migratePluginFilesIfNeeded("u1"), std::nullopt);
    EXPECT_TRUE(isDir("cache/stale2"));
}

TEST_F(InstalledPluginsTest, MigrationAdoptsTheOlderFileName) {
    InstalledPluginsFileV2 store;
    store.plugins = {{"fmt@tools", {userEntry(plugins + "/cache/fmt")}}};
    writeFile(installedPluginsV2FilePath("u1"), QByteArray::fromStdString(store.toJson().dump(2)));
    // The store it replaces cannot be read: it is copied aside, not lost.
    writeFile(installedPluginsFilePath("u1"), "{ broken");
    makeDir("cache/fmt");    // old layout, still named: stays
    makeDir("cache/other");  // old layout, unnamed: removed

    EXPECT_EQ(migratePluginFilesIfNeeded("u1"), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(installedPluginsV2FilePath("u1")));
    EXPECT_EQ(readFile(pluginStoreBackupPath(installedPluginsFilePath("u1"))), "{ broken");
    // The adopted content is unchanged, including the unversioned path cache/fmt, which is why
    // that folder has to survive the clean-up.
    EXPECT_EQ(loadInstalledPlugins("u1"), store);
    EXPECT_TRUE(isDir("cache/fmt"));
    EXPECT_FALSE(isDir("cache/other"));
}

TEST_F(InstalledPluginsTest, MigrationFailureIsReportedAndNotRepeated) {
    writeFile(installedPluginsFilePath("u1"), "{ not json");
    const auto failure = migratePluginFilesIfNeeded("u1");
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->startsWith("Plugin file migration failed: ")) << failure->toStdString();
    // The mark is set even when the attempt fails. No value here means that nothing was tried, not
    // that the store has become readable.
    EXPECT_EQ(migratePluginFilesIfNeeded("u1"), std::nullopt);
    EXPECT_EQ(readFile(installedPluginsFilePath("u1")), "{ not json");
}

TEST_F(InstalledPluginsTest, CleanUpSparesWhatIsInUseAndSkipsAnUnreadableStore) {
    makeDir("cache/tools/fmt/1.0.0");  // versioned layout: stays
    makeDir("cache/named");
    makeDir("cache/unnamed");
    writeFile(plugins + "/cache/loose-file", "x");

    // An unreadable store says nothing about what is in use: nothing is deleted.
    writeFile(installedPluginsFilePath("u1"), "{ broken");
    cleanupLegacyCache("u1");
    EXPECT_TRUE(isDir("cache/unnamed"));

    InstalledPluginsFileV2 store;
    // The trailing slash is intended: the recorded path must still match the folder cache/named.
    store.plugins = {{"named@x", {userEntry(plugins + "/cache/named/")}}};
    // The broken file has to go first, since saving refuses to replace a store it cannot read.
    QFile::remove(installedPluginsFilePath("u1"));
    saveInstalledPlugins("u1", store);
    cleanupLegacyCache("u1");
    EXPECT_TRUE(isDir("cache/tools/fmt/1.0.0"));
    EXPECT_TRUE(isDir("cache/named"));
    EXPECT_FALSE(isDir("cache/unnamed"));
    // Clean-up removes folders only, so a plain file directly in the cache stays although nothing
    // names it.
    EXPECT_TRUE(QFileInfo::exists(plugins + "/cache/loose-file"));
}

TEST_F(InstalledPluginsTest, InMemoryCopyIsRefreshedOnlyByAReset) {
    InstalledPluginsFileV2 first;
    first.plugins = {{"a@m", {userEntry("/a")}}};
    saveInstalledPlugins("u1", first);
    EXPECT_EQ(getInMemoryInstalledPlugins("u1"), first);

    InstalledPluginsFileV2 second;
    second.plugins = {{"b@m", {userEntry("/b")}}};
    saveInstalledPlugins("u1", second);
    // Saving does not touch the copy in memory, so callers keep seeing the first store until a
    // reset.
    EXPECT_EQ(getInMemoryInstalledPlugins("u1"), first);
    resetInMemoryInstalledPlugins("u1");
    EXPECT_EQ(getInMemoryInstalledPlugins("u1"), second);

    // Memory holds the second store at this point, so getting the first one back proves that
    // clearing dropped the copy and the disk was read again.
    saveInstalledPlugins("u1", first);
    clearInstalledPluginsSnapshot();
    EXPECT_EQ(getInMemoryInstalledPlugins("u1"), first);
}

}  // namespace TL_UNITY_ID
