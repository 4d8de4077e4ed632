/*
 * Checks how a plugin.json becomes a PluginManifest and how the paths and commands it names are
 * resolved against the plugin folder. Problems travel in two ways: a manifest that cannot be used
 * at all throws, while a bad path or command is added to a list of errors and the remaining
 * entries are still processed. The last two tests cover the steps before reading a manifest, which
 * are choosing one installation record and finding the folder it points to.
 */
#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_manifest_loader.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::testing_plugins::PluginFolderTest;

namespace {

class PluginManifestLoaderTest : public PluginFolderTest {
protected:
    // Uses the plain message without the leading plugin name that the display text has, so
    // expected texts here begin directly with "Path not found".
    QStringList messages(const QList<PluginError> &errors) {
        QStringList out;
        for (const PluginError &e : errors) out.append(pluginErrorMessage(e));
        return out;
    }
};

}  // namespace

// A missing file is no error. The default manifest takes its name from the second argument and its
// description from the third, and leaves the optional fields unset.
TEST_F(PluginManifestLoaderTest, MissingManifestGivesDefault) {
    const QString root = makePlugin("p", nullptr);
    const PluginManifest m = loadPluginManifest(pluginManifestPath(root), "tools", "tools@market");
    EXPECT_EQ(m.name, "tools");
    EXPECT_EQ(m.description, QString("Plugin from tools@market"));
    EXPECT_FALSE(m.version);
    EXPECT_TRUE(m.keywords.isEmpty());
    EXPECT_TRUE(m.dependencies.isEmpty());
}

// Each row fails for one reason, and the path must appear in the message so that a user can find
// the file. A name of the wrong type, such as 5, is reported the same way as an empty or missing
// one.
TEST_F(PluginManifestLoaderTest, BadManifestsFailWithPathInMessage) {
    const struct {
        const char *label;
        QByteArray text;
        QString expectedTail;  // after "<kind> plugin manifest at <path>: "
        // Selects the expected prefix. For corrupt files the tail is not compared, as it comes
        // from the JSON parser.
        bool corrupt;
    } cases[] = {
        {"spaces", R"({"name":"my plugin"})", "Plugin name cannot contain spaces. Use kebab-case (e.g., \"my-plugin\")",
         false},
        {"numeric name", R"({"name":5})", "Plugin name cannot be empty", false},
        {"empty name", R"({"name":""})", "Plugin name cannot be empty", false},
        {"missing name", R"({"version":"1"})", "Plugin name cannot be empty", false},
        {"top level array", R"([1])", "top level must be a JSON object", false},
        {"empty author", R"({"name":"a","author":{"name":""}})", "Author name cannot be empty", false},
        {"numeric author", R"({"name":"a","author":3})", "author must be an object or string", false},
        {"digit option key", R"({"name":"a","userConfig":{"1x":{"type":"string","title":"t","description":"d"}}})",
         "Option key \"1x\" must be a valid identifier (letters, digits, underscore; no leading digit)", false},
        {"unknown option type", R"({"name":"a","userConfig":{"k":{"type":"color","title":"t","description":"d"}}})",
         "Unknown userConfig type: color", false},
        {"not json", "{nope", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The label becomes a folder name, which gives each case a file and a path of its own.
        const QString path = writeFile(QString("m/%1/plugin.json").arg(c.label), c.text);
        try {
            loadPluginManifest(path, "x", "x@m");
            // Reached when the load returns normally. An exception of another type is not caught
            // below, so it also fails the test.
            ADD_FAILURE() << "no error";
        } catch (const PluginFormatError &e) {
            const QString prefix = (c.corrupt ? "Corrupt plugin manifest at " : "Invalid plugin manifest at ") + path + ": ";
            EXPECT_TRUE(e.message().startsWith(prefix)) << e.message().toStdString();
            if (!c.corrupt) {
                EXPECT_EQ(e.message(), prefix + c.expectedTail);
            }
        }
    }
}

// Dependencies come out as "name@marketplace": the version part of "helper@market@^1.2" is cut off
// and the object form is joined to "lib@other". The name with a space and the number 7 are
// dropped, and the manifest still loads. An author given as a string becomes an object with that
// name.
TEST_F(PluginManifestLoaderTest, AuthorAndDependenciesAreNormalised) {
    const QString path = writeFile("m/ok/plugin.json", R"({"name":"a","author":"Ann","dependencies":[
        "helper@market@^1.2", {"name":"lib","marketplace":"other"}, {"name":"bad name"}, 7]})");
    const PluginManifest m = loadPluginManifest(path, "x", "x@m");
    ASSERT_TRUE(m.author);
    EXPECT_EQ(m.author->name, "Ann");
    EXPECT_EQ(m.dependencies, (QStringList{"helper@market", "lib@other"}));

    // An explicit null counts as no author, unlike the number 3 in the table above, which is an
    // error.
    const QString nullAuthor = writeFile("m/null/plugin.json", R"({"name":"a","author":null})");
    EXPECT_FALSE(loadPluginManifest(nullAuthor, "x", "x@m").author);
}

