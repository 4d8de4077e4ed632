// Plugin option values: sensitive ones in each user's own secure-storage entry, the others in
// the settings; removal on uninstall; and which options still need values.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include "plugin_system/plugin_options_settings.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_secrets_store.h"
#include "services/settings_sync/settings_fakes.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// Secure storage held in a hash, with switches that make writes fail or wait and a count of reads.
// Reads and removals finish without waiting; only a write can be held up, which lets a test act in
// the middle of a save.
class MemorySecretStorage : public SecretStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        ++reads;
        const auto it = entries.constFind(key);
        // A missing key gives nullopt, which stays distinct from a stored empty string.
        co_return it == entries.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    // Key and value are taken by value so that they live in the coroutine's own frame while the
    // write waits; references could dangle by the time it resumes. A refusal is decided before the
    // wait and leaves the entries as they were. The wait polls every 5 ms, so it ends only while
    // an event loop is running.
    QCoro::Task<void> write(QString key, QString value) override {
        if (failWrites) throw StateError(QStringLiteral("secure storage refused"));
        while (holdWrites) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        entries.insert(key, value);
    }
    QCoro::Task<void> remove(QString key) override {
        entries.remove(key);
        co_return;
    }
    QHash<QString, QString> entries;
    // Shows a test that a save has got as far as the storage, even while its write is still held.
    int reads = 0;
    bool failWrites = false;
    /// A write waits while this is set, as a slow keychain does.
    bool holdWrites = false;
};

// The text must be a valid schema, since the parse result is dereferenced directly.
PluginUserConfigMap schemaOf(const char *json) { return *parseUserConfigMap(Json::parse(json)); }

// Two sensitive options and one plain one, so a single set of values reaches both the secure
// storage and the settings. The numeric "pin" also shows that secrets are kept as text.
const char *kSchema = R"({
  "token": {"type": "string", "title": "Token", "description": "D", "sensitive": true, "required": true},
  "pin": {"type": "number", "title": "Pin", "description": "D", "sensitive": true},
  "region": {"type": "string", "title": "Region", "description": "D"}
})";

// Gives each test a temporary app-data root, a settings controller over an in-memory repository
// and fresh snapshots. Secret stores are left to the tests, as they differ in user and storage.
class PluginSecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(_root.filePath("appdata"));
        _repo = std::make_shared<tl::test::MemorySettingsRepository>();
        _settings = std::make_unique<UserSettingsController>(_repo);
        // Loading the settings is asynchronous, so the event loop is spun until they are there;
        // the tests read settings() without checking the status again.
        ASSERT_TRUE(tl::test::spinUntil([&] { return _settings->status() == UserSettingsController::Status::data; }));
    }
    // The override is static and outlives the fixture, so it is cleared before a later test could
    // use the deleted temporary folder.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting({}); }
    // Looks through the configurations in order and gives null when the id has none. The pointer
    // leads into the controller's settings, so ask again after each change instead of keeping it.
    const PluginConfig *configOf(const QString &id) const {
        for (const auto &[key, c] : _settings->settings()->pluginConfigs)
            if (key == id) return &c;
        return nullptr;
    }
    QTemporaryDir _root;
    std::shared_ptr<tl::test::MemorySettingsRepository> _repo;
    std::unique_ptr<UserSettingsController> _settings;
    PluginOptionSnapshots _snapshots;  // the signed-in user's
};

}  // namespace

TEST(PluginSecretsFormat, SplitAndDecode) {
    // Only options the schema marks as sensitive are split off, and they become text: the list
    // gives "[a, b]" and 42 gives "42". The rest keeps its JSON type, including "other", which the
    // schema does not declare.
    const SplitPluginValues split = splitBySensitivity(Json::parse(R"({"token": ["a", "b"], "pin": 42, "region": "eu", "other": true})"),
                                                       schemaOf(kSchema));
    EXPECT_EQ(split.sensitive, (QMap<QString, QString>{{"token", "[a, b]"}, {"pin", "42"}}));
    EXPECT_EQ(split.nonSensitive, Json::parse(R"({"region": "eu", "other": true})"));

    // Text that is not JSON, or is JSON but no object, decodes to an empty map instead of
    // throwing.
    EXPECT_TRUE(decodePluginSecrets("not json").isEmpty());
    EXPECT_TRUE(decodePluginSecrets("[1]").isEmpty());
    // A plugin whose value is not an object is skipped without losing the others, and the number 5
    // is read as "5". Encoding the result and decoding it again must change nothing.
    const PluginSecrets decoded = decodePluginSecrets(R"({"a@m": {"k": "v", "n": 5}, "dropped": "text"})");
    EXPECT_EQ(decoded, (PluginSecrets{{"a@m", {{"k", "v"}, {"n", "5"}}}}));
    EXPECT_EQ(decodePluginSecrets(encodePluginSecrets(decoded)), decoded);
}

