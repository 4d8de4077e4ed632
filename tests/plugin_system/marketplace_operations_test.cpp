/*
 * Drives marketplaces from a typed text to stored records and cached copies. The parser tests turn
 * a text into a source, an error or nothing, and the preset tests send the built-in inputs through
 * that same parser. The fixture tests then add, refresh and remove marketplaces for user u1, using
 * served files, pushed repositories and local folders, and look at the records and the cache
 * folder afterwards. Several failure cases check that both stay as they were. A catalogue has to
 * be served or pushed before the add or refresh that reads it.
 */
#include <gtest/gtest.h>

#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/marketplace_fetch.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_installation_records.h"
#include "marketplace_test_support.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;
using namespace tl::test::market;

namespace {

// Expected whenever the parser finds neither a source nor a specific error, as for "@scope/pkg" or
// "nonsense". The comparison is exact, so a change to the wording of the message has to be made
// here too.
const QString kUnrecognizedInput = QStringLiteral(
    "Unrecognized marketplace source. Try owner/repo, a git URL, an https://…/*.json or *.zip URL, or a local path.");

/// Sets or unsets an environment variable for the test's lifetime.
class EnvOverride {
public:
    // The name pointer is kept without copying the text, so it must outlive the object; the
    // callers pass string literals. Passing std::nullopt removes the variable, which is different
    // from setting it to an empty value.
    EnvOverride(const char *name, std::optional<QByteArray> value) : _name(name), _had(qEnvironmentVariableIsSet(name)) {
        // The old value has to be read before the lines below overwrite or remove it.
        _old = qgetenv(name);
        if (value) qputenv(name, *value);
        else qunsetenv(name);
    }
    // A variable that was absent is removed again instead of being set to the empty _old, so later
    // tests see it as unset.
    ~EnvOverride() {
        if (_had) qputenv(_name, _old);
        else qunsetenv(_name);
    }

private:
    const char *_name;
    // Needed beside _old because qgetenv returns an empty array both for an unset variable and for
    // one set to nothing.
    bool _had;
    QByteArray _old;
};

// Folds the three outcomes of parsing into one string, so that a table can hold them all. An error
// is looked at first, then a missing source gives "none", and otherwise the source is dumped as
// JSON. Comparing dumps also catches a wrong key order or an optional key that should have been
// left out.
QString sourceText(const ParsedMarketplaceInput &parsed) {
    if (parsed.error) return "error: " + *parsed.error;
    if (!parsed.source) return "none";
    return QString::fromStdString(marketplaceSourceToJson(*parsed.source).dump());
}

}  // namespace

