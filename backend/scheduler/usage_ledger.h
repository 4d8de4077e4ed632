#pragma once
// The time each owner (and each group of owners) has used of one shared part recently: what it
// used, halved for every `halfLife` that has passed since. An owner that has used little goes
// before one that has used much, however many accounts the other holds.
//
// The decayed amounts are compared without being recomputed: u·2^(−(now−t)/h) orders like
// log2(u) + t/h, which does not depend on now, so an owner's place changes only when it is
// charged.
#include <QString>

#include <chrono>
#include <limits>
#include <unordered_map>

namespace tl::backend {

class UsageLedger {
public:
    using Clock = std::chrono::steady_clock;
    explicit UsageLedger(std::chrono::milliseconds halfLife = std::chrono::milliseconds(1000)) : _halfLife(halfLife) {}

    /// Adds `used` to what `key` has used, as of `now`.
    void charge(const QString &key, std::chrono::nanoseconds used, Clock::time_point now = Clock::now());
    /// The place `key` takes among the others: lower goes first; -inf for nothing used.
    double rank(const QString &key) const;
    /// What `key` has used, decayed to `now`, in seconds.
    double usedSeconds(const QString &key, Clock::time_point now = Clock::now()) const;
    /// Forgets the keys whose use has decayed to nothing (bounded by the owners seen lately).
    void prune(Clock::time_point now = Clock::now());
    size_t size() const { return _entries.size(); }

private:
    struct Entry {
        double seconds = 0;  // used, as of `at`
        double at = 0;       // in half-lives since the ledger's start
    };
    double halfLivesAt(Clock::time_point t) const;
    double decayed(const Entry &e, double now) const;

    std::chrono::milliseconds _halfLife;
    Clock::time_point _start = Clock::now();
    std::unordered_map<QString, Entry> _entries;
    size_t _chargesSincePrune = 0;
};

}  // namespace tl::backend
