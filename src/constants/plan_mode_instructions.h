#pragma once
// Plan-mode rules for a sub-agent started while the conversation is in plan mode. The texts of
// the main conversation's plan-mode attachments are in utils/attachment_api_text.h.
#include <QString>

namespace tl {

/// The hidden reminder put before the last message of such a sub-agent's conversation.
QString buildPlanModeSubAgentInstructions(bool planExists, const QString &planFilePath);

}  // namespace tl
