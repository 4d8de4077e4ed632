/*
 * Turns location strings into page records by way of a fixed table and keeps the open pages as a
 * stack whose last entry is shown. The navigation calls resolve a location, build a new stack and
 * hand it to setStack(), which stores it, logs it and notifies the view. resolve() applies the
 * sign-in rule and the table's redirects, and refresh() runs it again on authentication events.
 * The stack holds at least one entry from the constructor on, which top() relies on. A small
 * separate class at the end holds a loading state and a retry callback.
 */
#include "app/router.h"

#include <QUrl>
#include <QUrlQuery>

#include "app/shell_services.h"
#include "utils/log.h"

namespace tl {
namespace {

// The table's rows fill these fields by position, so their order matters: in the "/settings" row
// the fourth value, "dialog", is the kind. A new field belongs at the end.
struct RouteDef {
    QString pattern;  // full path; ":x" segments are parameters
    QString name;
    QString page;
    QString kind = QStringLiteral("page");
    QString redirect{};
    QString title{};
    QStringList queryParams{};  // query parameters handed to the page (absent → "")
    QStringList optionalQuery{};  // query parameters that stay absent when missing
};

// The table is built once, on the first call. Lookups by path and by name both take the first row
// that fits, so a row with a ":" segment must come after any fixed row whose path it would also
// match, and names must be unique.
const std::vector<RouteDef> &routes() {
    static const std::vector<RouteDef> table = [] {
        std::vector<RouteDef> t;
        auto add = [&](RouteDef d) { t.push_back(std::move(d)); };
        add({"/login", "login", "LoginPage"});
        add({"/qr-scan", "qr_scan", "QrScanLoginPage"});
        add({"/settings", "settings", "SettingsPage", "dialog"});
        const std::pair<const char *, const char *> settings[] = {
            {"account", "AccountSettingsPage"},     {"permissions", "PermissionSettingsPage"}, {"hooks", "HooksSettingsPage"},
            {"plugins", "PluginSettingsPage"},      {"agents", "AgentsSettingsPage"},          {"mcp", "McpSettingsPage"},
            {"domains", "DomainSettingsPage"},      {"experts", "PersonaSettingsPage"},        {"displays", "DisplaysSettingsPage"},
            {"app_general", "AppGeneralSettingsPage"}, {"models", "SettingsModelsPage"},       {"ai_chat", "AiChatSettingsPage"},
            {"remote", "RemoteSettingsPage"},       {"credits", "CreditsSettingsPage"},        {"about", "AboutSettingsPage"},
            {"licenses", "LicensesPage"},           {"whats_new", "WhatsNewPage"},
        };
        // Path and name are both derived from the key: "account" becomes "/settings/account" with
        // the name "settings_account".
        for (const auto &[path, page] : settings) {
            add({QStringLiteral("/settings/") + QString::fromLatin1(path), QStringLiteral("settings_") + QString::fromLatin1(path),
                 QString::fromLatin1(page)});
            if (QLatin1String(path) == QLatin1String("plugins"))
                add({"/settings/plugins/marketplace", "settings_plugins_marketplace", "PluginMarketplacePage"});
            // The detail page's name does not follow the derived scheme: it is
            // "settings_agent_detail", while the list is "settings_agents".
            if (QLatin1String(path) == QLatin1String("agents")) {
                RouteDef detail{"/settings/agents/detail", "settings_agent_detail", "AgentDetailPage"};
                detail.queryParams = {QStringLiteral("type"), QStringLiteral("source")};
                add(detail);
            }
        }
        // The page is empty because resolve() follows the redirect before it returns a match, so
        // this row itself is not shown.
        add({"/orchard", "orchard", "", "page", "/orchard/plants"});
        add({"/orchard/plants", "orchard_plants", "PlantLibraryPage"});
        add({"/orchard/tasks", "orchard_tasks", "DailyTasksPage", "page", "", "日常护理"});
        add({"/orchard/records", "orchard_records", "CareLogsTab", "page", "", "病害诊断"});
        add({"/orchard/groups/:id", "orchard_group", "PlantGroupDetailPage"});
        RouteDef pestTreatment{"/orchard/pest_treatment/:id", "orchard_pest_treatment", "PestTreatmentDetailPage"};
        pestTreatment.queryParams = {QStringLiteral("reportId"), QStringLiteral("treeId")};
        add(pestTreatment);
        add({"/general/episodes", "general_episodes", "GeneralEpisodesPage"});
        add({"/workbench/dev_toolkit", "workbench_dev_toolkit", "DevToolkitPage"});
        add({"/workbench/work_environment_deployment", "workbench_work_environment_deployment", "WorkEnvironmentDeploymentPage"});
        add({"/cooking", "cooking", "", "page", "/cooking/recipes"});
        add({"/cooking/recipes", "cooking_recipes", "CookingRecipeLibraryPage"});
        add({"/cooking/recipes/:id", "cooking_detail", "CookingRecipeDetailPage"});
        add({"/cooking/appliances", "cooking_appliances", "KitchenAppliancesPage"});
        add({"/cooking/condiments", "cooking_condiments", "CondimentInventoryPage"});
        add({"/trees/:id", "tree_detail", "TreeDetailPage"});
        // The protocol bundle pages: the library and a bundle's detail for a tree, the user's own
        // bundles and the editor (an existing bundle by its id).
        for (RouteDef bundlePage : {RouteDef{"/orchard/bundles", "orchard_bundles", "ProtocolBundleBrowserPage"},
                                    RouteDef{"/orchard/bundle/:id", "orchard_bundle", "ProtocolBundleDetailPage"}}) {
            bundlePage.queryParams = {QStringLiteral("treeId")};
            add(bundlePage);
        }
        RouteDef bundleEditor{"/orchard/bundle_editor", "orchard_bundle_editor", "ProtocolBundleEditorPage"};
        bundleEditor.queryParams = {QStringLiteral("bundleId")};
        add(bundleEditor);
        add({"/orchard/my_bundles", "orchard_my_bundles", "MyProtocolBundlesPage"});
        RouteDef recipe{"/orchard/recipe/:id", "orchard_recipe", "RecipeDetailPage"};
        recipe.queryParams = {QStringLiteral("treeId"), QStringLiteral("kind")};
        add(recipe);
        RouteDef recipes{"/orchard/recipes/:kind", "orchard_recipes", "RecipeBrowserPage"};
        recipes.queryParams = {QStringLiteral("treeId")};
        add(recipes);
        RouteDef recipeEditor{"/orchard/recipe_editor", "orchard_recipe_editor", "RecipeEditorPage"};
        recipeEditor.queryParams = {QStringLiteral("kind"), QStringLiteral("recipeId"), QStringLiteral("treeId")};
        add(recipeEditor);
        add({"/friends", "friends_list", "ContactsPage"});
        add({"/friends/new", "friends_new", "NewFriendsPage"});
        add({"/friends/search", "friends_search", "FriendSearchPage"});
        add({"/friends/chat/:friendId", "friends_chat", "FriendChatPage"});
        add({"/friends/profile/:friendId", "friends_profile", "FriendProfilePage"});
        add({"/friends/info/:friendId", "friends_info", "FriendInfoDetailPage"});
        RouteDef request{"/friends/request/:friendId", "friends_request", "FriendRequestPage"};
        // Optional, so the page can tell a missing prefill from an empty one.
        request.optionalQuery = {QStringLiteral("prefill")};
        add(request);
        add({"/friends/edit_remark/:friendId", "friends_edit_remark", "EditRemarkPage"});
        // "/" has no segments at all, so this row matches just the root and does not catch unknown
        // paths.
        add({"/", "chat_home", "MainPage", "none"});
        add({"/c/:conversationId", "chat_conversation", "MainPage", "none"});
        return t;
    }();
    return table;
}

// Compares segment by segment and needs equal counts. "/friends/chat/:friendId" against
// "/friends/chat/a%20b" gives friendId "a b"; "/trees/" has one segment and does not fit
// "/trees/:id". Empty segments are dropped, so doubled slashes make no difference. An empty map is
// still a match; nullopt means none.
std::optional<QVariantMap> matchPattern(const QString &pattern, const QString &path) {
    const QStringList want = pattern.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList have = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (want.size() != have.size()) return std::nullopt;
    QVariantMap params;
    for (int i = 0; i < want.size(); ++i) {
        if (want[i].startsWith(QLatin1Char(':'))) {
            if (have[i].isEmpty()) return std::nullopt;
            // Decoded after the split, so an encoded slash (%2F) inside a value does not become a
            // separator.
            params.insert(want[i].mid(1), QUrl::fromPercentEncoding(have[i].toUtf8()));
        } else if (want[i] != have[i]) {
            return std::nullopt;
        }
    }
    return params;
}

// The error page is an ordinary stack entry. Its name stays empty, so go() does not take it for a
// conversation.
RouteMatch errorMatch(const QString &location, const QString &error) {
    RouteMatch m;
    m.location = location;
    m.path = location.section(QLatin1Char('?'), 0, 0);
    m.page = QStringLiteral("ErrorPage");
    m.kind = QStringLiteral("page");
    m.error = error;
    return m;
}

}  // namespace

// A null auth counts as signed out. The first entry is resolved like any other, so without a
// session the application starts on the sign-in page.
AppRouter::AppRouter(AuthSource *auth, QObject *parent) : QObject(parent), _auth(auth) {
    if (auth) connect(auth, &AuthSource::authStateChanged, this, &AppRouter::refresh);
    _stack.push_back(resolve(QStringLiteral("/")));
    logLine(QStringLiteral("[router] location ") + _stack.back().location);
}

std::optional<RouteMatch> AppRouter::match(const QString &location) {
    const QUrl url(location);
    // Cut from the raw string rather than taken from the QUrl, so it is still percent-encoded when
    // matchPattern splits it.
    QString path = location.section(QLatin1Char('?'), 0, 0);
    // "/login/" becomes "/login" here; resolve() compares the path with that exact text. The root
    // keeps its slash.
    if (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    const QUrlQuery query(url.query());
    for (const auto &def : routes()) {
        const auto params = matchPattern(def.pattern, path);
        if (!params) continue;
        RouteMatch m;
        m.location = location;
        m.path = path;
        m.name = def.name;
        m.page = def.page;
        m.kind = def.kind;
        m.title = def.title;
        m.params = *params;
        // For "/orchard/pest_treatment/7?treeId=3" the page gets id "7", treeId "3" and reportId
        // "".
        for (const auto &q : def.queryParams)
            m.params.insert(q, query.queryItemValue(q, QUrl::FullyDecoded));
        for (const auto &q : def.optionalQuery)
            if (query.hasQueryItem(q)) m.params.insert(q, query.queryItemValue(q, QUrl::FullyDecoded));
        // The redirect is not followed here; it travels under a reserved key that resolve() reads.
        if (!def.redirect.isEmpty()) m.params.insert(QStringLiteral("__redirect"), def.redirect);
        return m;
    }
    return std::nullopt;
}

// The result describes the place reached, not the one asked for. Signed out, "/settings" turns
// into "/login" on the first pass and the second returns the login page with location "/login".
// The first request is not remembered: after signing in, refresh() resolves "/login" and leads to
// "/".
RouteMatch AppRouter::resolve(const QString &location) const {
    QString current = location;
    // The bound is inclusive: with a limit of 5 there are six passes, so a chain of five redirects
    // still arrives and a sixth redirect ends in the error page.
    for (int hop = 0; hop <= kRedirectLimit; ++hop) {
        const auto m = match(current);
        // Checked before the sign-in rule, so an unknown location shows the error page even
        // without a session.
        if (!m) return errorMatch(location, QStringLiteral("no routes for location: ") + current);
        const bool signedIn = _auth && _auth->signedIn();
        QString next;
        // The sign-in rule comes before the table's own redirect: signed out, "/orchard" goes
        // straight to "/login" without passing "/orchard/plants".
        if (!signedIn && m->path != QStringLiteral("/login")) next = QStringLiteral("/login");
        else if (signedIn && m->path == QStringLiteral("/login")) next = QStringLiteral("/");
        else if (m->params.contains(QStringLiteral("__redirect"))) next = m->params.value(QStringLiteral("__redirect")).toString();
        // The MCP page is always reachable here (MCP is always available).
        if (next.isEmpty()) return *m;
        current = next;
    }
    return errorMatch(location, QStringLiteral("too many redirects: ") + location);
}

// The reverse of matchPattern: "friends_chat" with friendId "a/b" gives "/friends/chat/a%2Fb",
// which matches back to "a/b". Entries of params that the pattern does not name are ignored, not
// added as a query.
std::optional<QString> AppRouter::locationForName(const QString &name, const QVariantMap &params) {
    for (const auto &def : routes()) {
        if (def.name != name) continue;
        QStringList parts;
        for (const auto &seg : def.pattern.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (seg.startsWith(QLatin1Char(':'))) {
                const QString v = params.value(seg.mid(1)).toString();
                // An empty value would drop out as a segment and the location would no longer
                // match its own route.
                if (v.isEmpty()) return std::nullopt;
                parts << QString::fromUtf8(QUrl::toPercentEncoding(v));
            } else {
                parts << seg;
            }
        }
        return QStringLiteral("/") + parts.join(QLatin1Char('/'));
    }
    return std::nullopt;
}

// The stack must not be empty, since its last entry is read below. freshPage raises the serial
// that makes the view build a new page object; without it the current page stays and sees its
// changed params.
void AppRouter::setStack(std::vector<RouteMatch> stack, bool freshPage) {
    const bool sameMain = !freshPage;
    _stack = std::move(stack);
    if (!sameMain) ++_pageSerial;
    logLine(QStringLiteral("[router] location ") + _stack.back().path);
    Q_EMIT changed();
}

// Replaces the whole stack with a single entry. From "/c/1" to "/c/2" the serial stays the same;
// from "/" to "/c/1", or with other pages open above, it goes up.
void AppRouter::go(const QString &location) {
    RouteMatch next = resolve(location);
    // Between two conversation locations the same main page stays and takes the new id.
    const bool keepPage = _stack.size() == 1 && top().name == QStringLiteral("chat_conversation") &&
                          next.name == QStringLiteral("chat_conversation");
    setStack({std::move(next)}, !keepPage);
}

// The location is resolved here too, so a redirect decides what lands on top: signed out, that is
// the sign-in page.
void AppRouter::push(const QString &location) {
    auto stack = _stack;
    stack.push_back(resolve(location));
    setStack(std::move(stack), true);
}

void AppRouter::replace(const QString &location) {
    auto stack = _stack;
    stack.back() = resolve(location);
    setStack(std::move(stack), true);
}

// An unknown name and a missing path parameter both end on the error page here, whereas
// pushNamed() leaves the stack as it is.
void AppRouter::goNamed(const QString &name, const QVariantMap &params) {
    if (const auto loc = locationForName(name, params)) go(*loc);
    else setStack({errorMatch(name, QStringLiteral("no route named ") + name)}, true);
}

void AppRouter::pushNamed(const QString &name, const QVariantMap &params) {
    if (const auto loc = locationForName(name, params)) push(*loc);
}

void AppRouter::pop() {
    // The last entry stays, because top() reads the end of the stack unchecked.
    if (_stack.size() <= 1) return;
    auto stack = _stack;
    stack.pop_back();
    setStack(std::move(stack), true);
}

void AppRouter::back() {
    if (canPop()) pop();
    else go(QStringLiteral("/"));
}

// Authentication events that change nothing for the top page leave the stack and the page's state
// alone. When the result differs, the whole stack is replaced: signing out with three pages open
// leaves the sign-in page alone. Entries below the top are not examined.
void AppRouter::refresh() {
    RouteMatch again = resolve(top().location);
    if (again == top()) return;
    setStack({std::move(again)}, true);
}

void SettingsReadyGate::setState(const QString &state) {
    if (_state == state) return;
    _state = state;
    Q_EMIT stateChanged();
}

// Does nothing until a callback is set. The state is not changed here; that is left to the
// callback's owner, through setState().
void SettingsReadyGate::retry() {
    if (onRetry) onRetry();
}

}  // namespace tl
