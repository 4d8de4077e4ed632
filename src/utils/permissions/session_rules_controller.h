#pragma once
// The session rule layer of one conversation session: starts empty and lives as long as the
// session; every change replaces the whole set and notifies observers.
#include <QObject>

#include "utils/permissions/permission_rules.h"

namespace tl {

class SessionRulesController : public QObject {
    Q_OBJECT
public:
    explicit SessionRulesController(QObject *parent = nullptr);

    const PermissionRuleSet &state() const { return _state; }
    /// Replaces the state; observers hear of it only when the set actually differs.
    void setState(const PermissionRuleSet &state);

    void addAllow(const PermissionRule &rule);
    void clear();

signals:
    void stateChanged(const tl::PermissionRuleSet &state);

private:
    PermissionRuleSet _state;
};

}  // namespace tl
