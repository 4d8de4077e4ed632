#include "scheduler/attempt_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tl::backend {
namespace {

/// Full buckets are forgotten once this many keys are kept: a full bucket is what a new key gets.
constexpr qsizetype kKeptAttemptBuckets = 4096;

qint64 attemptSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

AttemptLimiter::AttemptLimiter(AttemptLimit limit, std::function<qint64()> clockMs)
    : _limit(limit), _clock(clockMs ? std::move(clockMs) : std::function<qint64()>(attemptSteadyMs)) {}

AttemptLimiter::Bucket AttemptLimiter::current(const QString &key, qint64 now) const {
    const auto it = _buckets.constFind(key);
    if (it == _buckets.constEnd()) return Bucket{double(_limit.burst), now};
    const double earned = _limit.refillMs > 0 ? double(now - it->at) / double(_limit.refillMs) : double(_limit.burst);
    return Bucket{std::min(double(_limit.burst), it->attempts + std::max(0.0, earned)), now};
}

void AttemptLimiter::store(const QString &key, Bucket bucket) {
    if (_buckets.size() >= kKeptAttemptBuckets && !_buckets.contains(key)) {
        const qint64 now = bucket.at;
        for (auto it = _buckets.begin(); it != _buckets.end();)
            it = current(it.key(), now).attempts >= _limit.burst ? _buckets.erase(it) : std::next(it);
    }
    _buckets.insert(key, bucket);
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
    store(key, bucket);
}

AttemptDelay::AttemptDelay(GuessDelay delay, std::function<qint64()> clockMs)
    : _delay(delay), _clock(clockMs ? std::move(clockMs) : std::function<qint64()>(attemptSteadyMs)) {}

qint64 AttemptDelay::spacingAfter(int wrong) const {
    if (wrong <= _delay.freeGuesses || _delay.firstDelayMs <= 0) return 0;
    const int doublings = std::min(wrong - _delay.freeGuesses - 1, 40);
    return std::min(_delay.maxDelayMs, _delay.firstDelayMs << doublings);
}

qint64 AttemptDelay::book(const QString &key) {
    const qint64 now = _clock();
    const std::lock_guard guard(_lock);
    if (_keys.size() >= kKeptAttemptBuckets && !_keys.contains(key)) {
        // Keys whose guesses are forgotten by now are what a new key looks like.
        for (auto it = _keys.begin(); it != _keys.end();)
            it = now - it->lastAt > _delay.forgetMs && it->nextAt <= now ? _keys.erase(it) : std::next(it);
    }
    Guesses &g = _keys[key];
    if (g.wrong > 0 && now - g.lastAt > _delay.forgetMs && g.nextAt <= now) g = Guesses{};
    const qint64 start = std::max(now, g.nextAt);
    g.wrong = std::min(g.wrong + 1, 1 << 20);
    // Guesses sent at once queue up, but no check waits longer than the ceiling: whoever comes
    // with the password behind a crowd of guesses gets in after that at most.
    g.nextAt = std::min(start + spacingAfter(g.wrong), now + _delay.maxDelayMs);
    g.lastAt = now;
    return start - now;
}

void AttemptDelay::clear(const QString &key) {
    const std::lock_guard guard(_lock);
    _keys.remove(key);
}

}  // namespace tl::backend
