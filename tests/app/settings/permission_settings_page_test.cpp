// The permissions page's view model over a user settings document, project and local layers in
// memory and a real managed settings file: the six layers with their unreachable-rule marks,
// search, adding and editing rules (an edit is a removal then an addition), removal from the
// layer that holds a project rule, the mode control's auto-mode opt-in, the auto-mode lists and
// the project's extra working directories.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/coding/coding_projects.h"
#include "app/settings/permission_settings_page.h"
#include "app/settings/settings_composition.h"
#include "app/settings/settings_context.h"
#include "app/toast.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/user_settings_ai_source.h"
#include "feature_flags.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/settings_fakes.h"
#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "utils/file_tools_sandbox.h"
#include "utils/permissions/auto_mode_denials_store.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/settings/project_path_store.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spinUntil;

namespace {

// Drives PermissionSettingsPageModel through a real UserSettingsController and SignedInScope, with
// storage replaced by in-memory objects and temporary folders. User rules travel from the page
// through the controller into the repository, while project and local rules go to the layer store.
// The page reaches both through the getters of the SettingsContext. Most tests start a page action
// inside act, which waits for actionFinished, and then compare what the page shows with what was
// stored. SetUp builds the objects in the order of their dependencies, and TearDown must release
// them in reverse and undo the process-wide settings.
class PermissionSettingsPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both redirections come before any object is built, so code that looks up these paths
        // while being constructed already finds the temporary folders.
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        qputenv("TL_MANAGED_SETTINGS_PATH", managed.path().toUtf8());
        repo->stored.projects = {ProjectMeta{}};
        // The same id is used as activeProjectId and in the layer keys below; if they differ, the
        // page looks at a project without these layers. The name turns up in the group title and
        // the scope label.
        repo->stored.projects[0].id = QStringLiteral("proj1");
        repo->stored.projects[0].name = QStringLiteral("Shop");
        UserSettingsController::Timings fast;
        // Short delays let a save reach the repository almost at once, since the tests read
        // repo->stored soon after an action.
        fast.saveDebounce = std::chrono::milliseconds(1);
        fast.suppressionAfterSave = std::chrono::milliseconds(1);
        controller = std::make_unique<UserSettingsController>(repo, std::function<void()>(), FeatureListProvider(), fast);
        // Settings load asynchronously, and the scope built below takes its user settings from
        // this controller. On a timeout SetUp ends here, with scope and context still null.
        ASSERT_TRUE(spinUntil([&] { return controller->settings() != nullptr; }));
        ai = std::make_unique<UserSettingsAiSource>([this] { return controller.get(); });
        SignedInScopeConfig config;
        config.userId = QStringLiteral("u1");
        // The scope gets plain pointers to ai and projectPaths; the fixture keeps ownership and
        // must keep both alive until the scope is gone.
        config.settings = ai.get();
        config.settingsStore = layers;
        config.activeProjectId = QStringLiteral("proj1");
        config.projectPaths = &projectPaths;
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{}, std::nullopt);
        scope = std::make_unique<SignedInScope>(std::move(config));
        context = std::make_unique<SettingsContext>(nullptr);
        // The context asks for the scope and the controller at each call instead of holding them,
        // so these getters may only run while the fixture's objects exist.
        context->scopeInputsGetter = [this] { return settingsScopeInputsOf(scope.get()); };
        context->settingsGetter = [this] { return controller.get(); };
        // Passes changes of the user settings on to the context. Naming the context as receiver
        // ends the connection when it is destroyed, which happens before the controller goes.
        QObject::connect(controller.get(), &UserSettingsController::stateChanged, context.get(),
                         [this] { context->notifySettingsChanged(); });
        // Toasts go to whichever overlay is registered as root; collecting their messages lets a
        // test check a warning without any window.
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message, const QString &) { toasts << message; });
    }
    // The context goes first because its getters reach into the scope and the controller. The
    // scope is disposed to completion before it is destroyed, then ai, which it points to, and
    // last the controller that ai reads. The overlay, feature flags, environment variable and app
    // data root belong to the whole process and would otherwise carry over into the next test.
    void TearDown() override {
        AppToast::setRootOverlay(nullptr);
        resetFeatureFlagsForTesting();
        context.reset();
        // The scope is null if SetUp stopped early, because TearDown runs even then.
        if (scope) runTask(scope->dispose());
        scope.reset();
        ai.reset();
        controller.reset();
        qunsetenv("TL_MANAGED_SETTINGS_PATH");
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    // Writes into the folder named by TL_MANAGED_SETTINGS_PATH. A test may call it before or after
    // its page exists; the project test does so halfway through.
    void writeManaged(const Json &doc) { test::writeFile(managed.filePath("managed-settings.json"), QByteArray::fromStdString(doc.dump())); }
    // Stores a document with nothing but permissions under the project and user ids the scope was
    // configured with.
    void putLayer(SettingSource source, const Json &permissions) {
        layers->put(source, "proj1", "u1", Json{{"permissions", permissions}});
    }
    // Reads the store itself, not the page, so it proves what was written. A missing document, a
    // missing permissions block and an emptied bucket all come back as an empty array.
    Json layerRules(SettingSource source, const char *bucket) {
        const Json doc = layers->layers.value(test::MemorySettingsStore::key(source, "proj1", "u1"));
        return doc.contains("permissions") ? doc["permissions"].value(bucket, Json::array()) : Json::array();
    }
    // Compares rules by their canonical text, so a rule entered as "Read(*)" is expected here as
    // "Read".
    QStringList stored(const QList<PermissionRule> &rules) {
        QStringList out;
        for (const PermissionRule &r : rules) out << permissionRuleValueToString(r);
        return out;
    }
    // Edits the settings through the controller, past the page and its warnings. The list
    // reference points into the lambda's own copy, which has to be returned to take effect. Any
    // bucket name other than allow or ask lands in deny.
    void addUserRule(const QString &bucket, const QString &text) {
        controller->updateValue([&](UserSettings s) {
            QList<PermissionRule> &list = bucket == "allow" ? s.permissions.allow : bucket == "ask" ? s.permissions.ask : s.permissions.deny;
            list << permissionRuleValueFromString(text);
            return s;
        });
    }
    // The spy is connected before the action runs, so a finish signalled during the call itself is
    // counted too. Calls that are expected only to ask for a confirmation, or to be refused, are
    // made without this helper.
    void act(PermissionSettingsPageModel &page, const std::function<void()> &action) {
        QSignalSpy done(&page, &PermissionSettingsPageModel::actionFinished);
        action();
        ASSERT_TRUE(spinUntil([&] { return done.count() > 0; }));
    }
    /// The rows of a group's bucket: text, then " !" and the warning when marked.
    QStringList rows(const PermissionSettingsPageModel &page, const QString &group, const QString &bucket, const QString &query = {}) {
        QStringList out;
        for (const QVariant &card : page.bucketCards(group, query)) {
            // A bucket without a card yields an empty list, just like a card without rows; total
            // tells the two apart.
            if (card.toMap().value("bucket") != bucket) continue;
            for (const QVariant &row : card.toMap().value("rules").toList()) {
                const QVariantMap r = row.toMap();
                out << r.value("text").toString() +
                           (r.value("warning").toBool() ? " !" + r.value("warningColour").toString() + " " + r.value("warningText").toString() : QString());
            }
        }
        return out;
    }
    int total(const PermissionSettingsPageModel &page, const QString &group, const QString &bucket, const QString &query) {
        for (const QVariant &card : page.bucketCards(group, query))
            if (card.toMap().value("bucket") == bucket) return card.toMap().value("total").toInt();
        // No card gives -1, which can't be mistaken for a card whose total is 0.
        return -1;
    }

    QTemporaryDir appData;
    QTemporaryDir managed;
    // Shared between the fixture and the controller, so a test can look at the saved document
    // while the controller is still using it.
    std::shared_ptr<test::MemorySettingsRepository> repo = std::make_shared<test::MemorySettingsRepository>();
    std::shared_ptr<test::MemorySettingsStore> layers = std::make_shared<test::MemorySettingsStore>();
    std::unique_ptr<UserSettingsController> controller;
    std::unique_ptr<UserSettingsAiSource> ai;
    // Declared before the scope, which points to it, so it also outlives the scope when members
    // are destroyed.
    ProjectPathStore projectPaths;
    std::unique_ptr<SignedInScope> scope;
    std::unique_ptr<SettingsContext> context;
    ToastOverlay overlay;
    QStringList toasts;
};

