/*
 * Carries one permission update to the place its source names. `apply` turns added and removed
 * rules into a `RuleChange` and hands it to the conversation, the user settings or a project-bound
 * layer, and all three get their new rule set from `changeRules`. User settings are changed
 * through their controller and then flushed, while a layer is loaded as a whole JSON document,
 * edited and saved again. Modes take the same three ways, and directories go to the projects
 * controller or the conversation. A dependency that was not given makes its step do nothing
 * instead of failing.
 */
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

// The pointer leads into `set`, so it holds only as long as that set does. An unknown name gives
// nullptr, which callers take as nothing to change.
QList<PermissionRule> *bucketOf(PermissionRuleSet &set, const QString &bucket) {
    if (bucket == QLatin1String("allow")) return &set.allow;
    if (bucket == QLatin1String("deny")) return &set.deny;
    if (bucket == QLatin1String("ask")) return &set.ask;
    return nullptr;
}

// Writes rules in the text form that `permissionRuleValueFromString` reads back when the layer is
// loaded again.
Json ruleTexts(const QList<PermissionRule> &rules) {
    Json out = Json::array();
    for (const auto &r : rules) out.push_back(permissionRuleValueToString(r));
    return out;
}

}  // namespace

// Present rules keep their places and new ones go to the end, which `applyToSession` relies on.
// The identities grow during the loop, so repeats inside `rules` are dropped too: a bucket with A
// given A, B, B ends as A, B.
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

// Compares tool name and content as they stand, not the normalized identity used for adding. Every
// matching copy goes, and the other rules keep their order.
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

// The coroutines below take their inputs by reference to the caller's frame and keep lambdas
// with captured values out of awaited expressions: the compiler in use mishandles such
// temporaries inside coroutines.

UserSettingsController *PermissionUpdateApplier::userController() const {
    // A given scope decides alone: when it has no controller, the callback is not asked.
    if (_d.settings) return _d.settings->controller();
    return _d.controller ? _d.controller() : nullptr;
}

// False means that there is no controller and nothing was changed, so callers skip the flush.
bool PermissionUpdateApplier::changeUserPermissions(const std::function<void(PermissionsSettings &)> &change) {
    UserSettingsController *controller = userController();
    if (!controller) return false;
    controller->updateValue([&](UserSettings s) {
        change(s.permissions);
        return s;
    });
    return true;
}

QCoro::Task<void> PermissionUpdateApplier::flushUser() {
    UserSettingsController *controller = userController();
    if (controller) co_await controller->flush();
}

PermissionRuleSet PermissionUpdateApplier::changeRules(const PermissionRuleSet &set, const RuleChange &change) {
    return change.add ? addRulesToSet(set, change.bucket, change.rules) : removeRulesFromSet(set, change.bucket, change.rules);
}

// A read, change and write of the whole layer document. Without a user id or a store it ends
// quietly and writes nothing.
QCoro::Task<void> PermissionUpdateApplier::rewriteLayerRules(const SettingSource &layer, const QString &projectId,
                                                             const RuleChange &change) {
    const auto uid = _d.currentUserId ? _d.currentUserId() : std::nullopt;
    if (!uid || uid->isEmpty() || !_d.store) co_return;
    // This copy keeps the store alive while the coroutine is suspended in the load and the save.
    auto store = _d.store;
    // A layer without a document starts as an empty object, so the first rule creates it.
    Json doc = (co_await store->load(layer, projectId, *uid)).value_or(Json::object());
    const Json old = doc.contains("permissions") ? doc["permissions"] : Json();
    PermissionRuleSet current;
    if (old.is_object()) {
        for (const char *bucket : {"allow", "deny", "ask"}) {
            const auto it = old.find(bucket);
            if (it == old.end() || it->is_null()) continue;
            // Thrown before anything is saved, so a malformed document stays as it was stored.
            if (!it->is_array()) throw SettingsTypeError(QStringLiteral("permissions.%1 is not a list").arg(QLatin1String(bucket)));
            QList<PermissionRule> *list = bucketOf(current, QLatin1String(bucket));
            for (const Json &e : *it)
                if (e.is_string()) list->append(permissionRuleValueFromString(fromStd(e.get<std::string>())));
        }
    }
    const PermissionRuleSet next = changeRules(current, change);
    // Starting from the old object keeps its other keys, such as `defaultMode`. Anything that is
    // not an object is replaced by a new one.
    Json permissions = old.is_object() ? old : Json::object();
    permissions["allow"] = ruleTexts(next.allow);
    permissions["deny"] = ruleTexts(next.deny);
    permissions["ask"] = ruleTexts(next.ask);
    doc["permissions"] = std::move(permissions);
    co_await store->save(layer, std::move(doc), projectId, *uid);
}

// Changes only `defaultMode`: the rule lists are carried over as raw JSON, without being parsed or
// checked as in `rewriteLayerRules`.
QCoro::Task<void> PermissionUpdateApplier::rewriteLayerMode(const SettingSource &layer, const QString &projectId,
                                                            const QString &mode) {
    const auto uid = _d.currentUserId ? _d.currentUserId() : std::nullopt;
    if (!uid || uid->isEmpty() || !_d.store) co_return;
    auto store = _d.store;
    Json doc = (co_await store->load(layer, projectId, *uid)).value_or(Json::object());
    Json permissions = doc.contains("permissions") && doc["permissions"].is_object() ? doc["permissions"] : Json::object();
    permissions["defaultMode"] = mode;
    doc["permissions"] = std::move(permissions);
    co_await store->save(layer, std::move(doc), projectId, *uid);
}

