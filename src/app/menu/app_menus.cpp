/*
 * Builds the menu bar as a tree of nodes from a fixed set of declarations, the context keys and
 * two computed lists. appMenuSnapshot fills the lists by slot name, buildMenuNodes sorts the
 * declarations, and buildSubmenu and buildNodes call each other to resolve the entries, asking the
 * command registries for title, shortcut and state. Hidden entries and empty lists can leave
 * separators without neighbours, so each level is tidied after it is assembled. The recent
 * conversations are sorted, limited and shortened beforehand by separate helpers whose result is
 * passed in.
 */
#include "app/menu/app_menus.h"

#include <algorithm>

namespace tl {
namespace {

AppMenuEntry cmd(const QString &id, AppCondition visible = {}) {
    AppMenuEntry e;
    e.commandId = id;
    e.visibleWhen = std::move(visible);
    return e;
}
// An entry with no field set is what buildNodes turns into a separator.
AppMenuEntry sep() { return AppMenuEntry{}; }
AppMenuEntry native(AppNativeMenuRole role) {
    AppMenuEntry e;
    e.nativeRole = role;
    return e;
}

// Declared ahead because buildSubmenu and buildNodes call each other.
MenuNodes buildNodes(const AppMenuEntry &entry, const AppContextKeys &keys, const std::map<QString, MenuNodes> &lists);

MenuSubmenuNode buildSubmenu(const QString &title, const std::vector<AppMenuEntry> &entries, const AppContextKeys &keys,
                             const std::map<QString, MenuNodes> &lists) {
    MenuSubmenuNode menu;
    menu.title = title;
    for (const auto &entry : entries) {
        MenuNodes nodes = buildNodes(entry, keys, lists);
        menu.children.insert(menu.children.end(), nodes.begin(), nodes.end());
    }
    // Has to wait until all entries are in: only then is it known which separators ended up at an
    // edge or side by side.
    dropDanglingSeparators(menu.children);
    return menu;
}

// Works on a copy, as the lists are shared and const. A missing key gives the same result as an
// empty list.
MenuNodes trimmed(const std::map<QString, MenuNodes> &lists, const QString &key) {
    auto it = lists.find(key);
    if (it == lists.end()) return {};
    MenuNodes copy = it->second;
    dropDanglingSeparators(copy);
    return copy;
}

// Turns one entry into zero, one or several nodes. The first field that is set decides the kind,
// in the order of the checks below, so an entry with both a commandId and a submenuTitle becomes a
// command.
MenuNodes buildNodes(const AppMenuEntry &entry, const AppContextKeys &keys, const std::map<QString, MenuNodes> &lists) {
    // A failing visibleWhen removes the entry altogether, whereas a command whose own condition
    // fails stays in the menu, disabled.
    if (entry.visibleWhen && !entry.visibleWhen(keys)) return {};
    if (!entry.commandId.isEmpty()) {
        const AppCommand *command = AppCommandRegistry::maybeFind(entry.commandId);
        // An id the registry does not find drops the item silently, so a mistyped id in the
        // declarations shows up only as a missing entry.
        if (!command) return {};
        return {MenuNode{MenuCommandNode{command->id, command->title, command->isEnabled(keys),
                                         AppKeybindingRegistry::shortcutFor(command->id, keys), command->checkedIn(keys), {}}}};
    }
    if (!entry.submenuTitle.isEmpty()) return {MenuNode{buildSubmenu(entry.submenuTitle, entry.children, keys, lists)}};
    // An inline slot puts its items directly among the neighbours; a dynamic slot wraps them in a
    // submenu of their own.
    if (!entry.inlineSlot.isEmpty()) return trimmed(lists, entry.inlineSlot);
    if (!entry.dynamicSlot.isEmpty()) {
        MenuNodes items = trimmed(lists, entry.dynamicSlot);
        // A dynamic submenu without items disappears, unlike a declared submenu, which stays even
        // when its children are all hidden.
        if (items.empty()) return {};
        return {MenuNode{MenuSubmenuNode{entry.dynamicTitle, std::move(items)}}};
    }
    if (entry.nativeRole) return {MenuNode{MenuNativeNode{*entry.nativeRole, true}}};
    return {MenuNode{MenuSeparatorNode{}}};
}

}  // namespace

// Defined here, where MenuNode is complete, since comparing the children needs its operator. The
// comparison descends the whole tree, and AppMenuHost relies on it to detect changes.
bool MenuSubmenuNode::operator==(const MenuSubmenuNode &other) const {
    return title == other.title && children == other.children;
}

// These strings are part of the menu protocol and do not always match the enumerator:
// showAllApplications goes out as "unhide". A new role needs a case here and in nativeRoleTitle,
// otherwise both return an empty string.
QString nativeRoleWireName(AppNativeMenuRole role) {
    switch (role) {
    case AppNativeMenuRole::services: return QStringLiteral("services");
    case AppNativeMenuRole::hide: return QStringLiteral("hide");
    case AppNativeMenuRole::hideOtherApplications: return QStringLiteral("hideOthers");
    case AppNativeMenuRole::showAllApplications: return QStringLiteral("unhide");
    case AppNativeMenuRole::toggleFullScreen: return QStringLiteral("toggleFullScreen");
    case AppNativeMenuRole::minimize: return QStringLiteral("minimize");
    case AppNativeMenuRole::zoom: return QStringLiteral("zoom");
    case AppNativeMenuRole::arrangeInFront: return QStringLiteral("arrangeInFront");
    case AppNativeMenuRole::emojiSymbols: return QStringLiteral("emojiSymbols");
    }
    return {};
}

QString nativeRoleTitle(AppNativeMenuRole role) {
    switch (role) {
    case AppNativeMenuRole::services: return QStringLiteral("服务");
    case AppNativeMenuRole::hide: return QStringLiteral("隐藏");
    case AppNativeMenuRole::hideOtherApplications: return QStringLiteral("隐藏其他");
    case AppNativeMenuRole::showAllApplications: return QStringLiteral("显示全部");
    case AppNativeMenuRole::toggleFullScreen: return QStringLiteral("进入全屏幕");
    case AppNativeMenuRole::minimize: return QStringLiteral("最小化");
    case AppNativeMenuRole::zoom: return QStringLiteral("缩放");
    case AppNativeMenuRole::arrangeInFront: return QStringLiteral("前置全部窗口");
    case AppNativeMenuRole::emojiSymbols: return QStringLiteral("表情与符号");
    }
    return {};
}

const std::vector<AppMenuDeclaration> &appMenuDeclarations() {
    // Built once on first use and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<AppMenuDeclaration> declarations = [] {
        using R = AppNativeMenuRole;
        AppMenuEntry recent;
        // The slot names here and in the update entry must equal the keys that appMenuSnapshot
        // fills; a name without a list yields no items.
        recent.dynamicSlot = QStringLiteral("file.recent");
        recent.dynamicTitle = QStringLiteral("最近会话");
        AppMenuEntry appearance;
        appearance.submenuTitle = QStringLiteral("外观");
        appearance.children = {cmd(QStringLiteral("app.toggleExplorer")), cmd(QStringLiteral("app.toggleChat")), sep(),
                               cmd(QStringLiteral("app.toggleBreadcrumbs"))};
        AppMenuEntry update;
        update.inlineSlot = QStringLiteral("help.update");
        // The last number of each menu is its sort order. The gaps leave room, so a menu with
        // order 15 would come between file and edit.
        return std::vector<AppMenuDeclaration>{
            {QStringLiteral("app"), QStringLiteral("TolvaneEngine"),
             {cmd(QStringLiteral("app.about")), sep(), cmd(QStringLiteral("app.settings")), sep(), native(R::services), sep(),
              native(R::hide), native(R::hideOtherApplications), native(R::showAllApplications), sep(), cmd(QStringLiteral("app.quit"))},
             0},
            {QStringLiteral("file"), QStringLiteral("文件"),
             {cmd(QStringLiteral("app.newChat")), recent, sep(), cmd(QStringLiteral("app.closeWindow"))}, 10},
            {QStringLiteral("edit"), QStringLiteral("编辑"),
             {cmd(QStringLiteral("app.edit.undo")), cmd(QStringLiteral("app.edit.redo")), sep(), cmd(QStringLiteral("app.edit.cut")),
              cmd(QStringLiteral("app.edit.copy")), cmd(QStringLiteral("app.edit.paste")), cmd(QStringLiteral("app.edit.selectAll")), sep(),
              cmd(QStringLiteral("app.findInFiles")), sep(), native(R::emojiSymbols)},
             20},
            {QStringLiteral("view"), QStringLiteral("视图"),
             {cmd(QStringLiteral("app.toggleCodingWorkspace")), sep(), appearance, sep(), cmd(QStringLiteral("app.focusBreadcrumbs")),
              cmd(QStringLiteral("app.focusAndSelectBreadcrumbs")), sep(), native(R::toggleFullScreen)},
             30},
            {QStringLiteral("window"), QStringLiteral("窗口"), {native(R::minimize), native(R::zoom), sep(), native(R::arrangeInFront)}, 40},
            {QStringLiteral("help"), QStringLiteral("帮助"),
             {update, cmd(QStringLiteral("app.checkUpdate"), [](const AppContextKeys &) { return true; }), sep(),
              cmd(QStringLiteral("app.whatsNew")), cmd(QStringLiteral("app.licenses"))},
             50},
        };
    }();
    return declarations;
}

