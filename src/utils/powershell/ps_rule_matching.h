#pragma once
// Which "PowerShell" permission rules match a command text, case-insensitively and through
// aliases and module-qualified names (a rule for Remove-Item also catches rm and
// Microsoft.PowerShell.Management\Remove-Item).
#include <QList>
#include <QString>

#include "types/permission_rule.h"

namespace tl {

struct TlPermissionContext;

enum class PsRuleMatchMode { exact, prefix };

struct PsMatchingRules {
    QList<PermissionRule> deny;
    QList<PermissionRule> ask;
    QList<PermissionRule> allow;
};

/// The PowerShell rules with content of one behavior ("deny", "ask", "allow"), in layer order.
QList<PermissionRule> psRulesForBehavior(const TlPermissionContext &context, const QString &behavior);
PsMatchingRules psMatchingRulesForInput(const QString &command, const TlPermissionContext &context, PsRuleMatchMode mode);
QList<PermissionRule> psFilterRulesByContentsMatchingInput(const QString &command, const QList<PermissionRule> &rules,
                                                           PsRuleMatchMode mode, const QString &behavior);
/// "PowerShell:Get-ChildItem:*".
QString psRuleDesc(const PermissionRule &rule);

}  // namespace tl
