// The settings controller against the real local backend, reached through a relay the test
// can cut to play a lost network.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUrl>

#include "services/settings_sync/local_unsaved_settings.h"
#include "services/settings_sync/table_watch_registry.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/supabase/embedded_backend.h"
#include "services/supabase/realtime_client.h"
#include "services/sync/local_database.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/toggle_proxy.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/preferences.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/permission_update_applier.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/settings_store.h"
#include "utils/file_tools_sandbox.h"
#include "utils/permissions/session_rules_controller.h"
#include "utils/settings/model_params.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spin;
using test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

QStringList &logLines() {
    static QStringList lines;
    return lines;
}
void captureLog(const QString &line) { logLines() << line; }
int countLines(const QString &prefix) {
    int n = 0;
    for (const QString &l : logLines()) n += l.startsWith(prefix) ? 1 : 0;
    return n;
}

/// The real repository, counting its writes.
class CountingRepository : public UserSettingsRepository {
public:
    explicit CountingRepository(BackendClient &client) : inner(client) {}
    bool isAuthenticated() const override { return inner.isAuthenticated(); }
    QCoro::Task<UserSettings> load() override {
        ++loads;
        co_return co_await inner.load();
    }
    QCoro::Task<void> save(UserSettings s) override {
        ++saveCalls;
        co_await inner.save(std::move(s));
        ++saves;
    }
    QCoro::Task<Stored> loadStored() override {
        ++loads;
        co_return co_await inner.loadStored();
    }
    QCoro::Task<bool> saveOver(UserSettings s, std::optional<QString> version) override {
        ++saveCalls;
        if (auto interfere = std::exchange(beforeWrite, nullptr)) interfere();
        const bool written = co_await inner.saveOver(std::move(s), std::move(version));
        if (written) ++saves;
        co_return written;
    }
    SupabaseUserSettingsRepository inner;
    int loads = 0, saveCalls = 0, saves = 0;
    /// Runs once, between the next save's read and its write (another device writing then).
    std::function<void()> beforeWrite;
};