// Removes separators at the start, at the end and directly after another one, on this level only.
// With S for a separator, S A S S B S becomes A S B.
void dropDanglingSeparators(MenuNodes &nodes) {
    // Going backwards keeps the indexes still to be visited valid after an erase, and lets a run
    // at the end vanish one by one, since each separator becomes the last in turn.
    for (int i = int(nodes.size()) - 1; i >= 0; --i) {
        if (i >= int(nodes.size()) || !nodes[i].isSeparator()) continue;
        const bool first = i == 0;
        const bool last = i == int(nodes.size()) - 1;
        const bool afterSeparator = i > 0 && nodes[i - 1].isSeparator();
        if (first || last || afterSeparator) nodes.erase(nodes.begin() + i);
    }
}

MenuNodes buildMenuNodes(const std::vector<AppMenuDeclaration> &declarations, const AppContextKeys &keys,
                         const std::map<QString, MenuNodes> &lists) {
    std::vector<AppMenuDeclaration> sorted = declarations;
    // The sort is stable, so menus with equal order keep the sequence of their declarations.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.order < b.order; });
    MenuNodes menus;
    for (const auto &d : sorted) menus.push_back(MenuNode{buildSubmenu(d.title, d.entries, keys, lists)});
    return menus;
}

MenuNodes appMenuSnapshot(const AppContextKeys &keys, const std::vector<RecentMenuConversation> &recent) {
    std::map<QString, MenuNodes> lists;
    MenuNodes recentNodes;
    // All these items share one command id and differ in their argument, the conversation id. They
    // are built without the registry, so they are always enabled and have no shortcut.
    for (const auto &c : recent)
        recentNodes.push_back(MenuNode{MenuCommandNode{QStringLiteral("app.openConversation"), c.title, true, std::nullopt, std::nullopt, c.id}});
    lists[QStringLiteral("file.recent")] = recentNodes;
    MenuNodes update;
    // Without an update the list stays empty and the inline slot adds nothing. With "1.4.0" the
    // title reads "更新到 v1.4.0…", and the item is disabled while updateBusy is set.
    if (keys.update)
        update.push_back(MenuNode{MenuCommandNode{QStringLiteral("app.installUpdate"), QStringLiteral("更新到 v") + *keys.update + QStringLiteral("…"),
                                                  !keys.updateBusy, std::nullopt, std::nullopt, {}}});
    lists[QStringLiteral("help.update")] = update;
    return buildMenuNodes(appMenuDeclarations(), keys, lists);
}

