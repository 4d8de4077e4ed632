#pragma once
// Remote feature flags: rows of the backend table `feature_flags`, evaluated for this user and
// platform, mirrored into the preferences store, answered synchronously from memory.
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

/// Fetches the enabled rows (`key`, `value`, `target_platforms`, `rollout_percentage`) as a JSON
/// array. Throws on failure. The backend client installs the real one at start-up.
using FeatureFlagFetcher = std::function<QCoro::Task<Json>()>;
void setFeatureFlagFetcher(FeatureFlagFetcher fetcher);

QCoro::Task<void> loadFeatureFlags();
QCoro::Task<void> onFeatureFlagsAuthChanged(std::optional<QString> userId);

Json getFeatureValue(const QString &key, const Json &defaultValue);
bool isFeatureEnabled(const QString &key);
/// Remote values only (no overrides, no disk copy).
Json featureFlagValues();

bool isAiPromptLogEnabled();
bool isMemoryExtractEnabled();
bool isBypassPermissionsEnabled();
bool isAutoModeEnabled();
bool isSendUserFileEnabled();
bool isTokenBudgetEnabled();
bool isAgentSwarmsEnabled();
bool isAutoMemoryEnabled();
bool isMemoryDetailUiEnabled();
bool isHookProgressDiagEnabled();
bool isAutoDreamEnabled();

struct AutoDreamConfig {
    std::optional<qint64> maxTurns;
    qint64 minHours = 24;
    qint64 minSessions = 5;
    bool operator==(const AutoDreamConfig &) const = default;
};
AutoDreamConfig getAutoDreamConfig();

/// The rollout bucket 0–99 of a user for a key (31-multiplier hash over UTF-16 units).
int featureFlagHashPercentage(const QString &userId, const QString &key);
/// Whether a row applies to this platform and user.
bool evaluateFeatureFlagTargeting(const Json &row, const std::optional<QString> &userId, const QString &platform);

/// Build-time overrides, consulted before everything else (empty unless the build sets them).
void setFeatureFlagOverrides(const Json &overrides);
/// Clears all in-memory state (tests).
void resetFeatureFlagsForTesting();

}  // namespace tl
