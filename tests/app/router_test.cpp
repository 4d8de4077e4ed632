/*
 * Drives the router, the settings gate, the main page's geometry and state, and the attachment
 * helpers as plain C++ objects, with no QML loaded. The router takes a pointer to a fake sign-in
 * source, so each router test declares that source first and it outlives the router. A test that
 * needs a signed-in router sets the flag before building it, while the sign-in test flips it
 * afterwards and relies on the signal. The later tests need no session at all.
 */
#include <gtest/gtest.h>

#include "app/main_page.h"
#include "app/router.h"
#include "app/shell_services.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
// The user id is derived from the flag, so the two can't disagree. Writing `in` directly changes
// the state silently; `set` also announces it.
struct RouterFakeAuth : AuthSource {
    bool in = false;
    bool signedIn() const override { return in; }
    std::optional<QString> userId() const override { return in ? std::optional<QString>(QStringLiteral("u1")) : std::nullopt; }
    // The flag changes before the signal goes out, so a slot that asks `signedIn()` during the
    // emit gets the new answer.
    void set(bool v) {
        in = v;
        Q_EMIT authStateChanged();
    }
};
}  // namespace

TEST(Router, SendsVisitorsWithoutASessionToTheLoginPage) {
    RouterFakeAuth auth;
    AppRouter router(&auth);
    EXPECT_EQ(router.currentPath(), "/login");
    for (const char *loc : {"/", "/c/abc", "/settings/about", "/friends/chat/f1", "/qr-scan", "/login?next=x"}) {
        router.go(QString::fromLatin1(loc));
        EXPECT_EQ(router.currentPath(), "/login") << loc;
        EXPECT_EQ(router.currentPage(), "LoginPage") << loc;
    }
    auth.set(true);  // a sign-in moves the user to "/"
    EXPECT_EQ(router.currentPath(), "/");
    EXPECT_EQ(router.currentPage(), "MainPage");
    // With a session the login page can't be reached, and the query doesn't get round that.
    router.go("/login?x=1");
    EXPECT_EQ(router.currentPath(), "/");
    auth.set(false);
    EXPECT_EQ(router.currentPath(), "/login");
}

