/*
 * Keeps count of how much of one part each holder has and decides whether a further take fits. The
 * public methods lock once and hand over to the Locked helpers, which expect the mutex to be held;
 * it is not recursive, so a helper must not call a public method. The entries and the running
 * totals change together in takeLocked and giveLocked, and shares are worked out from them.
 */
#include "scheduler/owner_shares.h"

#include <algorithm>

namespace tl::backend {

OwnerShares::Taken OwnerShares::take(const Owner &owner, qint64 amount, bool regardless) {
    const std::lock_guard guard(_lock);
    return takeLocked(owner, amount, regardless, nullptr);
}

OwnerShares::Taken OwnerShares::move(const Owner &from, const Owner &to, qint64 amount, bool regardless) {
    const std::lock_guard guard(_lock);
    // Two young accounts have one holder, so nothing changes hands; going on would count the
    // amount twice against its cap.
    if (from.holder() == to.holder()) return granted();
    Taken taken = takeLocked(to, amount, regardless, &from);
    if (taken) giveLocked(from, amount);
    return taken;
}

void OwnerShares::give(const Owner &owner, qint64 amount) {
    const std::lock_guard guard(_lock);
    giveLocked(owner, amount);
}

OwnerShares::Taken OwnerShares::takeLocked(const Owner &owner, qint64 amount, bool regardless, const Owner *from) {
    const auto found = _held.constFind(owner.holder());
    const qint64 mine = found == _held.cend() ? 0 : found->amount;
    // A cap of 0 means none. This comes before `regardless` is looked at, so room being made never
    // lifts a cap.
    if (const qint64 cap = capLocked(owner); cap > 0 && mine + amount > cap) return {false, Refusal::OwnerCap, std::nullopt};
    // What `from` gives back as this is taken does not count against the part.
    const qint64 returned = from && from->tokenless == owner.tokenless ? amount : 0;
    const qint64 returnedOfAll = from ? amount : 0;
    const bool groupFull = owner.tokenless && _limits.tokenless > 0 && _tokenless - returned + amount > _limits.tokenless;
    // With total 100, keptForSmall 20 and smallAt 5, a take of 5 is measured against 120 and one
    // of 6 against 100.
    const qint64 total = amount <= _limits.smallAt ? _limits.total + _limits.keptForSmall : _limits.total;
    const bool allFull = _limits.total > 0 && _all - returnedOfAll + amount > total;
    if ((groupFull || allFull) && !regardless) {
        // With total 10 and four holders, itself counted, the share is 2: holding 1 it may ask for
        // one more, holding 2 it may not. The max lets an owner holding nothing pass with a take
        // larger than its share.
        if (mine + amount > std::max<qint64>(amount, shareLocked(owner, groupFull))) return {false, Refusal::Full, std::nullopt};
        std::optional<Owner> most = holdingMostLocked(groupFull, &owner);
        if (!most || heldLocked(*most) <= mine) return {false, Refusal::Full, std::nullopt};
        return {false, Refusal::Full, std::move(most)};
    }
    if (regardless && _limits.pastTotal > 0 && _all - returnedOfAll + amount > total + _limits.pastTotal)
        return {false, Refusal::Full, std::nullopt};
    Held &held = _held[owner.holder()];
    if (held.amount == 0) {
        held.owner = owner;
        if (owner.tokenless) ++_tokenlessOwners;
    }
    held.amount += amount;
    _all += amount;
    if (owner.tokenless) _tokenless += amount;
    return granted();
}

void OwnerShares::giveLocked(const Owner &owner, qint64 amount) {
    const auto it = _held.find(owner.holder());
    if (it == _held.end()) return;
    const qint64 given = std::min(amount, it->amount);
    it->amount -= given;
    _all -= given;
    if (owner.tokenless) _tokenless -= given;
    // An emptied entry must go, since shareLocked counts entries as holders.
    if (it->amount <= 0) {
        if (owner.tokenless) --_tokenlessOwners;
        _held.erase(it);
    }
}

qint64 OwnerShares::held(const Owner &owner) const {
    const std::lock_guard guard(_lock);
    return heldLocked(owner);
}

qint64 OwnerShares::heldLocked(const Owner &owner) const {
    const auto it = _held.constFind(owner.holder());
    return it == _held.cend() ? 0 : it->amount;
}

qint64 OwnerShares::share(const Owner &owner) const {
    const std::lock_guard guard(_lock);
    return std::max<qint64>(1, shareLocked(owner, false));
}

qint64 OwnerShares::shareLocked(const Owner &owner, bool ofTokenless) const {
    // An owner holding nothing has no entry yet, so it is added to the count.
    const qint64 holders = std::max<qint64>(1, (ofTokenless ? _tokenlessOwners : qint64(_held.size())) + (heldLocked(owner) == 0 ? 1 : 0));
    return (ofTokenless ? _limits.tokenless : _limits.total) / holders;
}

qint64 OwnerShares::heldInAll() const {
    const std::lock_guard guard(_lock);
    return _all;
}

qint64 OwnerShares::heldWithoutToken() const {
    const std::lock_guard guard(_lock);
    return _tokenless;
}

std::optional<Owner> OwnerShares::holdingMost(bool tokenlessOnly) const {
    const std::lock_guard guard(_lock);
    return holdingMostLocked(tokenlessOnly, nullptr);
}

// On a tie the first one met in hash order stays. `except` is compared by holder, so a young
// account is never pointed at its own group.
std::optional<Owner> OwnerShares::holdingMostLocked(bool tokenlessOnly, const Owner *except) const {
    const Held *most = nullptr;
    for (const Held &h : _held)
        if ((!tokenlessOnly || h.owner.tokenless) && (!except || h.owner.holder() != except->holder()) && (!most || h.amount > most->amount))
            most = &h;
    if (!most) return std::nullopt;
    return most->owner;
}

}  // namespace tl::backend
