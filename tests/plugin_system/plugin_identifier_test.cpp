/*
 * Checks the string rules that plugin storage rests on: splitting an id into name and marketplace,
 * building folder paths from it, accepting or refusing names, and normalising dependency
 * references. Most tests are tables run through a loop, with a trace per row so that a failure
 * names its input. The path tests use a fixture that moves the application-data root into a
 * temporary folder. The official marketplace name is shared by the whole process, so the test that
 * changes it also restores it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "plugin_system/official_names.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_identifier.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Gives each path test its own application-data root. Expected paths are built from `plugins`,
// which matches the user id "u1" that the tests pass in.
class PluginPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no path is ever resolved
        // against an invalid temporary folder.
        ASSERT_TRUE(tmp.isValid());
        FileToolsSandbox::setAppDataRootForTesting(tmp.path());
        plugins = tmp.path() + "/user_u1/plugins";
    }
    // Runs before `tmp` is destroyed, so the override is dropped while its folder still exists and
    // does not carry over into later tests.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting({}); }
    QTemporaryDir tmp;
    QString plugins;
};

}  // namespace

// A missing "@" gives no marketplace at all, which differs from an empty one. Only the first two
// parts count: "a@b@c" yields "a" and "b", and "c" is dropped without an error.
TEST(PluginIdentifier, ParsesNameAndMarketplace) {
    const struct {
        QString id;
        QString name;
        std::optional<QString> marketplace;
    } cases[] = {
        {"tool", "tool", std::nullopt},
        {"fmt@tools", "fmt", "tools"},
        {"a@b@c", "a", "b"},
        {"@x", "", "x"},
        {"", "", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        const ParsedPluginIdentifier parsed = parsePluginIdentifier(c.id);
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.marketplace, c.marketplace);
    }
}

TEST_F(PluginPathsTest, StoreFilesAndVersionedCachePaths) {
    EXPECT_EQ(installedPluginsFilePath("u1"), plugins + "/installed_plugins.json");
    EXPECT_EQ(installedPluginsV2FilePath("u1"), plugins + "/installed_plugins_v2.json");
    EXPECT_EQ(knownMarketplacesFilePath("u1"), plugins + "/known_marketplaces.json");
    EXPECT_EQ(pluginCachePath("u1"), plugins + "/cache");
    EXPECT_EQ(legacyCachePath("u1", "fmt"), plugins + "/cache/fmt");

    // The folder order is marketplace, name, version, each sanitised by itself. Dots survive only
    // in the version: "../../etc@.." with "../x" becomes "--", then six dashes and "etc", then
    // "..-x". A version that is empty, "." or ".." becomes "unknown", since it would otherwise add
    // no folder level or climb one. An id without a marketplace goes below "unknown" too.
    const struct {
        QString id;
        QString version;
        QString relative;  // below the cache folder
    } cases[] = {
        {"Code Linter@acme+tools", "2.1.0", "acme-tools/Code-Linter/2.1.0"},
        {"tool", "1.0.0", "unknown/tool/1.0.0"},
        {"fmt@tools", "1.0.0-beta_2", "tools/fmt/1.0.0-beta_2"},
        {"fmt@tools", "1.2.0+build.5", "tools/fmt/1.2.0-build.5"},
        {"fmt@tools", "v 1/2", "tools/fmt/v-1-2"},
        {"fmt@tools", "", "tools/fmt/unknown"},
        {"fmt@tools", ".", "tools/fmt/unknown"},
        {"fmt@tools", "..", "tools/fmt/unknown"},
        // A name part that sanitises to nothing falls back to the whole id.
        {"@tools", "1", "tools/-tools/1"},
        {"", "1", "unknown/unknown/1"},
        // Path tricks never leave the cache folder.
        {"../../etc@..", "../x", "--/------etc/..-x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.id + " " + c.version).toStdString());
        EXPECT_EQ(versionedCachePath("u1", c.id, c.version), plugins + "/cache/" + c.relative);
    }
}

TEST_F(PluginPathsTest, DataFolderIsSanitisedAndCreatedOnDemand) {
    EXPECT_EQ(sanitizePluginId("my-plugin@tools"), "my-plugin-tools");
    // An empty id stays empty here; the "unknown" fallback belongs to the cache path, not to this
    // function.
    EXPECT_EQ(sanitizePluginId(""), "");
    const QString expected = plugins + "/data/my-plugin-tools";
    EXPECT_EQ(pluginDataDirPath("u1", "my-plugin@tools"), expected);
    // Must stay between the two calls: pluginDataDirPath only computes the path, while
    // pluginDataDir also creates the folder, after which this check would fail.
    EXPECT_FALSE(QFileInfo::exists(expected));
    EXPECT_EQ(pluginDataDir("u1", "my-plugin@tools"), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
    EXPECT_EQ(pluginDataDir("u1", "my-plugin@tools"), expected);  // a second call is harmless
}

// The first broken rule decides the message, so a name that breaks two rules pins their order.
// Matching ignores case: "INLINE" is refused with the message for "inline". A brand word alone is
// not enough for refusal, as "tools-for-zazova" passes.
TEST(MarketplaceNames, RulesInOrder) {
    const QString spaces = R"(Marketplace name cannot contain spaces. Use kebab-case (e.g., "my-marketplace"))";
    const QString separators =
        R"(Marketplace name cannot contain path separators (/ or \), ".." sequences, or be ".")";
    const QString impersonates = "Marketplace name impersonates an official Varavavav/Zazova marketplace";
    const struct {
        QString name;
        QString error;  // empty: accepted
    } cases[] = {
        {"", "Marketplace must have a name"},
        {"my market", spaces},
        {"official zazova", spaces},  // spaces are tested before impersonation
        {"a/b", separators},
        {"a\\b", separators},
        {"x..y", separators},
        {".", separators},
        {"Zazova-Plugins", impersonates},
        {"zazova_official_tools", impersonates},
        {"the-official-varavavav", impersonates},
        {"varavavav-marketplace-extra", impersonates},
        {QString::fromUtf8("z\xd0\xb0zova-tools"), impersonates},  // Cyrillic "а"
        {"INLINE", R"(Marketplace name "inline" is reserved for session plugins)"},
        {"Builtin", R"(Marketplace name "builtin" is reserved for built-in plugins)"},
        {"zazova-plugins-official", ""},
        {"Varavavav-Plugins", ""},
        {"tools-for-zazova", ""},
        {"my-marketplace", ""},
        {officialMarketplaceName(), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        if (c.error.isEmpty()) {
            EXPECT_NO_THROW(validateMarketplaceName(c.name));
            continue;
        }
        // Caught by hand because the exact message matters, not just the exception type.
        // ADD_FAILURE is not fatal, so the remaining rows still run after a name is wrongly
        // accepted.
        try {
            validateMarketplaceName(c.name);
            ADD_FAILURE() << "accepted";
        } catch (const PluginFormatError &e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

// The configured official name is exempt from the impersonation rule. It is set in mixed case and
// queried in lower case, so the comparison has to ignore case.
TEST(MarketplaceNames, OfficialNameIsADeploymentSetting) {
    // Kept for the last line of the test: other tests in the same process read this setting, and a
    // leftover value would change which names they see accepted.
    const QString before = officialMarketplaceName();
    EXPECT_TRUE(isBlockedOfficialName("zazova-official-store"));
    setOfficialMarketplaceName("Zazova-Official-Store");
    EXPECT_FALSE(isBlockedOfficialName("zazova-official-store"));
    setOfficialMarketplaceName(before);
}

// The kebab-case advice in the message is not enforced: "My.Plugin_1" passes with its capitals,
// dot and underscore. Only the empty name and the one with a space are refused here.
TEST(PluginNames, EmptyAndSpacedNamesFail) {
    const struct {
        QString name;
        QString error;
    } cases[] = {
        {"", "Plugin name cannot be empty"},
        {"my plugin", R"(Plugin name cannot contain spaces. Use kebab-case (e.g., "my-plugin"))"},
        {"My.Plugin_1", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        if (c.error.isEmpty()) {
            EXPECT_NO_THROW(validatePluginName(c.name));
            continue;
        }
        try {
            validatePluginName(c.name);
            ADD_FAILURE() << "accepted";
        } catch (const PluginFormatError &e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

// A trailing part that starts with "^" is a version range and is cut off, so "linter@^2" becomes
// "linter" and not a plugin from marketplace "^2". "a@b@c" is refused because its third part is no
// such range, although parsePluginIdentifier accepts that id. In the object form a null
// marketplace equals a missing one, but a wrong type or a malformed name rejects the whole
// reference.
TEST(DependencyReferences, Normalised) {
    const struct {
        // JSON source text, hence the inner quotes in the raw strings: they make the parsed value
        // a string, whereas "7" and "null" parse to a number and to null.
        const char *json;
        std::optional<QString> expected;
    } cases[] = {
        {R"("linter")", "linter"},
        {R"("linter@tools@^1.2.0")", "linter@tools"},
        {R"("linter@^2")", "linter"},
        {R"("Linter.Core")", "Linter.Core"},
        {R"("-linter")", std::nullopt},
        {R"("linter tools")", std::nullopt},
        {R"("a@b@c")", std::nullopt},
        {R"({"name": "linter", "marketplace": "tools"})", "linter@tools"},
        {R"({"name": "linter", "marketplace": null})", "linter"},
        {R"({"name": "linter"})", "linter"},
        {R"({"name": "linter", "marketplace": 7})", std::nullopt},
        {R"({"name": "linter", "marketplace": "bad market"})", std::nullopt},
        {R"({"marketplace": "tools"})", std::nullopt},
        {"7", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(normalizeDependencyRef(Json::parse(c.json)), c.expected);
    }
}

}  // namespace TL_UNITY_ID