TEST(Router, ResolvesTheRouteTable) {
    RouterFakeAuth auth;
    auth.in = true;
    AppRouter router(&auth);
    // `path` differs from `location` where a section redirects to a child page ("/orchard" to
    // "/orchard/plants") or a query is cut off. Agent detail fills an absent query value with an
    // empty string, while a friend request leaves `prefill` out altogether.
    const struct {
        const char *location;
        const char *path;
        const char *page;
        QVariantMap params;
    } cases[] = {
        {"/orchard", "/orchard/plants", "PlantLibraryPage", {}},
        {"/cooking", "/cooking/recipes", "CookingRecipeLibraryPage", {}},
        {"/cooking/recipes/42", "/cooking/recipes/42", "CookingRecipeDetailPage", {{"id", "42"}}},
        {"/settings/agents/detail", "/settings/agents/detail", "AgentDetailPage", {{"type", ""}, {"source", ""}}},
        {"/settings/agents/detail?type=a&source=user", "/settings/agents/detail", "AgentDetailPage", {{"type", "a"}, {"source", "user"}}},
        {"/settings/mcp", "/settings/mcp", "McpSettingsPage", {}},
        {"/settings/plugins/marketplace", "/settings/plugins/marketplace", "PluginMarketplacePage", {}},
        {"/friends/request/f9", "/friends/request/f9", "FriendRequestPage", {{"friendId", "f9"}}},
        {"/friends/request/f9?prefill=hi", "/friends/request/f9", "FriendRequestPage", {{"friendId", "f9"}, {"prefill", "hi"}}},
        {"/c/abc", "/c/abc", "MainPage", {{"conversationId", "abc"}}},
        {"/trees/t1", "/trees/t1", "TreeDetailPage", {{"id", "t1"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        const RouteMatch m = router.resolve(QString::fromLatin1(c.location));
        EXPECT_EQ(m.path, QString::fromLatin1(c.path));
        EXPECT_EQ(m.page, QString::fromLatin1(c.page));
        QVariantMap params = m.params;
        // The table lists just the page's own parameters, so the redirect entry is taken out of a
        // copy first; removing an absent key does nothing.
        params.remove("__redirect");
        EXPECT_EQ(params, c.params);
    }
    EXPECT_EQ(router.resolve("/settings").kind, "dialog");
    EXPECT_EQ(router.resolve("/").kind, "none");
    EXPECT_EQ(router.resolve("/orchard/tasks").title, "日常护理");
    EXPECT_EQ(router.resolve("/orchard/records").title, "病害诊断");

    const RouteMatch missing = router.resolve("/nowhere");
    EXPECT_EQ(missing.page, "ErrorPage");
    EXPECT_TRUE(missing.error.contains("/nowhere"));
    // In both names only the first underscore becomes a slash; the later ones stay in the last
    // segment.
    EXPECT_EQ(AppRouter::locationForName("settings_whats_new"), "/settings/whats_new");
    EXPECT_EQ(AppRouter::locationForName("workbench_work_environment_deployment"), "/workbench/work_environment_deployment");
}

TEST(Router, StackBackAndConversationSwitches) {
    RouterFakeAuth auth;
    auth.in = true;
    AppRouter router(&auth);
    router.go("/orchard/tasks");
    // `go` leaves a single entry on the stack, whereas the push below adds one: home plus settings
    // gives a depth of 2.
    EXPECT_FALSE(router.canPop());
    router.back();  // nothing to pop: home
    EXPECT_EQ(router.currentPath(), "/");
    router.pushNamed("settings");
    EXPECT_EQ(router.depth(), 2);
    router.back();
    EXPECT_EQ(router.currentPath(), "/");

    router.go("/c/a");
    const int serial = router.pageSerial();
    router.go("/c/b");  // the same main page takes the new id
    EXPECT_EQ(router.pageSerial(), serial);
    EXPECT_EQ(router.params().value("conversationId"), "b");
    // "/" shows the main page too, yet leaving a conversation for it gives a new serial, unlike
    // the switch from "a" to "b".
    router.go("/");
    EXPECT_NE(router.pageSerial(), serial);
}

TEST(SettingsGate, RetryAsksTheSettingsToLoadAgain) {
    DefaultUserSettingsSource settings;
    settings.setLoadState(UserSettingsSource::LoadState::error);
    SettingsReadyGate gate;
    gate.onRetry = [&] { settings.loadFromServer(); };
    gate.retry();
    EXPECT_EQ(settings.loadRequests(), 1);
    EXPECT_EQ(settings.loadState(), UserSettingsSource::LoadState::loaded);
}

TEST(MainPageLayout, SwitchesAtTheNarrowThresholdAndDocksTheSidebar) {
    auto g = [](double w, bool sidebar, bool panel = false, bool explorerHidden = false, bool chatHidden = false, double stored = 800) {
        return computeMainPageGeometry(w, sidebar, panel, explorerHidden, chatHidden, stored);
    };
    EXPECT_TRUE(g(599, false).narrow);
    EXPECT_FALSE(g(600, false).narrow);
    // 781 is the first width that docks an open sidebar; at 780 it lies over the content.
    EXPECT_TRUE(g(781, true).docked);
    EXPECT_FALSE(g(781, true).overlay);
    EXPECT_TRUE(g(780, true).overlay);
    EXPECT_FALSE(g(780, false).overlay);

    // The panel needs 246 + 250 + 304 with both parts shown.
    EXPECT_FALSE(g(799, false, true).showPanel);
    // A panel that is asked for but doesn't fit takes nothing: the chat keeps the full 799.
    EXPECT_EQ(g(799, false, true).mainWidth, 799);
    // The stored 900 is cut to what the chat leaves: 1000 - 300 for the chat - 4 for the divider =
    // 696.
    const MainPageGeometry clamped = g(1000, false, true, false, false, 900);
    EXPECT_TRUE(clamped.showPanel);
    EXPECT_EQ(clamped.panelWidth, 696);
    EXPECT_EQ(clamped.mainWidth, 300);
    EXPECT_EQ(clamped.dividerWidth, 4);
    // With the chat hidden the stored 500 no longer limits the panel's box, which fills the
    // window.
    const MainPageGeometry chatHidden = g(1000, false, true, false, true, 500);
    EXPECT_TRUE(chatHidden.hideChat);
    EXPECT_EQ(chatHidden.panelBox, 1000);
}

TEST(MainPageState, TranscriptCallbacks) {
    MainPageState state;
    state.openFeaturePage();
    EXPECT_EQ(state.chatSidebarTab(), "features");
    EXPECT_TRUE(state.sidebarOpen());
    const int tick = state.commandBarDismissTick();
    state.chatBackgroundTap();
    EXPECT_EQ(state.commandBarDismissTick(), tick + 1);
    EXPECT_FALSE(state.currentConversation());
    // A null string still counts as a value: "no conversation chosen" and "chosen, with an empty
    // id" are different states, and `hasCurrentConversation` is false for the latter.
    state.setCurrentConversation(QString());
    EXPECT_TRUE(state.currentConversation());
    EXPECT_FALSE(state.hasCurrentConversation());
}

TEST(MainPageAttachments, ImagesGoAfterFilesAndEmptyReadsMakeOneToast) {
    // Both lists keep the input order, the suffix is matched in any case (".JPG"), and backslash
    // paths work as well.
    const AttachmentSplit split = splitAttachments({"/a/notes.txt", "/a/photo.JPG", "C:\\x\\scan.heic", "/b/readme.md", "/c/pic.webp"});
    EXPECT_EQ(split.others, (QStringList{"/a/notes.txt", "/b/readme.md"}));
    EXPECT_EQ(split.images, (QStringList{"/a/photo.JPG", "C:\\x\\scan.heic", "/c/pic.webp"}));
    // Only the last suffix decides.
    EXPECT_FALSE(isImageFileName("archive.png.zip"));
    // No empty files means no toast; one is named without a count, and several share one message
    // with the count and the joined names.
    EXPECT_FALSE(emptyImagesToast({}));
    EXPECT_EQ(emptyImagesToast({"a.png"}), "这个文件读出来是空的：a.png");
    EXPECT_EQ(emptyImagesToast({"a.png", "b.gif"}), "这些文件读出来是空的（2 个）：a.png、b.gif");
}

}  // namespace TL_UNITY_ID