TEST_F(PermissionSettingsPageTest, LayersAreMarkedWhereTheyAreShadowedAndSearchKeepsTheFullCount) {
    // Denying the whole Bash tool in the policy makes every Bash allow rule below it unreachable,
    // whatever its pattern.
    writeManaged(Json{{"permissions", {{"deny", {"Bash"}}}}});
    putLayer(SettingSource::projectSettings, Json{{"allow", {"Read(src/**)", "Bash(ls:*)"}}});
    putLayer(SettingSource::localSettings, Json{{"ask", {"Read"}}});
    // The same text also stands in the project layer. Keys of the unreachable map begin with the
    // group, as in "user|Bash(ls:*)", which keeps the two apart.
    addUserRule("allow", "Bash(ls:*)");
    addUserRule("allow", "Bash(git status)");
    addUserRule("allow", "WebFetch(domain:a.example)");

    PermissionSettingsPageModel page(context.get());
    // The project layers arrive after the page is built, and the marks depend on them, so nothing
    // is compared before they are there.
    ASSERT_TRUE(spinUntil([&] { return !page.rules().project.isEmpty(); }));
    EXPECT_EQ(page.rules().policy.deny.size(), 1);
    EXPECT_FALSE(page.rules().bundled.isEmpty());

    const QString red = "#EF4444", amber = "#F59E0B";
    auto mark = [&](const QString &key) {
        // An unknown key gives an empty entry, not a failure. The policy check on the reason just
        // below therefore makes sure that there is a real entry to compare with.
        const UnreachableRule entry = page.unreachable().value(key);
        return " !" + red + " " + entry.reason + "。" + entry.fix;
    };
    EXPECT_TRUE(mark("user|Bash(ls:*)").contains(QStringLiteral("远程策略"))) << mark("user|Bash(ls:*)").toStdString();
    // Rows keep the order in which the rules were added, and WebFetch stays unmarked because no
    // other layer mentions that tool.
    EXPECT_EQ(rows(page, "user", "allow"),
              (QStringList{"Bash(ls:*)" + mark("user|Bash(ls:*)"), "Bash(git status)" + mark("user|Bash(git status)"),
                           "WebFetch(domain:a.example)"}));
    // The project group marks its own rules: denied Bash (red), Read only asked (amber).
    const QStringList project = rows(page, "project", "allow");
    ASSERT_EQ(project.size(), 2);
    EXPECT_TRUE(project[0].startsWith("Read(src/**) !" + amber)) << project[0].toStdString();
    EXPECT_TRUE(project[1].startsWith("Bash(ls:*) !" + red));
    EXPECT_EQ(rows(page, "project", "ask"), QStringList{"Read"});

    // Search: case is ignored, content counts, the card keeps its full count, no match no card.
    const struct {
        // The query "  WEB " also shows that surrounding blanks are trimmed, and "ls:" that the
        // part in parentheses is searched.
        QString query;
        QStringList rows;
    } searches[] = {{"bash", {"Bash(ls:*)", "Bash(git status)"}}, {"ls:", {"Bash(ls:*)"}}, {"  WEB ", {"WebFetch(domain:a.example)"}}, {"zzz", {}}};
    for (const auto &s : searches) {
        SCOPED_TRACE(s.query.toStdString());
        QStringList texts;
        // Cuts off the mark, so "Bash(ls:*) !#EF4444 ..." is compared as "Bash(ls:*)".
        for (const QString &r : rows(page, "user", "allow", s.query)) texts << r.section(" !", 0, 0);
        EXPECT_EQ(texts, s.rows);
        // The user has three allow rules, and a filtered card still reports 3; without a match
        // there is no card and total answers -1.
        EXPECT_EQ(total(page, "user", "allow", s.query), s.rows.isEmpty() ? -1 : 3);
    }

    QStringList titles;
    for (const QVariant &g : page.groups()) titles << g.toMap().value("title").toString();
    // Policy and bundled rules are loaded, as checked above, but get no group of their own here.
    EXPECT_EQ(titles, (QStringList{"全局规则", "当前项目规则 · Shop", "本会话规则"}));
    EXPECT_EQ(page.scopeLabel("project"), QStringLiteral("项目「Shop」"));
    EXPECT_FALSE(page.sessionClearable());
    // Without session rules the session group still has its title, but no cards and nothing to
    // clear.
    EXPECT_EQ(page.bucketCards("session", {}).size(), 0);
    EXPECT_EQ(page.directories().first().toMap().value("label").toString(), QStringLiteral("根目录"));
}

