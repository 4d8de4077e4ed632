/*
 * Stores for each key its use and the moment it was last brought up to date, counted in
 * half-lives, so that charge, rank and usedSeconds can apply decay only when needed.
 */
#include "scheduler/usage_ledger.h"

#include <cmath>

namespace tl::backend {
namespace {
/// Below this (a microsecond) an owner's use counts as nothing.
constexpr double kForgotten = 1e-6;
// A charge adds at most one key, so at most this many new ones gather between prunings.
constexpr size_t kPruneEvery = 4096;
}  // namespace

double UsageLedger::halfLivesAt(Clock::time_point t) const {
    return std::chrono::duration<double>(t - _start).count() / std::chrono::duration<double>(_halfLife).count();
}

double UsageLedger::decayed(const Entry &e, double now) const { return e.seconds * std::exp2(-(now - e.at)); }

void UsageLedger::charge(const QString &key, std::chrono::nanoseconds used, Clock::time_point now) {
    const double t = halfLivesAt(now);
    Entry &e = _entries[key];
    e.seconds = decayed(e, t) + std::max(0.0, std::chrono::duration<double>(used).count());
    e.at = t;
    if (++_chargesSincePrune >= kPruneEvery) prune(now);
}

double UsageLedger::rank(const QString &key) const {
    const auto it = _entries.find(key);
    if (it == _entries.end() || it->second.seconds <= 0) return -std::numeric_limits<double>::infinity();
    // 4 seconds at half-life 1 rank 2 + 1 = 3, level with 1 second at half-life 3, to which they
    // have decayed by then.
    return std::log2(it->second.seconds) + it->second.at;
}

double UsageLedger::usedSeconds(const QString &key, Clock::time_point now) const {
    const auto it = _entries.find(key);
    return it == _entries.end() ? 0 : decayed(it->second, halfLivesAt(now));
}

void UsageLedger::prune(Clock::time_point now) {
    _chargesSincePrune = 0;
    const double t = halfLivesAt(now);
    std::erase_if(_entries, [&](const auto &entry) { return decayed(entry.second, t) < kForgotten; });
}

}  // namespace tl::backend
