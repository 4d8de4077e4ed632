#pragma once
// The calls to one model provider, a shared part given out by owner (the calling user).
//
// Each owner's encrypted calls go out through a network manager of its own, so that one user's
// long calls never hold the connections another user's call needs (a manager opens at most six to
// one host and queues the rest behind them); a call over plain HTTP opens a connection of its own
// (PlainHttpReply). An owner may have `perOwner` calls running to one provider
// (no more than those six, so none of them waits inside its manager); past that, a call waits
// its turn in a small queue of its owner's (`waitingPerOwner`), and past that it is refused at
// once (429 with Retry-After). A waiting call rather than a refusal for the first few: the
// application's sub-agents call side by side, and a plain call is not retried by it.
//
// Everyone together may have `total` calls running to one provider, and as many waiting (past
// that, the owner with the most waiting gives up its newest, refused). At the total, a freed place
// goes first to a waiting owner below its share (the total divided among the owners running some)
// and otherwise in turn by the time each has used the provider recently; the owner holding the
// most waits. A few places of the total (`keptForNone`) are kept for owners running no call: a
// crowd of owners each running their own few long calls leaves a place to the next user's first. A waiting call
// whose client has gone is dropped before it starts. A manager whose owner has run no call for a
// while is let go.
#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <coroutine>
#include <map>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "scheduler/fair_queue.h"
#include "scheduler/owner.h"
#include "scheduler/owner_shares.h"
#include "service/client_presence.h"

class QTimer;

namespace tl::backend {

class ProviderCalls : public QObject {
public:
    /// Its user's (LimitTable's); `perOwner` at most the connections one network manager opens
    /// to a host. `keptForNone`: places of `total` only an owner running no call may take.
    struct Limits {
        int perOwner = 0;
        int waitingPerOwner = 0;
        int total = 0;
        int keptForNone = 0;
    };

    /// A place among one provider's running calls; given back when destroyed.
    class Slot {
    public:
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;
        ~Slot();
        /// The network manager of the slot's owner.
        QNetworkAccessManager &network() const;

    private:
        friend class ProviderCalls;
        Slot(ProviderCalls &calls, QString provider, Owner owner);
        QPointer<ProviderCalls> _calls;
        QPointer<QNetworkAccessManager> _network;
        QString _provider;
        Owner _owner;
        std::chrono::steady_clock::time_point _since;
    };

    enum class Outcome { Started, Refused, ClientGone, Stopping };
    struct Admission {
        Outcome outcome = Outcome::Stopping;
        std::unique_ptr<Slot> slot;  // when started
        /// Whether the call waited for its place (its caller's job went on in a later turn).
        bool waited = false;
    };

    /// A manager left unused this long by its owner is let go (tests shorten it).
    explicit ProviderCalls(Limits limits, QObject *parent = nullptr, std::chrono::milliseconds idleNetwork = std::chrono::seconds(60));
    ~ProviderCalls() override;

    /// A place for `owner`'s call to `provider` (its origin): at once, after its turn, refused
    /// past the owner's queue, or none because its client went or the service stops meanwhile.
    QCoro::Task<Admission> admit(QString provider, Owner owner, std::shared_ptr<ClientPresence> client);
    /// Ends every wait (each is answered that the service stops).
    void stop();

    int running(const QString &provider, const Owner &owner) const;
    int waiting(const QString &provider, const Owner &owner) const;
    int networks() const { return int(_networks.size()); }

private:
    struct Waiter {
        std::shared_ptr<ClientPresence> client;
        std::unique_ptr<QObject> watching;  // the context of the watch on `client`
        std::coroutine_handle<> handle;
        Outcome outcome = Outcome::Started;
        bool decided = false;
    };
    using WaiterPtr = std::shared_ptr<Waiter>;
    struct Provider {
        explicit Provider(const Limits &limits);
        OwnerShares running;
        FairQueue<WaiterPtr> waiting;
    };
    struct Network {
        QNetworkAccessManager *manager = nullptr;
        QTimer *idle = nullptr;
        int calls = 0;
    };
    struct WaitTurn;

    Provider &providerOf(const QString &provider);
    Network &networkOf(const Owner &owner);
    void release(const QString &provider, const Owner &owner, std::chrono::nanoseconds used);
    /// Gives freed places to the waiting calls whose turn it is.
    void serveWaiting(Provider &provider);
    void dropGone(Provider &provider);
    /// Whether `owner` may take a free place: any, running none, else one not kept.
    bool mayTake(const Provider &provider, const Owner &owner) const;
    static void settle(Waiter &waiter, Outcome outcome);
    /// Settles a waiting call's outcome and resumes it from the event loop.
    void decide(const WaiterPtr &waiter, Outcome outcome);
    static void resume(const WaiterPtr &waiter);

    Limits _limits;
    std::chrono::milliseconds _idleNetwork;
    std::map<QString, std::unique_ptr<Provider>> _providers;
    QHash<QString, Network> _networks;  // by owner
    /// Waiting calls given their outcome but not yet resumed (resumed from the event loop).
    std::vector<WaiterPtr> _deciding;
    bool _stopped = false;
};

}  // namespace tl::backend
