// The permission context a conversation builds for each decision: mode and auto-mode arming,
// directories and writable roots, rule layers; and the application's record of denials.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "bootstrap/conversation_composition.h"
#include "feature_flags.h"
#include "services/state/session_scope.h"
#include "utils/file_tools_sandbox.h"
#include "utils/permissions/auto_mode_denials_store.h"
#include "utils/permissions/bundled_default_rules.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

// First runs a table of mode and arming cases over one shared set of inputs, then checks the
// directories and rule layers of contexts built from those same inputs.
TEST(SessionPermissionContext, ModeGateArmingDirectoriesAndLayers) {
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    auto settings = std::make_shared<UserSettings>();
    settings->permissions.deny.append(PermissionRule{QStringLiteral("WebFetch"), std::nullopt});
    // Points to the same object as `settings`, so edits made through `settings` in the loop are
    // what the reader returns, without a new document.
    UserSettingsPtr current = settings;

    ConversationInputs in;
    in.conversationId = QStringLiteral("c1");
    in.userId = QStringLiteral("u1");
    in.projectId = QStringLiteral("p1");
    in.projectRoot = QDir(appData.path()).filePath(QStringLiteral("work"));
    in.scope = createSessionScope();
    in.settingsReader = [&current] { return current; };

    // Each row gives the feature flag, the opt-in, the scope's mode and the mode before plan, then
    // the expected result. Auto mode needs both flag and opt-in, or it falls back to the default
    // mode unarmed. Plan stays plan and is armed only if it was entered from auto with the flag
    // on: the fourth row is armed although its opt-in is false, the fifth is not although its
    // opt-in is true.
    const struct {
        const char *name;
        bool flag;
        bool optIn;
        std::optional<PermissionMode> scopeMode;
        std::optional<PermissionMode> prePlan;
        PermissionMode mode;
        bool armed;
    } cases[] = {
        {"auto without opt-in", true, false, PermissionMode::autoMode, std::nullopt, PermissionMode::defaultMode, false},
        {"auto without the flag", false, true, PermissionMode::autoMode, std::nullopt, PermissionMode::defaultMode, false},
        {"auto with flag and opt-in", true, true, PermissionMode::autoMode, std::nullopt, PermissionMode::autoMode, true},
        {"plan entered from auto keeps the classifier while the flag is on", true, false, PermissionMode::plan,
         PermissionMode::autoMode, PermissionMode::plan, true},
        {"plan entered from auto, flag off", false, true, PermissionMode::plan, PermissionMode::autoMode,
         PermissionMode::plan, false},
        {"plan entered from acceptEdits", true, true, PermissionMode::plan, PermissionMode::acceptEdits,
         PermissionMode::plan, false},
        {"dontAsk as it is", false, false, PermissionMode::dontAsk, std::nullopt, PermissionMode::dontAsk, false},
    };
    // Every pass sets all four inputs, so no row depends on the one before it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setFeatureFlagOverrides(Json{{"auto_mode", c.flag}});
        settings->permissions.autoModeOptIn = c.optIn;
        in.scope->permissionMode = c.scopeMode;
        in.scope->prePlanMode = c.prePlan;
        const TlPermissionContext context = buildSessionPermissionContext(in);
        EXPECT_EQ(context.mode, c.mode);
        EXPECT_EQ(context.autoModeArmed, c.armed);
    }
    // The overrides are process-wide and would otherwise carry over into the checks below and into
    // later tests.
    resetFeatureFlagsForTesting();

    // The inputs still hold the last row's values: mode dontAsk, no earlier mode and no opt-in.
    const TlPermissionContext context = buildSessionPermissionContext(in);
    // The order counts in this comparison: the application's data root first, then the project
    // root, which is listed although it lies inside the first.
    EXPECT_EQ(context.workingDirs.roots(), (QStringList{appData.path(), in.projectRoot}));
    // A file name is appended to show that the root covers paths beneath the scratchpad, not just
    // the folder itself.
    EXPECT_TRUE(context.internalWritableRoots.contains(FileToolsSandbox::projectScratchpadPath("u1", "p1") + "/a.md"));
    EXPECT_EQ(context.rules.bundled, bundledDefaultRules());
    // Neither a policy nor a project reader is set yet, so those two layers are expected to be
    // empty as well.
    EXPECT_TRUE(context.rules.platform.isEmpty());
    EXPECT_EQ(context.rules.user.deny, settings->permissions.deny);
    EXPECT_TRUE(context.rules.policy.isEmpty());
    EXPECT_TRUE(context.rules.project.isEmpty());
    EXPECT_EQ(context.shellCwd, in.projectRoot);

    // The managed policy and the project's layers are read afresh for every context.
    PermissionRuleSet project;
    in.policyPermissionRules = [] { return PermissionRuleSet::empty().appendDeny(PermissionRule{QStringLiteral("Bash"), std::nullopt}); };
    // Captures `project` by reference, so the assignments below change what the next context reads
    // without touching `in`.
    in.projectPermissionRules = [&project] { return project; };
    project = PermissionRuleSet::empty().appendDeny(PermissionRule{QStringLiteral("Write"), std::nullopt});
    const TlPermissionContext layered = buildSessionPermissionContext(in);
    EXPECT_EQ(layered.rules.policy.deny, (QList<PermissionRule>{PermissionRule{QStringLiteral("Bash"), std::nullopt}}));
    EXPECT_EQ(layered.rules.project.deny, (QList<PermissionRule>{PermissionRule{QStringLiteral("Write"), std::nullopt}}));
    project = PermissionRuleSet();
    EXPECT_TRUE(buildSessionPermissionContext(in).rules.project.isEmpty());
    // `context` is the one built before the readers were set; it carries a classifier although the
    // scope was left in dontAsk.
    EXPECT_TRUE(context.autoModeClassifier);
    EXPECT_EQ(context.autoModeDenials, in.scope->autoModeDenials);
    // The checks above are all EXPECTs, so the global root is put back even when one of them
    // fails.
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

TEST(SessionPermissionContext, DenialStoreKeepsTheTwentyNewest) {
    AutoModeDenialsStore store;
    // Records 21 denials with the reasons "0" to "20", one more than the store keeps. The newest
    // comes first, so "20" leads, "1" is last and "0" has dropped out.
    for (int i = 0; i < 21; ++i)
        store.record(AutoModeDenial{QStringLiteral("Bash"), QStringLiteral("Bash"), QString::number(i), QDateTime()});
    // Stops the test on a wrong size, before first() and last() are read from a list that might be
    // empty.
    ASSERT_EQ(store.denials().size(), 20);
    EXPECT_EQ(store.denials().first().reason, QStringLiteral("20"));
    EXPECT_EQ(store.denials().last().reason, QStringLiteral("1"));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
