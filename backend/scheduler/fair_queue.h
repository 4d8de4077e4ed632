#pragma once
// The work waiting for one shared part, given out by owner in turn by the time each has used
// recently (see UsageLedger): first the group that has used least (an owner with a token is a
// group of its own unless it names one, see Owner::group; every caller without a token is in one
// group), then within it the owner that has used least, and an owner's own work in the order it
// came. Owners that have used the same (nothing, say) take turns.
//
// Each owner may hold at most `perOwner` items and the callers without a token together at most
// `tokenless`: past either, `push` refuses at once, and the caller answers 429/503 with
// Retry-After rather than giving the work a place in line. At the queue's limit of all, the
// owner holding the most gives up its newest item (handed back to be refused) when it holds more
// than the one pushing; otherwise the pushed item is refused.
//
// Not thread-safe: its user holds it under a lock of its own. Items whose client has gone are
// dropped by `pop` before they run.
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "scheduler/owner.h"
#include "scheduler/usage_ledger.h"

namespace tl::backend {

template <class T>
class FairQueue {
public:
    struct Limits {
        size_t perOwner = 32;
        size_t tokenless = 256;
        size_t total = 4096;
    };
    enum class Refusal { None, OwnerFull, TokenlessFull, QueueFull };
    struct Pushed {
        /// Why the item was not queued (None: it was).
        Refusal refusal = Refusal::None;
        /// The item given back: the pushed one when refused, else one the owner holding the most
        /// gave up to make room. The caller refuses it (or drops it when its client has gone).
        std::optional<T> refused;
        std::optional<Owner> refusedOwner;
    };
    struct Entry {
        Owner owner;
        T item;
    };

    explicit FairQueue(Limits limits, std::chrono::milliseconds halfLife = std::chrono::milliseconds(1000))
        : _limits(limits), _ledger(halfLife) {}

    Pushed push(const Owner &owner, T item) {
        const size_t held = queuedOf(owner);
        if (held >= _limits.perOwner) return {Refusal::OwnerFull, std::move(item), owner};
        if (owner.tokenless && _tokenlessQueued >= _limits.tokenless) {
            const std::optional<Owner> most = holdingMost(true);
            if (!most || queuedOf(*most) <= held + 1) return {Refusal::TokenlessFull, std::move(item), owner};
            Pushed made = giveUpNewest(*most);
            enqueue(owner, std::move(item));
            return made;
        }
        if (_size >= _limits.total) {
            const std::optional<Owner> most = holdingMost(false);
            if (!most || queuedOf(*most) <= held + 1) return {Refusal::QueueFull, std::move(item), owner};
            Pushed made = giveUpNewest(*most);
            enqueue(owner, std::move(item));
            return made;
        }
        enqueue(owner, std::move(item));
        return {};
    }

    /// Queues the next part of an owner's work already begun, before the owner's items that have
    /// not begun: never refused, as it holds the place its work took when it began.
    void pushBegun(const Owner &owner, T item) { enqueue(owner, std::move(item), true); }

    /// The next item in turn; items `gone` says are for clients that have gone are dropped. With
    /// `mayRun`, only an owner it allows is served (one at its cap of the part, say); the others
    /// keep their places.
    std::optional<Entry> pop(const std::function<bool(const T &)> &gone = {}, const std::function<bool(const Owner &)> &mayRun = {}) {
        while (Waiting *next = nextInTurn(mayRun)) {
            Waiting &waiting = *next;
            const QString ownerId = waiting.owner.id;
            Entry entry{waiting.owner, std::move(waiting.items.front())};
            waiting.items.pop_front();
            --_size;
            if (entry.owner.tokenless) --_tokenlessQueued;
            // Taken: behind the others of the same use, whatever is charged for it later.
            if (waiting.items.empty()) leave(ownerId);
            else rekey(ownerId);
            if (gone && gone(entry.item)) continue;
            // Charged from the moment it starts: an owner with work running goes behind one that
            // has used nothing, before its work's time is known.
            charge(entry.owner, kBegun);
            return entry;
        }
        return std::nullopt;
    }

    /// The item `pop` would give next (before dropping any whose client has gone); none when empty.
    const T *peek() const {
        if (_groupTurns.empty()) return nullptr;
        const Group &group = _groups.at(std::get<2>(*_groupTurns.begin()));
        return &_waiting.at(std::get<2>(*group.turns.begin())).items.front();
    }

    /// The owner of the item `peek` shows; none when empty.
    const Owner *peekOwner() const {
        if (_groupTurns.empty()) return nullptr;
        const Group &group = _groups.at(std::get<2>(*_groupTurns.begin()));
        return &_waiting.at(std::get<2>(*group.turns.begin())).owner;
    }

    /// Charges `owner` (and its group) for time used on the part.
    void charge(const Owner &owner, std::chrono::nanoseconds used) {
        const auto now = UsageLedger::Clock::now();
        _ledger.charge(owner.id, used, now);
        if (owner.group() != owner.id) _ledger.charge(owner.group(), used, now);
        if (_waiting.count(owner.id)) rekey(owner.id);
        else if (_groups.count(owner.group())) rekeyGroup(owner.group());
    }