TEST_F(PermissionSettingsPageTest, AddingAndEditingUserRulesGoThroughTheApplier) {
    writeManaged(Json{{"permissions", {{"deny", {"Bash"}}}}});
    PermissionSettingsPageModel page(context.get());
    QSignalSpy closed(&page, &PermissionSettingsPageModel::ruleSubmitted);

    EXPECT_FALSE(page.submitRule("user", "   ", "allow"));  // blank: nothing happens
    // Blanks around the text are dropped before saving. A true result means the submission was
    // accepted; the outcome follows through ruleSubmitted, whose text is empty on this success.
    act(page, [&] { EXPECT_TRUE(page.submitRule("user", " Bash(ls:*) ", "allow")); });
    EXPECT_EQ(stored(repo->stored.permissions.allow), QStringList{"Bash(ls:*)"});  // flushed
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.first().first().toString(), QString());
    // An allow rule that cannot apply warns with the reason and the fix.
    ASSERT_FALSE(toasts.isEmpty());
    EXPECT_TRUE(toasts.last().contains(QStringLiteral("远程策略"))) << toasts.last().toStdString();

    // Editing moves the rule to the ask list: removed from allow, added to ask; no warning.
    const int toastCount = toasts.size();
    // The last two arguments name the old rule and its bucket, which is what turns the submission
    // into an edit. The text stays the same here, so only the bucket changes.
    act(page, [&] { page.submitRule("user", "Bash(ls:*)", "ask", "Bash(ls:*)", "allow"); });
    EXPECT_EQ(stored(repo->stored.permissions.allow), QStringList());
    EXPECT_EQ(stored(repo->stored.permissions.ask), QStringList{"Bash(ls:*)"});
    // The policy still denies Bash, yet an ask rule brings no toast.
    EXPECT_EQ(toasts.size(), toastCount);

    // A pattern that covers everything is the same as naming the tool, so "Read(*)" is saved and
    // shown as "Read".
    act(page, [&] { page.submitRule("user", "Read(*)", "allow"); });
    EXPECT_EQ(stored(repo->stored.permissions.allow), QStringList{"Read"});
    EXPECT_EQ(rows(page, "user", "allow"), QStringList{"Read"});

    act(page, [&] { page.removeRule("user", "ask", "Bash(ls:*)"); });
    EXPECT_EQ(stored(repo->stored.permissions.ask), QStringList());
}