// A version of the wrong type raises PluginTypeError, whereas a wrong type in name is turned into
// a PluginFormatError. Callers that catch one of them need to know which fields lead where.
TEST_F(PluginManifestLoaderTest, TypeErrorsAreNotFormatErrors) {
    const QString path = writeFile("m/type/plugin.json", R"({"name":"a","version":3})");
    EXPECT_THROW(loadPluginManifest(path, "x", "x@m"), PluginTypeError);
}

// A single string becomes a list of one, elements that are not strings are skipped, and an object
// or a number gives an empty list and no error.
TEST(PluginManifestStrings, AsStringList) {
    EXPECT_EQ(asStringList(Json("a")), QStringList{"a"});
    EXPECT_EQ(asStringList(Json::parse(R"(["a",1,null,"b"])")), (QStringList{"a", "b"}));
    EXPECT_TRUE(asStringList(Json::parse(R"({"a":"b"})")).isEmpty());
    EXPECT_TRUE(asStringList(Json(4)).isEmpty());
}

// Of four inputs three are kept in their given order: a file, a folder whose "./" is removed, and
// an absolute path, which is taken as it is although it lies outside the plugin folder. The
// missing one yields one error carrying the component's name.
TEST_F(PluginManifestLoaderTest, ValidatePluginPathsKeepsExistingAndReportsMissing) {
    const QString root = makePlugin("p", nullptr);
    writeFile(root + "/agents/a.md", "x");
    makeDir("p/extra");
    const QString absolute = writeFile("elsewhere/b.md", "x");
    QList<PluginError> errors;
    const QStringList kept = validatePluginPaths({"agents/a.md", "missing", "./extra", absolute}, root, "p",
                                                 PluginComponent::agents, errors);
    EXPECT_EQ(kept, (QStringList{root + "/agents/a.md", root + "/extra", absolute}));
    EXPECT_EQ(messages(errors), QStringList{"Path not found: " + root + "/missing (agents)"});
    EXPECT_EQ(pluginErrorSource(errors.first()), "p");
}

// The object form maps command names to descriptions. Of six entries, deploy and hello survive
// with metadata, both, gone and dir give one error each, and skip is passed over. Only deploy adds
// a path, since hello carries its text inline.
TEST_F(PluginManifestLoaderTest, ObjectFormCommands) {
    const QString root = makePlugin("p", nullptr);
    writeFile(root + "/cmd/deploy.md", "deploy");
    // A folder with a file's name: the path exists, but a command source in this form must be a
    // file, so it is reported as not found.
    makeDir("p/cmd/folder.md");
    PluginManifest m;
    m.name = "tools";
    m.commands = Json::parse(R"({
        "deploy": {"source": "cmd/deploy.md", "description": "Deploy it", "allowedTools": ["Bash"]},
        "both": {"source": "cmd/deploy.md", "content": "x"},
        "gone": {"source": "cmd/gone.md"},
        "dir": {"source": "cmd/folder.md"},
        "skip": "not an object",
        "hello": {"content": "Say hello", "model": "m1"}
    })");
    QList<PluginError> errors;
    const _CommandsResult r = processManifestCommands(m, root, errors);
    EXPECT_EQ(r.commandsPaths, QStringList{root + "/cmd/deploy.md"});
    ASSERT_TRUE(r.commandsMetadata);
    ASSERT_EQ(r.commandsMetadata->size(), 2);
    EXPECT_EQ(r.commandsMetadata->at(0).first, "deploy");
    EXPECT_EQ(r.commandsMetadata->at(0).second.description, QString("Deploy it"));
    EXPECT_EQ(r.commandsMetadata->at(1).first, "hello");
    EXPECT_EQ(r.commandsMetadata->at(1).second.content, QString("Say hello"));
    EXPECT_EQ(messages(errors),
              (QStringList{"commands load failed from both: Command must have either \"source\" (file path) or "
                           "\"content\" (inline markdown), but not both",
                           "Path not found: " + root + "/cmd/gone.md (commands)",
                           "Path not found: " + root + "/cmd/folder.md (commands)"}));
    // Fields that were not set are left out of the JSON, and so is the command's name, which lives
    // in the pair and not in the metadata.
    EXPECT_EQ(commandMetadataToJson(r.commandsMetadata->at(0).second).dump(),
              R"({"source":"cmd/deploy.md","description":"Deploy it","allowedTools":["Bash"]})");
}