// Keeps the input order; the time becomes plain milliseconds, which recentMenuConversations sorts
// by.
std::vector<MenuConversationInfo> menuConversationInfos(const std::vector<ConversationEntity> &conversations) {
    std::vector<MenuConversationInfo> out;
    out.reserve(conversations.size());
    for (const ConversationEntity &e : conversations) out.push_back({e.id, e.title, e.lastMessageAt.toMSecsSinceEpoch()});
    return out;
}

std::vector<RecentMenuConversation> recentMenuConversations(bool signedIn,
                                                            const std::optional<std::vector<MenuConversationInfo>> &conversations) {
    // Signed out, no list and an empty list all give an empty result, which makes the recent
    // submenu disappear.
    if (!signedIn || !conversations || conversations->empty()) return {};
    std::vector<MenuConversationInfo> sorted = *conversations;
    // Newest first; conversations with equal times keep their input order, so the menu does not
    // reshuffle between snapshots of the same list.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.lastMessageAtMs > b.lastMessageAtMs; });
    std::vector<RecentMenuConversation> out;
    for (const auto &c : sorted) {
        if (out.size() == 10) break;
        // The placeholder replaces only an empty title; one made of spaces is kept as it is.
        out.push_back({c.id, truncateMiddle(c.title.isEmpty() ? QStringLiteral("未命名对话") : c.title)});
    }
    return out;
}

// Lengths count UTF-16 units. 59 from the start, the ellipsis and 60 from the end make 120, so a
// text of 121 units loses its two middle ones.
QString truncateMiddle(const QString &text) {
    if (text.size() <= 120) return text;
    QString head = text.left(59);
    QString tail = text.right(60);
    // A cut can split a surrogate pair. The half left at the end of the head or the start of the
    // tail is removed, which can make the result slightly shorter than 120.
    if (!head.isEmpty() && head.back().isHighSurrogate()) head.chop(1);
    while (!tail.isEmpty() && tail.front().isLowSurrogate()) tail.remove(0, 1);
    return head + QStringLiteral("…") + tail;
}

}  // namespace tl
