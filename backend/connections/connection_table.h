#pragma once
// The connection table every loop shares, and the bytes of request bodies and of answers held in
// memory: each connection's place (ConnectionSlot), a body's bytes (BodyShare) and an answer's
// (HeldAnswer), each held by its owner and given back when its holder goes.
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "scheduler/owner_shares.h"
#include "scheduler/request_owner.h"

namespace tl::backend {

/// A connection's serial number: never given twice in a process, so that a connection that has
/// gone is never taken for a new one that happens to live where it lived.
quint64 nextConnectionSerial();

/// Milliseconds of a clock that only goes forward, for how long connections have idled.
qint64 steadyMs();

/// The connection table and the bytes of request bodies and of answers held in memory, shared by
/// every loop. Places in the table and bytes of bodies are held by owners (see OwnerShares): a
/// user's connections (or the service's) by that user, a connection whose head carries no token
/// by its address, all of those together within their group's share, and the connections whose
/// first head has not come by one owner of their own, outside that group (nothing is known of
/// them yet).
///
/// Two rooms stand for callers that hold no token yet but are on their way to a user: the
/// requests to sign in (their account is named in the body, which has not come when the head is
/// placed) and the realtime sockets yet to join (a client sends its token with the join). Locally
/// every client has the same address, so without them a crowd without a token would share its
/// owner, and its share, with the user signing in or opening a socket.
struct ConnectionLimits {
    /// Every connection whose first head has not come: held to nothing but the table.
    static Owner connecting() { return {QStringLiteral("(connecting)"), false, {}}; }
    static Owner signingIn() { return {QStringLiteral("(signing in)"), false, {}}; }
    static Owner joining() { return {QStringLiteral("(joining)"), false, {}}; }
    static bool isRoom(const Owner &owner) { return owner == signingIn() || owner == joining(); }

    OwnerShares connections;
    OwnerShares bodies;
    OwnerShares answers;
    /// Connections past a full table held only while they are answered 503 and closed.
    std::atomic<int> turningAway{0};

    std::mutex lock;  // of the lists below
    /// Every realtime socket's place (SlotKeeper), by serial: the oldest first.
    std::map<quint64, QObject *> sockets;
    /// The connections let in to sign in (HttpConnection), by serial, on every loop: at the room's
    /// cap, the one whose sign-in's body has been coming the longest (`stalledMs` at least) makes
    /// room, wherever it is.
    std::map<quint64, QObject *> signingInConnections;
    /// Every HTTP connection (HttpConnection), by serial, on every loop: at a full table, the
    /// owner holding the most gives up its oldest idle one, wherever it is.
    std::map<quint64, QObject *> httpConnections;