TEST_F(PermissionSettingsPageTest, ProjectRulesLeaveAndChangeInTheLayerThatHoldsThem) {
    putLayer(SettingSource::projectSettings, Json{{"allow", {"Read"}}});
    putLayer(SettingSource::localSettings, Json{{"allow", {"Bash(npm test)", "Bash(make)"}}});
    PermissionSettingsPageModel page(context.get());
    // The project group merges two layers, one rule from the project and two from local. Waiting
    // for 3 makes sure both have been read.
    ASSERT_TRUE(spinUntil([&] { return page.rules().project.allow.size() == 3; }));

    // The chat's "allow in this project" rule lives in the local layer: removing it there.
    act(page, [&] { page.removeRule("project", "allow", "Bash(npm test)"); });
    // The page is told just group, bucket and text and finds the layer itself. The neighbour
    // Bash(make) and the project layer must stay as they were.
    EXPECT_EQ(layerRules(SettingSource::localSettings, "allow"), Json({"Bash(make)"}));
    EXPECT_EQ(layerRules(SettingSource::projectSettings, "allow"), Json({"Read"}));
    // The stored layer is already right at this point, but the page's merged view may follow
    // later: Read and Bash(make) remain.
    ASSERT_TRUE(spinUntil([&] { return page.rules().project.allow.size() == 2; }));

    // An edit of a local rule stays in the local layer; one of a project rule in the project's.
    act(page, [&] { page.submitRule("project", "Bash(make:*)", "ask", "Bash(make)", "allow"); });
    // Both halves of the edit are checked in the local layer: the old rule is gone from allow and
    // the new one stands in ask.
    EXPECT_EQ(layerRules(SettingSource::localSettings, "allow"), Json::array());
    EXPECT_EQ(layerRules(SettingSource::localSettings, "ask"), Json({"Bash(make:*)"}));
    act(page, [&] { page.submitRule("project", "Read", "deny", "Read", "allow"); });
    EXPECT_EQ(layerRules(SettingSource::projectSettings, "allow"), Json::array());
    EXPECT_EQ(layerRules(SettingSource::projectSettings, "deny"), Json({"Read"}));
    // A new project rule goes to the project layer; one the policy shadows warns at once.
    writeManaged(Json{{"permissions", {{"deny", {"Bash"}}}}});
    // The page was built before the managed file was written, so this warning shows that a
    // submission takes the present policy into account.
    act(page, [&] { page.submitRule("project", "Bash(npm run:*)", "allow"); });
    ASSERT_FALSE(toasts.isEmpty());
    EXPECT_TRUE(toasts.last().contains(QStringLiteral("远程策略"))) << toasts.last().toStdString();
    // Clears the shadowed rule first, so Grep is the only allow rule left to find in the layer and
    // on the page.
    act(page, [&] { page.removeRule("project", "allow", "Bash(npm run:*)"); });
    act(page, [&] { page.submitRule("project", "Grep", "allow"); });
    EXPECT_EQ(layerRules(SettingSource::projectSettings, "allow"), Json({"Grep"}));
    ASSERT_TRUE(spinUntil([&] { return rows(page, "project", "allow") == QStringList{"Grep"}; }));
}