TEST_F(PluginManifestLoaderTest, OtherCommandShapes) {
    const QString root = makePlugin("p", nullptr);
    writeFile(root + "/more/x.md", "x");
    PluginManifest m;
    m.name = "tools";
    QList<PluginError> errors;

    m.commands = Json::parse(R"({"a": "more/x.md"})");  // first value is no command object
    _CommandsResult r = processManifestCommands(m, root, errors);
    EXPECT_FALSE(r.commandsPaths);
    EXPECT_FALSE(r.commandsMetadata);
    EXPECT_TRUE(errors.isEmpty());

    // A plain string works as a list of one path. When nothing is left, commandsPaths stays unset
    // and is not an empty list.
    m.commands = Json("nowhere");
    r = processManifestCommands(m, root, errors);
    EXPECT_FALSE(r.commandsPaths);
    EXPECT_EQ(messages(errors), QStringList{"Path not found: " + root + "/nowhere (commands)"});

    errors.clear();
    // The list form accepts folders as well as files, unlike the object form above.
    m.commands = Json::parse(R"(["more", "more/x.md"])");
    r = processManifestCommands(m, root, errors);
    EXPECT_EQ(r.commandsPaths, (QStringList{root + "/more", root + "/more/x.md"}));
    EXPECT_TRUE(errors.isEmpty());
}

// For a matching project the order is local, project, user; without a match the user installation
// is taken, and failing that the first record. The install paths are mere labels that show which
// record was returned.
TEST(PluginInstallationChoice, SelectInstallation) {
    auto entry = [](PluginScope scope, std::optional<QString> project, QString path) {
        PluginInstallationEntry e;
        e.scope = scope;
        e.projectPath = project;
        e.installPath = path;
        return e;
    };
    const QList<PluginInstallationEntry> all = {entry(PluginScope::project, "/proj", "project"),
                                                entry(PluginScope::user, {}, "user"),
                                                entry(PluginScope::local, "/proj", "local")};
    // The local record is last in the list and still wins, so scope decides and not position.
    EXPECT_EQ(selectInstallation(all, QString("/proj")).installPath, "local");
    // The first two records alone, which removes the local one and lets the project scope win.
    EXPECT_EQ(selectInstallation(all.mid(0, 2), QString("/proj")).installPath, "project");
    EXPECT_EQ(selectInstallation(all, std::nullopt).installPath, "user");
    EXPECT_EQ(selectInstallation(all, QString("/other")).installPath, "user");
    const QList<PluginInstallationEntry> onlyOther = {entry(PluginScope::project, "/other", "p1"),
                                                      entry(PluginScope::local, "/other", "p2")};
    // Both records belong to another project and there is no user record, so the first one, p1, is
    // returned and not an empty result.
    EXPECT_EQ(selectInstallation(onlyOther, QString("/proj")).installPath, "p1");
}

// Folders are created from the least to the most preferred, so each step shows that the new one
// wins over those already present. The order of preference is the recorded path, the versioned
// cache folder, then the legacy one.
TEST_F(PluginManifestLoaderTest, ResolveInstallPathFallsBackToCacheFolders) {
    const QString recorded = makeDir("installed/tools");
    PluginInstallationEntry e = installation(PluginScope::user, recorded, {}, QString("1.0.0"));
    EXPECT_EQ(resolveInstallPath(userId, "tools@market", e), recorded);

    e.installPath = tmp.path() + "/deleted";
    // Neither the recorded path nor a cache folder exists yet, so there is no result at all.
    EXPECT_FALSE(resolveInstallPath(userId, "tools@market", e));

    const QString legacy = legacyCachePath(userId, "tools");
    QDir().mkpath(legacy);
    EXPECT_EQ(resolveInstallPath(userId, "tools@market", e), legacy);

    const QString versioned = versionedCachePath(userId, "tools@market", "1.0.0");
    QDir().mkpath(versioned);
    EXPECT_EQ(resolveInstallPath(userId, "tools@market", e), versioned);

    // Without a version the cache folder is looked up under the literal "unknown"; it is preferred
    // over the legacy folder, which still exists.
    e.version.reset();
    const QString unknownVersion = versionedCachePath(userId, "tools@market", "unknown");
    QDir().mkpath(unknownVersion);
    EXPECT_EQ(resolveInstallPath(userId, "tools@market", e), unknownVersion);
}

}  // namespace TL_UNITY_ID