    /// Drops every item `gone` says is for a client that has gone (they need no answer).
    size_t dropGone(const std::function<bool(const T &)> &gone) {
        size_t dropped = 0;
        for (auto it = _waiting.begin(); it != _waiting.end();) {
            const QString id = (it++)->first;
            Waiting &waiting = _waiting.at(id);
            const size_t before = waiting.items.size();
            std::erase_if(waiting.items, gone);
            const size_t removed = before - waiting.items.size();
            dropped += removed;
            _size -= removed;
            if (waiting.owner.tokenless) _tokenlessQueued -= removed;
            if (waiting.items.empty()) leave(id);
        }
        return dropped;
    }

    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    size_t queuedOf(const Owner &owner) const {
        const auto it = _waiting.find(owner.id);
        return it == _waiting.end() ? 0 : it->second.items.size();
    }
    double usedSeconds(const Owner &owner) const { return _ledger.usedSeconds(owner.id); }
    const Limits &limits() const { return _limits; }

private:
    static constexpr std::chrono::nanoseconds kBegun{1000};
    using Turn = std::tuple<double, quint64, QString>;  // rank, when it took its place, id
    struct Waiting {
        Owner owner;
        std::deque<T> items;
        Turn turn;
    };
    struct Group {
        std::set<Turn> turns;  // of its owners with work waiting
        Turn turn;             // its own among the groups
    };

    Waiting *nextInTurn(const std::function<bool(const Owner &)> &mayRun) {
        for (const Turn &groupTurn : _groupTurns)
            for (const Turn &ownerTurn : _groups.at(std::get<2>(groupTurn)).turns) {
                Waiting &waiting = _waiting.at(std::get<2>(ownerTurn));
                if (!mayRun || mayRun(waiting.owner)) return &waiting;
            }
        return nullptr;
    }
    void enqueue(const Owner &owner, T item, bool first = false) {
        auto [it, fresh] = _waiting.try_emplace(owner.id);
        if (first) it->second.items.push_front(std::move(item));
        else it->second.items.push_back(std::move(item));
        ++_size;
        if (owner.tokenless) ++_tokenlessQueued;
        if (!fresh) return;
        it->second.owner = owner;
        it->second.turn = Turn{_ledger.rank(owner.id), ++_seq, owner.id};
        const QString groupId = owner.group();
        auto [g, newGroup] = _groups.try_emplace(groupId);
        g->second.turns.insert(it->second.turn);
        if (newGroup) {
            g->second.turn = Turn{_ledger.rank(groupId), ++_seq, groupId};
            _groupTurns.insert(g->second.turn);
        }
    }
    /// Takes the owner's place again by what it has used now, behind others of the same use.
    void rekey(const QString &ownerId) {
        Waiting &waiting = _waiting.at(ownerId);
        const QString groupId = waiting.owner.group();
        Group &group = _groups.at(groupId);
        group.turns.erase(waiting.turn);
        waiting.turn = Turn{_ledger.rank(ownerId), ++_seq, ownerId};
        group.turns.insert(waiting.turn);
        rekeyGroup(groupId);
    }
    void rekeyGroup(const QString &groupId) {
        Group &group = _groups.at(groupId);
        _groupTurns.erase(group.turn);
        group.turn = Turn{_ledger.rank(groupId), ++_seq, groupId};
        _groupTurns.insert(group.turn);
    }
    void leave(const QString &ownerId) {
        const auto it = _waiting.find(ownerId);
        const QString groupId = it->second.owner.group();
        Group &group = _groups.at(groupId);
        group.turns.erase(it->second.turn);
        _waiting.erase(it);
        if (group.turns.empty()) {
            _groupTurns.erase(group.turn);
            _groups.erase(groupId);
        } else {
            rekeyGroup(groupId);
        }
    }
    std::optional<Owner> holdingMost(bool tokenlessOnly) const {
        const Waiting *most = nullptr;
        for (const auto &[id, waiting] : _waiting)
            if ((!tokenlessOnly || waiting.owner.tokenless) && (!most || waiting.items.size() > most->items.size())) most = &waiting;
        if (!most) return std::nullopt;
        return most->owner;
    }
    Pushed giveUpNewest(const Owner &owner) {
        Waiting &waiting = _waiting.at(owner.id);
        Pushed made{Refusal::None, std::move(waiting.items.back()), owner};
        waiting.items.pop_back();
        --_size;
        if (owner.tokenless) --_tokenlessQueued;
        if (waiting.items.empty()) leave(owner.id);
        return made;
    }

    Limits _limits;
    UsageLedger _ledger;
    std::unordered_map<QString, Waiting> _waiting;
    std::unordered_map<QString, Group> _groups;
    std::set<Turn> _groupTurns;
    size_t _size = 0;
    size_t _tokenlessQueued = 0;
    quint64 _seq = 0;
};

}  // namespace tl::backend