TEST_F(PermissionSettingsPageTest, AutoModeIsConfirmedOnceAndItsListsAreSavedClean) {
    // The segments are a static question that depends on the feature flag: three without it, four
    // once auto_mode is on.
    EXPECT_EQ(PermissionSettingsPageModel::modeSegments().size(), 3);
    setFeatureFlagOverrides(Json{{"auto_mode", true}});
    PermissionSettingsPageModel page(context.get());
    ASSERT_EQ(page.modeSegments().size(), 4);
    EXPECT_EQ(page.modeSegments().last().toMap().value("label").toString(), QStringLiteral("Auto"));
    EXPECT_EQ(page.selectedMode(), QStringLiteral("default"));

    QSignalSpy asked(&page, &PermissionSettingsPageModel::autoModeConfirmationNeeded);
    // Without an earlier opt-in, picking auto only raises the question and leaves the mode alone,
    // so there is no finished action to wait for.
    page.pickMode("auto");
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(controller->settings()->permissions.defaultMode, QStringLiteral("default"));  // cancelled: unchanged
    // Confirming stores the opt-in together with the mode. The opt-in survives the change to
    // acceptEdits, so the next pick of auto is applied directly.
    act(page, [&] { page.confirmAutoMode(); });
    EXPECT_TRUE(repo->stored.permissions.autoModeOptIn);
    EXPECT_EQ(repo->stored.permissions.defaultMode, QStringLiteral("auto"));
    act(page, [&] { page.pickMode("acceptEdits"); });
    EXPECT_EQ(page.selectedMode(), QStringLiteral("acceptEdits"));
    act(page, [&] { page.pickMode("auto"); });
    EXPECT_EQ(asked.count(), 1);  // never asked again
    EXPECT_EQ(repo->stored.permissions.defaultMode, QStringLiteral("auto"));

    // Sets a mode the control can't show, past the page. The selection must become empty instead
    // of pointing at some other segment.
    controller->updateValue([](UserSettings s) {
        s.permissions.defaultMode = "plan";
        return s;
    });
    EXPECT_EQ(page.selectedMode(), QString());  // no segment for plan

    // Each field is split at line breaks, every line is trimmed and blank ones are dropped. The
    // first text gives two entries, and " \n \n" gives an empty list, not a list of empty strings.
    act(page, [&] { page.saveAutoRules("  rm -rf dist/ \n\n npm test\n", " \n \n", "prod repo"); });
    EXPECT_EQ(repo->stored.permissions.autoMode.allow, (QStringList{"rm -rf dist/", "npm test"}));
    EXPECT_EQ(repo->stored.permissions.autoMode.softDeny, QStringList());
    EXPECT_EQ(repo->stored.permissions.autoMode.environment, QStringList{"prod repo"});
    EXPECT_EQ(toasts.last(), QStringLiteral("已保存 Auto 模式规则"));
    // The fields were filled once, when the page opened.
    EXPECT_EQ(page.autoAllowText(), QString());
    // A page opened afterwards joins the saved entries with line breaks, so the stray blanks and
    // empty lines typed before are gone.
    EXPECT_EQ(PermissionSettingsPageModel(context.get()).autoAllowText(), QStringLiteral("rm -rf dist/\nnpm test"));
}

