#pragma once
// How often one caller (an address) may try something that a guesser would repeat:
// each key has a bucket of attempts that refills one at a time. An empty bucket says how long
// to wait for the next attempt.
#include <QHash>
#include <QString>

#include <functional>
#include <mutex>

#include "scheduler/backend_options.h"

namespace tl::backend {

class AttemptLimiter {
public:
    /// `clockMs` null: a steady clock.
    AttemptLimiter(AttemptLimit limit, std::function<qint64()> clockMs);

    /// Milliseconds until `key` may try again; 0 when it may now.
    qint64 waitFor(const QString &key);
    /// Uses one attempt of `key`.
    void spend(const QString &key);

private:
    struct Bucket {
        double attempts = 0;
        qint64 at = 0;
    };
    /// The key's bucket refilled up to now.
    Bucket current(const QString &key, qint64 now) const;
    void store(const QString &key, Bucket bucket);

    AttemptLimit _limit;
    std::function<qint64()> _clock;
    QHash<QString, Bucket> _buckets;
};

/// How long a guesser of one key (an account) waits: the first `GuessDelay::freeGuesses` wrong
/// guesses not at all, each further one twice as long as the one before, up to a ceiling. The
/// checks of one key are spaced by that delay, so guesses sent at once wait their turn instead of
/// all being checked, none longer than the ceiling. Nothing is ever refused: whoever knows the
/// password gets in, only later. Thread-safe: sign-ins are checked on every server thread.
class AttemptDelay {
public:
    AttemptDelay(GuessDelay delay, std::function<qint64()> clockMs);

    /// Books the next check of `key` and counts it as a wrong guess until `clear`: the
    /// milliseconds to wait before checking (0: at once).
    qint64 book(const QString &key);
    /// Forgets the wrong guesses of `key` (its password was right).
    void clear(const QString &key);

private:
    struct Guesses {
        int wrong = 0;
        qint64 nextAt = 0;  // the earliest time of the next check
        qint64 lastAt = 0;  // the time of the last booking
    };
    qint64 spacingAfter(int wrong) const;

    GuessDelay _delay;
    std::function<qint64()> _clock;
    std::mutex _lock;  // of _keys
    QHash<QString, Guesses> _keys;
};

}  // namespace tl::backend
