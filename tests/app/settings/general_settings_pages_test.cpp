// The general, AI chat, display and remote settings pages' view models: the texts they derive
// (last sync, cache sizes) and that every change lands in its owner and nowhere else.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/settings/ai_chat_settings_page.h"
#include "app/settings/app_general_settings_page.h"
#include "app/settings/displays_settings_page.h"
#include "app/settings/hooks_settings_page.h"
#include "app/settings/persona_domain_pages.h"
#include "app/settings/remote_settings_page.h"
#include "app/settings/settings_fixture.h"
#include "app/state/preference_stores.h"
#include "app/toast.h"
#include "chat_session/cc_remote_control_host.h"
#include "prompts/personas/system_prompt.h"
#include "services/image_cache/image_cache.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// The page models here keep little of their own: their values live in the remote switches, the
// user settings document, the device preferences or the image cache. A setter writes to that owner
// and the page reads the value back from it, so the tests check the owner, the page and often the
// number of change signals. Settings changes show at once, while stored device preferences are
// waited for with spinUntil. Shared stores are reset around the tests that use them. The text
// helpers are compared with tables of edge values.
TEST(RemoteSettingsPage, ReadsAndFlipsTheSwitchesItsContextHolds) {
    QTemporaryDir dir;
    // A file in a temporary directory keeps these switches apart from the preferences of the
    // machine running the test.
    Preferences prefs(dir.filePath("preferences.json"));
    RemoteControlSwitches switches(prefs);
    SettingsContext context(nullptr);

    // Without switches (none handed over) both read off and a flip changes nothing.
    RemoteSettingsPageModel bare(&context);
    bare.setAllowOutgoingRemoteControl(true);
    EXPECT_FALSE(bare.allowOutgoingRemoteControl());
    EXPECT_FALSE(switches.allowOutgoingRemoteControl());

    // Set before the second page is built, so that this page follows the switches from the start.
    context.remoteSwitches = &switches;
    RemoteSettingsPageModel page(&context);
    QSignalSpy changed(&page, &RemoteSettingsPageModel::changed);
    page.setAllowOutgoingRemoteControl(true);
    EXPECT_TRUE(switches.allowOutgoingRemoteControl());
    EXPECT_FALSE(switches.allowRemoteControl());
    // A change made elsewhere (the top bar, another page) shows at once.
    switches.setAllowRemoteControl(true);
    EXPECT_TRUE(page.allowRemoteControl());
    EXPECT_TRUE(page.allowOutgoingRemoteControl());
    // One signal for the change made through the page and one for the change made on the switches
    // directly. The page's own setter must not announce its change twice.
    EXPECT_EQ(changed.count(), 2);
    // A second Preferences object reads the file itself, so this checks what was written and not a
    // value held in memory.
    EXPECT_EQ(Preferences(dir.filePath("preferences.json")).getBool("allow_remote_control_v1"), true);
}

