#pragma once
// How often one caller (an address) may try something that a guesser would repeat, and how long
// a guesser of one key waits. Both keep their keys in the order they were last used, so that the
// ones forgotten by now go first, one at a time, however many are kept.
#include <QHash>
#include <QString>

#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include "scheduler/backend_options.h"

namespace tl::backend {

/// Values by key, in the order they were last touched.
template <class V>
class RecentKeys {
public:
    /// The value of `key` (a new one made), which becomes the most recently touched.
    V &touch(const QString &key) {
        const auto found = _index.find(key);
        if (found != _index.end()) {
            _order.splice(_order.end(), _order, found.value());
            return _order.back().second;
        }
        _order.emplace_back(key, V{});
        _index.insert(key, std::prev(_order.end()));
        return _order.back().second;
    }
    V *find(const QString &key) {
        const auto found = _index.find(key);
        return found == _index.end() ? nullptr : &found.value()->second;
    }
    void remove(const QString &key) {
        if (const auto found = _index.find(key); found != _index.end()) {
            _order.erase(found.value());
            _index.erase(found);
        }
    }
    /// Forgets, from the least recently touched on, the values `forgotten` says are (stopping at
    /// the first it keeps), and past `most` kept the least recent whatever they hold.
    template <class F>
    void forget(F forgotten, qsizetype most) {
        while (!_order.empty() && (qsizetype(_order.size()) > most || forgotten(_order.front().second))) {
            _index.remove(_order.front().first);
            _order.pop_front();
        }
    }
    qsizetype size() const { return _index.size(); }

private:
    std::list<std::pair<QString, V>> _order;
    QHash<QString, typename std::list<std::pair<QString, V>>::iterator> _index;
};

/// Each key has a bucket of attempts that refills one at a time. An empty bucket says how long
/// to wait for the next attempt.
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
    Bucket current(const QString &key, qint64 now);

    AttemptLimit _limit;
    std::function<qint64()> _clock;
    RecentKeys<Bucket> _buckets;
};

/// How long a guesser of one key (an account and its caller) waits: the first
/// `GuessDelay::freeGuesses` wrong guesses not at all, each further one twice as long as the one
/// before, up to a ceiling. A check is counted as a wrong guess from when it is booked until its
/// password proves right (`clear`) or it is not made after all (`cancel`), so that guesses sent
/// at once are spaced as those sent one after the other. A key's next check before its time is
/// not booked: its caller is told how long to wait. Thread-safe: sign-ins are checked on every
/// server thread.
class AttemptDelay {
public:
    AttemptDelay(GuessDelay delay, std::function<qint64()> clockMs);

    struct Booking {
        QString key;
        /// How long the key must wait before its next check; 0: this one is booked.
        qint64 waitMs = 0;
        quint64 number = 0;        // of the key's bookings
        qint64 previousNextAt = 0;  // what the booking moved
    };
    Booking book(const QString &key);
    /// Forgets the wrong guesses of `key` (its password was right).
    void clear(const QString &key);
    /// A booked check was not made (its client went, or it found no room): it is no guess.
    void cancel(const Booking &booking);

private:
    struct Guesses {
        int wrong = 0;
        qint64 nextAt = 0;  // the earliest time of the next check
        qint64 lastAt = 0;  // the time of the last booking
        quint64 bookings = 0;
    };
    qint64 spacingAfter(int wrong) const;

    GuessDelay _delay;
    std::function<qint64()> _clock;
    std::mutex _lock;  // of _keys
    RecentKeys<Guesses> _keys;
};

}  // namespace tl::backend