    /// Closes a realtime socket of `owner` (its oldest, else its newest), on its own thread; its
    /// place is given back at once. False with none.
    bool closeSocketOf(const Owner &owner, bool oldest);
    /// Asks the oldest stalled sign-in to close, on its own thread; its place is given back at
    /// once. False with none.
    bool closeOldestStalledSignIn(qint64 stalledMs);
    /// Asks the connection idle the longest of `owner` (or of an owner holding as many) on
    /// another loop than `here`'s to close, on its own thread; its place is given back at once.
    /// False with none.
    bool closeOldestIdleElsewhere(const Owner &owner, const QThread *here);
};

/// An owner's bytes of the answers held, given back when their holder goes.
class HeldAnswer {
public:
    HeldAnswer() = default;
    HeldAnswer(OwnerShares &shares, Owner owner, qint64 bytes) : _shares(&shares), _owner(std::move(owner)), _bytes(bytes) {}
    HeldAnswer(HeldAnswer &&other) noexcept
        : _shares(other._shares), _owner(std::move(other._owner)), _bytes(std::exchange(other._bytes, 0)) {}
    HeldAnswer &operator=(HeldAnswer &&other) noexcept {
        if (this != &other) {
            release();
            _shares = other._shares;
            _owner = std::move(other._owner);
            _bytes = std::exchange(other._bytes, 0);
        }
        return *this;
    }
    ~HeldAnswer() { release(); }
    void release() {
        if (_bytes) _shares->give(_owner, std::exchange(_bytes, 0));
    }

private:
    OwnerShares *_shares = nullptr;
    Owner _owner;
    qint64 _bytes = 0;
};

/// One connection's place in the table, given back when it closes (or is given up to make room,
/// which may happen on another thread).
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ConnectionLimits> limits, QString peer)
        : _limits(std::move(limits)), _peer(std::move(peer)), _serial(nextConnectionSerial()), _owner(ConnectionLimits::connecting()) {}
    ~ConnectionSlot() { release(); }
    ConnectionLimits &limits() const { return *_limits; }
    const std::shared_ptr<ConnectionLimits> &sharedLimits() const { return _limits; }
    const QString &peer() const { return _peer; }
    quint64 serial() const { return _serial; }
    Owner owner() const {
        const std::lock_guard guard(_lock);
        return _owner;
    }
    /// Counts the connection as `to`'s (a new one's first place, or moved from its owner so far);
    /// refused as OwnerShares refuses it, and always once the place has been given back.
    OwnerShares::Taken countAs(const Owner &to, bool regardless = false) {
        const std::lock_guard guard(_lock);
        if (_released) return {};
        if (_counted && to == _owner) return OwnerShares::granted();
        OwnerShares::Taken taken = _counted ? _limits->connections.move(_owner, to, 1, regardless) : _limits->connections.take(to, 1, regardless);
        if (taken) {
            _owner = to;
            _counted = true;
        }
        return taken;
    }
    /// Takes back the place given up to make room, for a connection that began a request before it
    /// could close: past a full table, within its owner's own cap. False when its owner holds as
    /// many as it may again.
    bool reclaim() {
        const std::lock_guard guard(_lock);
        if (!_released) return true;
        if (!_limits->connections.take(_owner, 1, true)) return false;
        _released = false;
        _counted = true;
        return true;
    }
    /// Whether the place has been given back (the connection is closing, or made room).
    bool released() const {
        const std::lock_guard guard(_lock);
        return _released;
    }
    /// A connection past a full table, held while it is answered 503.
    void turnedAway() {
        const std::lock_guard guard(_lock);
        _turnedAway = true;
        ++_limits->turningAway;
    }
    /// Gives the place back now, for a connection that is closing or making room: the next one can
    /// take it before this one is freed.
    void release() {
        const std::lock_guard guard(_lock);
        _released = true;
        if (std::exchange(_counted, false)) _limits->connections.give(_owner);
        if (std::exchange(_turnedAway, false)) --_limits->turningAway;
    }

private:
    std::shared_ptr<ConnectionLimits> _limits;
    const QString _peer;
    const quint64 _serial;
    mutable std::mutex _lock;
    Owner _owner;
    bool _counted = false;
    bool _turnedAway = false;
    bool _released = false;
};

/// Bytes of a request's body held in memory, reserved by its owner at its head.
struct BodyShare {
    std::shared_ptr<ConnectionLimits> limits;
    Owner owner;
    qint64 bytes = 0;
    BodyShare() = default;
    BodyShare(const BodyShare &) = delete;
    BodyShare &operator=(const BodyShare &) = delete;
    BodyShare(BodyShare &&other) noexcept : limits(std::move(other.limits)), owner(std::move(other.owner)), bytes(std::exchange(other.bytes, 0)) {}
    BodyShare &operator=(BodyShare &&other) noexcept {
        if (this != &other) {
            release();
            limits = std::move(other.limits);
            owner = std::move(other.owner);
            bytes = std::exchange(other.bytes, 0);
        }
        return *this;
    }
    ~BodyShare() { release(); }
    /// Takes `more` bytes for `by`. Bytes cannot be taken back from a body being received, so an
    /// owner below its share takes them regardless, as far as one largest body past the budget:
    /// owners below their shares by the hundred (accounts are free) would each take a body's room
    /// past it otherwise. Past that, it is refused like the others until bodies end.
    bool grow(const std::shared_ptr<ConnectionLimits> &from, const Owner &by, qint64 more) {
        if (bytes > 0 && !(by == owner)) return false;
        OwnerShares::Taken taken = from->bodies.take(by, more);
        if (!taken && taken.makeRoomFrom) taken = from->bodies.take(by, more, true);
        if (!taken) return false;
        limits = from;
        owner = by;
        bytes += more;
        return true;
    }
    void release() {
        if (bytes > 0) limits->bodies.give(owner, std::exchange(bytes, 0));
    }
};

}  // namespace tl::backend