TEST(AiChatSettingsPage, LastSyncTextByAge) {
    // The present is passed in as a fixed time, so the texts do not depend on the clock.
    const QDateTime now(QDate(2024, 3, 7), QTime(12, 0, 0));
    struct Case {
        qint64 secondsAgo;
        const char *text;
    };
    // Ages under 30 seconds, and times in the future, read as just now. Then each unit runs up to
    // the next and is rounded down: 3599 seconds are 59 minutes and 3600 are 1 hour. Days run to
    // 29, and from 30 on the date is shown. Thirty days before 7 March 2024 is 6 February, because
    // that February has 29 days.
    const Case cases[] = {
        {10, "刚刚"},         {29, "刚刚"},           {-120, "刚刚"},         {30, "30 秒前"},      {45, "45 秒前"},
        {59, "59 秒前"},      {60, "1 分钟前"},       {3599, "59 分钟前"},    {3600, "1 小时前"},   {23 * 3600, "23 小时前"},
        {86400, "1 天前"},    {29 * 86400, "29 天前"}, {30 * 86400, "2024-02-06"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatLastSync(now.addSecs(-c.secondsAgo), now), QString::fromUtf8(c.text)) << c.secondsAgo;
    // A missing time has its own text and is not treated as a very old one.
    EXPECT_EQ(formatLastSync(std::nullopt, now), "从未同步");
    // The year is not padded.
    EXPECT_EQ(formatLastSync(QDateTime(QDate(999, 1, 2), QTime(0, 0)), now), "999-01-02");
}

TEST(AiChatSettingsPage, LanguageAndSuggestionWriteOnlyTheirField) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    // Fills two fields that this page must leave alone. They are compared again after the setters
    // have run, which would reveal a setter that writes a whole document of its own instead of
    // changing a copy of the current one.
    env.controller->updateValue([](const UserSettings &s) {
        UserSettings n = s;
        n.ai.smallFastModelId = QStringLiteral("builtin:small");
        n.ui.editorTheme = QStringLiteral("monokai");
        return n;
    });
    AiChatSettingsPageModel page(env.context.get());
    QSignalSpy changed(&page, &AiChatSettingsPageModel::settingsChanged);
    EXPECT_EQ(page.language(), QString());  // follows the system

    page.setLanguage(QStringLiteral("日本語"));
    // Checked without waiting: the settings document is changed within the setter.
    EXPECT_EQ(env.settings()->ai.language, QStringLiteral("日本語"));
    EXPECT_EQ(page.language(), QStringLiteral("日本語"));
    EXPECT_GE(changed.count(), 1);
    // "Follow the system" stores no language, not its label.
    page.setLanguage(QString());
    EXPECT_EQ(env.settings()->ai.language, std::nullopt);

    EXPECT_TRUE(page.promptSuggestionEnabled());
    page.setPromptSuggestionEnabled(false);
    EXPECT_FALSE(env.settings()->ai.promptSuggestionEnabled);
    EXPECT_EQ(env.settings()->ai.smallFastModelId, QStringLiteral("builtin:small"));
    EXPECT_EQ(env.settings()->ui.editorTheme, QStringLiteral("monokai"));

    // A stored language outside the offered ones matches no option.
    env.controller->updateValue([](const UserSettings &s) {
        UserSettings n = s;
        n.ai.language = QStringLiteral("Klingon");
        return n;
    });
    // Searches the offered values for the stored one. The page passes "Klingon" on unchanged, so
    // no option is marked and the stored value is not replaced by a default.
    bool offered = false;
    for (const QVariant &o : AiChatSettingsPageModel::languageOptions())
        offered = offered || o.toMap().value("value").toString() == page.language();
    EXPECT_FALSE(offered);
    EXPECT_EQ(AiChatSettingsPageModel::languageOptions().size(), 8);
}

TEST(AiChatSettingsPage, LanguageDescriptionNamesTheSystemLanguageWhenKnown) {
    EXPECT_EQ(AiChatSettingsPageModel::languageDescriptionFor(languageNameForCode("zh")),
              "AI 回复、解释与交流所用的语言。跟随系统时当前为 中文。");
    // When the system language has no known name, the second sentence is left out entirely.
    EXPECT_EQ(AiChatSettingsPageModel::languageDescriptionFor(std::nullopt), "AI 回复、解释与交流所用的语言。");
}

