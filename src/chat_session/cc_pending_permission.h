#pragma once
// An unanswered ask of a tool call, as the conversation shows it: a confirmation (permission
// card) or the multiple-choice questions of the ask-user tool.
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "types/permission_decision.h"
#include "utils/json.h"

namespace tl {

struct PendingPermission {
    virtual ~PendingPermission() = default;
    QString toolUseId;
    QString toolName;
    /// The call's arguments as JSON text; "{}" when the call was not found.
    QString inputJson = QStringLiteral("{}");
};
using PendingPermissionPtr = std::shared_ptr<const PendingPermission>;

struct PendingConfirmPermission final : PendingPermission {
    QString toolDescription;
    bool fromSubagent = false;
    QString title;
    QString description;
    QString confirmLabel;
    QString cancelLabel;
    bool destructive = false;
    std::optional<QString> riskLevel;  // "low", "medium", "high"
    std::optional<QString> explanation;
    std::optional<QString> suggestion;
    /// The explanation's suggested permission updates, each in the controller's
    /// permission-update JSON form (a list of maps).
    Json suggestedUpdates = Json::array();
    std::optional<QString> suggestedRuleContent;
    QList<PlanExitApproval> extraApprovals;
    std::optional<QString> planFilePath;
};

struct PendingChoicePermission final : PendingPermission {
    Json questions = Json::array();
};

/// The user's answer to a confirm ask.
enum class ConfirmPendingChoice { allowOnce, alwaysAllow, deny };

}  // namespace tl
