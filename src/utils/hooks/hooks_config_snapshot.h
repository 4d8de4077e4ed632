#pragma once
// Which hooks settings each conversation's user layer reflects: captured when the conversation
// is set up and fixed for it, except when the hooks settings page pushes a refresh.
#include <QString>

#include <optional>

#include "utils/hooks/hook_config.h"

namespace tl {

/// The conversation was set up before the settings were available.
void markHooksSnapshotPending(const QString &sessionId);
void captureHooksConfigSnapshot(const QString &sessionId, const HooksSettings &hooksSettings);
/// Serves every pending conversation with this (newly loaded) settings value.
void capturePendingHooksConfigSnapshots(const HooksSettings &hooksSettings);
/// Pushes edited settings to every captured conversation (pending ones are left alone).
void updateHooksConfigSnapshot(const HooksSettings &hooksSettings);
void evictHooksConfigSnapshot(const QString &sessionId);

std::optional<HooksSettings> hooksConfigSnapshotFor(const QString &sessionId);
bool isHooksSnapshotPending(const QString &sessionId);
void resetHooksConfigSnapshotsForTesting();

}  // namespace tl
