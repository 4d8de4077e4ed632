#pragma once
// Room of one shared part held by owners at once: connections, realtime sockets, bytes of bodies
// held in memory, password checks in flight, calls to one model provider.
//
// Each owner may hold at most `perOwner`; the callers without a token together at most
// `tokenless`; everyone at most `total`. Past its own cap an owner is refused at once. At a full
// part (of all, or of the callers without a token) an owner below its share (the part divided by
// the owners holding some, itself counted) is never refused: it is told which owner holds the
// most, which gives one up (its oldest idle, then its newest; the part's user decides what that
// means and whether it can), and the owner then takes the room regardless (within `pastTotal`,
// where room is not given back at once). One at or above its share is refused.
//
// The young accounts are one owner here (see Owner::holder): their room is held, capped (at
// `young`, else at one owner's cap) and shared as one owner's, and the one that gives some up
// stands for them all.
//
// Thread-safe: the loops of every thread share one.
#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

#include "scheduler/owner.h"

namespace tl::backend {

class OwnerShares {
public:
    struct Limits {
        qint64 total = 0;
        qint64 perOwner = 0;
        qint64 tokenless = 0;
        /// What the young accounts may hold together (0: as one owner, `perOwner`).
        qint64 young = 0;
        /// How far takes regardless may pass `total` together, for room its holders cannot give
        /// back at once (a body being received): the room of one owner below its share. 0: no bound.
        qint64 pastTotal = 0;
        /// Room past `total` kept for takes of at most `smallAt` (a sign-in's body, a one-row
        /// write's): they see a part of `total + keptForSmall`, so that a crowd of large takes
        /// never leaves the small ones without room. 0: none kept.
        qint64 keptForSmall = 0;
        qint64 smallAt = 0;
    };
    enum class Refusal { None, OwnerCap, Full };
    struct Taken {
        bool granted = false;
        Refusal refusal = Refusal::None;
        /// Refused at a full part while below its share: the owner that should give some up.
        std::optional<Owner> makeRoomFrom;
        explicit operator bool() const { return granted; }
    };
    static Taken granted() { return {true, Refusal::None, std::nullopt}; }

    OwnerShares() = default;
    explicit OwnerShares(Limits limits) : _limits(limits) {}
    void setLimits(Limits limits) {
        const std::lock_guard guard(_lock);
        _limits = limits;
    }
    Limits limits() const {
        const std::lock_guard guard(_lock);
        return _limits;
    }
    /// Gives one owner a cap of its own in place of `perOwner` (a room some callers share).
    void setOwnerCap(const Owner &owner, qint64 cap) {
        const std::lock_guard guard(_lock);
        _caps.insert(owner.holder(), cap);
    }

    /// Takes `amount` for `owner`; `regardless`: past a full part (once room is being made), still
    /// within the owner's own cap.
    Taken take(const Owner &owner, qint64 amount = 1, bool regardless = false);
    void give(const Owner &owner, qint64 amount = 1);
    /// Moves `amount` from `from` to `to` (a connection that showed a user's token); refused as
    /// `take` would refuse it for `to`, and then `from` keeps it.
    Taken move(const Owner &from, const Owner &to, qint64 amount = 1, bool regardless = false);

    /// What `owner` holds: of the young accounts, what they hold together.
    qint64 held(const Owner &owner) const;
    /// What `owner` may hold of the part when it is full: the part divided among the owners
    /// holding some, itself among them (at least 1).
    qint64 share(const Owner &owner) const;
    qint64 heldInAll() const;
    qint64 heldWithoutToken() const;
    /// The owner holding the most (of the callers without a token only, with `tokenlessOnly`).
    std::optional<Owner> holdingMost(bool tokenlessOnly = false) const;

private:
    Taken takeLocked(const Owner &owner, qint64 amount, bool regardless, const Owner *from);
    std::optional<Owner> holdingMostLocked(bool tokenlessOnly, const Owner *except) const;
    void giveLocked(const Owner &owner, qint64 amount);
    qint64 heldLocked(const Owner &owner) const;
    qint64 capLocked(const Owner &owner) const {
        return _caps.value(owner.holder(), owner.young() && _limits.young > 0 ? _limits.young : _limits.perOwner);
    }
    qint64 shareLocked(const Owner &owner, bool ofTokenless) const;

    mutable std::mutex _lock;
    Limits _limits;
    struct Held {
        Owner owner;
        qint64 amount = 0;
    };
    QHash<QString, Held> _held;
    QHash<QString, qint64> _caps;
    qint64 _all = 0;
    qint64 _tokenless = 0;
    qint64 _tokenlessOwners = 0;
};

}  // namespace tl::backend