void PermissionUpdateApplier::applyToSession(const RuleChange &change, const QString &sessionId) {
    SessionRulesController *rules = _d.sessions ? _d.sessions->sessionRules(sessionId) : nullptr;
    if (!rules) return;
    if (change.add) {
        // Adding only appends, so the rules of `next` from the old size on are exactly the new
        // ones. With two rules present and three coming in, one of them known, `next` holds four
        // and the loop sets the state twice, for indexes 2 and 3.
        PermissionRuleSet next = changeRules(rules->state(), change);
        PermissionRuleSet growing = rules->state();
        QList<PermissionRule> *from = bucketOf(next, change.bucket);
        QList<PermissionRule> *to = bucketOf(growing, change.bucket);
        if (!from || !to) return;
        // One change of the layer for every appended rule.
        for (qsizetype i = to->size(); i < from->size(); ++i) {
            to->append(from->at(i));
            rules->setState(growing);
        }
        return;
    }
    // Must be worked out before `clear`, which empties the state it is read from. The remaining
    // rules are then put back one at a time, first allow, then deny, then ask.
    const PermissionRuleSet next = changeRules(rules->state(), change);
    rules->clear();
    PermissionRuleSet rebuilt;
    for (const auto &r : next.allow) rules->setState(rebuilt = rebuilt.appendAllow(r));
    for (const auto &r : next.deny) rules->setState(rebuilt = rebuilt.appendDeny(r));
    for (const auto &r : next.ask) rules->setState(rebuilt = rebuilt.appendAsk(r));
}

// Both parameters are taken by value so that they live in the coroutine's frame: `destination` and
// the `u` pointers lead into `update` and are still used after a suspension.
QCoro::Task<void> PermissionUpdateApplier::apply(PermissionUpdate update, QString sessionId) {
    RuleChange change;
    const PermissionRuleSource *destination = nullptr;
    if (const auto *u = std::get_if<AddRulesUpdate>(&update)) {
        change = RuleChange{true, u->bucket, u->rules};
        destination = &u->source;
    } else if (const auto *u = std::get_if<RemoveRulesUpdate>(&update)) {
        change = RuleChange{false, u->bucket, u->rules};
        destination = &u->source;
    }
    // Set only for the two rule updates, which are finished in this block. The other kinds go on
    // to the chain below.
    if (destination) {
        if (std::holds_alternative<SessionSource>(*destination)) {
            applyToSession(change, sessionId);
        } else if (std::holds_alternative<UserSource>(*destination)) {
            const bool changed = changeUserPermissions([&](PermissionsSettings &p) {
                // The change is worked out from the rules the controller hands in at that moment,
                // then all three lists are written back.
                const PermissionRuleSet next = changeRules(p.rules(), change);
                p.allow = next.allow;
                p.deny = next.deny;
                p.ask = next.ask;
            });
            if (changed) co_await flushUser();
        } else {
            // Both project-bound layers: nothing creates a removal for the local layer today; it
            // does there what it does to the project layer.
            const bool local = std::holds_alternative<LocalSource>(*destination);
            const SettingSource layer = local ? SettingSource::localSettings : SettingSource::projectSettings;
            const QString projectId = local ? std::get<LocalSource>(*destination).projectId
                                            : std::get<ProjectSource>(*destination).projectId;
            co_await rewriteLayerRules(layer, projectId, change);
        }
        co_return;
    }
    if (const auto *u = std::get_if<SetModeUpdate>(&update)) {
        // The user settings and the layers store the mode by this name, while a conversation gets
        // the enum value itself.
        const QString mode = permissionModeWireName(u->mode);
        if (std::holds_alternative<SessionSource>(u->source)) {
            if (_d.sessions) _d.sessions->setSessionMode(sessionId, u->mode);
        } else if (std::holds_alternative<UserSource>(u->source)) {
            if (changeUserPermissions([&](PermissionsSettings &p) { p.defaultMode = mode; })) co_await flushUser();
        } else {
            const bool local = std::holds_alternative<LocalSource>(u->source);
            const SettingSource layer = local ? SettingSource::localSettings : SettingSource::projectSettings;
            const QString projectId = local ? std::get<LocalSource>(u->source).projectId : std::get<ProjectSource>(u->source).projectId;
            co_await rewriteLayerMode(layer, projectId, mode);
        }
    } else if (const auto *u = std::get_if<AddDirectoriesUpdate>(&update)) {
        // Awaited one by one, because each call reads the project's state, adds its directory and
        // writes the state back.
        if (_d.projects)
            for (const QString &dir : u->directories) co_await _d.projects->addWorkingDirectory(u->projectId, dir);
    } else if (const auto *u = std::get_if<RemoveDirectoriesUpdate>(&update)) {
        if (_d.projects)
            for (const QString &dir : u->directories) co_await _d.projects->removeWorkingDirectory(u->projectId, dir);
    } else if (const auto *u = std::get_if<AddSessionDirectoriesUpdate>(&update)) {
        if (_d.sessions) _d.sessions->addSessionDirectories(sessionId, u->paths);
    } else if (const auto *u = std::get_if<SetAutoModeRulesUpdate>(&update)) {
        // The three lists replace the old ones and are not merged with them, so an empty list in
        // the update clears the stored one.
        const bool changed = changeUserPermissions([&](PermissionsSettings &p) {
            p.autoMode.allow = u->autoMode.allow;
            p.autoMode.softDeny = u->autoMode.softDeny;
            p.autoMode.environment = u->autoMode.environment;
        });
        if (changed) co_await flushUser();
    }
}

QCoro::Task<void> PermissionUpdateApplier::applyAll(QList<PermissionUpdate> updates) {
    // Each update is finished before the next begins, so a second change to the same layer loads
    // the document the first one saved.
    for (const PermissionUpdate &u : updates) co_await apply(u);
}

}  // namespace tl