TEST(AiChatSettingsPage, DisplayModeIsStoredAsADevicePreference) {
    // A device that never chose a mode (another test may have left its choice on this one).
    Preferences::instance().remove("chat_display_mode");
    // The order matters. The key is removed first, then the value held in memory is dropped, and
    // only then is the store loaded again. Loading before the removal could bring back a mode left
    // by another test, and the check for "normal" would fail.
    ChatDisplayModeStore::resetForTesting();
    runTask(ChatDisplayModeStore::ensureInitialized());
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    InterfacePreferences prefs;
    env.context->preferences = &prefs;
    AiChatSettingsPageModel page(env.context.get());
    EXPECT_EQ(page.displayMode(), "normal");
    page.setDisplayMode("quiet");
    // The change is stored asynchronously, so the page shows it only after events have been
    // processed.
    ASSERT_TRUE(spinUntil([&] { return page.displayMode() == "quiet"; }));
    EXPECT_EQ(page.displayModeDescription(), "只显示最终回复，过程中仅显示加载指示");
    // Read again from storage, so that the next check sees the saved value.
    Preferences::instance().reload();
    EXPECT_EQ(Preferences::instance().getString("chat_display_mode"), "quiet");
    page.setDisplayMode("loud");  // not a mode: nothing changes
    EXPECT_EQ(page.displayMode(), "quiet");
    // Puts the stored choice back to "normal"; the reset below clears only the store and not the
    // saved preference.
    page.setDisplayMode("normal");
    ASSERT_TRUE(spinUntil([&] { return page.displayMode() == "normal"; }));
    ChatDisplayModeStore::resetForTesting();
}

TEST(AiChatSettingsPage, WithoutASyncServiceTheButtonIsOffAndNothingWasSynced) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    AiChatSettingsPageModel page(env.context.get());
    // Even without a sync service the last sync time is looked up asynchronously, so the text is
    // read only once the state is "ready".
    ASSERT_TRUE(spinUntil([&] { return page.lastSyncState() == "ready"; }));
    EXPECT_EQ(page.lastSyncText(), "从未同步");
    EXPECT_FALSE(page.canSync());
    // With no service the call does nothing: the page must not enter a syncing state that nothing
    // would ever end.
    page.syncNow();
    EXPECT_FALSE(page.syncing());
}

TEST(AppGeneralSettingsPage, ClosestOfferedLimit) {
    // The nearest offered limit wins and a tie goes to the smaller one: 375 is 125 away from both
    // 250 and 500 and gives 250, while 376 gives 500. Values below the smallest choice, such as
    // 100, give 250.
    const std::pair<int, int> cases[] = {{200, 250},   {375, 250},   {376, 500},   {750, 500},     {1500, 1000},
                                         {3500, 2000}, {7500, 5000}, {9999, 10000}, {100, 250},   {1000, 1000}};
    for (const auto &[limit, shown] : cases) EXPECT_EQ(pickClosestCacheLimit(limit), shown) << limit;
}

TEST(AppGeneralSettingsPage, ByteCountsAndEstimates) {
    // Units step by 1024, with one decimal below 100 and none from 100 up; plain bytes have no
    // decimals and negative counts read as 0 B. The unit is chosen before rounding, so 1048575
    // bytes, just under 1 MB, read "1024 KB" and not "1.0 MB". GB is the largest unit, hence "3072
    // GB" for 3 << 40.
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 B"},           {-5, "0 B"},       {500, "500 B"},     {1024, "1.0 KB"}, {1536, "1.5 KB"},
        {102400, "100 KB"},   {1048575, "1024 KB"}, {1048576LL * 150, "150 MB"}, {3LL << 40, "3072 GB"},
        // The estimates of the offered limits (300 KB a photo).
        {250LL * 307200, "73.2 MB"}, {500LL * 307200, "146 MB"}, {1000LL * 307200, "293 MB"},
        {2000LL * 307200, "586 MB"}, {5000LL * 307200, "1.4 GB"}, {10000LL * 307200, "2.9 GB"},
    };
    for (const auto &[bytes, text] : cases) EXPECT_EQ(formatByteCount(bytes), QString::fromUtf8(text)) << bytes;
}

