/*
 * Holds one rule set and sends changes through setState, which stores before it emits, so a slot
 * that calls state() already sees the new set.
 */
#include "utils/permissions/session_rules_controller.h"

namespace tl {

SessionRulesController::SessionRulesController(QObject *parent) : QObject(parent), _state(PermissionRuleSet::empty()) {}

void SessionRulesController::setState(const PermissionRuleSet &state) {
    if (state == _state) return;
    _state = state;
    emit stateChanged(_state);
}

void SessionRulesController::addAllow(const PermissionRule &rule) { setState(_state.appendAllow(rule)); }

void SessionRulesController::clear() { setState(PermissionRuleSet::empty()); }

}  // namespace tl
