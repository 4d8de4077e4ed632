#include "service/password_checks.h"

#include <QElapsedTimer>
#include <QPromise>

#include <algorithm>

#include <qcoro/qcorofuture.h>

namespace tl::backend {
namespace {

bool isSignUp(const Owner &owner) { return owner.groupId == Owner::signUpGroup(); }

}  // namespace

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
    : _limits{std::max(1, limits.atOnce), std::max(1, limits.perOwner), limits.queued, std::clamp(limits.signUpsAtOnce, 1, std::max(1, limits.atOnce))},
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
    // The sign-ups past their threads keep their places.
    const auto mayRun = [this](const Owner &owner) { return !isSignUp(owner) || _signUpsHashing < _limits.signUpsAtOnce; };
    while (_hashing < _limits.atOnce) {
        std::optional<FairQueue<std::shared_ptr<Check>>::Entry> next = _queue.pop({}, mayRun);
        if (!next) return;
        std::shared_ptr<Check> check = std::move(next->item);
        if (check->client && check->client->gone()) {
            check->finish(Outcome::Gone);
            continue;
        }
        ++_hashing;
        if (isSignUp(next->owner)) ++_signUpsHashing;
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
                if (isSignUp(check->owner)) --_signUpsHashing;
                _queue.charge(check->owner, std::chrono::nanoseconds(took.nsecsElapsed()));
                startNextLocked();
            }
            check->finish(Outcome::Ran);
        });
    }
}

}  // namespace tl::backend