// Unlike the auto-mode opt-in, this confirmation isn't remembered. The count is 1 after the first
// pick, stays 1 when the active mode is picked again, and becomes 2 once another mode was chosen
// in between.
TEST_F(PermissionSettingsPageTest, BypassIsSwitchedOnOnlyAfterItsConfirmationEveryTime) {
    PermissionSettingsPageModel page(context.get());
    QSignalSpy asked(&page, &PermissionSettingsPageModel::bypassModeConfirmationNeeded);
    page.pickMode("bypassPermissions");
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(controller->settings()->permissions.defaultMode, QStringLiteral("default"));  // cancelled: unchanged
    act(page, [&] { page.confirmBypassMode(); });
    EXPECT_EQ(repo->stored.permissions.defaultMode, QStringLiteral("bypassPermissions"));
    EXPECT_EQ(page.selectedMode(), QStringLiteral("bypassPermissions"));
    page.pickMode("bypassPermissions");  // already on: nothing to confirm
    EXPECT_EQ(asked.count(), 1);
    act(page, [&] { page.pickMode("acceptEdits"); });
    page.pickMode("bypassPermissions");
    EXPECT_EQ(asked.count(), 2);  // asked again after it was switched off
    // The second question is left unanswered, so the mode chosen before it stays in force.
    EXPECT_EQ(page.selectedMode(), QStringLiteral("acceptEdits"));
}

TEST_F(PermissionSettingsPageTest, RecentDenialsFollowTheStoreTheContextHands) {
    AutoModeDenialsStore denials;
    // The store is handed over before the page is built, so the page finds it from the start.
    context->autoModeDenials = &denials;
    PermissionSettingsPageModel page(context.get());
    EXPECT_TRUE(page.denials().isEmpty());
    QSignalSpy changed(&page, &PermissionSettingsPageModel::denialsChanged);
    denials.record(AutoModeDenial{QStringLiteral("Bash"), QStringLiteral("Shell"), QStringLiteral("deletes the home folder"),
                                  QDateTime::currentDateTime()});
    // Checked without waiting: the store's record call reaches the page's signal before it
    // returns.
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(page.denials().size(), 1);
    // The title comes from the denial's second field, "Shell", not from the tool name "Bash" in
    // the first.
    EXPECT_EQ(page.denials().first().toMap().value("title").toString(), QStringLiteral("Shell"));
    EXPECT_EQ(page.denials().first().toMap().value("reason").toString(), QStringLiteral("deletes the home folder"));
}

