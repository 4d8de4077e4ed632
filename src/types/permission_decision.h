#pragma once
// The decisions a permission check ends in and the outcome that wraps one with the deciding
// step: plain records that travel with agent events to the interface.
#include <QList>
#include <QString>

#include <optional>
#include <variant>

#include "types/permission_mode.h"
#include "types/permission_update.h"
#include "utils/json.h"

namespace tl {

struct PermissionAllow {
    bool operator==(const PermissionAllow &) const = default;
};

struct PermissionDeny {
    QString message;  // goes to the model as the tool's error text
    std::optional<QString> suggestion{};
    bool operator==(const PermissionDeny &) const = default;
};

/// A button of a plan approval that also switches the mode.
struct PlanExitApproval {
    QString label;
    PermissionMode mode = PermissionMode::defaultMode;
    bool operator==(const PlanExitApproval &) const = default;
};

/// A yes/no question to the user.
struct PermissionAskConfirm {
    QString title;
    std::optional<QString> toolDescription;
    QString message;
    QString confirmLabel = QStringLiteral("确认");
    QString cancelLabel = QStringLiteral("取消");
    bool destructive = true;
    QList<PlanExitApproval> extraApprovals;
    std::optional<QString> planFilePath;
    bool operator==(const PermissionAskConfirm &) const = default;
};

/// A multiple-choice question; `questions` holds the ask-user tool's question records in
/// their JSON form.
struct PermissionAskChoice {
    Json questions = Json::array();
    bool operator==(const PermissionAskChoice &) const = default;
};

using PermissionDecision = std::variant<PermissionAllow, PermissionDeny, PermissionAskConfirm, PermissionAskChoice>;

inline bool isAllow(const PermissionDecision &d) { return std::holds_alternative<PermissionAllow>(d); }
inline bool isDeny(const PermissionDecision &d) { return std::holds_alternative<PermissionDeny>(d); }
/// A decision is an ask when it is a confirmation or a choice.
inline bool isAsk(const PermissionDecision &d) {
    return std::holds_alternative<PermissionAskConfirm>(d) || std::holds_alternative<PermissionAskChoice>(d);
}

enum class RiskLevel { high, medium, low };
/// "RiskLevel." followed by the value's name.
QString riskLevelDebugText(RiskLevel level);

/// Extra text and suggested rule updates shown with an ask.
struct PermissionExplanation {
    RiskLevel level = RiskLevel::low;
    QString reason;                     // why the question is asked; may be empty
    std::optional<QString> suggestion;  // how to avoid such questions
    QList<PermissionUpdate> suggestions;
    bool operator==(const PermissionExplanation &) const = default;

    /// Level low, empty reason, no suggestion, no updates.
    static const PermissionExplanation &neutral();
};

struct PermissionOutcome {
    PermissionDecision decision;
    QString reason;  // names the deciding step; written to the debug log
    /// For an ask: whether auto mode may settle it.
    bool classifierApprovable = true;
    std::optional<PermissionExplanation> explanation;
    bool operator==(const PermissionOutcome &) const = default;
};

}  // namespace tl
