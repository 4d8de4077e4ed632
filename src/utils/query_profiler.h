#pragma once
// Developer timing of one prompt's processing: named checkpoints with microsecond times and a
// report with a phase breakdown printed when the turn ends. Everything here does nothing unless
// the "ai_prompt_log" feature flag is on. The state is process-wide (one profile at a time) and
// belongs to the event-loop thread.
#include <QString>

#include <functional>

namespace tl {

/// Starts a new profile (discarding the previous one) and records "query_user_input_received".
void startQueryProfile();
/// Records a checkpoint at the current time of the profile's clock.
void queryCheckpoint(const QString &name);
/// The timing report of the current profile.
QString queryProfileReport();
/// Prints the report to the debug output as it is.
void logQueryProfileReport();
/// A millisecond value with exactly three decimals ("12.500").
QString formatMs(double ms);

/// Tests: replaces the profile clock by one that returns microseconds since the profile
/// started (nullptr restores the real stopwatch).
void setQueryProfileClockForTesting(std::function<qint64()> elapsedUs);
/// Tests: forgets the profile, its marks and the query number.
void resetQueryProfileForTesting();

}  // namespace tl
