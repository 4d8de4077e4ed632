/*
 * Tests plugin options from declaration to use: parsing the declared options, validating values
 * against them, replacing placeholders in text, and laying stored secrets over plain settings.
 * Most checks are tables comparing exact message texts, so the wording and order of errors are
 * part of what is fixed here. The snapshot test uses a fixture with its own PluginOptionSnapshots.
 * The last test changes the app data root shared through FileToolsSandbox and resets it before it
 * ends.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_user_config.h"
#include "utils/file_tools_sandbox.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

Json js(const char *text) { return Json::parse(text); }

// Dereferences the parse result unchecked, so pass only declarations that yield a map; JSON null
// yields none.
PluginUserConfigMap optionsOf(const char *text) { return *parseUserConfigMap(js(text)); }

class PluginOptionCachesTest : public ::testing::Test {
protected:
    PluginOptionSnapshots _options;
};

}  // namespace

TEST(PluginUserConfig, OptionParsingFailures) {
    // Two exception types are separated: a wrong key, type name or missing text is a
    // PluginFormatError with a fixed message, while a member of the wrong JSON kind is a
    // PluginTypeError whose text is not compared. The case {"type": "x"} lacks a title too, yet
    // the error names the type, which pins the order of the checks. An empty title is reported
    // like a missing one.
    const struct {
        const char *label;
        const char *json;
        QString error;  // empty: a type error
    } cases[] = {
        {"not an object", R"([])", "userConfig must be an object"},
        {"leading digit", R"({"1st": {"type": "string", "title": "T", "description": "D"}})",
         R"(Option key "1st" must be a valid identifier (letters, digits, underscore; no leading digit))"},
        {"dash", R"({"my-key": {"type": "string", "title": "T", "description": "D"}})",
         R"(Option key "my-key" must be a valid identifier (letters, digits, underscore; no leading digit))"},
        {"type case", R"({"k": {"type": "String", "title": "T", "description": "D"}})", "Unknown userConfig type: String"},
        {"type missing", R"({"k": {"title": "T", "description": "D"}})", "Unknown userConfig type: null"},
        {"type before title", R"({"k": {"type": "x"}})", "Unknown userConfig type: x"},
        {"title empty", R"({"k": {"type": "number", "title": "", "description": "D"}})", R"(userConfig option "title" is required)"},
        {"description missing", R"({"k": {"type": "number", "title": "T"}})", R"(userConfig option "description" is required)"},
        {"option not an object", R"({"k": 5})", ""},
        {"sensitive of another kind", R"({"k": {"type": "string", "title": "T", "description": "D", "sensitive": "yes"}})", ""},
        {"min of another kind", R"({"k": {"type": "number", "title": "T", "description": "D", "min": "1"}})", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const Json value = js(c.json);
        if (c.error.isEmpty()) {
            EXPECT_THROW(parseUserConfigMap(value), PluginTypeError);
            continue;
        }
        try {
            parseUserConfigMap(value);
            ADD_FAILURE() << "accepted";
        } catch (const PluginFormatError &e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    // Null means that no options are declared and gives an empty optional, unlike the array above,
    // which is an error.
    EXPECT_FALSE(parseUserConfigMap(Json()));
    // Covers the accepted edges of the key rule: a leading underscore, and a digit after the first
    // character.
    const auto accepted = optionsOf(R"({"_x": {"type": "boolean", "title": "X", "description": "D"},
        "apiKey2": {"type": "number", "title": "K", "description": "D", "min": 1, "max": 2.5, "default": 2}})");
    // The dump is compared as text, so order counts. Options keep their declared order, but inside
    // an option the writer uses its own: "default" was given last and comes out before "min" and
    // "max". Fields that were not set are left out, and 2 and 2.5 keep their number forms.
    EXPECT_EQ(userConfigMapToJson(accepted).dump(),
              R"({"_x":{"type":"boolean","title":"X","description":"D"},"apiKey2":{"type":"number","title":"K",)"
              R"("description":"D","default":2,"min":1,"max":2.5}})");
    EXPECT_EQ(PluginManifestChannel::fromJson(js(R"({"server": "srv"})")).toJson().dump(), R"({"server":"srv"})");
    EXPECT_THROW(PluginManifestChannel::fromJson(js(R"({"server": ""})")), PluginFormatError);
}

TEST(PluginUserConfig, ValidationTexts) {
    // Only "name" is required. That is why nearly every case below supplies it, so that its error
    // does not mix with the one being tested.
    const PluginUserConfigMap options = optionsOf(R"({
        "name": {"type": "string", "title": "Name", "description": "D", "required": true},
        "tags": {"type": "string", "title": "Tags", "description": "D", "multiple": true},
        "label": {"type": "string", "title": "Label", "description": "D"},
        "count": {"type": "number", "title": "Count", "description": "D", "min": 1, "max": 10},
        "ratio": {"type": "number", "title": "Ratio", "description": "D", "min": 0.5, "max": 1.5},
        "on": {"type": "boolean", "title": "On", "description": "D"},
        "dir": {"type": "directory", "title": "Dir", "description": "D"},
        "file": {"type": "file", "title": "File", "description": "D"}})");
    // An empty string counts as not provided: it fails for the required "name" but passes for
    // "label" and even for the number "count". Keys without a declaration are ignored. Nothing is
    // converted, so "5" is not a number and "true" is not a boolean. Errors are collected instead
    // of stopping at the first, in declaration order: {"count": 0, "on": 1} reports the missing
    // name, then count, then on.
    const struct {
        const char *values;
        QStringList errors;
    } cases[] = {
        {R"({"name": "n"})", {}},
        {R"({})", {"Name is required but not provided"}},
        {R"({"name": ""})", {"Name is required but not provided"}},
        {R"({"name": "n", "label": "", "count": "", "unknown": 5})", {}},
        {R"({"name": "n", "count": 0})", {"Count must be at least 1"}},
        {R"({"name": "n", "count": 11})", {"Count must be at most 10"}},
        {R"({"name": "n", "count": "5"})", {"Count must be a number"}},
        {R"({"name": "n", "ratio": 0.25})", {"Ratio must be at least 0.5"}},
        {R"({"name": "n", "ratio": 2})", {"Ratio must be at most 1.5"}},
        {R"({"name": "n", "tags": ["a", 3]})", {"Tags must be an array of strings"}},
        {R"({"name": "n", "tags": ["a", "b"]})", {}},
        {R"({"name": "n", "label": ["a"]})", {"Label must be a string, not an array"}},
        {R"({"name": 5})", {"Name must be a string"}},
        {R"({"name": "n", "on": "true"})", {"On must be a boolean"}},
        {R"({"name": "n", "dir": 5, "file": false})", {"Dir must be a path string", "File must be a path string"}},
        {R"({"count": 0, "on": 1})", {"Name is required but not provided", "Count must be at least 1", "On must be a boolean"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.values);
        const UserConfigValidation result = validateUserConfig(js(c.values), options);
        EXPECT_EQ(result.errors, c.errors);
        // valid() has to agree with the error list, so callers may use either.
        EXPECT_EQ(result.valid(), c.errors.isEmpty());
    }
}

TEST(PluginUserConfig, Substitutions) {
    // Values cover each kind of rendering: 3 stays "3", 2.0 keeps its fraction as "2.0", and a
    // list becomes [x, y] without quotes. "loop" holds placeholder text itself, to show that one
    // pass is made.
    const Json values = js(R"({"dir": "/data", "n": 3, "r": 2.0, "f": 0.5, "on": true, "list": ["x", "y"], "nil": null,
                               "secret": "s3cr3t", "loop": "${user_config.dir}"})");
    EXPECT_EQ(substituteUserConfigVariables("--dir=${user_config.dir} -n ${user_config.n} ${user_config.r} "
                                            "${user_config.f} ${user_config.on} ${user_config.list}",
                                            values),
              "--dir=/data -n 3 2.0 0.5 true [x, y]");
    // Replaced text is not scanned again.
    EXPECT_EQ(substituteUserConfigVariables("${user_config.loop}", values), "${user_config.dir}");
    // A null value is treated like an absent key: both throw instead of leaving the placeholder or
    // inserting "null".
    for (const char *missing : {"${user_config.absent}", "${user_config.nil}"}) {
        SCOPED_TRACE(missing);
        try {
            substituteUserConfigVariables(QString("a ") + missing, values);
            ADD_FAILURE() << "substituted";
        } catch (const PluginFormatError &e) {
            EXPECT_TRUE(e.message().startsWith("Missing required user configuration value: ")) << e.message().toStdString();
        }
    }

    // "hidden" is declared without a value, "n" has a value but no declaration, and "other" has
    // neither.
    const PluginUserConfigMap options = optionsOf(R"({
        "secret": {"type": "string", "title": "S", "description": "D", "sensitive": true},
        "hidden": {"type": "string", "title": "H", "description": "D", "sensitive": true},
        "dir": {"type": "directory", "title": "Dir", "description": "D"}})");
    // Unlike the plain substitution above, this one does not throw for an unknown key but leaves
    // its placeholder, as with "other". Sensitive options become a notice whether a value exists
    // ("secret") or not ("hidden"), so the stored value stays out of the content. An undeclared
    // key with a value, such as "n", is still replaced.
    EXPECT_EQ(substituteUserConfigInContent("${user_config.secret}|${user_config.hidden}|${user_config.dir}|"
                                            "${user_config.n}|${user_config.other}",
                                            values, options),
              "[sensitive option 'secret' not available in skill content]|"
              "[sensitive option 'hidden' not available in skill content]|/data|3|${user_config.other}");
}

TEST_F(PluginOptionCachesTest, StoredValuesWithSecretsOverSettings) {
    // With nothing stored, the two loaders differ: plugin options come back as an empty object, a
    // server's config as no value at all.
    EXPECT_EQ(loadPluginOptions(&_options, "fmt@tools"), Json::object());
    EXPECT_EQ(loadMcpServerUserConfig(&_options, "fmt@tools", "srv"), std::nullopt);

    const PluginConfig config = PluginConfig::fromJson(
        js(R"({"options": {"token": "plain", "level": 2}, "mcp_servers": {"srv": {"url": "http://x", "key": "plain"}}})"));
    _options.setConfigs({{"fmt@tools", config}});
    // Secrets for a plugin's own options are keyed by the plugin id, those for one of its servers
    // by id, slash and server name.
    _options.setSecrets({{"fmt@tools", {{"token", "secret"}}}, {"fmt@tools/srv", {{"key", "k"}}},
                              {"other@tools/db", {{"password", "p"}}}});

    // Merging goes key by key: "token" exists in both and the secret wins, while "level" exists
    // only in the settings and stays 2.
    EXPECT_EQ(loadPluginOptions(&_options, "fmt@tools").dump(), R"({"token":"secret","level":2})");
    EXPECT_EQ(loadMcpServerUserConfig(&_options, "fmt@tools", "srv")->dump(), R"({"url":"http://x","key":"k"})");
    // Secrets alone are enough for a result, since this plugin has no settings entry. A server
    // found in neither place gives no value, even when its plugin is configured.
    EXPECT_EQ(loadMcpServerUserConfig(&_options, "other@tools", "db")->dump(), R"({"password":"p"})");
    EXPECT_EQ(loadMcpServerUserConfig(&_options, "fmt@tools", "none"), std::nullopt);
}

TEST(PluginVariables, RootAndDataFolders) {
    QTemporaryDir tmp;
    // Fatal, so that the shared root is not pointed at a folder that could not be created.
    ASSERT_TRUE(tmp.isValid());
    FileToolsSandbox::setAppDataRootForTesting(tmp.path());
    // The expected path shows the mapping: user "u1" becomes "user_u1", and the "@" in plugin id
    // "a@b" becomes a dash.
    const QString data = tmp.path() + "/user_u1/plugins/data/a-b";
    EXPECT_EQ(substitutePluginVariables("${TL_PLUGIN_DATA}/cache", "/p", "a@b", "u1"), data + "/cache");
    // Substituting the data variable also creates the folder; nothing in this test makes it
    // beforehand.
    EXPECT_TRUE(QFileInfo(data).isDir());
    // Both variable prefixes give the same paths, backslashes in the root turn into forward
    // slashes, and variables that are not the plugin's own, such as ${HOME}, stay as written.
    EXPECT_EQ(substitutePluginVariables("${ZAZOVA_PLUGIN_ROOT}/bin ${TL_PLUGIN_ROOT} ${ZAZOVA_PLUGIN_DATA} ${HOME}",
                                        "C:\\plugins\\fmt", "a@b", "u1"),
              "C:/plugins/fmt/bin C:/plugins/fmt " + data + " ${HOME}");
    // Reset while the temporary folder still exists; otherwise later tests in this process would
    // keep using a root that is deleted when `tmp` goes out of scope.
    FileToolsSandbox::setAppDataRootForTesting({});
}

}  // namespace TL_UNITY_ID
