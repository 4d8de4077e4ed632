#include "service/password_checks.h"

#include <QElapsedTimer>
#include <QPromise>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

namespace tl::backend {

struct PasswordChecks::Check {
    Owner owner;
    std::shared_ptr<ClientPresence> client;
    std::function<void()> hash;
    Outcome outcome = Outcome::Gone;
    QPromise<void> done;

    void finish(Outcome o) {
        outcome = o;
        done.finish();
    }
};

PasswordChecks::PasswordChecks(Limits limits)
    : _limits{std::max(1, limits.atOnce), std::max(1, limits.perOwner), limits.queued},
      _queue(FairQueue<std::shared_ptr<Check>>::Limits{size_t(_limits.perOwner), _limits.queued, _limits.queued}) {
    _pool.setMaxThreadCount(_limits.atOnce);
}

PasswordChecks::~PasswordChecks() { _pool.waitForDone(); }

QCoro::Task<PasswordChecks::Outcome> PasswordChecks::run(Owner owner, std::shared_ptr<ClientPresence> client,
                                                         std::function<void()> hash, std::chrono::milliseconds delay) {
    const std::weak_ptr<int> life = _life;
    if (delay.count() > 0) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(delay);
        if (client) client->watch(&timer, [&timer] { timer.start(0); });
        co_await timer;
        if (client) client->unwatch(&timer);
        if (life.expired() || (client && client->gone())) co_return Outcome::Gone;
    }

    // The delay is not counted: it spaces one account's checks, so they come to the queue one
    // at a time however many were sent.
    auto check = std::make_shared<Check>();
    {
        const std::lock_guard guard(_lock);
        int &held = _held[owner.id];
        if (held >= _limits.perOwner) co_return Outcome::Refused;
        ++held;
        check->owner = owner;
        check->client = std::move(client);
        check->hash = std::move(hash);
        check->done.start();
        auto pushed = _queue.push(owner, check);
        if (pushed.refused) pushed.refused.value()->finish(Outcome::Refused);  // this one, or another owner's newest
        startNextLocked();
    }
    co_await check->done.future();
    if (life.expired()) co_return Outcome::Gone;
    const std::lock_guard guard(_lock);
    if (const auto it = _held.find(owner.id); it != _held.end() && --it->second <= 0) _held.erase(it);
    co_return check->outcome;
}

void PasswordChecks::startNextLocked() {
    while (_hashing < _limits.atOnce) {
        std::optional<FairQueue<std::shared_ptr<Check>>::Entry> next = _queue.pop();
        if (!next) return;
        std::shared_ptr<Check> check = std::move(next->item);
        if (check->client && check->client->gone()) {
            check->finish(Outcome::Gone);
            continue;
        }
        ++_hashing;
        _pool.start([this, check] {
            const int now = ++_running;
            for (int seen = _peak.load(); now > seen && !_peak.compare_exchange_weak(seen, now);) {
            }
            QElapsedTimer took;
            took.start();
            check->hash();
            --_running;
            ++_ran;
            // The next check starts here, not once the thread that waits for this one gets to it:
            // that thread may be busy a while, or ending.
            {
                const std::lock_guard guard(_lock);
                --_hashing;
                _queue.charge(check->owner, std::chrono::nanoseconds(took.nsecsElapsed()));
                startNextLocked();
            }
            check->finish(Outcome::Ran);
        });
    }
}

}  // namespace tl::backend
