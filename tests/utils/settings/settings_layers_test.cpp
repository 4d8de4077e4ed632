/*
 * Covers how settings layers are merged and how settings set by an administrator are loaded from
 * disk and read. The merge table passes JSON texts from the lowest layer to the highest and
 * compares the result as text. The loading test writes real files into a temporary folder that an
 * environment variable points to, so it depends on process-wide state that the fixture sets and
 * clears. The last table checks when a customization surface is restricted to plugins.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "utils/json.h"
#include "utils/settings/managed_settings.h"
#include "utils/settings/settings_merge.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

Json parseLayer(const char *text) { return Json::parse(text); }

TEST(SettingsMerge, LayersMergeAsTheTableSays) {
    struct Case {
        const char *name;
        std::vector<const char *> layers;
        const char *expected;
    };
    // Joining keeps the first occurrence: [1, 2] with [1.0, 3] gives [1,2,3], as 1.0 equals the 1
    // already there. Repeats inside a layer go away only when a second array is merged in, even an
    // empty one.
    const Case cases[] = {
        {"objects merge, arrays join without repeats",
         {R"({"a": {"x": 1, "y": 2}, "l": ["p", "q"]})", R"({"a": {"y": 3, "z": 4}, "l": ["q", "r"]})"},
         R"({"a":{"x":1,"y":3,"z":4},"l":["p","q","r"]})"},
        {"one layer keeps its own repeats", {R"({"l": ["p", "p"]})"}, R"({"l":["p","p"]})"},
        {"two array layers drop repeats of the lower one", {R"({"l": ["p", "p"]})", R"({"l": []})"}, R"({"l":["p"]})"},
        {"a later null replaces", {R"({"ui": {"theme": "dark"}})", R"({"ui": null})"}, R"({"ui":null})"},
        {"another kind replaces whole", {R"({"l": [1, 2]})", R"({"l": "x"})"}, R"({"l":"x"})"},
        {"numbers repeat by value", {R"({"l": [1, 2]})", R"({"l": [1.0, 3]})"}, R"({"l":[1,2,3]})"},
        {"objects in arrays are never repeats", {R"({"l": [{"k": 1}]})", R"({"l": [{"k": 1}]})"}, R"({"l":[{"k":1},{"k":1}]})"},
        {"new keys go last, deep", {R"({"b": 1, "a": {"x": {"y": 1}}})", R"({"c": 2, "a": {"x": {"z": 2}}})"},
         R"({"b":1,"a":{"x":{"y":1,"z":2}},"c":2})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QList<Json> layers;
        for (const char *l : c.layers) layers << parseLayer(l);
        // Comparing the dumped text checks key order too, which comparing parsed values might not.
        EXPECT_EQ(mergeSettingsJson(layers).dump(), std::string(c.expected));
    }
}

// Gives a test its own empty managed settings folder. The temporary directory is a member, so it
// exists before SetUp runs and is removed after TearDown.
class ManagedSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { qputenv("TL_MANAGED_SETTINGS_PATH", dir.path().toUtf8()); }
    // The variable belongs to the process; left set, it would point later tests at a deleted
    // folder.
    void TearDown() override { qunsetenv("TL_MANAGED_SETTINGS_PATH"); }
    // Creates missing parent folders first, since opening a file for writing does not. The file is
    // closed when f goes out of scope, so the text is on disk before the loader runs. A failed
    // ASSERT leaves this helper but not the calling test.
    void write(const QString &rel, const QByteArray &text) {
        QDir(dir.path()).mkpath(QFileInfo(dir.filePath(rel)).path());
        QFile f(dir.filePath(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QTemporaryDir dir;
};

TEST_F(ManagedSettingsTest, BaseFileThenSortedDropIns) {
    EXPECT_EQ(managedSettingsDirPath(), dir.path());
    EXPECT_FALSE(loadManagedFileSettings());  // an empty folder contributes nothing
    write("managed-settings.json", R"({"permissions": {"deny": ["A"]}})");
    // Written before 10-a.json on purpose: x must end up as 2 because of the sorted names, not
    // because of the order of creation.
    write("managed-settings.d/20-b.json", R"({"x": 2})");
    write("managed-settings.d/10-a.json", R"({"x": 1})");
    // This file and 30-c.JSON must be skipped, for the leading dot and the upper-case extension.
    // If either were read, x would be 9.
    write("managed-settings.d/.hidden.json", R"({"x": 9})");
    write("managed-settings.d/30-c.JSON", R"({"x": 9})");
    // Neither a document that is not an object nor one that cannot be parsed stops the load; the
    // other files still count.
    write("managed-settings.d/40-d.json", R"([1, 2])");
    write("managed-settings.d/50-e.json", "not json");
    write("managed-settings.d/60-f.json", "{}");
    const auto managed = loadManagedFileSettings();
    ASSERT_TRUE(managed);
    EXPECT_EQ(managed->dump(), R"({"permissions":{"deny":["A"]},"x":2})");
    EXPECT_EQ(managedPermissionRules(*managed).deny.size(), 1);
}

TEST(ManagedSettings, PluginOnlyRestriction) {
    struct Case {
        const char *managed;
        const char *surface;
        bool restricted;
    };
    // A list restricts the surfaces it names and true restricts them whatever the name. A bare
    // string does not count, even when it equals the surface.
    const Case cases[] = {
        {R"({"strict_plugin_only_customization": ["skills"]})", "skills", true},
        {R"({"strict_plugin_only_customization": ["skills"]})", "hooks", false},
        {R"({"strict_plugin_only_customization": true})", "mcp", true},
        {R"({"strict_plugin_only_customization": "hooks"})", "hooks", false},
        {R"({"strict_plugin_only_customization": false})", "hooks", false},
        {R"({})", "agents", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.managed) + " " + c.surface);
        EXPECT_EQ(isRestrictedToPluginOnly(Json::parse(c.managed), QString::fromLatin1(c.surface)), c.restricted);
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