TEST(MarketplaceInputParser, TypedTextsGiveTheirSources) {
    // The rows pin which rule wins when several could apply. A .json ending beats the GitHub
    // repository form, so github.com/acme/market.json is a "url" source, while
    // github.com/acme/market becomes a "git" source with .git appended. With a single path
    // segment, github.com/acme stays a "url". The part after # becomes "ref" for git and GitHub
    // sources, but is dropped for zip and plain URLs. The zip ending is matched without regard to
    // case, and the URL keeps its spelling.
    const QList<QPair<QString, QString>> cases = {
        {"owner/repo", R"({"source":"github","repo":"owner/repo"})"},
        {"  owner/repo@dev  ", R"({"source":"github","repo":"owner/repo","ref":"dev"})"},
        {"owner/repo#dev", R"({"source":"github","repo":"owner/repo","ref":"dev"})"},
        {"@scope/pkg", "none"},
        {"plain-name", "none"},
        {"git@host:team/repo.git#main", R"({"source":"git","url":"git@host:team/repo.git","ref":"main"})"},
        {"git@host:team/repo", R"({"source":"git","url":"git@host:team/repo"})"},
        {"https://files.test/a/Market.ZIP#ignored", R"({"source":"zip","url":"https://files.test/a/Market.ZIP"})"},
        {"https://files.test/a/marketplace.json", R"({"source":"url","url":"https://files.test/a/marketplace.json"})"},
        {"https://github.com/acme/market.json", R"({"source":"url","url":"https://github.com/acme/market.json"})"},
        {"http://git.test/team/repo.git#v2", R"({"source":"git","url":"http://git.test/team/repo.git","ref":"v2"})"},
        {"https://dev.test/org/_git/repo#b", R"({"source":"git","url":"https://dev.test/org/_git/repo","ref":"b"})"},
        {"https://github.com/acme/market", R"({"source":"git","url":"https://github.com/acme/market.git"})"},
        {"https://www.github.com/acme/market#dev", R"({"source":"git","url":"https://www.github.com/acme/market.git","ref":"dev"})"},
        {"https://github.com/acme", R"({"source":"url","url":"https://github.com/acme"})"},
        {"https://files.test/page#section", R"({"source":"url","url":"https://files.test/page"})"},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(sourceText(parseMarketplaceInput(text)).toStdString(), expected.toStdString()) << text.toStdString();
}

// Paths are checked against the real file system, so each kind of entry is created first. The
// parser looks at the type and the file ending here, not at the content: the marketplace.json it
// accepts is empty.
TEST(MarketplaceInputParser, LocalPaths) {
    QTemporaryDir tmp;
    const QString root = tmp.path();
    QDir().mkpath(root + "/market");
    // The temporary QFile closes at the end of the statement and leaves an empty file behind.
    QFile(root + "/market/marketplace.json").open(QIODevice::WriteOnly);
    QFile(root + "/notes.txt").open(QIODevice::WriteOnly);
    // A named pipe exists but is neither a regular file nor a folder, which is the one way this
    // test reaches the third error text.
    ASSERT_EQ(QProcess::execute("mkfifo", {root + "/pipe"}), 0);
    QFile::link(root + "/market", root + "/link");

    EXPECT_EQ(sourceText(parseMarketplaceInput(root + "/market/marketplace.json")),
              R"({"source":"file","path":")" + root + R"(/market/marketplace.json"})");
    // The link is followed to find out that it is a folder, but the source keeps the path of the
    // link and not that of its target.
    EXPECT_EQ(sourceText(parseMarketplaceInput(root + "/link")), R"({"source":"directory","path":")" + root + R"(/link"})");
    // The ".." is resolved before the path goes into the message: market/../notes.txt is reported
    // as notes.txt directly under the root.
    EXPECT_EQ(sourceText(parseMarketplaceInput(root + "/market/../notes.txt")),
              "error: File path must point to a .json file (marketplace.json), but got: " + root + "/notes.txt");
    EXPECT_EQ(sourceText(parseMarketplaceInput(root + "/missing")), "error: Path does not exist: " + root + "/missing");
    EXPECT_EQ(sourceText(parseMarketplaceInput(root + "/pipe")), "error: Path is neither a file nor a directory: " + root + "/pipe");
    // A drive letter marks a path too (relative on this system, so against the working folder).
    EXPECT_EQ(sourceText(parseMarketplaceInput("C:/x")), "error: Path does not exist: " + QDir::currentPath() + "/C:/x");
    // A relative path is made absolute against the working folder, and its leading "./" disappears
    // from the message.
    EXPECT_EQ(sourceText(parseMarketplaceInput("./nowhere-at-all")),
              "error: Path does not exist: " + QDir::currentPath() + "/nowhere-at-all");
    {
        // The inner block ends the override before the next one starts, so the second override
        // saves the real HOME and not this test's folder.
        EnvOverride home("HOME", root.toUtf8());
        EXPECT_EQ(sourceText(parseMarketplaceInput("~/market")), R"({"source":"directory","path":")" + root + R"(/market"})");
    }
    {
        // Without HOME the "~" is simply dropped: the rest is a path from the root.
        EnvOverride home("HOME", std::nullopt);
        // root is absolute, so "~" followed by root and "/market" leaves exactly the existing
        // folder once the "~" is gone.
        EXPECT_EQ(sourceText(parseMarketplaceInput("~" + root + "/market")),
                  R"({"source":"directory","path":")" + root + R"(/market"})");
    }
}

// A preset counts as added when some record has the source that its input parses to; the name of
// the record plays no part. Each preset therefore has to parse to a git source, or it could not be
// recognised after being added.
TEST(MarketplacePresets, ThreeGitPresetsAndWhetherTheyAreAdded) {
    const QList<MarketplacePreset> &presets = marketplacePresets();
    ASSERT_EQ(presets.size(), 3);
    for (const MarketplacePreset &p : presets) {
        const ParsedMarketplaceInput parsed = parseMarketplaceInput(p.input);
        ASSERT_TRUE(parsed.source) << p.input.toStdString();
        EXPECT_TRUE(std::holds_alternative<GitMarketplaceSource>(*parsed.source)) << p.input.toStdString();
        EXPECT_FALSE(p.label.isEmpty());
    }
    const MarketplacePreset &preset = presets.at(0);
    // Location and time are fixed fillers, because only the source differs between the records
    // compared below.
    const auto record = [](MarketplaceSource source) { return KnownMarketplace{source, "/x", "2026-01-01T00:00:00.000", {}}; };
    // Uses the preset's input unchanged as the URL, so the match below also shows that parsing
    // leaves that URL as it is.
    const GitMarketplaceSource same{preset.input, {}, {}, {}};
    EXPECT_FALSE(isPresetAdded(preset, {}));
    EXPECT_TRUE(isPresetAdded(preset, {{"other", record(GithubMarketplaceSource{"a/b", {}, {}, {}})}, {"m", record(same)}}));
    // One more key (a branch) is another source.
    EXPECT_FALSE(isPresetAdded(preset, {{"m", record(GitMarketplaceSource{preset.input, QString("dev"), {}, {}})}}));
    // The input gives no source, so there is nothing a record could equal and the answer is no,
    // without an error.
    EXPECT_FALSE(isPresetAdded({"x", "not a source"}, {{"m", record(same)}}));
}

namespace {

// Binds the operations to user u1 and runs their coroutines to completion, so that the tests read
// as plain sequential calls.
class MarketplaceOperationsTest : public MarketplaceServersTest {
protected:
    AddedMarketplace add(const QString &text) { return runTask(addMarketplace("u1", text)); }
    // Returns the text of the exception, which lets a test compare the whole message or just its
    // beginning.
    QString addError(const QString &text) {
        return thrownText([&] { add(text); });
    }
    // Loads the records on each call and returns a copy, so a value taken before an operation can
    // be compared with one taken after it.
    std::optional<KnownMarketplace> record(const QString &name) const {
        return findKnownMarketplace(loadKnownMarketplaces("u1"), name);
    }
    QString cache(const QString &name) const { return plugins + "/marketplaces/" + name; }
};

}  // namespace

// Adds one marketplace of each kind that can be typed, all into the same store. The seven
// catalogue names differ, so no add meets a record from another source and the final count equals
// the number of cases.
TEST_F(MarketplaceOperationsTest, EverySourceKindAdds) {
    // The last argument matches the "@dev" in the text typed for this repository below.
    pushMarketRepo("acme/market", "gh-market", {"one", "two"}, "dev");
    pushMarketRepo("team/tools", "git-market", {"one"});
    pushMarketRepo("acme/viaurl", "gh-url-market", {});
    serve("/catalog.json", jsonBytes(catalogueJson("url-market", {"a", "b", "c"})));
    // The catalogue sits one folder down inside the archive, and that "wrap" level must show up
    // again in the expected install location.
    writeFile(path("z/wrap/.zazova-plugin/marketplace.json"), jsonBytes(catalogueJson("zip-market", {"one"})));
    zipFolder(path("z"), path("m.zip"));
    serve("/m.zip", readFile(path("m.zip")));
    writeFile(path("local/.zazova-plugin/marketplace.json"), jsonBytes(catalogueJson("dir-market")));
    writeFile(path("single/file-market.json"), jsonBytes(catalogueJson("file-market", {"x"})));

    struct Case {
        QString text;
        QString name;
        int plugins;
        QString kind;
        QString installLocation;
    };
    // The install location is the path from which the catalogue can be read again. For cloned and
    // unpacked sources it is the file inside the copy; for a "url" source the cache entry is
    // itself the catalogue file, without an extension. Folder and file sources point at the user's
    // own file and get no copy. The plugin count is the number of entries in the catalogue and may
    // be 0.
    const QList<Case> cases = {
        {"acme/market@dev", "gh-market", 2, "github", cache("gh-market/.zazova-plugin/marketplace.json")},
        {"https://market.test/team/tools.git", "git-market", 1, "git", cache("git-market/.zazova-plugin/marketplace.json")},
        {"https://github.com/acme/viaurl", "gh-url-market", 0, "git", cache("gh-url-market/.zazova-plugin/marketplace.json")},
        {httpUrl("/catalog.json"), "url-market", 3, "url", cache("url-market")},
        {httpUrl("/m.zip"), "zip-market", 1, "zip", cache("zip-market/wrap/.zazova-plugin/marketplace.json")},
        {path("local"), "dir-market", 0, "directory", path("local/.zazova-plugin/marketplace.json")},
        {path("single/file-market.json"), "file-market", 1, "file", path("single/file-market.json")},
    };
    for (const Case &c : cases) {
        const AddedMarketplace added = add(c.text);
        EXPECT_EQ(added.name, c.name) << c.text.toStdString();
        EXPECT_EQ(added.pluginCount, c.plugins) << c.text.toStdString();
        const std::optional<KnownMarketplace> known = record(c.name);
        ASSERT_TRUE(known) << c.text.toStdString();
        EXPECT_EQ(marketplaceSourceKind(known->source), c.kind);
        EXPECT_EQ(known->installLocation, c.installLocation);
        // A fresh add leaves the choice unset, which is not the same as storing false.
        EXPECT_EQ(known->autoUpdate, std::nullopt);
        // Ties the stored path to real content: a record with a plausible location but no readable
        // catalogue would fail here.
        EXPECT_TRUE(readCachedMarketplace(known->installLocation)) << c.text.toStdString();
    }
    EXPECT_EQ(loadKnownMarketplaces("u1").size(), cases.size());
    // Only the fetched kinds have copies in the cache, and no working copy is left over.
    EXPECT_EQ(cacheEntries(), (QStringList{"gh-market", "gh-url-market", "git-market", "url-market", "zip-market"}));

    // A settings source (from the settings, never typed) is refreshed like any other.
    const LoadedMarketplace settings = runTask(loadAndCacheMarketplace("u1", SettingsMarketplaceSource{"from-settings", {}, {}}));
    // Loading makes the copy but the record is written here by hand, since a refresh starts from
    // an existing record.
    upsertKnownMarketplace("u1", "from-settings",
                           {SettingsMarketplaceSource{"from-settings", {}, {}}, settings.installLocation, "2026-01-01T00:00:00.000", {}});
    EXPECT_EQ(runTask(refreshMarketplace("u1", "from-settings")).name, "from-settings");
}

// Covers failures at different depths: texts without a source, a path with a wrong ending, a
// download answered with 404 and a repository that cannot be cloned. None may leave a record, and
// the failed fetches may leave nothing in the cache either.
TEST_F(MarketplaceOperationsTest, FailedAddsRecordNothing) {
    writeFile(path("notes.txt"), "x");
    EXPECT_EQ(addError("@scope/pkg"), kUnrecognizedInput);
    EXPECT_EQ(addError("nonsense"), kUnrecognizedInput);
    EXPECT_EQ(addError(path("notes.txt")), "File path must point to a .json file (marketplace.json), but got: " + path("notes.txt"));
    // addError hands back just the text, so the exception type is checked separately.
    try {
        add("@scope/pkg");
    } catch (const PluginFormatError &) {
    } catch (...) {
        ADD_FAILURE() << "an unrecognised text is a format error";
    }
    EXPECT_EQ(addError(httpUrl("/none.json")), "Failed to download marketplace (HTTP 404)");
    // Only the fixed beginning is compared; the detail that follows it is not pinned by this test.
    EXPECT_TRUE(addError("acme/absent").startsWith("Failed to clone marketplace repository: "));
    EXPECT_TRUE(loadKnownMarketplaces("u1").isEmpty());
    EXPECT_TRUE(cacheEntries().isEmpty());
}

// Follows one record through a good refresh, a broken one and a rename, then a repeated add. The
// steps build on each other, because each starts from the record and copy the previous one left.
TEST_F(MarketplaceOperationsTest, RefreshKeepsNameAndAutoUpdateAndSurvivesFailure) {
    EXPECT_EQ(thrownText([&] { runTask(refreshMarketplace("u1", "ghost")); }), "Marketplace 'ghost' is not added");

    serve("/catalog.json", jsonBytes(catalogueJson("url-market", {"a"})));
    add(httpUrl("/catalog.json"));
    setMarketplaceAutoUpdate("u1", "url-market", true);
    // Taken after the flag is set, so it is the state that the refresh starts from.
    const KnownMarketplace before = *record("url-market");

    serve("/catalog.json", jsonBytes(catalogueJson("url-market", {"a", "b"})));
    // The result carries the new catalogue: one plugin when added, two now.
    EXPECT_EQ(runTask(refreshMarketplace("u1", "url-market")).plugins.size(), 2);
    KnownMarketplace after = *record("url-market");
    EXPECT_EQ(after.autoUpdate, true);
    EXPECT_EQ(after.source, before.source);

    // Upstream broke: the refresh fails, record and copy stay as they were.
    serve("/catalog.json", "{oops");
    EXPECT_TRUE(thrownText([&] { runTask(refreshMarketplace("u1", "url-market")); }).startsWith("Failed to parse marketplace file at "));
    // The whole record is compared, including its time, so a failed refresh must not mark the
    // marketplace as updated.
    EXPECT_EQ(*record("url-market"), after);
    EXPECT_EQ(readCachedMarketplace(after.installLocation)->plugins.size(), 2);
    // The single entry shows that the failed attempt left no partial copy beside the good one.
    EXPECT_EQ(cacheEntries(), QStringList{"url-market"});

    // The catalogue renamed upstream: the record keeps its name and points at the new copy.
    serve("/catalog.json", jsonBytes(catalogueJson("renamed-market")));
    // The result bears the name from the catalogue, while the record is still found under the name
    // it was added with.
    EXPECT_EQ(runTask(refreshMarketplace("u1", "url-market")).name, "renamed-market");
    after = *record("url-market");
    EXPECT_EQ(after.installLocation, cache("renamed-market"));
    EXPECT_FALSE(record("renamed-market"));

    // Adding again under the same catalogue name forgets the auto-update choice.
    serve("/catalog.json", jsonBytes(catalogueJson("url-market")));
    // The source equals the recorded one, so this is a replacement and not a clash of names.
    // Unlike a refresh, an add writes a new record, and the flag set to true earlier is gone.
    add(httpUrl("/catalog.json"));
    EXPECT_EQ(record("url-market")->autoUpdate, std::nullopt);
}

TEST_F(MarketplaceOperationsTest, RemoveUninstallsItsPluginsAndDropsRecordAndCache) {
    pushMarketRepo("acme/market", "mk", {"one"});
    add("acme/market");
    const QString folder = path("own-market");
    writeFile(folder + "/.zazova-plugin/marketplace.json", jsonBytes(catalogueJson("own")));
    add(folder);

    // All four installations share this one folder, because the checks below concern which
    // installation records go and which stay.
    const QString v1 = versionedCachePath("u1", "one@mk", "1.0.0");
    writeFile(v1 + "/.zazova-plugin/plugin.json", R"({"name":"one"})");
    addPluginInstallation("u1", "one@mk", PluginScope::user, v1, std::nullopt, QString("1.0.0"));
    addPluginInstallation("u1", "one@mk", PluginScope::project, v1, QString("/p1"), QString("1.0.0"));
    addPluginInstallation("u1", "two@mk", PluginScope::local, v1, QString("/p2"), QString("1.0.0"));
    // The marketplace name begins with "mk", so matching by prefix instead of by the full name
    // after "@" would wrongly remove it.
    addPluginInstallation("u1", "one@mk-other", PluginScope::user, v1, std::nullopt, QString("1.0.0"));

    QList<EnabledPluginsMap> persisted;
    // Collects each map it is handed, so the test sees both the content and the number of calls.
    // The list is captured by reference and has to outlive the runs.
    const PersistEnabledPlugins persist = [&](EnabledPluginsMap map) -> QCoro::Task<void> {
        persisted << map;
        co_return;
    };
    // Contains a disabled plugin of "mk" as well: "two@mk" must disappear although its value is
    // false, while "x@y" must stay with its false.
    const EnabledPluginsMap enabled{{"one@mk", true}, {"x@y", false}, {"two@mk", false}, {"one@mk-other", true}};

    // An unknown name: nothing happens.
    runTask(removeMarketplace("u1", "ghost", enabled, persist));
    EXPECT_TRUE(persisted.isEmpty());

    runTask(removeMarketplace("u1", "mk", enabled, persist));
    // Three installations of two plugins are removed, yet the reduced map is handed over once, as
    // a whole.
    ASSERT_EQ(persisted.size(), 1);
    EXPECT_EQ(persisted.at(0), (EnabledPluginsMap{{"x@y", false}, {"one@mk-other", true}}));
    EXPECT_TRUE(store().installationsOf("one@mk").isEmpty());
    EXPECT_TRUE(store().installationsOf("two@mk").isEmpty());
    EXPECT_EQ(store().installationsOf("one@mk-other").size(), 1);
    EXPECT_FALSE(record("mk"));
    EXPECT_FALSE(exists(cache("mk")));

    // A folder-sourced marketplace: its own files stay; it has no plugins, so nothing is persisted.
    runTask(removeMarketplace("u1", "own", enabled, persist));
    EXPECT_EQ(persisted.size(), 1);
    EXPECT_FALSE(record("own"));
    EXPECT_TRUE(exists(folder + "/.zazova-plugin/marketplace.json"));
}

// Pins the order of a removal: the enabled map is persisted first, and the record and cached copy
// are dropped after that. If persisting fails, the marketplace is still there and the removal can
// be tried again.
TEST_F(MarketplaceOperationsTest, RemoveStopsBeforeTheRecordWhenPersistingFails) {
    serve("/catalog.json", jsonBytes(catalogueJson("mk", {"one"})));
    add(httpUrl("/catalog.json"));
    const QString v1 = versionedCachePath("u1", "one@mk", "1.0.0");
    writeFile(v1 + "/.zazova-plugin/plugin.json", R"({"name":"one"})");
    addPluginInstallation("u1", "one@mk", PluginScope::user, v1, std::nullopt, QString("1.0.0"));
    const PersistEnabledPlugins failing = [](EnabledPluginsMap) -> QCoro::Task<void> {
        // The co_return below is not reached, but its presence makes the lambda a coroutine. The
        // exception is thus kept in the task and surfaces when the task is awaited.
        throw PluginStoreWriteError("disk full");
        co_return;
    };
    EXPECT_EQ(thrownText([&] { runTask(removeMarketplace("u1", "mk", {{"one@mk", true}}, failing)); }), "disk full");
    EXPECT_TRUE(record("mk"));
    EXPECT_TRUE(exists(cache("mk")));

    // A record whose name would lead out of the cache loses its record but deletes nothing else.
    const KnownMarketplace hostile{UrlMarketplaceSource{"http://x.test/m.json", {}}, cache("mk"), "2026-01-01T00:00:00.000", {}};
    upsertKnownMarketplace("u1", "..", hostile);
    // The callback that throws doubles as a check: there is no plugin to uninstall, so it must not
    // be called, or this line would end the test with "disk full".
    runTask(removeMarketplace("u1", "..", {}, failing));
    EXPECT_FALSE(record(".."));
    EXPECT_TRUE(exists(cache("mk")));
    // Under the marketplaces folder, ".." leads to the plugins folder itself, so deleting by that
    // name would take this file along.
    EXPECT_TRUE(exists(plugins + "/known_marketplaces.json"));
}

// A record belongs to its name and source together. A different source whose catalogue claims the
// same name is refused on add and on refresh; the same source may replace its record.
TEST_F(MarketplaceOperationsTest, ANameRecordedFromAnotherSourceIsNotTakenOver) {
    pushMarketRepo("acme/market", "acme", {"one"});
    add("acme/market");
    const QString records = plugins + "/known_marketplaces.json";
    // Raw bytes are kept instead of parsed records, so even a rewrite that changed just a time
    // would show.
    const QByteArray recordsBefore = readFile(records);
    const QString catalogue = cache("acme/.zazova-plugin/marketplace.json");
    const QByteArray catalogueBefore = readFile(catalogue);

    // Three newcomers whose catalogues call themselves "acme" too.
    pushMarketRepo("evil/market", "acme", {"one", "two"});
    writeFile(path("local/.zazova-plugin/marketplace.json"), jsonBytes(catalogueJson("acme", {"x"})));
    serve("/acme.json", jsonBytes(catalogueJson("acme")));
    // The label is how the message names a source: its kind, then the repository, path or URL.
    const struct {
        QString text;
        QString label;
    } cases[] = {
        {"evil/market", "github evil/market"},
        {path("local"), "directory " + path("local")},
        {httpUrl("/acme.json"), "url " + httpUrl("/acme.json")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(addError(c.text), "Marketplace 'acme' is already added from github acme/market; " + c.label +
                                        " calls itself 'acme' too. Remove 'acme' first to replace it.");
        EXPECT_EQ(readFile(records), recordsBefore);
        EXPECT_EQ(readFile(catalogue), catalogueBefore);
        // The newcomer has to be fetched before its name is known, so this also checks that the
        // refused copy is cleaned up.
        EXPECT_EQ(cacheEntries(), QStringList{"acme"});
    }

    // A marketplace already added that renames itself to the taken name upstream is refused
    // at its refresh and keeps its own record.
    serve("/other.json", jsonBytes(catalogueJson("other")));
    add(httpUrl("/other.json"));
    const KnownMarketplace other = *record("other");
    serve("/other.json", jsonBytes(catalogueJson("acme")));
    EXPECT_TRUE(thrownText([&] { runTask(refreshMarketplace("u1", "other")); })
                    .startsWith("Marketplace 'acme' is already added from github acme/market; url "));
    // The record stays under "other" with its old location and time, although the catalogue was
    // fetched.
    EXPECT_EQ(*record("other"), other);
    EXPECT_EQ(readFile(catalogue), catalogueBefore);

    // The same source again replaces its own record, as before.
    EXPECT_EQ(add("acme/market").name, "acme");
    EXPECT_EQ(record("acme")->source, (MarketplaceSource{GithubMarketplaceSource{"acme/market", {}, {}, {}}}));
}

}  // namespace TL_UNITY_ID
