#include "service/password_checks.h"

#include <QElapsedTimer>
#include <QPromise>

#include <algorithm>

#include <qcoro/qcorofuture.h>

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
    : _limits{.atOnce = std::max(1, limits.atOnce),
              .atOncePerGroup = std::clamp(limits.atOncePerGroup, 1, std::max(1, limits.atOnce)),
              .perOwner = std::max(1, limits.perOwner),
              .queued = limits.queued,
              .signUpsAtOnce = std::clamp(limits.signUpsAtOnce, 1, std::max(1, limits.atOnce))},
      _queue(FairQueue<std::shared_ptr<Check>>::Limits{size_t(_limits.perOwner), _limits.queued, _limits.queued}) {
    _pool.setMaxThreadCount(_limits.atOnce);
}

PasswordChecks::~PasswordChecks() { _pool.waitForDone(); }

QCoro::Task<PasswordChecks::Outcome> PasswordChecks::run(Owner owner, std::shared_ptr<ClientPresence> client, std::function<void()> hash) {
    const std::weak_ptr<int> life = _life;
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
    if (life.expired()) co_return Outcome::Ended;
    const std::lock_guard guard(_lock);
    if (const auto it = _held.find(owner.id); it != _held.end() && --it->second <= 0) _held.erase(it);
    co_return check->outcome;
}

void PasswordChecks::startNextLocked() {
    // A group runs at most its share of the threads (the sign-ups a smaller one), and the last
    // free thread is kept for a group with no hash running: a crowd of checks at one account, or
    // at unknown e-mails, leaves a thread to the next account's sign-in, which then waits for no
    // hash of theirs to end.
    const auto mayRun = [this](const Owner &owner) {
        const auto running = _hashingByGroup.find(owner.group());
        if (running == _hashingByGroup.end()) return true;
        const int share = owner.group() == Owner::signUpGroup() ? _limits.signUpsAtOnce : _limits.atOncePerGroup;
        return running->second < share && _limits.atOnce - _hashing > 1;
    };
    while (_hashing < _limits.atOnce) {
        std::optional<FairQueue<std::shared_ptr<Check>>::Entry> next = _queue.pop({}, mayRun);
        if (!next) return;
        std::shared_ptr<Check> check = std::move(next->item);
        if (check->client && check->client->gone()) {
            check->finish(Outcome::Gone);
            continue;
        }
        ++_hashing;
        ++_hashingByGroup[next->owner.group()];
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
                if (int &running = _hashingByGroup[check->owner.group()]; --running <= 0) _hashingByGroup.erase(check->owner.group());
                _queue.charge(check->owner, std::chrono::nanoseconds(took.nsecsElapsed()));
                startNextLocked();
            }
            check->finish(Outcome::Ran);
        });
    }
}

}  // namespace tl::backend
