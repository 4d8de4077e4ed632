// Plugin versions nothing uses any more: marked at sign-in, deleted a week after marking,
// unmarked when used again, and hidden from the search tools while marked.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QStandardPaths>

#include "plugin_install_fixture.h"
#include "plugin_system/orphaned_plugin_filter.h"
#include "plugin_system/plugin_installation_records.h"
#include "services/search/ripgrep_search_engine.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "tools/grep_tool.h"
#include "utils/settings/project_path_store.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Builds version folders as marketplace/plugin/version under the plugin cache. A version is marked
// by a ".orphaned_at" file in its folder, and the age of the mark is that file's modification
// time, not its content.
class OrphanedVersionsTest : public PluginInstallFixture {
protected:
    // The file's text names its own version, so search output shows which version a match came
    // from.
    QString version(const QString &relative) {
        const QString folder = plugins + "/cache/" + relative;
        writeFile(folder + "/commands/x.md", "needle in " + relative.toUtf8());
        return folder;
    }
    /// A marker written `days` days ago.
    void markDaysAgo(const QString &folder, double days) {
        writeFile(folder + "/.orphaned_at", "0");
        QFile marker(folder + "/.orphaned_at");
        ASSERT_TRUE(marker.open(QIODevice::ReadWrite));
        // Days may be fractional: 7.01 days lies about 14 minutes beyond a week. The time is set
        // after the write, which would otherwise reset it to now.
        const QDateTime when = QDateTime::currentDateTime().addMSecs(qint64(-days * 86400000.0));
        ASSERT_TRUE(marker.setFileTime(when, QFileDevice::FileModificationTime));
    }
    bool marked(const QString &folder) const { return exists(folder + "/.orphaned_at"); }
};

}  // namespace

TEST_F(OrphanedVersionsTest, SweepMarksUnusedVersionsAndDeletesThoseMarkedOverAWeekAgo) {
    const QString live = version("m/kit/1.1.0");
    const QString reused = version("m/kit/1.0.0");
    const QString unused = version("m/kit/0.9.0");
    const QString eightDays = version("m/kit/0.8.0");
    const QString sixDays = version("m/kit/0.7.0");
    const QString lonely = version("m/lone/1");
    const QString otherMarket = version("n/tool/2");
    writeFile(plugins + "/cache/notes.txt", "files between the folders are left alone");
    writeFile(plugins + "/cache/m/kit/stray.txt", "also left alone");
    // Only this record and the next one count as use; the other versions have none.
    addPluginInstallation("u1", "kit@m", PluginScope::user, live, std::nullopt, QString("1.1.0"));
    // Spelled differently from the folder listing: paths are compared normalised.
    addPluginInstallation("u1", "kit@m", PluginScope::project, plugins + "/cache/m/./kit/1.0.0/", QString("/p"), QString("1.0.0"));
    // Far older than a week, so this folder survives only if use is checked before the age of the
    // mark.
    markDaysAgo(reused, 30);
    markDaysAgo(eightDays, 8);
    markDaysAgo(sixDays, 6);
    markDaysAgo(lonely, 8);
    markDaysAgo(otherMarket, 7.01);

    // The expectations follow at once, so the sweep must have finished when this call returns.
    cleanupOrphanedPluginVersionsInBackground("u1");

    EXPECT_TRUE(exists(live));
    EXPECT_FALSE(marked(live));
    EXPECT_TRUE(exists(reused));
    EXPECT_FALSE(marked(reused)) << "used again: the mark goes";
    EXPECT_TRUE(marked(unused)) << "marked now, kept for a week";
    EXPECT_FALSE(exists(eightDays));
    EXPECT_TRUE(exists(sixDays));
    // Emptied plugin and marketplace folders go with their last version.
    EXPECT_FALSE(exists(plugins + "/cache/m/lone"));
    // The only version here was "tool/2", so removal climbs two levels, while "m" stays because
    // "kit" still has content.
    EXPECT_FALSE(exists(plugins + "/cache/n"));
    EXPECT_TRUE(exists(plugins + "/cache/notes.txt"));
    EXPECT_TRUE(exists(plugins + "/cache/m/kit/stray.txt"));

    // A user without a cache folder: nothing to do, nothing thrown.
    cleanupOrphanedPluginVersionsInBackground("nobody");
}