// Points the shared image cache manager at a temporary folder and a preferences file of the test's
// own, so the user's real cache is neither measured nor cleared.
struct ImageCachePage : ::testing::Test {
    // Must stay the first member: the initialisers of prefs and folder ask it for their paths.
    QTemporaryDir dir;
    Preferences prefs{dir.filePath("preferences.json")};
    // Only the path is set and the folder is not created, which gives the usage test its starting
    // case of a missing folder.
    QString folder = dir.filePath("cache/tolvane_image_cache");
    ToastOverlay overlay;
    QStringList toasts;
    void SetUp() override {
        TolvaneImageCacheManager::configureForTesting(&prefs, folder);
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message, const QString &) { toasts << message; });
    }
    void TearDown() override {
        AppToast::setRootOverlay(nullptr);
        // The manager was given the address of prefs, so it has to let go of it before the
        // fixture's members are destroyed.
        TolvaneImageCacheManager::configureForTesting(nullptr, QString());
    }
};

TEST_F(ImageCachePage, StoredLimitShowsNearestOfferedAndItsOwnEstimate) {
    // 200 is not one of the offered limits. It stands for a value stored by other means, which the
    // page has to show without changing it.
    runTask(TolvaneImageCacheManager::updateMaxEntries(200));
    AppGeneralSettingsPageModel page;
    EXPECT_EQ(page.cacheLimitChoice(), 250);
    // The choice shows the nearest limit, 250, but the estimate uses the stored 200: 200 x 307200
    // bytes are 61440000 bytes, or 58.6 MB.
    EXPECT_TRUE(page.cacheEstimate().endsWith("200 张 ≈ 58.6 MB。")) << page.cacheEstimate().toStdString();
    page.setCacheLimit(5000);
    // Picking an offered limit replaces the stored 200, so the choice and the estimate now speak
    // of the same number.
    EXPECT_EQ(prefs.value(TolvaneImageCacheManager::kMaxEntriesKey)->get<int>(), 5000);
    EXPECT_EQ(page.cacheLimitChoice(), 5000);
    EXPECT_TRUE(page.cacheEstimate().endsWith("5000 张 ≈ 1.4 GB。"));
}

TEST_F(ImageCachePage, UsageAndClearing) {
    AppGeneralSettingsPageModel page;
    // Usage is ready straight after construction, so the page measures the folder while it is
    // being built.
    EXPECT_EQ(page.usageState(), "ready");
    EXPECT_EQ(page.usageText(), "0 B");  // no folder yet
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile f(folder + "/photo.jpg");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1536, 'x'));
    // Closing writes out buffered data, so the file has its full 1536 bytes when it is measured;
    // that is 1.5 KB.
    f.close();
    EXPECT_EQ(page.usageText(), "0 B");  // the last value stays until refreshed
    page.refreshUsage();
    EXPECT_EQ(page.usageText(), "1.5 KB");

    QSignalSpy cleared(&page, &AppGeneralSettingsPageModel::cleared);
    page.clearCache();
    ASSERT_TRUE(spinUntil([&] { return cleared.count() == 1; }));
    // The signal's first argument tells whether clearing succeeded.
    EXPECT_TRUE(cleared.first().at(0).toBool());
    EXPECT_FALSE(QFile::exists(folder + "/photo.jpg"));
    // No refreshUsage is called here: the page brings its usage text up to date itself once it has
    // cleared the cache.
    EXPECT_EQ(page.usageText(), "0 B");
    EXPECT_EQ(toasts, QStringList{"已清理图片缓存"});
}

TEST(AppGeneralSettingsPage, CloseBehaviourIsStoredOnTheDevice) {
    CloseBehaviorStore::resetForTesting();
    // The saved key is not removed first, as the test sets a value before it checks one and so
    // does not depend on what the device had stored.
    runTask(CloseBehaviorStore::ensureInitialized());
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    InterfacePreferences prefs;
    env.context->preferences = &prefs;
    AppGeneralSettingsPageModel page(env.context.get());
    page.setCloseBehavior("quit");
    ASSERT_TRUE(spinUntil([&] { return page.closeBehavior() == "quit"; }));
    Preferences::instance().reload();
    EXPECT_EQ(Preferences::instance().getString("windows_close_behavior"), "quit");
    // The page and the preferences use the text "quit" while the store uses an enum value, so all
    // three are compared to show that they agree.
    EXPECT_EQ(CloseBehaviorStore::value(), CloseBehavior::quit);
    page.setCloseBehavior("ask");
    ASSERT_TRUE(spinUntil([&] { return CloseBehaviorStore::value() == CloseBehavior::ask; }));
    CloseBehaviorStore::resetForTesting();
}

