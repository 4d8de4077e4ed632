#pragma once
// How often one caller (an address, an account) may try something that a guesser would repeat:
// each key has a bucket of attempts that refills one at a time. An empty bucket says how long
// to wait for the next attempt.
#include <QHash>
#include <QString>

#include <functional>

#include "backend_options.h"

namespace tl::backend {

class AttemptLimiter {
public:
    /// `clockMs` null: a steady clock.
    AttemptLimiter(AttemptLimit limit, std::function<qint64()> clockMs);

    /// Milliseconds until `key` may try again; 0 when it may now.
    qint64 waitFor(const QString &key);
    /// Uses one attempt of `key`.
    void spend(const QString &key);
    /// Returns an attempt that turned out not to count (a sign-in that succeeded).
    void giveBack(const QString &key);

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

}  // namespace tl::backend