class UserSettingsControllerTest : public test::BackendSuite {
protected:
    void SetUp() override {
        logLines().clear();
        setLogSink(captureLog);
        const QUrl target(config.url);
        proxy = std::make_unique<test::ToggleProxy>(target.host(), target.port());
        static int n = 0;
        email = QStringLiteral("settings%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++n);
        client = makeClient(proxy->url(), "a.json");
        userId = runTask(client->signUp(email, "pw-settings-1")).user.id;
        other = makeClient(config.url, "b.json");
        runTask(other->signInWithPassword(email, "pw-settings-1"));
    }
    void TearDown() override { setLogSink(nullptr); }

    std::unique_ptr<BackendClient> makeClient(const QString &url, const char *file) {
        return std::make_unique<BackendClient>(BackendConfig{url, config.publishableKey}, sessions.filePath(file));
    }
    static UserSettingsController::Timings fast() {
        UserSettingsController::Timings t;
        t.saveDebounce = std::chrono::milliseconds(150);
        t.suppressionAfterSave = std::chrono::milliseconds(150);
        t.retryUnit = std::chrono::milliseconds(40);
        t.saveRetryUnit = std::chrono::milliseconds(60);
        return t;
    }
    /// The document as the second device reads it.
    Json storedDocument() {
        return runTask(other->from("profiles").select("user_settings").eq("id", userId).single())["user_settings"];
    }
    void writeFromOtherDevice(const Json &doc) {
        runTask(other->from("profiles").update(Json{{"user_settings", doc}}).eq("id", userId).execute());
    }
    /// The settings of this device as the application builds them: unsaved changes wait in the
    /// user's local database in `device`.
    std::unique_ptr<UserSettingsScope> deviceSettings(const QTemporaryDir &device, CurrentUserIdCache &ids,
                                                      std::shared_ptr<UserSettingsRepository> repository = nullptr) {
        auto repositories = repository ? UserSettingsScope::RepositoryFactory([repository] { return repository; })
                                       : UserSettingsScope::supabaseRepositories(*client);
        return std::make_unique<UserSettingsScope>(
            repositories, &ids, nullptr, std::function<void()>(), FeatureListProvider(), fast(),
            [file = device.filePath("local.db")](const QString &uid) {
                return std::make_shared<LocalUnsavedSettings>(LocalDatabase::atPath(file, uid));
            });
    }

    /// Whether a change waits in the device's store, read through a connection of its own: the
    /// store's writes run on its worker, and the next start may open the file before they end.
    std::optional<UnsavedSettingsChange> keptChange(const QTemporaryDir &device) {
        LocalUnsavedSettings store(LocalDatabase::atPath(device.filePath("local.db"), userId));
        return runTask(store.read());
    }
    bool changeWaits(const QTemporaryDir &device) { return keptChange(device).has_value(); }

    QTemporaryDir sessions;
    std::unique_ptr<test::ToggleProxy> proxy;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<BackendClient> other;
    QString email;
    QString userId;
};

TEST_F(UserSettingsControllerTest, LoadsNormalisesFeaturesAndDebouncesUpdatesIntoOneWrite) {
    Json stored = UserSettings::defaults().toJson();
    stored["ui"]["theme"] = "dark";
    stored["disabled_feature_ids"] = Json::array({"orchard"});
    writeFromOtherDevice(stored);

    auto repo = std::make_shared<CountingRepository>(*client);
    int loaded = 0;
    const FeatureListProvider features = [] {
        return QList<FeatureInfo>{{"orchard", true}, {"cooking", true}, {"dev", false}};
    };
    UserSettingsController controller(repo, [&] { ++loaded; }, features, fast());
    EXPECT_EQ(controller.status(), UserSettingsController::Status::loading);
    EXPECT_EQ(controller.update([](const UserSettingsPtr &s) { return s; }), nullptr);  // nothing loaded yet
    ASSERT_TRUE(spinUntil([&] { return controller.status() == UserSettingsController::Status::data; }));
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(controller.settings()->ui.theme, "dark");
    // Episodes are on, so their feature id joins; a default feature the user switched off does not.
    EXPECT_EQ(controller.settings()->enabledFeatureIds, (QStringList{"general_episodes", "cooking"}));
    EXPECT_TRUE(controller.isSuppressing());
    ASSERT_TRUE(spinUntil([&] { return repo->saves == 1; }));
    EXPECT_EQ(storedDocument()["enabled_feature_ids"], Json::array({"general_episodes", "cooking"}));
    EXPECT_TRUE(logLines().contains(QStringLiteral("[user-settings] loadFromServer source=init prev=null(loading)")));
    EXPECT_TRUE(logLines().contains(QStringLiteral(
        "[user-settings] loadFromServer done source=init episodesEnabled=true enabledFeatureIds=[general_episodes, cooking] changed=true")));

    // An updater returning its argument changes nothing and writes nothing.
    const UserSettingsPtr held = controller.settings();
    EXPECT_EQ(controller.update([](const UserSettingsPtr &s) { return s; }), held);
    // Two quick updates: one write, of the second document.
    controller.updateValue([](UserSettings s) { s.ui.editorFontSize = 16; return s; });
    spin(50);  // the second update comes a moment later, still within the save delay
    controller.updateValue([](UserSettings s) { s.ui.editorFontSize = 18; return s; });
    EXPECT_TRUE(controller.isDirty());
    ASSERT_TRUE(spinUntil([&] { return repo->saves == 2; }));
    EXPECT_FALSE(controller.isDirty());
    EXPECT_EQ(storedDocument()["ui"]["editor_font_size"], 18);
    // A later update's write comes after a third write of the two, were there one.
    controller.updateValue([](UserSettings s) { s.ui.editorFontSize = 20; return s; });
    ASSERT_TRUE(spinUntil([&] { return !controller.isDirty() && storedDocument()["ui"]["editor_font_size"] == 20; }));
    EXPECT_EQ(repo->saveCalls, 3);

    // A reload that brings the same document changes nothing. (Other lines may follow its own
    // on a busy machine: the suppression window ending, say.)
    const qsizetype before = logLines().size();
    runTask(controller.loadFromServer(QStringLiteral("remote")));
    EXPECT_EQ(loaded, 1);
    const QStringList reloaded = logLines().mid(before).filter(QStringLiteral("loadFromServer done source=remote"));
    ASSERT_EQ(reloaded.size(), 1) << logLines().mid(before).join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(reloaded.first().endsWith(QStringLiteral(" changed=false"))) << reloaded.first().toStdString();
}

TEST_F(UserSettingsControllerTest, ChangesFromAnotherDeviceReloadAndOneMetDuringTheSuppressionWindowShowsAfterIt) {
    auto timings = fast();
    timings.suppressionAfterSave = std::chrono::milliseconds(1500);
    CurrentUserIdCache ids(client.get());
    RealtimeTableWatchRegistry watches(client->realtime());
    auto repo = std::make_shared<CountingRepository>(*client);
    UserSettingsScope scope([repo] { return repo; }, &ids, &watches, {}, {}, timings);
    ASSERT_EQ(scope.userId(), userId);
    ASSERT_TRUE(spinUntil([&] { return scope.settings() != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return repo->saves == 1; }));  // the episodes feature id
    ASSERT_TRUE(spinUntil([&] { return !scope.controller()->isSuppressing(); }));
    // The registry names a key's channel after the watch and the key.
    const SettingsRowWatch profileRow{QStringLiteral("profiles"), QStringLiteral("UPDATE"), QStringLiteral("id"), userId};
    const QString channel = RealtimeTableWatchRegistry::channelName(profileRow) + QStringLiteral("_userSettings");
    ASSERT_TRUE(spinUntil([&] {
        return watches.isWatching(QStringLiteral("userSettings")) &&
               client->realtime()->channel(channel)->state() == RealtimeChannelState::Joined;
    })) << "the realtime channel joins";

    // Another device writes: the change arrives through realtime and is loaded.
    Json remote = storedDocument();
    remote["ui"]["theme"] = "dark";
    writeFromOtherDevice(remote);
    ASSERT_TRUE(spinUntil([&] { return scope.settings()->ui.theme == "dark"; }));
    // On a loaded machine another reload may bring the document first; the change's own
    // notice still comes.
    EXPECT_TRUE(spinUntil([&] { return countLines("[user-settings] onRemoteChange disposed=false suppress=false") >= 1; }, 5000));

    // Right after our own write, a remote change is ignored…
    scope.controller()->updateValue([](UserSettings s) { s.lspEnabled = true; return s; });
    runTask(scope.controller()->flush());
    EXPECT_TRUE(scope.controller()->isSuppressing());
    Json during = storedDocument();
    during["ui"]["theme"] = "light";
    writeFromOtherDevice(during);
    const int loadsBefore = repo->loads;
    ASSERT_TRUE(spinUntil([&] { return countLines("[user-settings] onRemoteChange disposed=false suppress=true") >= 1; }));
    // A reload would have started with the notice: none did.
    EXPECT_EQ(repo->loads, loadsBefore);
    EXPECT_EQ(scope.settings()->ui.theme, "dark");
    // …until the window has passed: then the row is read again and the change shows, without a
    // write of its own.
    const int savesBefore = repo->saveCalls;
    ASSERT_TRUE(spinUntil([&] { return !scope.controller()->isSuppressing(); }));
    ASSERT_TRUE(spinUntil([&] { return scope.settings()->ui.theme == "light"; }));
    EXPECT_TRUE(scope.settings()->lspEnabled);
    EXPECT_FALSE(scope.controller()->isDirty());
    // The next one is honoured at once.
    Json after = storedDocument();
    after["ui"]["theme"] = "blue";
    writeFromOtherDevice(after);
    ASSERT_TRUE(spinUntil([&] { return scope.settings()->ui.theme == "blue"; }));
    EXPECT_TRUE(scope.settings()->lspEnabled);
    // A flush writes whatever is still pending: nothing was, and no reload wrote either.
    runTask(scope.controller()->flush());
    EXPECT_EQ(repo->saveCalls, savesBefore);
}

TEST_F(UserSettingsControllerTest, AStaleDeviceMergesItsChangeIntoTheNewerRowInsteadOfOverwritingIt) {
    // Device A loads while the override is on, then misses B's change (no live watch).
    Json start = UserSettings::defaults().toJson();
    start["ai"]["model_overrides"] = Json{{"enabled", true}, {"temperature", 0.7}};
    writeFromOtherDevice(start);
    auto repo = std::make_shared<CountingRepository>(*client);
    UserSettingsController a(repo, {}, {}, fast());
    ASSERT_TRUE(spinUntil([&] { return a.settings() && !a.isDirty() && !a.isSuppressing(); }));
    ASSERT_TRUE(a.settings()->ai.modelOverrides && a.settings()->ai.modelOverrides->enabled);

    // B switches the override off and sets a theme.
    Json fromB = storedDocument();
    fromB["ai"]["model_overrides"]["enabled"] = false;
    fromB["ui"]["theme"] = "dark";
    writeFromOtherDevice(fromB);

    // A, still showing the override on, moves the temperature.
    a.updateValue([](UserSettings s) {
        ModelOverrides o = *s.ai.modelOverrides;
        o.temperature = 1.1;
        s.ai.modelOverrides = std::make_shared<const ModelOverrides>(o);
        return s;
    });
    ASSERT_TRUE(spinUntil([&] { return !a.isDirty(); }));
    const Json stored = storedDocument();
    EXPECT_EQ(stored["ai"]["model_overrides"]["enabled"], false) << stored.dump();
    EXPECT_EQ(stored["ai"]["model_overrides"]["temperature"], 1.1);
    EXPECT_EQ(stored["ui"]["theme"], "dark");

    // The same field changed on both: the later save wins.
    Json again = storedDocument();
    again["ai"]["model_overrides"]["temperature"] = 0.3;
    writeFromOtherDevice(again);
    a.updateValue([](UserSettings s) {
        ModelOverrides o = *s.ai.modelOverrides;
        o.temperature = 1.4;
        s.ai.modelOverrides = std::make_shared<const ModelOverrides>(o);
        return s;
    });
    ASSERT_TRUE(spinUntil([&] { return !a.isDirty(); }));
    EXPECT_EQ(storedDocument()["ai"]["model_overrides"]["temperature"], 1.4);

    // Another device writes between this save's read and its write: the save is merged again.
    ASSERT_TRUE(spinUntil([&] { return !a.isSuppressing(); }));
    repo->beforeWrite = [&] {
        Json meanwhile = storedDocument();
        meanwhile["ui"]["theme"] = "light";
        writeFromOtherDevice(meanwhile);
    };
    const int calls = repo->saveCalls;
    a.updateValue([](UserSettings s) { s.ui.editorFontSize = 19; return s; });
    ASSERT_TRUE(spinUntil([&] { return !a.isDirty(); }));
    EXPECT_EQ(repo->saveCalls, calls + 2) << "the first write found the row changed";
    EXPECT_EQ(storedDocument()["ui"]["theme"], "light");
    EXPECT_EQ(storedDocument()["ui"]["editor_font_size"], 19);
    EXPECT_EQ(storedDocument()["ai"]["model_overrides"]["temperature"], 1.4);
}

TEST_F(UserSettingsControllerTest, AMergedSaveShowsTheOtherDevicesChangeHereAndTheNextSaveKeepsIt) {
    // A has no live watch: the echo of its own save never reaches it, as while its realtime
    // connection is still coming back after an outage.
    auto repo = std::make_shared<CountingRepository>(*client);
    UserSettingsController a(repo, {}, {}, fast());
    ASSERT_TRUE(spinUntil([&] { return a.settings() && !a.isDirty() && !a.isSuppressing(); }));
    Json fromB = storedDocument();
    fromB["ui"]["theme"] = "dark";
    writeFromOtherDevice(fromB);

    a.updateValue([](UserSettings s) { s.customSystemPrompt = QStringLiteral("from a"); return s; });
    ASSERT_TRUE(spinUntil([&] { return !a.isDirty(); }));
    EXPECT_EQ(storedDocument()["ui"]["theme"], "dark");
    EXPECT_EQ(a.settings()->ui.theme, QStringLiteral("dark")) << "A shows what the merged save stored";
    EXPECT_EQ(a.settings()->customSystemPrompt, QStringLiteral("from a"));

    // A change made while a merged save is under way stays, over the merged row.
    repo->beforeWrite = [&] { a.updateValue([](UserSettings s) { s.ui.editorFontSize = 21; return s; }); };
    Json again = storedDocument();
    again["ui"]["editor_font_size"] = 17;
    again["ui"]["theme"] = "light";
    writeFromOtherDevice(again);
    a.updateValue([](UserSettings s) { s.customSystemPrompt = QStringLiteral("from a, again"); return s; });
    ASSERT_TRUE(spinUntil([&] { return !a.isDirty() && !a.isSuppressing(); }));
    const Json stored = storedDocument();
    EXPECT_EQ(stored["ui"]["theme"], "light") << "B's change is not undone by A's next save";
    EXPECT_EQ(stored["ui"]["editor_font_size"], 21);
    EXPECT_EQ(stored["custom_system_prompt"], "from a, again");
    EXPECT_EQ(a.settings()->toJson(), UserSettings::fromJson(stored).toJson()) << "both devices end showing the same";
}

TEST(SettingsMerge, OnlyTheFieldsChangedHereReplaceTheRowsValues) {
    const struct {
        const char *name, *base, *local, *remote, *merged;
    } cases[] = {
        {"nothing changed here", R"({"a":1,"b":2})", R"({"a":1,"b":2})", R"({"a":5,"b":2})", R"({"a":5,"b":2})"},
        {"disjoint fields", R"({"a":1,"b":2})", R"({"a":3,"b":2})", R"({"a":1,"b":4})", R"({"a":3,"b":4})"},
        {"same field: this save wins", R"({"a":1})", R"({"a":3})", R"({"a":4})", R"({"a":3})"},
        {"nested objects key by key", R"({"o":{"x":1,"y":1}})", R"({"o":{"x":2,"y":1}})", R"({"o":{"x":1,"y":9}})",
         R"({"o":{"x":2,"y":9}})"},
        {"lists of other values are whole values", R"({"l":[1]})", R"({"l":[1,2]})", R"({"l":[3]})", R"({"l":[1,2]})"},
        {"lists of ids id by id", R"({"l":["a","b"]})", R"({"l":["a","c"]})", R"({"l":["a","b","d"]})", R"({"l":["a","d","c"]})"},
        {"a list changed only here stays as ordered here", R"({"l":["a","b"]})", R"({"l":["b","a"]})", R"({"l":["a","b"]})",
         R"({"l":["b","a"]})"},
        {"a feature switched on here leaves the other device's off list",
         R"({"enabled_feature_ids":[],"disabled_feature_ids":[]})", R"({"enabled_feature_ids":["x"],"disabled_feature_ids":[]})",
         R"({"enabled_feature_ids":[],"disabled_feature_ids":["x","y"]})", R"({"enabled_feature_ids":["x"],"disabled_feature_ids":["y"]})"},
        {"a key added here", R"({})", R"({"n":1})", R"({"m":2})", R"({"m":2,"n":1})"},
        {"a key removed here", R"({"n":1,"m":1})", R"({"m":1})", R"({"n":1,"m":2})", R"({"m":2})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mergeSettingsChanges(Json::parse(c.base), Json::parse(c.local), Json::parse(c.remote)), Json::parse(c.merged));
    }
}

/// A feature switched as the feature page does: on puts it in the enabled list, off takes it
/// out and, for a feature on by default, into the disabled list.
UserSettings switchedFeature(UserSettings s, const QString &id, bool on, bool onByDefault) {
    s.enabledFeatureIds.removeAll(id);
    s.disabledFeatureIds.removeAll(id);
    if (on) s.enabledFeatureIds << id;
    else if (onByDefault) s.disabledFeatureIds << id;
    return s;
}

// Two devices of one user, each with its own client, live watch and settings, switching at the
// same moment: one device's save reads the row, the other's lands, then the first writes.
TEST_F(UserSettingsControllerTest, SwitchesFlippedOnTwoDevicesAtOnceAreAllKeptAndOneFlippedBothWaysEndsTheSameOnBoth) {
    CurrentUserIdCache idsA(client.get()), idsB(other.get());
    RealtimeTableWatchRegistry watchA(client->realtime()), watchB(other->realtime());
    auto repoA = std::make_shared<CountingRepository>(*client);
    auto repoB = std::make_shared<CountingRepository>(*other);
    UserSettingsScope a([repoA] { return repoA; }, &idsA, &watchA, {}, {}, fast());
    UserSettingsScope b([repoB] { return repoB; }, &idsB, &watchB, {}, {}, fast());
    const auto settled = [](UserSettingsScope &s) {
        return s.settings() && !s.controller()->isDirty() && !s.controller()->isSuppressing();
    };
    const auto sameOnBoth = [&] {
        if (!settled(a) || !settled(b)) return false;
        const Json stored = storedDocument();
        return a.settings()->toJson() == stored && b.settings()->toJson() == stored;
    };
    ASSERT_TRUE(spinUntil([&] { return sameOnBoth() && watchA.isWatching("userSettings") && watchB.isWatching("userSettings"); }, 10000));
    const SettingsRowWatch profileRow{QStringLiteral("profiles"), QStringLiteral("UPDATE"), QStringLiteral("id"), userId};
    const QString channel = RealtimeTableWatchRegistry::channelName(profileRow) + QStringLiteral("_userSettings");
    ASSERT_TRUE(spinUntil([&] {
        return client->realtime()->channel(channel)->state() == RealtimeChannelState::Joined &&
               other->realtime()->channel(channel)->state() == RealtimeChannelState::Joined;
    }));

    // Different switches: A turns two features on and a default one off, B turns two others on.
    repoA->beforeWrite = [&] { runTask(b.controller()->flush()); };
    b.controller()->updateValue([](UserSettings s) {
        return switchedFeature(switchedFeature(std::move(s), "b_one", true, false), "b_two", true, false);
    });
    a.controller()->updateValue([](UserSettings s) {
        s = switchedFeature(switchedFeature(std::move(s), "a_one", true, false), "a_two", true, false);
        return switchedFeature(std::move(s), "default_on", false, true);
    });
    runTask(a.controller()->flush());
    ASSERT_TRUE(spinUntil(sameOnBoth, 10000)) << storedDocument().dump();
    for (const char *id : {"a_one", "a_two", "b_one", "b_two"})
        EXPECT_TRUE(a.settings()->enabledFeatureIds.contains(id)) << id << " " << storedDocument().dump();
    EXPECT_TRUE(a.settings()->disabledFeatureIds.contains("default_on"));

    // One switch both ways: a feature on by default, which neither list names yet. A turns it
    // off; B, before seeing that, turns it off and on again, and saves last. B's value stands,
    // and both devices show it. The same switch turned the same way on both (a_one off) stays.
    repoB->beforeWrite = [&] { runTask(a.controller()->flush()); };
    a.controller()->updateValue([](UserSettings s) {
        return switchedFeature(switchedFeature(std::move(s), "fresh", false, true), "a_one", false, false);
    });
    b.controller()->updateValue([](UserSettings s) {
        s = switchedFeature(switchedFeature(std::move(s), "fresh", false, true), "fresh", true, true);
        return switchedFeature(std::move(s), "a_one", false, false);
    });
    runTask(b.controller()->flush());
    ASSERT_TRUE(spinUntil(sameOnBoth, 10000)) << storedDocument().dump();
    const UserSettingsPtr shown = a.settings();
    EXPECT_TRUE(shown->enabledFeatureIds.contains("fresh"));
    EXPECT_FALSE(shown->disabledFeatureIds.contains("fresh")) << "a switch is on or off, never both";
    EXPECT_FALSE(shown->enabledFeatureIds.contains("a_one"));
    EXPECT_TRUE(shown->enabledFeatureIds.contains("b_one"));
}

// A change made elsewhere while this device could not reach the backend was announced to nobody
// here: once the connection is back the document is read again and shows it, without a change
// of this device's own.
TEST_F(UserSettingsControllerTest, AChangeMadeElsewhereWhileThisDeviceWasOfflineShowsOnceItReconnects) {
    client->realtime()->setTimings(30000, {200});
    CurrentUserIdCache ids(client.get());
    RealtimeTableWatchRegistry watches(client->realtime());
    auto repo = std::make_shared<CountingRepository>(*client);
    UserSettingsScope scope([repo] { return repo; }, &ids, &watches, {}, {}, fast());
    const SettingsRowWatch profileRow{QStringLiteral("profiles"), QStringLiteral("UPDATE"), QStringLiteral("id"), userId};
    RealtimeChannel *channel = client->realtime()->channel(RealtimeTableWatchRegistry::channelName(profileRow) + QStringLiteral("_userSettings"));
    ASSERT_TRUE(spinUntil([&] {
        return scope.settings() && !scope.controller()->isDirty() && !scope.controller()->isSuppressing() &&
               channel->state() == RealtimeChannelState::Joined;
    }, 10000));

    proxy->setUp(false);
    ASSERT_TRUE(spinUntil([&] { return !client->realtime()->isConnected(); }, 10000));
    Json remote = storedDocument();
    remote["enabled_feature_ids"].push_back("switched_on_elsewhere");
    writeFromOtherDevice(remote);
    spin(500);
    const int loadsOffline = repo->loads;
    EXPECT_FALSE(scope.settings()->enabledFeatureIds.contains("switched_on_elsewhere"));

    proxy->setUp(true);
    ASSERT_TRUE(spinUntil([&] { return scope.settings()->enabledFeatureIds.contains("switched_on_elsewhere"); }, 10000))
        << "the document is read again once the device is back";
    EXPECT_EQ(repo->loads, loadsOffline + 1);
    EXPECT_EQ(repo->saveCalls, 1) << "only the first load's episodes id was written: the reload writes nothing";
    EXPECT_EQ(scope.settings()->toJson(), storedDocument());
}

TEST_F(UserSettingsControllerTest, AFailingBackendRetriesAndLosesNoChange) {
    auto repo = std::make_shared<CountingRepository>(*client);
    proxy->setUp(false);
    UserSettingsController controller(repo, {}, {}, fast());
    // The first load fails and is retried with growing delays.
    ASSERT_TRUE(spinUntil([&] { return countLines("[user-settings] scheduleRetry attempt=3 delay=4s") == 1; }));
    EXPECT_EQ(controller.status(), UserSettingsController::Status::error);
    EXPECT_EQ(countLines("[user-settings] scheduleRetry attempt=1 delay=1s"), 1);
    EXPECT_EQ(countLines("[user-settings] scheduleRetry attempt=2 delay=2s"), 1);
    EXPECT_EQ(countLines("[user-settings] loadFromServer FAILED source=init prev=null err="), 1);
    proxy->setUp(true);
    ASSERT_TRUE(spinUntil([&] { return controller.status() == UserSettingsController::Status::data; }));
    EXPECT_EQ(controller.retryAttempt(), 0);
    ASSERT_TRUE(spinUntil([&] { return !controller.isDirty(); }));

    // The network goes away with a change pending: the write fails, is logged and retried.
    proxy->setUp(false);
    controller.updateValue([](UserSettings s) { s.customSystemPrompt = QStringLiteral("be brief"); return s; });
    ASSERT_TRUE(spinUntil([&] { return countLines("[user-settings] save FAILED attempt=2") == 1; }));
    EXPECT_TRUE(controller.isDirty());
    EXPECT_THROW(runTask(controller.flush()), std::exception);
    // A reload while the change is unsaved does not replace it.
    runTask(controller.loadFromServer(QStringLiteral("remote")));
    EXPECT_EQ(controller.settings()->customSystemPrompt, QStringLiteral("be brief"));
    controller.onRemoteChange();

    proxy->setUp(true);
    ASSERT_TRUE(spinUntil([&] { return !controller.isDirty(); }, 8000));
    EXPECT_EQ(storedDocument()["custom_system_prompt"], "be brief");
}

TEST_F(UserSettingsControllerTest, AChangeMadeOfflineOutlivesTheAppAndMergesIntoTheRowAtTheNextStart) {
    QTemporaryDir device;
    CurrentUserIdCache ids(client.get());
    auto settings = deviceSettings(device, ids);
    ASSERT_TRUE(spinUntil([&] { return settings->settings() && !settings->controller()->isDirty(); }));

    // Offline: the change's save fails; another device changes the row meanwhile; the
    // application quits.
    proxy->setUp(false);
    settings->controller()->updateValue([](UserSettings s) {
        s.customSystemPrompt = QStringLiteral("written offline");
        s.ui.editorFontSize = 15;
        return s;
    });
    ASSERT_TRUE(spinUntil([&] { return countLines("[user-settings] save FAILED attempt=1") == 1; }));
    Json fromB = storedDocument();
    fromB["ui"]["theme"] = "dark";
    fromB["ui"]["editor_font_size"] = 13;
    writeFromOtherDevice(fromB);
    ASSERT_TRUE(spinUntil([&] { return changeWaits(device); }));
    settings.reset();

    // The next start with the backend back: the change shows over the other device's row and is
    // saved; where both changed one field this later save wins, as a live save does.
    proxy->setUp(true);
    settings = deviceSettings(device, ids);
    ASSERT_TRUE(spinUntil([&] { return settings->settings() && !settings->controller()->isDirty(); }));
    EXPECT_EQ(settings->settings()->customSystemPrompt, QStringLiteral("written offline"));
    EXPECT_EQ(settings->settings()->ui.theme, QStringLiteral("dark"));
    EXPECT_EQ(settings->settings()->ui.editorFontSize, 15);
    const Json stored = storedDocument();
    EXPECT_EQ(stored["custom_system_prompt"], "written offline") << stored.dump();
    EXPECT_EQ(stored["ui"]["theme"], "dark");
    EXPECT_EQ(stored["ui"]["editor_font_size"], 15);

    // Saved, it waits no longer: a later start takes the row as the other device left it.
    ASSERT_TRUE(spinUntil([&] { return !settings->controller()->isSuppressing() && !changeWaits(device); }));
    settings.reset();
    Json later = storedDocument();
    later["custom_system_prompt"] = "rewritten by b";
    writeFromOtherDevice(later);
    settings = deviceSettings(device, ids);
    ASSERT_TRUE(spinUntil([&] { return settings->settings() != nullptr; }));
    EXPECT_EQ(settings->settings()->customSystemPrompt, QStringLiteral("rewritten by b"));
    EXPECT_EQ(countLines("[user-settings] an unsaved change of the last run is applied"), 1);
}

TEST_F(UserSettingsControllerTest, AChangeLeftUnsavedAfterAMergedSaveKeepsTheOtherDevicesChangeAtTheNextStart) {
    QTemporaryDir device;
    CurrentUserIdCache ids(client.get());
    auto repo = std::make_shared<CountingRepository>(*client);
    auto settings = deviceSettings(device, ids, repo);
    ASSERT_TRUE(spinUntil([&] { return settings->settings() && !settings->controller()->isDirty(); }));
    // B sets a theme this device does not hear of (no live watch), so the next save merges it in.
    Json fromB = storedDocument();
    fromB["ui"]["theme"] = "dark";
    writeFromOtherDevice(fromB);
    // During that save a second change is made, and its own save finds the backend gone.
    repo->beforeWrite = [&] {
        settings->controller()->updateValue([](UserSettings s) { s.ui.editorFontSize = 21; return s; });
        repo->beforeWrite = [&] { proxy->setUp(false); };
    };
    settings->controller()->updateValue([](UserSettings s) { s.customSystemPrompt = QStringLiteral("first"); return s; });
    ASSERT_TRUE(spinUntil([&] { return countLines("[user-settings] save FAILED attempt=1") == 1; }));
    EXPECT_EQ(settings->settings()->ui.theme, QStringLiteral("dark"));
    ASSERT_TRUE(spinUntil([&] {
        const auto kept = keptChange(device);
        return kept && kept->changed["ui"]["editor_font_size"] == 21 && kept->base["ui"]["theme"] == "dark";
    }));
    settings.reset();

    proxy->setUp(true);
    settings = deviceSettings(device, ids);
    ASSERT_TRUE(spinUntil([&] { return settings->settings() && !settings->controller()->isDirty(); }));
    const Json stored = storedDocument();
    EXPECT_EQ(stored["ui"]["theme"], "dark") << "the kept change undid the other device's theme";
    EXPECT_EQ(stored["ui"]["editor_font_size"], 21);
    EXPECT_EQ(stored["custom_system_prompt"], "first");
    EXPECT_EQ(settings->settings()->toJson(), UserSettings::fromJson(stored).toJson());
}

TEST_F(UserSettingsControllerTest, WithoutASessionNothingLoadsAndDisposeDropsAPendingSave) {
    auto signedOut = makeClient(config.url, "none.json");
    auto idle = std::make_shared<CountingRepository>(*signedOut);
    UserSettingsController nobody(idle, {}, {}, fast());
    ASSERT_TRUE(spinUntil([&] { return countLines("[user-settings] loadFromServer skip source=init (no session)") == 1; }));
    // A load or a retry would have been started with the skip.
    EXPECT_EQ(nobody.status(), UserSettingsController::Status::loading);
    EXPECT_EQ(idle->loads, 0);
    EXPECT_EQ(countLines("[user-settings] loadFromServer skip source=init (no session)"), 1);
    EXPECT_EQ(countLines("[user-settings] scheduleRetry"), 0);

    auto repo = std::make_shared<CountingRepository>(*client);
    UserSettingsController controller(repo, {}, {}, fast());
    ASSERT_TRUE(spinUntil([&] { return repo->saves == 1; }));
    // A second controller with twice the save delay: its save, asked for after the dropped one,
    // comes after it, were it made.
    auto markerRepo = std::make_shared<CountingRepository>(*client);
    auto slower = fast();
    slower.saveDebounce *= 2;
    UserSettingsController marker(markerRepo, {}, {}, slower);
    ASSERT_TRUE(spinUntil([&] { return marker.status() == UserSettingsController::Status::data; }));
    controller.updateValue([](UserSettings s) { s.ui.theme = "dropped"; return s; });
    controller.dispose();
    marker.updateValue([](UserSettings s) { s.ui.theme = "kept"; return s; });
    ASSERT_TRUE(spinUntil([&] { return markerRepo->saves >= 1 && !marker.isDirty(); }));
    EXPECT_EQ(repo->saveCalls, 1);
    EXPECT_EQ(storedDocument()["ui"]["theme"], "kept");
    EXPECT_EQ(controller.updateValue([](UserSettings s) { return s; }), nullptr);
}

TEST_F(UserSettingsControllerTest, MigrationMovesTheLegacyImageCacheLimit) {
    QTemporaryDir prefsDir;
    Preferences prefs(prefsDir.filePath("prefs.json"));
    prefs.setValue("image_cache_entry_cap", Json(500));
    auto repo = std::make_shared<CountingRepository>(*client);
    UserSettingsController controller(repo, {}, {}, fast());
    ASSERT_TRUE(spinUntil([&] { return controller.status() == UserSettingsController::Status::data; }));
    runTask(UserSettingsMigrator::migrateLocalPrefs(prefs, controller));
    EXPECT_EQ(controller.settings()->ui.imageCacheMaxEntries, 500);
    EXPECT_FALSE(prefs.value("image_cache_entry_cap"));
    EXPECT_EQ(storedDocument()["ui"]["image_cache_max_entries"], 500);
}


// ---- Permission updates reaching each destination ----


class FakeSessions : public SessionPermissionAccess {
public:
    SessionRulesController *sessionRules(const QString &sessionId) override {
        lastSession = sessionId;
        return &rules;
    }
    void setSessionMode(const QString &sessionId, PermissionMode m) override { mode = m; }
    void addSessionDirectories(const QString &sessionId, const QStringList &paths) override {
        for (const QString &p : paths)
            if (!directories.contains(p)) directories << p;
    }
    SessionRulesController rules;
    std::optional<PermissionMode> mode;
    QStringList directories;
    QString lastSession;
};

PermissionRule rule(const char *tool, std::optional<QString> content = std::nullopt) { return PermissionRule{tool, content}; }

class PermissionUpdateApplierTest : public test::BackendSuite {
protected:
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        client = std::make_unique<BackendClient>(config, QString());
        static int n = 0;
        userId = runTask(client->signUp(QStringLiteral("perm%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++n),
                                        "pw-permissions-1"))
                     .user.id;
        ids = std::make_unique<CurrentUserIdCache>(client.get());
        ids->rebuild(client->lastAuthState());
        UserSettingsTimings t;
        t.saveDebounce = std::chrono::milliseconds(5000);  // only flushes write in these tests
        scope = std::make_unique<UserSettingsScope>(UserSettingsScope::supabaseRepositories(*client), ids.get(), nullptr,
                                                    std::function<void()>(), FeatureListProvider(), t);
        ASSERT_TRUE(spinUntil([&] { return scope->settings() != nullptr; }));
        store = std::make_shared<SupabaseSettingsStore>(*client);
        prefs = std::make_unique<Preferences>(appData.filePath("prefs.json"));
        active = std::make_unique<ActiveProjectIdController>(*prefs);
        ProjectsController::Deps d;
        d.settings = scope.get();
        d.localStates = &states;
        d.activeProject = active.get();
        d.preferences = prefs.get();
        d.currentUserId = [this] { return std::optional<QString>(userId); };
        projects = std::make_unique<ProjectsController>(d);
        applier = std::make_unique<PermissionUpdateApplier>(PermissionUpdateApplier::Deps{
            scope.get(), store, projects.get(), &sessions, [this] { return std::optional<QString>(userId); }});
    }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    Json storedUserPermissions() {
        return runTask(client->from("profiles").select("user_settings").eq("id", userId).single())["user_settings"]["permissions"];
    }
    Json layer(SettingSource source, const QString &project) {
        return runTask(store->load(source, project, userId)).value_or(Json());
    }

    QTemporaryDir appData;
    std::unique_ptr<BackendClient> client;
    QString userId;
    std::unique_ptr<CurrentUserIdCache> ids;
    std::unique_ptr<UserSettingsScope> scope;
    std::shared_ptr<SupabaseSettingsStore> store;
    std::unique_ptr<Preferences> prefs;
    std::unique_ptr<ActiveProjectIdController> active;
    LocalProjectStatesController states;
    std::unique_ptr<ProjectsController> projects;
    FakeSessions sessions;
    std::unique_ptr<PermissionUpdateApplier> applier;
};

TEST_F(PermissionUpdateApplierTest, UserSettingsAreRewrittenAndFlushed) {
    runTask(applier->apply(AddRulesUpdate{UserSource{}, "allow", {rule("Bash", QStringLiteral("git status")), rule("Read")}}));
    EXPECT_EQ(storedUserPermissions()["allow"], Json::array({"Bash(git status)", "Read"}));
    // "Read(*)" has the identity of "Read": nothing is added, the settings are still written.
    runTask(applier->apply(AddRulesUpdate{UserSource{}, "allow", {rule("Read", QStringLiteral("*"))}}));
    // A rule that stands in "allow" may still be added to "deny".
    runTask(applier->apply(AddRulesUpdate{UserSource{}, "deny", {rule("Read")}}));
    runTask(applier->apply(AddRulesUpdate{UserSource{}, "nonsense", {rule("Write")}}));
    runTask(applier->apply(SetModeUpdate{UserSource{}, PermissionMode::acceptEdits}));
    runTask(applier->apply(SetAutoModeRulesUpdate{AutoModeRuleLists{{"tests"}, {"deploys"}, {"ci box"}}}));
    const Json stored = storedUserPermissions();
    EXPECT_EQ(stored["allow"], Json::array({"Bash(git status)", "Read"}));
    EXPECT_EQ(stored["deny"], Json::array({"Read"}));
    EXPECT_EQ(stored["defaultMode"], "acceptEdits");
    EXPECT_EQ(stored["autoMode"].dump(), R"({"allow":["tests"],"soft_deny":["deploys"],"environment":["ci box"]})");
    EXPECT_FALSE(scope->controller()->isDirty());

    // Editing a rule: removal then addition of the same rule leaves it at the end.
    runTask(applier->applyAll({RemoveRulesUpdate{UserSource{}, "allow", {rule("Bash", QStringLiteral("git status"))}},
                               AddRulesUpdate{UserSource{}, "allow", {rule("Bash", QStringLiteral("git status"))}}}));
    EXPECT_EQ(storedUserPermissions()["allow"], Json::array({"Read", "Bash(git status)"}));
    // A content that differs in one character removes nothing.
    runTask(applier->apply(RemoveRulesUpdate{UserSource{}, "allow", {rule("Bash", QStringLiteral("git status "))}}));
    EXPECT_EQ(storedUserPermissions()["allow"].size(), 2u);
}

TEST_F(PermissionUpdateApplierTest, ProjectAndLocalLayersInTheBackend) {
    // Other keys of the layer stay; entries that are no texts are dropped on the rewrite.
    runTask(store->save(SettingSource::projectSettings,
                        Json::parse(R"({"enabled_plugins": {"p": true}, "permissions": {"allow": ["Read", 7], "autoModeOptIn": true}})"),
                        "proj-1", userId));
    runTask(applier->apply(AddRulesUpdate{ProjectSource{"proj-1"}, "allow", {rule("Edit", QStringLiteral("src/**"))}}));
    Json project = layer(SettingSource::projectSettings, "proj-1");
    EXPECT_EQ(project["enabled_plugins"]["p"], true);
    EXPECT_EQ(project["permissions"]["allow"], Json::array({"Read", "Edit(src/**)"}));
    EXPECT_EQ(project["permissions"]["autoModeOptIn"], true);
    EXPECT_EQ(project["permissions"]["deny"], Json::array());

    runTask(applier->apply(SetModeUpdate{ProjectSource{"proj-1"}, PermissionMode::plan}));
    runTask(applier->apply(RemoveRulesUpdate{ProjectSource{"proj-1"}, "allow", {rule("Read")}}));
    project = layer(SettingSource::projectSettings, "proj-1");
    EXPECT_EQ(project["permissions"]["defaultMode"], "plan");
    EXPECT_EQ(project["permissions"]["allow"], Json::array({"Edit(src/**)"}));

    // A local layer without permissions gets a block of just the three lists.
    runTask(applier->apply(AddRulesUpdate{LocalSource{"proj-1"}, "ask", {rule("Bash")}}));
    EXPECT_EQ(layer(SettingSource::localSettings, "proj-1")["permissions"].dump(), R"({"allow":[],"deny":[],"ask":["Bash"]})");
    // The user layer is not touched by layer updates; an empty project id stores nothing.
    EXPECT_TRUE(scope->settings()->permissions.ask.isEmpty());
    runTask(applier->apply(AddRulesUpdate{ProjectSource{""}, "allow", {rule("Read")}}));
    EXPECT_TRUE(layer(SettingSource::projectSettings, "").is_null());

    // A list that is not a list fails the rewrite and nothing is saved.
    runTask(store->save(SettingSource::projectSettings, Json::parse(R"({"permissions": {"deny": "Bash"}})"), "proj-2", userId));
    EXPECT_THROW(runTask(applier->apply(AddRulesUpdate{ProjectSource{"proj-2"}, "deny", {rule("Read")}})), std::exception);
    EXPECT_EQ(layer(SettingSource::projectSettings, "proj-2")["permissions"]["deny"], "Bash");
}

TEST_F(PermissionUpdateApplierTest, ConversationAndDirectories) {
    int changes = 0;
    QObject::connect(&sessions.rules, &SessionRulesController::stateChanged, [&] { ++changes; });
    runTask(applier->apply(AddRulesUpdate{SessionSource{}, "allow", {rule("Read"), rule("Grep"), rule("Read")}}, "s1"));
    EXPECT_EQ(sessions.lastSession, "s1");
    EXPECT_EQ(sessions.rules.state().allow, (QList<PermissionRule>{rule("Read"), rule("Grep")}));
    EXPECT_EQ(changes, 2);  // one change per appended rule
    sessions.rules.setState(sessions.rules.state().appendDeny(rule("Bash")));
    runTask(applier->apply(RemoveRulesUpdate{SessionSource{}, "allow", {rule("Read")}}, "s1"));
    EXPECT_EQ(sessions.rules.state().allow, QList<PermissionRule>{rule("Grep")});
    EXPECT_EQ(sessions.rules.state().deny, QList<PermissionRule>{rule("Bash")});
    runTask(applier->apply(SetModeUpdate{SessionSource{}, PermissionMode::dontAsk}, "s1"));
    EXPECT_EQ(sessions.mode, PermissionMode::dontAsk);
    runTask(applier->apply(AddSessionDirectoriesUpdate{{"/tmp/a", "/tmp/a", "/tmp/b"}}, "s1"));
    EXPECT_EQ(sessions.directories, (QStringList{"/tmp/a", "/tmp/b"}));

    runTask(applier->apply(AddDirectoriesUpdate{"proj-1", {"/w/one", "/w/two", "/w/one"}}));
    EXPECT_EQ(states.state("proj-1")->additionalWorkingDirectories, (QStringList{"/w/one", "/w/two"}));
    runTask(applier->apply(RemoveDirectoriesUpdate{"proj-1", {"/w/one"}}));
    EXPECT_EQ(states.state("proj-1")->additionalWorkingDirectories, QStringList{"/w/two"});
    EXPECT_TRUE(scope->settings()->permissions.allow.isEmpty());  // nothing reached the user layer
}

}  // namespace
#endif

// Writes of the kept change issued together land in the order issued, whichever comes first: a
// clearing after a save followed at once by a new change keeps the change, and the other way
// round leaves nothing kept. Many rounds, since the store's worker is idle at each round's start.
TEST(LocalUnsavedSettings, WritesIssuedTogetherKeepTheLastOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    LocalUnsavedSettings store(LocalDatabase::atPath(dir.filePath("local.db"), "u1"));
    const UnsavedSettingsChange change{Json{{"theme", "light"}}, Json{{"theme", "dark"}}};
    int lost = 0;
    for (int round = 0; round < 50; ++round) {
        const bool changeLast = round % 2 == 0;
        auto first = store.write(changeLast ? std::nullopt : std::optional(change));
        auto second = store.write(changeLast ? std::optional(change) : std::nullopt);
        runTask(std::move(first));
        runTask(std::move(second));
        if (runTask(store.read()) != (changeLast ? std::optional(change) : std::nullopt)) ++lost;
    }
    EXPECT_EQ(lost, 0) << "rounds of 50 that kept the first write instead of the second";
}

}  // namespace TL_UNITY_ID