TEST_F(PluginSecretsTest, PersistSplitsValuesAndKeepsSnapshotsCurrent) {
    auto storage = std::make_shared<MemorySecretStorage>();
    PluginSecretsStore store("u1", storage);
    const PluginOptionsAccess access{store, *_settings, &_snapshots};
    const PluginUserConfigMap schema = schemaOf(kSchema);

    // Four saves by one user: a plugin, two of its servers, and another plugin whose id begins
    // with the first one's. A server's secrets are keyed as plugin id, slash, server name, so
    // "srv" lands under "p@m/srv"; "other" has no sensitive value and gets no key at all.
    runTask(persistPluginOptions(access, "p@m", Json::parse(R"({"token": "t0k", "pin": 7, "region": "eu"})"), schema));
    runTask(persistMcpServerUserConfig(access, "p@m", "srv", Json::parse(R"({"token": "srv-t", "region": "us"})"), schema));
    runTask(persistMcpServerUserConfig(access, "p@m", "other", Json::parse(R"({"region": "ap"})"), schema));
    runTask(persistPluginOptions(access, "p@mx", Json::parse(R"({"token": "x"})"), schema));

    // The secrets live in this user's entry; the settings hold no sensitive value.
    ASSERT_TRUE(storage->entries.contains("plugin_secrets/u1"));
    EXPECT_EQ(decodePluginSecrets(storage->entries["plugin_secrets/u1"]),
              (PluginSecrets{{"p@m", {{"token", "t0k"}, {"pin", "7"}}}, {"p@m/srv", {{"token", "srv-t"}}}, {"p@mx", {{"token", "x"}}}}));
    // The whole settings are searched as text, so a secret that ended up in an unexpected field
    // would be found too.
    const QString settingsText = QString::fromStdString(_settings->settings()->toJson().dump());
    EXPECT_FALSE(settingsText.contains("t0k"));
    EXPECT_FALSE(settingsText.contains("srv-t"));
    ASSERT_TRUE(configOf("p@m"));
    EXPECT_EQ(configOf("p@m")->optionsJson(), Json::parse(R"({"region": "eu"})"));
    EXPECT_EQ(configOf("p@m")->mcpServersJson(), Json::parse(R"({"srv": {"region": "us"}, "other": {"region": "ap"}})"));

    // What loading reads is already current, the sensitive number read back as text.
    EXPECT_EQ(loadPluginOptions(&_snapshots, "p@m"), Json::parse(R"({"region": "eu", "pin": "7", "token": "t0k"})"));
    // A server's options are merged from the settings and the secrets in the same way, under its
    // own key, so its "token" is "srv-t" and not the plugin's "t0k".
    EXPECT_EQ(loadMcpServerUserConfig(&_snapshots, "p@m", "srv"), Json::parse(R"({"region": "us", "token": "srv-t"})"));

    // Uninstalling removes the plugin and its servers, not a plugin whose id merely starts alike.
    runTask(deletePluginOptionsOnUninstall(access, "p@m"));
    EXPECT_EQ(decodePluginSecrets(storage->entries["plugin_secrets/u1"]), (PluginSecrets{{"p@mx", {{"token", "x"}}}}));
    EXPECT_FALSE(configOf("p@m"));
    // With neither configuration nor secrets left, loading gives an empty object, not null.
    EXPECT_EQ(loadPluginOptions(&_snapshots, "p@m"), Json::object());

    // Removing the last sensitive value deletes the entry itself.
    runTask(persistPluginOptions(access, "p@mx", Json::parse(R"({"region": "eu"})"), schema));
    // The save left out "token", and the stored "x" went with it: a save replaces the plugin's
    // earlier secrets, it does not merge into them. As p@m was already removed, nothing is left to
    // store.
    EXPECT_FALSE(storage->entries.contains("plugin_secrets/u1"));

    // A storage failure stops the call before the settings change.
    storage->failWrites = true;
    // The exception reaches the caller, and "region" stays unsaved although it needs no secure
    // storage itself.
    EXPECT_THROW(runTask(persistPluginOptions(access, "q@m", Json::parse(R"({"token": "t", "region": "x"})"), schema)), StateError);
    EXPECT_FALSE(configOf("q@m"));
}

