/*
 * Turns a risk level into debug text, with low as the fallback, and shares one neutral
 * explanation, built from the member defaults on first use.
 */
#include "types/permission_decision.h"

namespace tl {

QString riskLevelDebugText(RiskLevel level) {
    switch (level) {
    case RiskLevel::high: return QStringLiteral("RiskLevel.high");
    case RiskLevel::medium: return QStringLiteral("RiskLevel.medium");
    case RiskLevel::low: break;
    }
    return QStringLiteral("RiskLevel.low");
}

const PermissionExplanation &PermissionExplanation::neutral() {
    static const PermissionExplanation kNeutral;
    return kNeutral;
}

}  // namespace tl
