/*
 * Checks the values a permission decision is based on: the mode, the context that carries it, the
 * denial counters of auto mode and the host platform. Tables compare the mode and platform
 * enumerators with their text forms. The context tests derive copies, then use the counters and
 * callbacks through a copy and look for the effect in the original, since both must report to the
 * same place.
 */
#include <gtest/gtest.h>

#include "utils/permissions/tl_permission_context.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(PermissionMode, WireAndDebugNames) {
    const struct {
        PermissionMode mode;
        QString wire;
        QString debug;
        // The numeric value is fixed as well, so inserting or reordering modes fails here even
        // when the names still match.
        int index;
    } cases[] = {
        {PermissionMode::defaultMode, "default", "PermissionMode.defaultMode", 0},
        {PermissionMode::acceptEdits, "acceptEdits", "PermissionMode.acceptEdits", 1},
        {PermissionMode::bypassPermissions, "bypassPermissions", "PermissionMode.bypassPermissions", 2},
        {PermissionMode::plan, "plan", "PermissionMode.plan", 3},
        {PermissionMode::dontAsk, "dontAsk", "PermissionMode.dontAsk", 4},
        {PermissionMode::autoMode, "auto", "PermissionMode.auto", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire.toStdString());
        EXPECT_EQ(permissionModeWireName(c.mode), c.wire);
        EXPECT_EQ(permissionModeDebugText(c.mode), c.debug);
        EXPECT_EQ(static_cast<int>(c.mode), c.index);
        EXPECT_EQ(permissionModeFromWireName(c.wire), c.mode);
    }
    // Parsing accepts the exact wire spelling alone. "autoMode" is refused because the wire name
    // of that mode is "auto".
    for (const char *other : {"defaultMode", "Default", "autoMode", " plan", ""})
        EXPECT_FALSE(permissionModeFromWireName(other)) << other;
}

TEST(TlPermissionContext, CopyWithSharesCountersAndCallbacks) {
    // The callbacks capture both lists by reference. Declared before ctx and its copies, the lists
    // are destroyed after them.
    QList<bool> checking;
    QStringList denials;
    TlPermissionContext ctx;
    ctx.mode = PermissionMode::autoMode;
    ctx.projectId = "p1";
    ctx.userId = "u1";
    ctx.shellCwd = "/work/p1";
    ctx.alwaysAllowTools = {"Read(/work/p1/notes.md)"};
    ctx.shouldAvoidPermissionPrompts = true;
    ctx.autoModeArmed = true;
    ctx.workingDirs = WorkingDirSet({"/work/p1"});
    ctx.rules.user = PermissionRuleSet().appendDeny(PermissionRule{"Bash", std::nullopt});
    ctx.onAutoModeChecking = [&](bool on) { checking << on; };
    ctx.onAutoModeDenial = [&](const AutoModeDenial &d) { denials << d.toolName; };

    // With just a mode given, the copy takes the rest from ctx, including the allowed tools and
    // the prompt flag.
    const TlPermissionContext copy = ctx.copyWith(PermissionMode::acceptEdits);
    EXPECT_EQ(copy.mode, PermissionMode::acceptEdits);
    EXPECT_EQ(ctx.mode, PermissionMode::autoMode);
    EXPECT_EQ(copy.alwaysAllowTools, ctx.alwaysAllowTools);
    EXPECT_TRUE(copy.shouldAvoidPermissionPrompts);
    EXPECT_TRUE(copy.autoModeArmed);
    EXPECT_EQ(copy.projectId, "p1");
    EXPECT_EQ(copy.userId, "u1");
    EXPECT_EQ(copy.shellCwd, "/work/p1");
    EXPECT_EQ(copy.rules, ctx.rules);
    EXPECT_EQ(copy.workingDirs, ctx.workingDirs);

    // counters and callbacks are the same objects
    EXPECT_EQ(copy.autoModeDenials, ctx.autoModeDenials);
    // Recording works through a const copy because constness covers the pointer and not the
    // counters behind it.
    copy.autoModeDenials->recordDenial();
    EXPECT_EQ(ctx.autoModeDenials->total(), 1);
    copy.onAutoModeChecking(true);
    copy.onAutoModeDenial(AutoModeDenial{"Bash", "Bash", "no", QDateTime::currentDateTime()});
    EXPECT_EQ(checking, QList<bool>({true}));
    EXPECT_EQ(denials, QStringList({"Bash"}));

    // A given tool set replaces the inherited one and is not merged with it, so the notes.md entry
    // is gone. The counters stay shared even then.
    const TlPermissionContext sub = ctx.copyWith(PermissionMode::dontAsk, QSet<QString>{"Read(/x)"}, false);
    EXPECT_EQ(sub.alwaysAllowTools, QSet<QString>({"Read(/x)"}));
    EXPECT_FALSE(sub.shouldAvoidPermissionPrompts);
    EXPECT_EQ(sub.autoModeDenials, ctx.autoModeDenials);
}

TEST(TlPermissionContext, DefaultCallbacksAreSafeToCall) {
    const TlPermissionContext ctx;
    ctx.onAutoModeChecking(true);
    ctx.onAutoModeDenial(AutoModeDenial{});
    // Fatal, because the next line dereferences the pointer.
    ASSERT_TRUE(ctx.autoModeDenials);
    EXPECT_EQ(ctx.autoModeDenials->total(), 0);
    // two fresh contexts do not share counters
    EXPECT_NE(TlPermissionContext().autoModeDenials, ctx.autoModeDenials);
}

// A success ends the run of consecutive denials but leaves the total alone; a prompt clears both.
// Three denials, a success and one more denial give 1 consecutive and 4 in total.
TEST(AutoModeDenials, CountersFollowDenialsSuccessesAndPrompts) {
    AutoModeDenials d;
    d.recordDenial();
    d.recordDenial();
    d.recordDenial();
    EXPECT_EQ(d.consecutive(), 3);
    d.recordSuccess();
    EXPECT_EQ(d.consecutive(), 0);
    EXPECT_EQ(d.total(), 3);
    d.recordDenial();
    EXPECT_EQ(d.consecutive(), 1);
    EXPECT_EQ(d.total(), 4);
    d.resetAfterPrompt();
    EXPECT_EQ(d.consecutive(), 0);
    EXPECT_EQ(d.total(), 0);
}

TEST(CapabilityContext, DesktopPlatformsAndDetection) {
    const struct {
        CapabilityPlatform platform;
        bool desktop;
        // The debug text carries the prefix HostPlatform, which differs from the enum's own name.
        QString debug;
    } cases[] = {
        {CapabilityPlatform::android, false, "HostPlatform.android"},
        {CapabilityPlatform::iOS, false, "HostPlatform.iOS"},
        {CapabilityPlatform::linux, true, "HostPlatform.linux"},
        {CapabilityPlatform::macOS, true, "HostPlatform.macOS"},
        {CapabilityPlatform::web, false, "HostPlatform.web"},
        {CapabilityPlatform::windows, true, "HostPlatform.windows"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isDesktopPlatform(c.platform), c.desktop) << c.debug.toStdString();
        EXPECT_EQ(capabilityPlatformDebugText(c.platform), c.debug);
    }
    // These expectations depend on the machine: the test passes on a Linux host with a native
    // build and fails on another platform.
    const CapabilityContext current = CapabilityContext::forCurrent(CapabilityBuildFlags::fromEnv());
    EXPECT_EQ(current.platform, CapabilityPlatform::linux);
    EXPECT_TRUE(current.buildFlags.nativeBuild);
}

}  // namespace TL_UNITY_ID
