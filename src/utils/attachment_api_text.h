#pragma once
// The text by which a per-turn context item (an attachment) enters the model's input. The
// message packer wraps it in a "<system-reminder>" tag and adds it to the user turn.
#include <QString>

#include <optional>

#include "types/attachment.h"

namespace tl {

/// The model text of an attachment; none for a kind without one.
std::optional<QString> normalizeAttachmentForApi(const Attachment &attachment);

/// The full plan-mode rules, naming the plan file (and whether it exists yet).
QString buildPlanModeFullInstructions(bool planExists, const QString &planFilePath);
/// The short reminder sent while plan mode stays active.
QString buildPlanModeSparseInstructions(const QString &planFilePath);
/// The notice on leaving plan mode.
QString buildPlanModeExitInstructions(bool planExists, const QString &planFilePath);
/// The notice on coming back to plan mode while a plan file exists.
QString buildPlanModeReentryInstructions(const QString &planFilePath);

/// The MCP instructions that appeared and the servers that disconnected; empty with neither.
QString buildMcpInstructionsDeltaText(const QStringList &addedBlocks, const QStringList &removedNames);
/// "Output tokens — turn: …" with comma thousands separators.
QString buildOutputTokenUsageText(qint64 turn, qint64 session, std::optional<qint64> budget);

}  // namespace tl