TEST_F(PluginSecretsTest, TwoUsersOnOneMachineKeepSeparateSecrets) {
    // The switch is static, so it is turned back on at the end of the test; otherwise later tests
    // would run with the keychain off.
    KeychainSecretStorage::setKeychainEnabledForTesting(false);  // the owner-only files stand in
    PluginSecretsStore ann("ann", PluginSecretsStore::defaultStorage("ann"));
    PluginSecretsStore bob("bob", PluginSecretsStore::defaultStorage("bob"));
    const PluginUserConfigMap schema = schemaOf(kSchema);

    // Both users save under the same plugin id and share one settings controller, so only the
    // stores keep their secrets apart. The snapshots are left empty here: a save then goes to
    // storage and settings alone.
    runTask(persistPluginOptions({ann, *_settings, {}}, "p@m", Json::parse(R"({"token": "ann-token"})"), schema));
    EXPECT_TRUE(runTask(bob.read()).isEmpty());
    runTask(persistPluginOptions({bob, *_settings, {}}, "p@m", Json::parse(R"({"token": "bob-token"})"), schema));
    // Each user's secrets are in a file of their own, readable by the owner only.
    const QString annFile = FileToolsSandbox::userRootPath("ann") + "/plugin_secrets.json";
    QFile bobFile(FileToolsSandbox::userRootPath("bob") + "/plugin_secrets.json");
    ASSERT_TRUE(QFileInfo::exists(annFile));
    // Masks out the read bits of group and others and expects none of them to be set.
    EXPECT_EQ(QFileInfo(annFile).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
    ASSERT_TRUE(bobFile.open(QIODevice::ReadOnly));
    const QByteArray bobBytes = bobFile.readAll();
    EXPECT_TRUE(bobBytes.contains("bob-token"));
    EXPECT_FALSE(bobBytes.contains("ann-token"));
    // Removing bob's values for p@m must leave ann's values for the same id in place.
    runTask(deletePluginOptionsOnUninstall({bob, *_settings, {}}, "p@m"));

    EXPECT_EQ(runTask(ann.read()), (PluginSecrets{{"p@m", {{"token", "ann-token"}}}}));
    EXPECT_TRUE(runTask(bob.read()).isEmpty());

    // Each user's snapshots take only that user's secrets.
    runTask(hydratePluginSecrets(ann, &_snapshots));
    // The saves above ran without snapshots, so ann's token becomes visible to loading only
    // through this hydration from her store.
    EXPECT_EQ(loadPluginOptions(&_snapshots, "p@m")["token"], "ann-token");
    PluginOptionSnapshots bobSnapshots;
    runTask(hydratePluginSecrets(bob, &bobSnapshots));
    EXPECT_FALSE(loadPluginOptions(&bobSnapshots, "p@m").contains("token"));
    KeychainSecretStorage::setKeychainEnabledForTesting(true);
}

// A save that finishes after its user signed out writes that user's storage and settings, but
// the next user's plugins never load with its values.
TEST_F(PluginSecretsTest, SaveFinishingAfterSignOutLeavesTheNextUsersSnapshotsAlone) {
    auto storage = std::make_shared<MemorySecretStorage>();
    PluginSecretsStore ann("u1", storage);
    auto annSnapshots = std::make_unique<PluginOptionSnapshots>();
    const PluginOptionsAccess access{ann, *_settings, annSnapshots.get()};
    // Set before the save starts, so that its write is sure to be held.
    storage->holdWrites = true;
    // A QCoro task starts running when it is called, so the save is already under way here; it is
    // kept in a variable and awaited only after the sign-out.
    QCoro::Task<void> saving =
        persistPluginOptions(access, "p@m", Json::parse(R"({"token": "ann-token", "region": "eu"})"), schemaOf(kSchema));
    // The save reads the storage before it writes, so a counted read proves it has begun while its
    // write cannot have finished.
    ASSERT_TRUE(tl::test::spinUntil([&] { return storage->reads > 0; }));

    // From here on the save outlives the snapshots it was given, so its last step may not write
    // through that pointer.
    annSnapshots.reset();  // ann signs out: her snapshots go with her scope; the next user's are new
    const PluginOptionSnapshots next;
    storage->holdWrites = false;
    runTask(std::move(saving));

    EXPECT_EQ(decodePluginSecrets(storage->entries["plugin_secrets/u1"]), (PluginSecrets{{"p@m", {{"token", "ann-token"}}}}));
    ASSERT_TRUE(configOf("p@m"));
    EXPECT_EQ(configOf("p@m")->optionsJson(), Json::parse(R"({"region": "eu"})"));
    // The new snapshots were never handed to the save, so they must still be empty although the
    // write went through.
    EXPECT_EQ(loadPluginOptions(&next, "p@m"), Json::object());
}

TEST_F(PluginSecretsTest, SharedEntryMovesOnceToTheFirstUser) {
    auto storage = std::make_shared<MemorySecretStorage>();
    // The key without a user id is the entry shared by all users.
    storage->entries.insert("plugin_secrets", R"({"p@m": {"token": "legacy"}})");
    PluginSecretsStore first("u1", storage);
    PluginSecretsStore second("u2", storage);
    // The first read by any user takes the shared entry over: it is stored under that user's key
    // and the shared one is removed, so u2 finds nothing afterwards. The later read by u1 comes
    // from the user's own entry and gives the same values.
    EXPECT_EQ(runTask(first.read()), (PluginSecrets{{"p@m", {{"token", "legacy"}}}}));
    EXPECT_FALSE(storage->entries.contains("plugin_secrets"));
    EXPECT_TRUE(storage->entries.contains("plugin_secrets/u1"));
    EXPECT_TRUE(runTask(second.read()).isEmpty());
    EXPECT_EQ(runTask(first.read()), (PluginSecrets{{"p@m", {{"token", "legacy"}}}}));
    // An empty user id is refused on construction, since an entry has to belong to one user.
    EXPECT_THROW(PluginSecretsStore("", storage), StateError);
}

TEST_F(PluginSecretsTest, UnconfiguredOptionsAndChannels) {
    LoadedPlugin p;
    p.name = "p";
    p.source = "p@m";
    // The plugin points at the fixture's snapshots, so later changes to them alter the answers
    // below without building the plugin again.
    p.optionValues = &_snapshots;
    p.manifest = PluginManifest::fromJson(Json::parse(R"({"name": "p",
        "userConfig": {"token": {"type": "string", "title": "Token", "description": "D", "required": true, "sensitive": true},
                       "count": {"type": "number", "title": "Count", "description": "D", "min": 1},
                       "note": {"type": "string", "title": "Note", "description": "D"}},
        "channels": [{"server": "a", "userConfig": {"key": {"type": "string", "title": "Key", "description": "D", "required": true}}},
                     {"server": "b"},
                     {"server": "c", "userConfig": {"opt": {"type": "string", "title": "Opt", "description": "D"}}}]})"));
    PluginConfig config;
    // "count" has a value, but 0 is below its minimum of 1, so it counts as unconfigured just like
    // the missing required "token". The optional "note" is left out of the result, and the order
    // is that of the manifest.
    config.options = std::make_shared<const Json>(Json::parse(R"({"count": 0})"));
    _snapshots.setConfigs({{"p@m", config}});
    PluginUserConfigMap missing = getUnconfiguredOptions(p);
    ASSERT_EQ(missing.size(), 2);
    EXPECT_EQ(missing[0].first, QStringLiteral("token"));
    EXPECT_EQ(missing[1].first, QStringLiteral("count"));
    QList<UnconfiguredChannel> channels = getUnconfiguredChannels(p);
    // Only channel "a" lacks a required value: "b" declares no options, and the one option of "c"
    // is optional.
    ASSERT_EQ(channels.size(), 1);
    EXPECT_EQ(channels[0].server, QStringLiteral("a"));

    // Secrets read from storage complete the plugin and its channel; optional options may stay empty.
    config.options = std::make_shared<const Json>(Json::parse(R"({"count": 3})"));
    _snapshots.setConfigs({{"p@m", config}});
    // The channel's secret is found under "p@m/a", the same form of key that a server's secrets
    // use.
    _snapshots.setSecrets({{"p@m", {{"token", "t"}}}, {"p@m/a", {{"key", "k"}}}});
    EXPECT_TRUE(getUnconfiguredOptions(p).isEmpty());
    EXPECT_TRUE(getUnconfiguredChannels(p).isEmpty());
}

TEST_F(PluginSecretsTest, ConfigurationsSnapshotFollowsTheSettings) {
    const QMetaObject::Connection connection = followPluginConfigs(*_settings, _snapshots);
    // The update gets the current settings and returns a changed copy, so other configurations are
    // kept.
    _settings->updateValue([](const UserSettings &s) {
        UserSettings next = s;
        PluginConfig c;
        c.options = std::make_shared<const Json>(Json::parse(R"({"region": "eu"})"));
        next.pluginConfigs.append({"z@m", c});
        return next;
    });
    // Read straight after the update without spinning the event loop, so the snapshots have to be
    // refreshed within updateValue itself.
    EXPECT_EQ(loadPluginOptions(&_snapshots, "z@m"), Json::parse(R"({"region": "eu"})"));
    // Cut before the fixture goes: _snapshots is declared after _settings and so destroyed first,
    // and the controller should not reach it then.
    QObject::disconnect(connection);
}

}  // namespace TL_UNITY_ID