TEST(PermissionPageTexts, DenialAgesAndBucketMappings) {
    const QDateTime now = QDateTime::currentDateTime();
    const struct {
        qint64 seconds;
        // Ages are cut down to whole units, never rounded up. 23 * 3600 + 3599 = 86399 seconds is
        // one second short of a day and still reads as 23 hours, while 59 seconds is below the
        // first minute.
        QString text;
    } ages[] = {{59, "刚刚"}, {60, "1 分钟前"}, {61 * 60, "1 小时前"}, {23 * 3600 + 3599, "23 小时前"}, {25 * 3600, "1 天前"}};
    // The same moment serves as the reference on both sides, so a slow run can't push a case over
    // its limit.
    for (const auto &a : ages) EXPECT_EQ(autoModeDenialAge(now.addSecs(-a.seconds), now), a.text) << a.seconds;
    EXPECT_EQ(ruleBucketLabel("deny"), QStringLiteral("拒绝"));
    // An unknown bucket is shown under its own name with a neutral colour instead of failing.
    EXPECT_EQ(ruleBucketLabel("other"), QStringLiteral("other"));
    EXPECT_EQ(ruleBucketColour("other"), QStringLiteral("#475569"));
    // A mode without a segment parses to the default mode, whereas dontAsk is recognised although
    // it is no everyday choice.
    EXPECT_EQ(parsePermissionModeSegment("plan"), PermissionMode::defaultMode);
    EXPECT_EQ(parsePermissionModeSegment("dontAsk"), PermissionMode::dontAsk);
}

}  // namespace

TEST_F(PermissionSettingsPageTest, ExtraDirectoriesAreWrittenThroughTheProjects) {
    LocalProjectStatesController states(&projectPaths);
    ProjectsController::Deps deps;
    // ProjectsController gets a plain pointer to states, which is therefore declared first and
    // destroyed last. It works on the fixture's projectPaths, the same store the scope was given.
    deps.localStates = &states;
    ProjectsController projects(deps);
    CodingProjects panel{nullptr};
    panel.attach(&projects, nullptr, nullptr, {});
    // Set before the page is built, so that its directory actions have the projects to write
    // through.
    context->codingProjects = &panel;
    PermissionSettingsPageModel page(context.get());
    // Renders a row as label, path and a trailing " x" if it can be removed, for example "附加
    // /work/extra x".
    const auto card = [&] {
        QStringList out;
        for (const QVariant &row : page.directories()) {
            const QVariantMap r = row.toMap();
            out << r.value("label").toString() + " " + r.value("path").toString() + (r.value("removable").toBool() ? " x" : "");
        }
        return out;
    };

    act(page, [&] { page.addDirectory("/work/extra"); });
    // Adding a listed path again still finishes as an action, which act relies on, but leaves the
    // list unchanged.
    act(page, [&] { page.addDirectory("/work/extra"); });  // listed once
    act(page, [&] { page.addDirectory("/work/more"); });
    // Read from the state of the active project, in the order in which the folders were added.
    EXPECT_EQ(states.state("proj1")->additionalWorkingDirectories, (QStringList{"/work/extra", "/work/more"}));
    // mid(1) leaves out the root row, which comes first and is checked separately for not being
    // removable.
    EXPECT_EQ(card().mid(1), (QStringList{"附加 /work/extra x", "附加 /work/more x"}));
    EXPECT_FALSE(card().first().endsWith(" x"));  // the root row stays

    act(page, [&] { page.removeDirectory("/work/extra"); });
    EXPECT_EQ(card().mid(1), QStringList{"附加 /work/more x"});
}

}  // namespace TL_UNITY_ID
