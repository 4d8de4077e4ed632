#include "utils/hooks/hook_registry.h"

#include <QSet>

namespace tl {

namespace {

/// A copy of a command, prompt, agent or HTTP configuration scoped to a skill's directory.
HookConfigPtr _skillScopeHook(const HookConfigPtr &config, const QString &skillRoot);

// Flattens groups in order and keeps the first configuration of each dedup key.
HookConfigList flattenDistinct(const std::vector<HookMatcherGroup> &groups, const std::optional<QString> &skillRoot) {
    HookConfigList out;
    QSet<QString> seen;
    for (const auto &group : groups) {
        for (const auto &config : group.hooks) {
            HookConfigPtr c = skillRoot ? _skillScopeHook(config, *skillRoot) : config;
            const QString key = hookDedupKey(*c);
            if (seen.contains(key)) continue;
            seen.insert(key);
            out.push_back(std::move(c));
        }
    }
    return out;
}

HookConfigPtr _skillScopeHook(const HookConfigPtr &config, const QString &skillRoot) {
    auto copy = cloneWithSubstitutedTexts(*config, [&](QString text) {
        text.replace(QStringLiteral("${ZAZOVA_PLUGIN_ROOT}"), skillRoot);
        text.replace(QStringLiteral("${TL_PLUGIN_ROOT}"), skillRoot);
        return text;
    });
    copy->pluginRoot = skillRoot;
    return copy;
}

}  // namespace

HookRegistry::HookRegistry() { resetForTesting(); }

void HookRegistry::resetForTesting() {
    _internalHooks.clear();
    for (auto event : allHookEvents()) _internalHooks[event] = {};
    _userLayers.clear();
    _pluginHooks.clear();
    _sessionHooks.clear();
}

void HookRegistry::registerInternal(InternalHookEntry entry) {
    auto &list = _internalHooks[HookEvent::postSampling];
    for (auto &existing : list) {
        if (existing.name == entry.name) {
            existing = std::move(entry);
            return;
        }
    }
    list.push_back(std::move(entry));
}

const InternalHookList &HookRegistry::internalHooks(HookEvent event) const { return _internalHooks.at(event); }

void HookRegistry::updateUserHooks(const QString &sessionId, const HooksSettings &hooksSettings) {
    HookEventMap layer;
    for (const auto &[name, groups] : hooksSettings) {
        const auto event = hookEventFromWireName(name);
        if (!event) continue;
        layer[*event] = flattenDistinct(groups, std::nullopt);
    }
    _userLayers.insert(sessionId, std::move(layer));
}

void HookRegistry::clearUserHooks(const QString &sessionId) { _userLayers.remove(sessionId); }

void HookRegistry::updatePluginHooks(HookEventMap hooks) { _pluginHooks = std::move(hooks); }

void HookRegistry::registerSkillHooks(const QString &sessionId, const HooksSettings &hooksSettings,
                                      const std::optional<QString> &skillRoot) {
    if (hooksSettings.empty()) return;
    auto &map = _sessionHooks[sessionId];
    for (const auto &[name, groups] : hooksSettings) {
        const auto event = hookEventFromWireName(name);
        if (!event) continue;
        auto added = flattenDistinct(groups, skillRoot);
        auto list = map[*event];  // a new list: dispatches already running keep theirs
        list.insert(list.end(), added.begin(), added.end());
        map[*event] = std::move(list);
    }
}

void HookRegistry::removeSessionHook(const QString &sessionId, const HookConfigPtr &config) {
    auto it = _sessionHooks.find(sessionId);
    if (it == _sessionHooks.end()) return;
    for (auto e = it->begin(); e != it->end(); ++e) {
        auto &list = e->second;
        auto pos = std::find(list.begin(), list.end(), config);
        if (pos == list.end()) continue;
        HookConfigList shortened = list;
        shortened.erase(shortened.begin() + (pos - list.begin()));
        if (shortened.empty()) it->erase(e);
        else e->second = std::move(shortened);
        return;
    }
}

void HookRegistry::clearSessionHooks(const QString &sessionId) { _sessionHooks.remove(sessionId); }

HookConfigList HookRegistry::sessionHooksFor(HookEvent event, const QString &sessionId) const {
    auto it = _sessionHooks.constFind(sessionId);
    if (it == _sessionHooks.constEnd()) return {};
    auto e = it->find(event);
    return e == it->end() ? HookConfigList{} : e->second;
}

HookEventBundle HookRegistry::bundleFor(HookEvent event, const QString &sessionId) const {
    HookEventBundle bundle;
    bundle.internal = _internalHooks.at(event);
    if (auto p = _pluginHooks.find(event); p != _pluginHooks.end()) bundle.plugin = p->second;
    if (auto layer = _userLayers.constFind(sessionId); layer != _userLayers.constEnd()) {
        if (auto u = layer->find(event); u != layer->end()) bundle.user = u->second;
    }
    return bundle;
}

HookRegistry &globalHookRegistry() {
    static HookRegistry registry;
    return registry;
}

}  // namespace tl
