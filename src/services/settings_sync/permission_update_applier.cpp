#include "services/settings_sync/permission_update_applier.h"

#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/user_settings_scope.h"
#include "utils/json.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/permissions/session_rules_controller.h"
#include "utils/settings/settings_errors.h"
#include "utils/settings/user_settings.h"

namespace tl {
namespace {

QList<PermissionRule> *bucketOf(PermissionRuleSet &set, const QString &bucket) {
    if (bucket == QLatin1String("allow")) return &set.allow;
    if (bucket == QLatin1String("deny")) return &set.deny;
    if (bucket == QLatin1String("ask")) return &set.ask;
    return nullptr;
}

Json ruleTexts(const QList<PermissionRule> &rules) {
    Json out = Json::array();
    for (const auto &r : rules) out.push_back(permissionRuleValueToString(r));
    return out;
}

SettingSource layerOf(int layer) { return layer == 0 ? SettingSource::projectSettings : SettingSource::localSettings; }

}  // namespace

PermissionRuleSet addRulesToSet(const PermissionRuleSet &set, const QString &bucket, const QList<PermissionRule> &rules) {
    PermissionRuleSet next = set;
    QList<PermissionRule> *list = bucketOf(next, bucket);
    if (!list) return set;
    QSet<QString> identities;
    for (const auto &r : *list) identities.insert(normalizeRuleIdentity(r));
    for (const auto &r : rules) {
        const QString id = normalizeRuleIdentity(r);
        if (identities.contains(id)) continue;
        identities.insert(id);
        list->append(r);
    }
    return next;
}

PermissionRuleSet removeRulesFromSet(const PermissionRuleSet &set, const QString &bucket, const QList<PermissionRule> &rules) {
    PermissionRuleSet next = set;
    QList<PermissionRule> *list = bucketOf(next, bucket);
    if (!list) return set;
    list->removeIf([&](const PermissionRule &kept) {
        return std::any_of(rules.begin(), rules.end(), [&](const PermissionRule &r) {
            return r.toolName == kept.toolName && r.ruleContent == kept.ruleContent;
        });
    });
    return next;
}

QCoro::Task<void> PermissionUpdateApplier::rewriteUser(std::function<void(PermissionsSettings &)> change) {
    UserSettingsController *controller = _d.settings ? _d.settings->controller() : nullptr;
    if (!controller) co_return;
    controller->updateValue([&](UserSettings s) {
        change(s.permissions);
        return s;
    });
    co_await controller->flush();
}

QCoro::Task<void> PermissionUpdateApplier::rewriteLayerRules(int layer, QString projectId,
                                                             std::function<PermissionRuleSet(const PermissionRuleSet &)> change) {
    const auto uid = _d.currentUserId ? _d.currentUserId() : std::nullopt;
    if (!uid || uid->isEmpty() || !_d.store) co_return;
    auto store = _d.store;
    Json doc = (co_await store->load(layerOf(layer), projectId, *uid)).value_or(Json::object());
    const Json old = doc.contains("permissions") ? doc["permissions"] : Json();
    PermissionRuleSet current;
    if (old.is_object()) {
        for (const char *bucket : {"allow", "deny", "ask"}) {
            const auto it = old.find(bucket);
            if (it == old.end() || it->is_null()) continue;
            if (!it->is_array()) throw SettingsTypeError(QStringLiteral("permissions.%1 is not a list").arg(QLatin1String(bucket)));
            QList<PermissionRule> *list = bucketOf(current, QLatin1String(bucket));
            for (const Json &e : *it)
                if (e.is_string()) list->append(permissionRuleValueFromString(fromStd(e.get<std::string>())));
        }
    }
    const PermissionRuleSet next = change(current);
    Json permissions = old.is_object() ? old : Json::object();
    permissions["allow"] = ruleTexts(next.allow);
    permissions["deny"] = ruleTexts(next.deny);
    permissions["ask"] = ruleTexts(next.ask);
    doc["permissions"] = std::move(permissions);
    co_await store->save(layerOf(layer), std::move(doc), projectId, *uid);
}

QCoro::Task<void> PermissionUpdateApplier::rewriteLayerMode(int layer, QString projectId, QString mode) {
    const auto uid = _d.currentUserId ? _d.currentUserId() : std::nullopt;
    if (!uid || uid->isEmpty() || !_d.store) co_return;
    auto store = _d.store;
    Json doc = (co_await store->load(layerOf(layer), projectId, *uid)).value_or(Json::object());
    Json permissions = doc.contains("permissions") && doc["permissions"].is_object() ? doc["permissions"] : Json::object();
    permissions["defaultMode"] = mode;
    doc["permissions"] = std::move(permissions);
    co_await store->save(layerOf(layer), std::move(doc), projectId, *uid);
}

QCoro::Task<void> PermissionUpdateApplier::apply(PermissionUpdate update, QString sessionId) {
    if (auto *u = std::get_if<AddRulesUpdate>(&update)) {
        const auto add = [u](const PermissionRuleSet &s) { return addRulesToSet(s, u->bucket, u->rules); };
        if (std::holds_alternative<SessionSource>(u->source)) {
            SessionRulesController *rules = _d.sessions ? _d.sessions->sessionRules(sessionId) : nullptr;
            if (!rules) co_return;
            PermissionRuleSet next = add(rules->state());
            PermissionRuleSet growing = rules->state();
            QList<PermissionRule> *from = bucketOf(next, u->bucket);
            QList<PermissionRule> *to = bucketOf(growing, u->bucket);
            if (!from || !to) co_return;
            // One change of the layer for every appended rule.
            for (qsizetype i = to->size(); i < from->size(); ++i) {
                to->append(from->at(i));
                rules->setState(growing);
            }
        } else if (std::holds_alternative<UserSource>(u->source)) {
            co_await rewriteUser([&](PermissionsSettings &p) {
                const PermissionRuleSet next = add(p.rules());
                p.allow = next.allow;
                p.deny = next.deny;
                p.ask = next.ask;
            });
        } else if (auto *proj = std::get_if<ProjectSource>(&u->source)) {
            co_await rewriteLayerRules(0, proj->projectId, add);
        } else if (auto *local = std::get_if<LocalSource>(&u->source)) {
            co_await rewriteLayerRules(1, local->projectId, add);
        }
    } else if (auto *u = std::get_if<RemoveRulesUpdate>(&update)) {
        const auto drop = [u](const PermissionRuleSet &s) { return removeRulesFromSet(s, u->bucket, u->rules); };
        if (std::holds_alternative<SessionSource>(u->source)) {
            SessionRulesController *rules = _d.sessions ? _d.sessions->sessionRules(sessionId) : nullptr;
            if (!rules) co_return;
            const PermissionRuleSet next = drop(rules->state());
            rules->clear();
            PermissionRuleSet rebuilt;
            for (const auto *list : {&next.allow, &next.deny, &next.ask}) {
                for (const auto &r : *list) {
                    if (list == &next.allow) rebuilt = rebuilt.appendAllow(r);
                    else if (list == &next.deny) rebuilt = rebuilt.appendDeny(r);
                    else rebuilt = rebuilt.appendAsk(r);
                    rules->setState(rebuilt);
                }
            }
        } else if (std::holds_alternative<UserSource>(u->source)) {
            co_await rewriteUser([&](PermissionsSettings &p) {
                const PermissionRuleSet next = drop(p.rules());
                p.allow = next.allow;
                p.deny = next.deny;
                p.ask = next.ask;
            });
        } else if (auto *proj = std::get_if<ProjectSource>(&u->source)) {
            co_await rewriteLayerRules(0, proj->projectId, drop);
        } else if (auto *local = std::get_if<LocalSource>(&u->source)) {
            // Nothing creates this today; it does to the local layer what it does to the project layer.
            co_await rewriteLayerRules(1, local->projectId, drop);
        }
    } else if (auto *u = std::get_if<SetModeUpdate>(&update)) {
        const QString mode = permissionModeWireName(u->mode);
        if (std::holds_alternative<SessionSource>(u->source)) {
            if (_d.sessions) _d.sessions->setSessionMode(sessionId, u->mode);
        } else if (std::holds_alternative<UserSource>(u->source)) {
            co_await rewriteUser([&](PermissionsSettings &p) { p.defaultMode = mode; });
        } else if (auto *proj = std::get_if<ProjectSource>(&u->source)) {
            co_await rewriteLayerMode(0, proj->projectId, mode);
        } else if (auto *local = std::get_if<LocalSource>(&u->source)) {
            co_await rewriteLayerMode(1, local->projectId, mode);
        }
    } else if (auto *u = std::get_if<AddDirectoriesUpdate>(&update)) {
        if (_d.projects)
            for (const QString &dir : u->directories) co_await _d.projects->addWorkingDirectory(u->projectId, dir);
    } else if (auto *u = std::get_if<RemoveDirectoriesUpdate>(&update)) {
        if (_d.projects)
            for (const QString &dir : u->directories) co_await _d.projects->removeWorkingDirectory(u->projectId, dir);
    } else if (auto *u = std::get_if<AddSessionDirectoriesUpdate>(&update)) {
        if (_d.sessions) _d.sessions->addSessionDirectories(sessionId, u->paths);
    } else if (auto *u = std::get_if<SetAutoModeRulesUpdate>(&update)) {
        const AutoModeRuleLists lists = u->autoMode;
        co_await rewriteUser([lists](PermissionsSettings &p) {
            p.autoMode.allow = lists.allow;
            p.autoMode.softDeny = lists.softDeny;
            p.autoMode.environment = lists.environment;
        });
    }
}

QCoro::Task<void> PermissionUpdateApplier::applyAll(QList<PermissionUpdate> updates) {
    for (const PermissionUpdate &u : updates) co_await apply(u);
}

}  // namespace tl