// A store that cannot be parsed must not be taken for an empty one: every version would then look
// unused, and installed ones would be marked and later deleted. The sweep therefore neither marks
// nor deletes, even at 30 days.
TEST_F(OrphanedVersionsTest, UnreadableStoreStopsTheSweep) {
    const QString installed = version("m/kit/1.0.0");
    const QString old = version("m/kit/0.1");
    markDaysAgo(old, 30);
    writeFile(plugins + "/installed_plugins.json", "{ not json");
    cleanupOrphanedPluginVersionsInBackground("u1");
    EXPECT_FALSE(marked(installed));
    EXPECT_TRUE(exists(old));
}

TEST_F(OrphanedVersionsTest, ExcludeGlobsNameEachMarkedVersionAndAreCachedUntilCleared) {
    EXPECT_TRUE(orphanCacheExcludeGlobs("u1").isEmpty()) << "no cache folder yet";
    // Drops the empty answer just given, so that it is not served again once folders exist.
    clearPluginCacheExclusions("u1");
    version("m/kit/1.1.0");
    markDaysAgo(version("m/kit/1.0.0"), 1);
    markDaysAgo(version("other-market/tool/0.1"), 1);
    // The unmarked 1.1.0 is absent. The comparison includes the order of the globs.
    const QStringList expected = {"**/plugins/cache/m/kit/1.0.0/**", "**/plugins/cache/other-market/tool/0.1/**"};
    EXPECT_EQ(orphanCacheExcludeGlobs("u1"), expected);
    EXPECT_TRUE(orphanCacheExcludeGlobs("").isEmpty());

    markDaysAgo(version("m/kit/0.5"), 1);
    EXPECT_EQ(orphanCacheExcludeGlobs("u1"), expected) << "served from the cache";
    clearPluginCacheExclusions("u1");
    EXPECT_EQ(orphanCacheExcludeGlobs("u1").size(), 3);
    // The cached globs would outlive this test, and other tests use the same user "u1".
    clearPluginCacheExclusions("u1");
}

// Both versions contain the word searched for and differ only in the marker, so a missing match
// can be put down to the exclusion.
TEST_F(OrphanedVersionsTest, GrepToolDoesNotSearchMarkedVersions) {
    const QString rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
    if (rg.isEmpty()) TL_PEER_MISSING() << "rg is not installed";
    version("m/kit/1.1.0");
    markDaysAgo(version("m/kit/1.0.0"), 1);
    clearPluginCacheExclusions("u1");
    // A project whose folder is the user's plugins folder.
    ProjectPathStore paths;
    paths.writeAll({{"p1", {plugins, {}}}});
    // The user id given here must be the one whose cache was marked, as the tool gets the glob
    // function itself and not a finished list.
    GrepTool tool(std::make_shared<RipgrepSearchEngine>(rg), ToolPathResolver("u1", "p1", true, &paths), [] { return QString("u1"); },
                  orphanCacheExcludeGlobs);
    // Content mode puts the matching lines, and with them the version names, into the output.
    const Json data = runTask(tool.execute(Json{{"pattern", "needle"}, {"output_mode", "content"}})).data;
    clearPluginCacheExclusions("u1");
    const QString output = QString::fromStdString(data["output"].get<std::string>());
    EXPECT_TRUE(output.contains("needle in m/kit/1.1.0")) << output.toStdString();
    EXPECT_FALSE(output.contains("m/kit/1.0.0")) << output.toStdString();
}

}  // namespace TL_UNITY_ID
