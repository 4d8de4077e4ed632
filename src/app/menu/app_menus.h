#pragma once
// The application's menu bar, declared once as menus of command items, separators, submenus,
// native items and computed slots, and turned into a snapshot of menu nodes for the current
// context keys and recent conversations.
#include <QString>
#include <QVariant>

#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "app/menu/app_commands.h"
#include "models/conversation_entity.h"

namespace tl {

enum class AppNativeMenuRole {
    services, hide, hideOtherApplications, showAllApplications, toggleFullScreen, minimize, zoom,
    arrangeInFront, emojiSymbols
};
QString nativeRoleWireName(AppNativeMenuRole role);
QString nativeRoleTitle(AppNativeMenuRole role);

struct MenuNode;
using MenuNodes = std::vector<MenuNode>;

struct MenuCommandNode {
    QString commandId;
    QString title;
    bool enabled = true;
    std::optional<KeyActivator> shortcut;
    std::optional<bool> checked;
    QVariant arguments;
    bool operator==(const MenuCommandNode &) const = default;
};
struct MenuSubmenuNode {
    QString title;
    MenuNodes children;
    bool operator==(const MenuSubmenuNode &) const;
};
struct MenuSeparatorNode {
    bool operator==(const MenuSeparatorNode &) const = default;
};
struct MenuNativeNode {
    AppNativeMenuRole role = AppNativeMenuRole::services;
    bool enabled = true;
    bool operator==(const MenuNativeNode &) const = default;
};

struct MenuNode {
    std::variant<MenuCommandNode, MenuSubmenuNode, MenuSeparatorNode, MenuNativeNode> value;
    bool operator==(const MenuNode &) const = default;
    bool isSeparator() const { return std::holds_alternative<MenuSeparatorNode>(value); }
};

struct AppMenuEntry {
    AppCondition visibleWhen;
    QString commandId;
    QString submenuTitle;
    std::vector<AppMenuEntry> children;
    QString inlineSlot;
    QString dynamicSlot;
    QString dynamicTitle;
    std::optional<AppNativeMenuRole> nativeRole;
};

struct AppMenuDeclaration {
    QString id;
    QString title;
    std::vector<AppMenuEntry> entries;
    int order = 0;
};

struct RecentMenuConversation {
    QString id;
    QString title;
    bool operator==(const RecentMenuConversation &) const = default;
};

/// A conversation of the active project as the recent-conversations list sees it.
struct MenuConversationInfo {
    QString id;
    QString title;
    qint64 lastMessageAtMs = 0;
};

const std::vector<AppMenuDeclaration> &appMenuDeclarations();
MenuNodes buildMenuNodes(const std::vector<AppMenuDeclaration> &declarations, const AppContextKeys &keys,
                         const std::map<QString, MenuNodes> &lists);
/// The snapshot: the computed lists "file.recent" and "help.update" and the declarations.
MenuNodes appMenuSnapshot(const AppContextKeys &keys, const std::vector<RecentMenuConversation> &recent);
/// The conversations of a list as the recent-conversations list sees them.
std::vector<MenuConversationInfo> menuConversationInfos(const std::vector<ConversationEntity> &conversations);
/// The ten conversations with the newest last message, titles shortened in the middle.
std::vector<RecentMenuConversation> recentMenuConversations(bool signedIn,
                                                            const std::optional<std::vector<MenuConversationInfo>> &conversations);
QString truncateMiddle(const QString &text);
void dropDanglingSeparators(MenuNodes &nodes);

}  // namespace tl
