#pragma once
// Every hook the system knows, in four layers: internal hooks (code of the system), user hooks
// (each conversation's captured settings), plugin hooks and session hooks (registered while a
// conversation runs by skills, slash commands and agents).
#include <QHash>
#include <QString>

#include <map>
#include <optional>

#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_dispatcher.h"

namespace tl {

using HookEventMap = std::map<HookEvent, HookConfigList>;

/// What a caller hands to the dispatcher for one event in one conversation. Session hooks are
/// not part of it: the dispatcher fetches them itself.
struct HookEventBundle {
    InternalHookList internal;
    HookConfigList user;
    HookConfigList plugin;
    bool isEmpty() const { return internal.empty() && user.empty() && plugin.empty(); }
};

class HookRegistry {
public:
    HookRegistry();

    /// Files the entry under PostSampling (every internal hook is one); an entry with the same
    /// name is replaced in place.
    void registerInternal(InternalHookEntry entry);
    const InternalHookList &internalHooks(HookEvent event) const;

    /// Replaces the conversation's user layer: known events only, groups flattened in order,
    /// the first configuration of each dedup key kept.
    void updateUserHooks(const QString &sessionId, const HooksSettings &hooksSettings);
    void clearUserHooks(const QString &sessionId);

    void updatePluginHooks(HookEventMap hooks);

    /// Appends session hooks (a skill's, a prompt command's or an agent's). With a skill root,
    /// "${ZAZOVA_PLUGIN_ROOT}" and "${TL_PLUGIN_ROOT}" become that root and it is the plugin root.
    void registerSkillHooks(const QString &sessionId, const HooksSettings &hooksSettings,
                            const std::optional<QString> &skillRoot = std::nullopt);
    /// Removes this very configuration object (not an equal one) from the conversation.
    void removeSessionHook(const QString &sessionId, const HookConfigPtr &config);
    void clearSessionHooks(const QString &sessionId);
    HookConfigList sessionHooksFor(HookEvent event, const QString &sessionId) const;

    HookEventBundle bundleFor(HookEvent event, const QString &sessionId) const;

    /// Drops every layer (tests).
    void resetForTesting();

private:
    std::map<HookEvent, InternalHookList> _internalHooks;
    QHash<QString, HookEventMap> _userLayers;
    HookEventMap _pluginHooks;
    QHash<QString, HookEventMap> _sessionHooks;
};

/// The process-wide registry, created on first use.
HookRegistry &globalHookRegistry();

}  // namespace tl