TEST(DisplaysSettingsPage, FieldsShowDefaultsAndUnknownValues) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    DisplaysSettingsPageModel page(env.context.get());
    EXPECT_EQ(page.editorTheme(), "system");
    EXPECT_EQ(page.editorThemeLabel(), "System");
    EXPECT_EQ(page.editorFont(), "cascadia-code");
    EXPECT_EQ(page.editorFontLabel(), "Cascadia Code");
    EXPECT_EQ(page.editorFontSize(), 14);
    EXPECT_EQ(page.breadcrumbsFilePath(), "on");

    env.controller->updateValue([](const UserSettings &s) {
        UserSettings n = s;
        // These two names are not offered by the page. The value is passed through as stored,
        // while the label falls back to that of the default. The font size of 19 is shown as it
        // is.
        n.ui.editorTheme = QStringLiteral("retro-green");
        n.ui.editorFontFamily = QStringLiteral("comic");
        n.ui.editorFontSize = 19;
        return n;
    });
    EXPECT_EQ(page.editorTheme(), "retro-green");  // the menu marks nothing
    EXPECT_EQ(page.editorThemeLabel(), "System");
    EXPECT_EQ(page.editorFont(), "comic");
    EXPECT_EQ(page.editorFontLabel(), "Cascadia Code");
    EXPECT_EQ(page.editorFontSize(), 19);

    const QVariantList themes = DisplaysSettingsPageModel::themeOptions();
    ASSERT_EQ(themes.size(), 12);
    EXPECT_EQ(themes.first().toMap().value("label"), "System");
    EXPECT_EQ(themes.at(9).toMap().value("value"), "monokai");
    EXPECT_EQ(DisplaysSettingsPageModel::fontOptions().size(), 9);
}

TEST(DisplaysSettingsPage, EachRowWritesOnlyItsField) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    // Stores breadcrumb details and a language that the first setters do not name, so that a
    // setter which overwrites its neighbours is noticed.
    env.controller->updateValue([](const UserSettings &s) {
        UserSettings n = s;
        n.ui.breadcrumbsFilePath = QStringLiteral("last");
        n.ui.breadcrumbsIcons = false;
        n.ai.language = QStringLiteral("English");
        return n;
    });
    DisplaysSettingsPageModel page(env.context.get());
    QSignalSpy changed(&page, &DisplaysSettingsPageModel::changed);
    page.setEditorTheme("monokai");
    page.setEditorFont("fira-code");
    page.setEditorFontSize(20);
    page.setFontLigatures(true);
    page.setEnablePreview(false);
    // Switching the breadcrumbs off keeps their other settings.
    page.setBreadcrumbsEnabled(false);
    // A copy taken after the six setters; the later breadcrumb changes do not show in it.
    const UiSettings ui = env.settings()->ui;
    EXPECT_EQ(ui.editorTheme, "monokai");
    EXPECT_EQ(ui.editorFontFamily, QStringLiteral("fira-code"));
    EXPECT_EQ(ui.editorFontSize, 20);
    EXPECT_TRUE(ui.editorFontLigatures);
    EXPECT_FALSE(ui.editorEnablePreview);
    EXPECT_FALSE(ui.breadcrumbsEnabled);
    EXPECT_EQ(ui.breadcrumbsFilePath, "last");
    EXPECT_FALSE(ui.breadcrumbsIcons);
    EXPECT_TRUE(ui.breadcrumbsShowEditorType);
    EXPECT_EQ(env.settings()->ai.language, QStringLiteral("English"));
    // Six setters changed six fields, so at least that many signals are due.
    EXPECT_GE(changed.count(), 6);

    page.setBreadcrumbsFilePath("off");  // "Hidden"
    page.setBreadcrumbsShowEditorType(false);
    page.setBreadcrumbsIcons(true);
    EXPECT_EQ(env.settings()->ui.breadcrumbsFilePath, "off");
    EXPECT_FALSE(env.settings()->ui.breadcrumbsShowEditorType);
    EXPECT_TRUE(env.settings()->ui.breadcrumbsIcons);
    // The stored document carries the keys the editor and the other devices read.
    const Json stored = env.settings()->ui.toJson();
    EXPECT_EQ(stored.value("editor_theme", ""), "monokai");
    EXPECT_EQ(stored.value("breadcrumbs_file_path", ""), "off");
}


