#include "scheduler/attempt_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tl::backend {
namespace {

/// The most keys kept: past it the least recently used go, whatever they hold. Far more than the
/// password checks can make in the time a key is kept.
constexpr qsizetype kMostKeysKept = 1 << 16;

qint64 attemptSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

AttemptLimiter::AttemptLimiter(AttemptLimit limit, std::function<qint64()> clockMs)
    : _limit(limit), _clock(clockMs ? std::move(clockMs) : std::function<qint64()>(attemptSteadyMs)) {}

AttemptLimiter::Bucket AttemptLimiter::current(const QString &key, qint64 now) {
    // A bucket untouched for long enough is full again: it is what a new key gets.
    const qint64 refilledAfter = _limit.refillMs * _limit.burst;
    _buckets.forget([&](const Bucket &b) { return now - b.at >= refilledAfter; }, kMostKeysKept);
    const Bucket *kept = _buckets.find(key);
    if (!kept) return Bucket{double(_limit.burst), now};
    const double earned = _limit.refillMs > 0 ? double(now - kept->at) / double(_limit.refillMs) : double(_limit.burst);
    return Bucket{std::min(double(_limit.burst), kept->attempts + std::max(0.0, earned)), now};
}

qint64 AttemptLimiter::waitFor(const QString &key) {
    if (_limit.burst <= 0) return 0;
    const Bucket bucket = current(key, _clock());
    if (bucket.attempts >= 1) return 0;
    return std::max<qint64>(1, qint64(std::ceil((1 - bucket.attempts) * double(_limit.refillMs))));
}

void AttemptLimiter::spend(const QString &key) {
    if (_limit.burst <= 0) return;
    Bucket bucket = current(key, _clock());
    bucket.attempts = std::max(0.0, bucket.attempts - 1);
    _buckets.touch(key) = bucket;
}

AttemptDelay::AttemptDelay(GuessDelay delay, std::function<qint64()> clockMs)
    : _delay(delay), _clock(clockMs ? std::move(clockMs) : std::function<qint64()>(attemptSteadyMs)) {}

qint64 AttemptDelay::spacingAfter(int wrong) const {
    if (wrong <= _delay.freeGuesses || _delay.firstDelayMs <= 0) return 0;
    const int doublings = std::min(wrong - _delay.freeGuesses - 1, 40);
    return std::min(_delay.maxDelayMs, _delay.firstDelayMs << doublings);
}

AttemptDelay::Booking AttemptDelay::book(const QString &key) {
    const qint64 now = _clock();
    const std::lock_guard guard(_lock);
    // Keys whose guesses are forgotten by now are what a new key looks like.
    _keys.forget([&](const Guesses &g) { return now - g.lastAt > _delay.forgetMs && g.nextAt <= now; }, kMostKeysKept);
    if (const Guesses *kept = _keys.find(key); kept && kept->nextAt > now) return Booking{key, kept->nextAt - now, 0, 0};
    Guesses &g = _keys.touch(key);
    const Booking booking{key, 0, ++g.bookings, g.nextAt};
    g.wrong = std::min(g.wrong + 1, 1 << 20);
    g.nextAt = now + spacingAfter(g.wrong);
    g.lastAt = now;
    return booking;
}

void AttemptDelay::clear(const QString &key) {
    const std::lock_guard guard(_lock);
    _keys.remove(key);
}

void AttemptDelay::cancel(const Booking &booking) {
    if (booking.waitMs > 0) return;
    const std::lock_guard guard(_lock);
    Guesses *g = _keys.find(booking.key);
    if (!g) return;
    g->wrong = std::max(0, g->wrong - 1);
    // The spacing it set goes with it, unless a later booking has spaced the key since.
    if (g->bookings == booking.number) g->nextAt = booking.previousNextAt;
}

}  // namespace tl::backend
