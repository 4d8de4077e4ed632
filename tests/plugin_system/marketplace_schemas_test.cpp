/*
 * Checks how catalogues, marketplace sources, plugin manifests and the known-marketplaces file are
 * converted between JSON and typed values. Most tests read a JSON text, write it back and compare
 * the dumps, so key order and omitted keys count as well as values. The refusal tests pin the
 * error texts. The fixture tests at the end use real files under a temporary data root and follow
 * a record from the stored map to the catalogue it points at.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/schemas.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

Json parsed(const char *text) { return Json::parse(text); }

/// The error text of a failed read, or empty when it succeeded.
template <typename Fn>
QString failureOf(Fn fn) {
    try {
        fn();
    } catch (const TlError &e) {
        return e.message();
    }
    return {};
}

// The return type has to be void, because ASSERT_TRUE leaves the function with a plain return.
// Missing parent folders are created first, since opening a file for writing does not do that.
void writeTextFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// An unreadable file gives the same empty result as an empty one, so the callers compare with
// content that is not empty.
QByteArray readTextFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

}  // namespace

// The text must list its keys in the order the writer uses, or the dumps differ. Each entry spells
// out "strict", because the writer emits it even when the input left it out.
TEST(MarketplaceCatalogue, RoundTripKeepsEveryKeyInOrder) {
    const Json catalogue = parsed(R"({
      "name": "tools",
      "owner": {"name": "Acme", "email": "a@acme.test"},
      "plugins": [
        {"name": "fmt", "source": "./plugins/fmt", "category": "format", "tags": ["c"], "strict": false,
         "version": "1.0.0", "description": "Formats", "author": {"name": "Ann", "url": "https://a.test"},
         "homepage": "h", "repository": "r", "license": "MIT", "keywords": ["k"], "dependencies": ["base@tools"],
         "hooks": {"PreToolUse": []}, "commands": ["./c"], "agents": "./a", "skills": ["./s"], "outputStyles": "./o",
         "channels": [{"server": "srv", "displayName": "Server", "userConfig": {"token": {"type": "string", "title": "T", "description": "D", "sensitive": true}}}],
         "mcpServers": {"srv": {"command": "x"}}, "lspServers": {"py": {"command": "pyls"}}, "settings": {"a": 1},
         "userConfig": {"dir": {"type": "directory", "title": "Dir", "description": "Where", "required": true, "default": "/tmp"}}},
        {"name": "npm-one", "source": {"source": "npm", "package": "@acme/one", "version": "^1", "registry": "https://r.test"}, "strict": true},
        {"name": "pip-one", "source": {"source": "pip", "package": "one"}, "strict": true},
        {"name": "url-one", "source": {"source": "url", "url": "https://x.test/a.git", "ref": "main", "sha": "abc"}, "strict": true},
        {"name": "gh-one", "source": {"source": "github", "repo": "acme/one"}, "strict": true},
        {"name": "sub-one", "source": {"source": "git-subdir", "url": "https://x.test/m.git", "path": "plugins/one", "ref": "v1"}, "strict": true}
      ],
      "forceRemoveDeletedPlugins": true,
      "metadata": {"pluginRoot": "./plugins", "version": "3", "description": "All tools"},
      "allowCrossMarketplaceDependenciesOn": ["other"]
    })");
    const PluginMarketplace read = PluginMarketplace::fromJson(catalogue);
    // Parsing and dumping removes the layout of the text above, which leaves key order and values
    // as the things compared.
    EXPECT_EQ(read.toJson().dump(), catalogue.dump());
    // Compares typed values too, which would reveal a field that equality sees but a second
    // reading does not restore.
    EXPECT_EQ(PluginMarketplace::fromJson(read.toJson()), read);
    ASSERT_EQ(read.plugins.size(), 6);
    // A plain string as source gives the local type, while an object is told apart by its own
    // "source" key.
    EXPECT_TRUE(std::holds_alternative<LocalPluginSource>(read.plugins[0].source));
    EXPECT_TRUE(std::holds_alternative<GitSubdirPluginSource>(read.plugins[5].source));
}

// Shows what reading changes, so a round trip is not exact for such input: a text as owner becomes
// an object with just a name, a missing "strict" becomes true, and empty keywords vanish on
// writing.
TEST(MarketplaceCatalogue, DefaultsAndNormalisationOnReading) {
    const PluginMarketplace read = PluginMarketplace::fromJson(parsed(R"({
      "name": "tools", "owner": "Acme",
      "plugins": [{"name": "fmt", "source": "./fmt", "keywords": [], "dependencies": ["fmt", 7, "fmt@tools@^1.0"]}]
    })"));
    EXPECT_EQ(read.owner, (PluginAuthor{"Acme", std::nullopt, std::nullopt}));
    ASSERT_EQ(read.plugins.size(), 1);
    EXPECT_TRUE(read.plugins[0].strict);
    // Of the three elements, "fmt" stays, the number 7 is skipped without an error, and
    // "fmt@tools@^1.0" loses its version part and becomes "fmt@tools".
    EXPECT_EQ(read.plugins[0].dependencies, (QStringList{"fmt", "fmt@tools"}));
    EXPECT_EQ(read.toJson().dump(),
              R"({"name":"tools","owner":{"name":"Acme"},"plugins":[{"name":"fmt","source":"./fmt","strict":true,)"
              R"("dependencies":["fmt","fmt@tools"]}]})");
    // A catalogue without a "plugins" key is valid and simply has no entries.
    EXPECT_TRUE(PluginMarketplace::fromJson(parsed(R"({"name": "tools", "owner": "Acme"})")).plugins.isEmpty());
}

// Each case breaks one thing. A bad entry fails the whole catalogue instead of being skipped,
// unlike the bad dependency in the test above.
TEST(MarketplaceCatalogue, ReadFailures) {
    const struct {
        const char *label;
        const char *json;
        QString error;  // empty: a type error of any text
    } cases[] = {
        {"no name", R"({"owner": "A"})", "Marketplace must have a name"},
        {"name not text", R"({"name": 5, "owner": "A"})", "Marketplace must have a name"},
        {"impersonating name", R"({"name": "zazova-official", "owner": "A"})",
         "Marketplace name impersonates an official Varavavav/Zazova marketplace"},
        {"no owner", R"({"name": "tools"})", ""},
        {"owner of another kind", R"({"name": "tools", "owner": 3})", "author must be an object or string"},
        {"owner without a name", R"({"name": "tools", "owner": {"email": "e"}})", "Author name cannot be empty"},
        {"entry without name", R"({"name": "t", "owner": "A", "plugins": [{"source": "./x"}]})", "Plugin name cannot be empty"},
        {"entry name with a space", R"({"name": "t", "owner": "A", "plugins": [{"name": "a b", "source": "./x"}]})",
         R"(Plugin name cannot contain spaces. Use kebab-case (e.g., "my-plugin"))"},
        {"relative source without ./", R"({"name": "t", "owner": "A", "plugins": [{"name": "fmt", "source": "plugins/fmt"}]})",
         R"(Relative plugin path must start with "./")"},
        {"unknown source", R"({"name": "t", "owner": "A", "plugins": [{"name": "fmt", "source": {"source": "svn"}}]})",
         "Unknown plugin source: svn"},
        {"source of another kind", R"({"name": "t", "owner": "A", "plugins": [{"name": "fmt", "source": 4}]})",
         "Plugin source must be a path or object"},
        {"npm without package", R"({"name": "t", "owner": "A", "plugins": [{"name": "fmt", "source": {"source": "npm"}}]})", ""},
        {"keywords of another kind", R"({"name": "t", "owner": "A", "plugins": [{"name": "fmt", "source": "./f", "keywords": "k"}]})", ""},
        {"bad option key", R"({"name": "t", "owner": "A", "plugins": [{"name": "fmt", "source": "./f", "userConfig": {"1st": {}}}]})",
         R"(Option key "1st" must be a valid identifier (letters, digits, underscore; no leading digit))"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const Json value = parsed(c.json);
        const QString error = failureOf([&] { PluginMarketplace::fromJson(value); });
        // With an empty expectation just the exception type is checked, because the wording is not
        // fixed; otherwise the exact message must match.
        if (c.error.isEmpty()) {
            EXPECT_THROW(PluginMarketplace::fromJson(value), PluginTypeError);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(MarketplaceSources, RoundTripAndRefusals) {
    // Keys stand in the order the writer uses, and optional ones are present in some forms and
    // absent in others, so both writing and omitting them are covered.
    const char *forms[] = {
        R"({"source":"url","url":"https://m.test/marketplace.json","headers":{"Authorization":"Bearer x"}})",
        R"({"source":"github","repo":"acme/market","ref":"main","path":"sub","sparsePaths":["a","b"]})",
        R"({"source":"git","url":"https://m.test/m.git"})",
        R"({"source":"npm","package":"@acme/market"})",
        R"({"source":"zip","url":"https://m.test/m.zip"})",
        R"({"source":"file","path":"/m/marketplace.json"})",
        R"({"source":"directory","path":"/m"})",
        R"({"source":"hostPattern","hostPattern":"*.acme.test"})",
        R"({"source":"pathPattern","pathPattern":"/m/*"})",
        R"({"source":"settings","name":"inline-tools","plugins":[{"name":"fmt","source":{"source":"github","repo":"a/fmt"},"description":"d","version":"1","strict":false}],"owner":{"name":"Me"}})",
        R"({"source":"settings","name":"empty","plugins":[]})",
    };
    for (const char *form : forms) {
        SCOPED_TRACE(form);
        const MarketplaceSource source = marketplaceSourceFromJson(parsed(form));
        EXPECT_EQ(marketplaceSourceToJson(source).dump(), parsed(form).dump());
    }
    // Index 1 is the "github" form above, so reordering the list would break this check.
    EXPECT_EQ(marketplaceSourceKind(marketplaceSourceFromJson(parsed(forms[1]))), "github");
    // A settings source always gets a "plugins" list on writing, even if none was given, whereas a
    // missing owner stays out.
    EXPECT_EQ(marketplaceSourceToJson(marketplaceSourceFromJson(parsed(R"({"source":"settings","name":"n"})"))).dump(),
              R"({"source":"settings","name":"n","plugins":[]})");

    EXPECT_EQ(failureOf([] { marketplaceSourceFromJson(parsed(R"("https://m.test")")); }),
              "Marketplace source must be an object");
    EXPECT_EQ(failureOf([] { marketplaceSourceFromJson(parsed(R"({"source": "ftp"})")); }),
              "Unknown marketplace source: ftp");
    // The same "./fmt" is accepted in an ordinary catalogue. Here it is refused, because the
    // plugins of a settings source must come from remote places.
    EXPECT_EQ(failureOf([] {
                  marketplaceSourceFromJson(parsed(R"({"source":"settings","name":"n","plugins":[{"name":"fmt","source":"./fmt"}]})"));
              }),
              "Plugins in a settings-sourced marketplace must use remote sources");
}

// The manifest follows the same rules as a catalogue entry for a text author and for empty lists,
// but no "strict" is added to it.
TEST(PluginManifestFormat, WrittenInOrderWithEmptyListsLeftOut) {
    const Json manifest = parsed(R"({"name": "fmt", "version": "1.0.0", "author": "Ann", "keywords": [],
        "dependencies": [], "commands": {"fix": {"content": "Fix it"}}, "userConfig": {"apiKey2": {"type": "string",
        "title": "Key", "description": "The key", "sensitive": true}}})");
    const PluginManifest read = PluginManifest::fromJson(manifest);
    EXPECT_EQ(read.toJson().dump(),
              R"({"name":"fmt","version":"1.0.0","author":{"name":"Ann"},"commands":{"fix":{"content":"Fix it"}},)"
              R"("userConfig":{"apiKey2":{"type":"string","title":"Key","description":"The key","sensitive":true}}})");
    EXPECT_EQ(failureOf([] { PluginManifest::fromJson(parsed(R"({"name": ""})")); }), "Plugin name cannot be empty");
}

// Each test gets its own fixture object and so its own empty data root, which keeps files written
// for u1 from reaching another test.
class KnownMarketplacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        FileToolsSandbox::setAppDataRootForTesting(tmp.path());
    }
    // Clears the override while the temporary folder still exists; without this, later tests would
    // inherit a root that is deleted together with tmp.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting({}); }
    QTemporaryDir tmp;
};

TEST_F(KnownMarketplacesTest, FileRoundTripAndCatalogueLookup) {
    // The file lies where a cached copy for u1 would be, but the lookup below finds it through the
    // install location in the record.
    const QString catalogue = tmp.path() + "/user_u1/plugins/marketplaces/tools/.zazova-plugin/marketplace.json";
    writeTextFile(catalogue, R"({"name": "tools", "owner": "Acme", "plugins": [{"name": "fmt", "source": "./fmt"}]})");

    KnownMarketplaces map;
    map.append({"tools", KnownMarketplace{GithubMarketplaceSource{"acme/tools", std::nullopt, std::nullopt, std::nullopt},
                                          catalogue, "2026-01-02T03:04:05.123", true}});
    // This record points at a file that does not exist, and it leaves the flag unset so that the
    // written text must lack "autoUpdate".
    map.append({"local", KnownMarketplace{DirectoryMarketplaceSource{"/m"}, "/m/.zazova-plugin/marketplace.json",
                                          "2026-01-02T03:04:06.000", std::nullopt}});
    saveKnownMarketplaces("u1", map);

    const QByteArray written = readTextFile(knownMarketplacesFilePath("u1"));
    // Reparsing drops the indentation, so this compares content and order; the line after it
    // checks the indentation on the raw bytes.
    EXPECT_EQ(Json::parse(written.toStdString()).dump(),
              QString(R"({"tools":{"source":{"source":"github","repo":"acme/tools"},"installLocation":"%1",)"
                      R"("lastUpdated":"2026-01-02T03:04:05.123","autoUpdate":true},)"
                      R"("local":{"source":{"source":"directory","path":"/m"},)"
                      R"("installLocation":"/m/.zazova-plugin/marketplace.json","lastUpdated":"2026-01-02T03:04:06.000"}})")
                  .arg(catalogue)
                  .toStdString());
    EXPECT_TRUE(written.contains("\n  \"tools\": {"));
    EXPECT_EQ(loadKnownMarketplaces("u1"), map);

    const auto found = readMarketplaceCatalog("u1", "tools");
    ASSERT_TRUE(found);
    // value(0) yields a default entry for an empty list, so a missing plugin shows as a failed
    // comparison and not as an access out of range.
    EXPECT_EQ(found->plugins.value(0).name, "fmt");
    EXPECT_FALSE(readMarketplaceCatalog("u1", "local"));    // its catalogue file does not exist
    EXPECT_FALSE(readMarketplaceCatalog("u1", "missing"));  // not a known marketplace

    // The space in "f m" makes the name invalid. Reading a cached catalogue answers with nothing
    // here, while parsing the same JSON directly throws.
    writeTextFile(catalogue, R"({"name": "tools", "owner": "Acme", "plugins": [{"name": "f m", "source": "./fmt"}]})");
    EXPECT_FALSE(readCachedMarketplace(catalogue));  // one bad entry hides the whole catalogue
}

// The file is valid JSON, but one record has an unknown source kind, and that alone makes the
// whole file count as corrupt. Returning just the good record would be risky: the next save would
// silently drop the other one.
TEST_F(KnownMarketplacesTest, OneBadRecordHidesAllAndTheFileIsNotOverwritten) {
    const QByteArray corrupt =
        R"({"good": {"source": {"source": "directory", "path": "/m"}, "installLocation": "/m/x.json", "lastUpdated": "t"},
            "bad": {"source": {"source": "svn", "url": "x"}, "installLocation": "/x", "lastUpdated": "t"}})";
    writeTextFile(knownMarketplacesFilePath("u1"), corrupt);
    EXPECT_TRUE(loadKnownMarketplaces("u1").isEmpty());
    // The plain load cannot tell a corrupt file from an empty one; this call also reports the
    // state.
    EXPECT_EQ(readKnownMarketplaces("u1").file.state, PluginStoreFileState::corrupt);

    KnownMarketplaces map;
    map.append({"new", KnownMarketplace{FileMarketplaceSource{"/n.json"}, "/n.json", "t", std::nullopt}});
    // Saving is refused even though the new map is itself valid, because it would replace records
    // that could not be read.
    EXPECT_THROW(saveKnownMarketplaces("u1", map), PluginStoreCorruptError);
    EXPECT_EQ(readTextFile(knownMarketplacesFilePath("u1")), corrupt);
    // After the refused save, the backup path holds the same bytes as the untouched file.
    EXPECT_EQ(readTextFile(pluginStoreBackupPath(knownMarketplacesFilePath("u1"))), corrupt);
}

}  // namespace TL_UNITY_ID