// Each page wakes for the fields it shows and sleeps through every other change of the document.
TEST(SettingsReaders, AChangeOfOneFieldWakesOnlyItsReaders) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    // All the pages share one controller, so every change of the document could reach each of
    // them.
    AiChatSettingsPageModel aiChat(env.context.get());
    DisplaysSettingsPageModel displays(env.context.get());
    HooksSettingsPageModel hooks(env.context.get());
    PersonaSettingsPageModel personas(env.context.get());
    DomainSettingsPageModel domains(env.context.get());
    // Connected after the pages are built, so nothing they signal during construction is counted.
    QSignalSpy aiChatSeen(&aiChat, &AiChatSettingsPageModel::settingsChanged);
    QSignalSpy displaysSeen(&displays, &DisplaysSettingsPageModel::changed);
    QSignalSpy hooksSeen(&hooks, &HooksSettingsPageModel::changed);
    QSignalSpy personasSeen(&personas, &PersonaSettingsPageModel::changed);
    QSignalSpy domainsSeen(&domains, &DomainSettingsPageModel::changed);
    struct Reader { const char *name; QSignalSpy *seen; };
    const Reader readers[] = {{"ai chat", &aiChatSeen}, {"displays", &displaysSeen}, {"hooks", &hooksSeen},
                              {"personas", &personasSeen}, {"domains", &domainsSeen}};
    // Each case changes a single field and names the one page that must wake; an empty name means
    // that none may.
    const struct {
        const char *field;
        // Changes are not undone between cases, so each one works on the document left by the one
        // before. It has to set a value that differs from the current one, or there is nothing to
        // announce.
        std::function<void(UserSettings &)> change;
        const char *woken;
    } cases[] = {
        {"ui.theme", [](UserSettings &s) { s.ui.theme = "dark"; }, "displays"},
        {"ai.language", [](UserSettings &s) { s.ai.language = QStringLiteral("en"); }, "ai chat"},
        {"disableAllHooks", [](UserSettings &s) { s.disableAllHooks = true; }, "hooks"},
        {"enabledPersonaIds", [](UserSettings &s) { s.enabledPersonaIds = {"general"}; }, "personas"},
        {"enabledFeatureIds", [](UserSettings &s) { s.enabledFeatureIds << "friend_contacts"; }, "domains"},
        {"customSystemPrompt (no page shows it)", [](UserSettings &s) { s.customSystemPrompt = QStringLiteral("be brief"); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        // The spies live through all the cases, so their counts start from zero for each.
        for (const Reader &r : readers) r.seen->clear();
        env.controller->updateValue([&](const UserSettings &s) {
            UserSettings next = s;
            c.change(next);
            return next;
        });
        // Checked straight after the update, with no events processed in between: the signal is
        // sent within updateValue. The count must be exactly 1 for the named page, so a double
        // signal fails as well, and 0 for the others.
        for (const Reader &r : readers)
            EXPECT_EQ(r.seen->count(), QLatin1String(r.name) == QLatin1String(c.woken) ? 1 : 0) << r.name;
    }
}

}  // namespace

}  // namespace TL_UNITY_ID
