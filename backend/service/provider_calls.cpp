/*
 * Admits calls to a provider under per-owner and overall limits, and queues those that find no
 * room. `admit` either takes a place at once or parks its coroutine on a `Waiter`; a `Slot` stands
 * for the place taken, and its destruction runs `release`, which frees the place and lets
 * `serveWaiting` pick the next waiters. Their outcomes pass through `decide`, which resumes each
 * coroutine from the event loop, so this object's thread needs a running one. `stop` is the
 * exception: it resumes everyone directly.
 */
#include "service/provider_calls.h"

#include <QNetworkAccessManager>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace tl::backend {

/// Suspends a waiting call until its outcome is decided; resumed from the event loop. It holds no
/// reference of its own (the waiting coroutine does): GCC 12 destroyed a temporary awaitable that
/// held one twice.
struct ProviderCalls::WaitTurn {
    Waiter *waiter;
    // An outcome decided before the await lets the coroutine go on without suspending; the handle
    // then stays empty and the queued `resume` does nothing.
    bool await_ready() const noexcept { return waiter->decided; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { waiter->handle = handle; }
    Outcome await_resume() const noexcept { return waiter->outcome; }
};

// Expects the running place to be taken already; it only counts the call on the owner's network.
// Stopping the idle timer keeps the manager alive until `release` counts the call out again.
ProviderCalls::Slot::Slot(ProviderCalls &calls, QString provider, Owner owner)
    : _calls(&calls), _provider(std::move(provider)), _owner(std::move(owner)), _since(std::chrono::steady_clock::now()) {
    Network &network = calls.networkOf(_owner);
    ++network.calls;
    network.idle->stop();
    _network = network.manager;
}

ProviderCalls::Slot::~Slot() {
    // A slot may outlive the `ProviderCalls`; the pointer is then null and there is nothing to
    // give back to.
    if (_calls) _calls->release(_provider, _owner, std::chrono::steady_clock::now() - _since);
}

QNetworkAccessManager &ProviderCalls::Slot::network() const { return *_network; }

ProviderCalls::ProviderCalls(Limits limits, QObject *parent, std::chrono::milliseconds idleNetwork)
    : QObject(parent), _limits(limits), _idleNetwork(idleNetwork) {
    _limits.perOwner = std::max(1, _limits.perOwner);
    _limits.waitingPerOwner = std::max(0, _limits.waitingPerOwner);
    // One owner's full allowance has to fit in the total: perOwner 4 with total 2 gives a total of
    // 4.
    _limits.total = std::max(_limits.total, _limits.perOwner);
}

ProviderCalls::~ProviderCalls() { stop(); }

QCoro::Task<ProviderCalls::Admission> ProviderCalls::admit(QString provider, Owner owner, std::shared_ptr<ClientPresence> client) {
    if (_stopped) co_return Admission{Outcome::Stopping, nullptr};
    Provider &calls = providerOf(provider);
    if (mayTake(calls, owner) && calls.running.take(owner)) co_return Admission{Outcome::Started, std::unique_ptr<Slot>(new Slot(*this, provider, owner))};

    auto waiter = std::make_shared<Waiter>();
    waiter->client = client;
    auto pushed = calls.waiting.push(owner, waiter);
    if (pushed.refused) {
        if (*pushed.refused == waiter) co_return Admission{Outcome::Refused, nullptr};
        // All wait at the queue's total: the owner holding the most gave up its newest call.
        decide(*pushed.refused, Outcome::Refused);
    }
    if (client) {
        waiter->watching = std::make_unique<QObject>();
        // The watch covers the wait only: `settle` removes it. One notice clears every waiter of
        // this provider whose client has gone, not just this one.
        client->watch(waiter->watching.get(), [this, provider] { dropGone(providerOf(provider)); });
    }
    WaitTurn turn{waiter.get()};
    const Outcome outcome = co_await turn;
    if (outcome != Outcome::Started) co_return Admission{outcome, nullptr, true};
    // Its place among the running calls was taken for it when its turn came.
    co_return Admission{Outcome::Started, std::unique_ptr<Slot>(new Slot(*this, provider, owner)), true};
}

void ProviderCalls::stop() {
    // Set before anything is resumed, so that a resumed caller that asks again is answered
    // Stopping, and a slot it destroys serves no waiter.
    _stopped = true;
    // Moved out first because resumed coroutines run inside the loop below. The `decide` events
    // still queued for these waiters later find an empty handle.
    std::vector<WaiterPtr> ending = std::exchange(_deciding, {});
    for (auto &[name, calls] : _providers)
        while (auto next = calls->waiting.pop()) ending.push_back(std::move(next->item));
    // Ended now, while every part of the service is still there.
    for (const WaiterPtr &waiter : ending) {
        settle(*waiter, Outcome::Stopping);
        resume(waiter);
    }
}

int ProviderCalls::running(const QString &provider, const Owner &owner) const {
    // Looked up with `find`, so that asking about an unknown provider creates no entry for it.
    const auto it = _providers.find(provider);
    return it == _providers.end() ? 0 : int(it->second->running.held(owner));
}

int ProviderCalls::waiting(const QString &provider, const Owner &owner) const {
    const auto it = _providers.find(provider);
    return it == _providers.end() ? 0 : int(it->second->waiting.queuedOf(owner));
}

ProviderCalls::Provider::Provider(const Limits &limits)
    : running({.total = limits.total, .perOwner = limits.perOwner, .tokenless = limits.total}),
      waiting({.perOwner = size_t(limits.waitingPerOwner), .tokenless = size_t(limits.total), .total = size_t(limits.total)}) {}

ProviderCalls::Provider &ProviderCalls::providerOf(const QString &provider) {
    std::unique_ptr<Provider> &calls = _providers[provider];
    if (!calls) calls = std::make_unique<Provider>(_limits);
    return *calls;
}

ProviderCalls::Network &ProviderCalls::networkOf(const Owner &owner) {
    Network &network = _networks[owner.id];
    if (!network.manager) {
        network.manager = new QNetworkAccessManager(this);
        network.idle = new QTimer(network.manager);
        network.idle->setSingleShot(true);
        network.idle->setInterval(_idleNetwork);
        connect(network.idle, &QTimer::timeout, this, [this, id = owner.id] {
            const auto it = _networks.find(id);
            if (it == _networks.end() || it->calls > 0) return;
            // Deleted later because the timer whose signal is being handled is a child of this
            // manager.
            it->manager->deleteLater();
            _networks.erase(it);
        });
    }
    return network;
}

void ProviderCalls::release(const QString &provider, const Owner &owner, std::chrono::nanoseconds used) {
    Provider &calls = providerOf(provider);
    calls.running.give(owner);
    // Charged before the queue is served, so that this call's time already counts when the next
    // turn is chosen.
    calls.waiting.charge(owner, used);
    const auto network = _networks.find(owner.id);
    if (network != _networks.end() && --network->calls == 0) network->idle->start();
    if (!_stopped) serveWaiting(calls);
}

// Fills free places one at a time, trying owners below their share before any owner below its cap.
// With perOwner 6 and a share of 4, an owner running 2 goes ahead of one running 5 (2 < 4, 5 is
// not); the latter still gets the place if no one else can take it, as 5 < 6.
void ProviderCalls::serveWaiting(Provider &calls) {
    std::vector<WaiterPtr> gone;
    const auto clientGone = [&gone](const WaiterPtr &waiter) {
        if (!waiter->client || !waiter->client->gone()) return false;
        gone.push_back(waiter);
        return true;
    };
    const auto belowCap = [&](const Owner &owner) { return calls.running.held(owner) < _limits.perOwner && mayTake(calls, owner); };
    const auto belowShare = [&](const Owner &owner) {
        return calls.running.held(owner) < std::min<qint64>(_limits.perOwner, calls.running.share(owner)) && mayTake(calls, owner);
    };
    while (calls.running.heldInAll() < _limits.total) {
        auto next = calls.waiting.pop(clientGone, belowShare);
        if (!next) next = calls.waiting.pop(clientGone, belowCap);
        if (!next) break;
        // Taken here rather than when the coroutine resumes, so that the next round of the loop
        // and any `admit` in between count it.
        calls.running.take(next->owner, 1, true);  // the room was checked above
        decide(next->item, Outcome::Started);
    }
    for (const WaiterPtr &waiter : gone) decide(waiter, Outcome::ClientGone);
}

bool ProviderCalls::mayTake(const Provider &calls, const Owner &owner) const {
    // With total 10 and keptForNone 2, an owner already running a call needs fewer than 8 running
    // in all. An owner running none passes even at 10: the total itself is left to `take` and to
    // the loop in `serveWaiting`.
    return calls.running.held(owner) == 0 || calls.running.heldInAll() < _limits.total - _limits.keptForNone;
}

void ProviderCalls::dropGone(Provider &calls) {
    std::vector<WaiterPtr> gone;
    // Collected first and decided afterwards, so the queue is not being walked while outcomes are
    // given. A waiter without a client is never counted as gone.
    calls.waiting.dropGone([&gone](const WaiterPtr &waiter) {
        if (!waiter->client || !waiter->client->gone()) return false;
        gone.push_back(waiter);
        return true;
    });
    for (const WaiterPtr &waiter : gone) decide(waiter, Outcome::ClientGone);
}

void ProviderCalls::settle(Waiter &waiter, Outcome outcome) {
    waiter.outcome = outcome;
    waiter.decided = true;
    if (waiter.watching) {
        waiter.client->unwatch(waiter.watching.get());
        waiter.watching.reset();
    }
}

// Queued so that no caller's code runs in the middle of `release`, `serveWaiting` or another
// `admit`. Until the event runs, `_deciding` keeps the waiter within reach of `stop`.
void ProviderCalls::decide(const WaiterPtr &waiter, Outcome outcome) {
    settle(*waiter, outcome);
    _deciding.push_back(waiter);
    QMetaObject::invokeMethod(
        this,
        [this, waiter] {
            std::erase(_deciding, waiter);
            resume(waiter);
        },
        Qt::QueuedConnection);
}

void ProviderCalls::resume(const WaiterPtr &waiter) {
    // The handle is cleared before resuming, so a waiter reached by both `stop` and its queued
    // event is resumed once.
    if (const std::coroutine_handle<> handle = std::exchange(waiter->handle, {})) handle.resume();
}

}  // namespace tl::backend
