#pragma once
// Realtime channels over WebSocket ("/realtime/v1/websocket"). Two channel protocols, chosen by
// the connection's "vsn" parameter: 1.0.0, JSON objects with topic, event, payload, ref and
// join_ref; and 2.0.0 (the default of current clients), JSON arrays [join_ref, ref, topic, event,
// payload] plus binary frames for user broadcasts. Join and leave with replies,
// heartbeats, row changes of one table per binding (optionally filtered on one column),
// broadcast, presence and token updates. Row changes reach a subscriber only when the
// table's rules let that subscriber read the row. Every delivery asks again whether its
// receiver's session holds: a signed-out socket loses its channels, an expired one is told and
// hears nothing until it presents a live token. A client heartbeats every half minute or so: a
// socket silent for longer than the hub's silence limit has been left behind and is closed. A
// socket that has not joined a channel with a user's token within the join limit is closed too,
// however often it heartbeats: an open socket costs a connection, and one that serves nobody
// must not hold it.
//
// The hub runs on a thread of its own (RealtimeHubThread), never on the writer's: it hears the
// committed changes in the order they were published, and reads what the rules ask through a
// read-only connection of its own. What one owner fans out is bounded: a broadcast's size, the
// deliveries it may make a second, and its bytes waiting to go out to sockets (slow ones
// included); past them the sender is answered with an error and the broadcast is dropped.
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <variant>
#include <vector>

#include "scheduler/owner_shares.h"
#include "store/rest_query.h"
#include "store/row_store.h"

class QTcpSocket;
class QWebSocket;

namespace tl::backend {

struct AuthFailure;
class AuthService;
class BackendReader;
class ConnectionPlace;

class RealtimeHub : public QObject {
    Q_OBJECT
public:
    /// Hears the changes `published` announces (the writer's store) and reads through `reader`,
    /// on the hub's own thread. `silenceLimitMs`: how long a socket may send nothing before it is
    /// closed; `joinLimitMs`: how long it may stay open without having joined a channel with a
    /// user's token (0: for ever).
    RealtimeHub(AuthService &auth, RowStore &published, std::unique_ptr<BackendReader> reader, qint64 silenceLimitMs = 0,
                qint64 joinLimitMs = 0, QObject *parent = nullptr);
    ~RealtimeHub() override;

    /// Takes over an accepted WebSocket, which lives on the hub's thread; refuses it when the URL
    /// carries no valid API key. On the hub's thread.
    void accept(std::unique_ptr<QWebSocket> socket);
    /// From the thread the socket lives on: moves it and `connection`, the TCP socket under it
    /// (when it has no parent), to the hub's thread, where `accept` takes it on the hub's next
    /// turn (a socket the hub never takes, having stopped first, is deleted).
    void hand(std::unique_ptr<QWebSocket> socket, QTcpSocket *connection);
    /// Keeps the frames a socket receives until `accept` takes it (on another thread, later):
    /// the client sends its first join as soon as the handshake is answered. Called where the
    /// socket was made, before its next frame can be read; bounds the frames as `accept` does.
    static void holdEarlyFrames(QWebSocket &socket);

private:
    struct Binding {
        qint64 id = 0;
        QString event;      // "INSERT", "UPDATE", "DELETE" or "*"
        QString schema;
        QString table;
        QString filter;     // as the client sent it ("" when none)
        std::optional<FilterNode> condition;
    };
    struct Channel {
        QString topic;
        Json joinRef;
        // The two as JSON text, written once for every change the channel is sent.
        std::string topicText;
        std::string joinRefText;
        std::vector<Binding> bindings;
        bool broadcastSelf = false;
        QString presenceKey;
        std::optional<Json> presenceMeta;
    };
    struct Connection {
        std::unique_ptr<QWebSocket> socket;
        QString accessToken;
        QHash<QString, Channel> channels;
        bool closed = false;   // removed from the list on the next turn of the event loop
        bool arrays = false;   // protocol 2.0.0: array-framed messages
        bool toldExpired = false;  // told that its token has expired, since it last presented one
        bool stalled = false;      // its client stopped reading; it is being dropped
        qint64 heardAt = 0;        // when its client last sent a frame, on `_clock`
        bool joinedAsUser = false;  // it has joined a channel with a user's token
        QTimer joinDeadline;
        QPointer<ConnectionPlace> place;  // its place among the server's connections, if any
        /// Where the last byte queued for the socket lies among every byte it was given, and the
        /// owners' bytes among them still waiting to go out, in order (see settle).
        qint64 queuedEnd = 0;
        struct Held {
            Owner owner;
            qint64 end = 0;
            qint64 bytes = 0;
        };
        std::deque<Held> held;
    };
    using Listeners = QHash<const Connection *, Caller>;

    void onText(Connection *conn, const QString &text);
    void onBinary(Connection *conn, const QByteArray &bytes);
    /// Runs one client message through `handle`, turning a failure into an error reply.
    void dispatch(Connection *conn, const QString &topic, const QString &event, const Json &payload, const Json &ref,
                  const Json &joinRef);
    void handle(Connection *conn, const QString &topic, const QString &event, const Json &payload, const Json &ref,
                const Json &joinRef);
    /// Sends a user broadcast that arrived as a binary payload (protocol 2.0.0 receivers only);
    /// the reason when it is refused (the sender's own session no longer holds, or a bound).
    std::optional<QString> relayBinaryBroadcast(Connection *from, const QString &topic, const QString &userEvent,
                                                const QByteArray &metadata, const QByteArray &payload);
    void join(Connection *conn, const QString &topic, const Json &payload, const Json &ref, const Json &joinRef);
    /// Notes a join made with a user's token: the socket is that user's from now on; false when
    /// that user has no room for it in the connection table.
    bool joinedAsUser(Connection *conn);
    /// Refuses a join whose user has no room for the socket, and closes the socket.
    void refuseNoRoom(Connection *conn, const QString &topic, const Json &ref, const Json &joinRef);
    void leave(Connection *conn, const QString &topic);
    /// Whether the connection's caller may use the topic ("realtime:remote:<uid>": only that user).
    bool mayJoin(Connection *conn, const QString &topic);
    /// The callers of the connections that may hear a delivery now (on `topic`, or on any topic
    /// when empty). A connection whose session has ended (signed out, its user deleted) first
    /// loses its channels, and one whose token has expired is told so once.
    Listeners listeners(const QString &topic = {});
    void endSession(Connection *conn, const QString &reason);
    void tellExpired(Connection *conn, const QString &reason);
    void onRowsChanged(const std::vector<RowChange> &changes);
    /// Sends one change to every listener whose bindings take it.
    void deliver(const RowChange &change, const Listeners &live);
    void send(Connection *conn, const QString &topic, const QString &event, const Json &payload, const Json &ref,
              const Json &joinRef);
    /// One receiver's part of an owner's fan-out: the bytes it holds among those waiting (taken
    /// by refusedFanOut) until the socket has written its frame.
    struct FanOut {
        Owner owner;
        qint64 bytes = 0;
    };
    /// Queues one frame for the socket, as part of `fanOut` when given.
    void sendText(Connection *conn, const QString &text, const FanOut *fanOut = nullptr);
    void sendBinary(Connection *conn, const QByteArray &bytes, const FanOut *fanOut = nullptr);
    void queued(Connection *conn, qint64 before, const FanOut *fanOut);
    void unqueued(const FanOut *fanOut);
    /// Gives back the owners' room of what the socket has written.
    void settle(Connection *conn);
    /// Whose fan-out a connection's broadcast or presence is: its user, the service, else its
    /// address among the callers without a token.
    Owner fanOutOwner(Connection *conn, const Caller &caller) const;
    /// Whether `owner` may send a message of `bytes` to `receivers` sockets now (then its
    /// deliveries are counted and their bytes taken among those waiting), else the reason it may not.
    std::optional<QString> refusedFanOut(const Owner &owner, qint64 bytes, qint64 receivers);
    /// The caller of a token, through the hub's own sessions.
    std::variant<Caller, AuthFailure> callerOf(const QString &token);
    /// Whether `bytes` more may be queued for the connection; when its client has left too much
    /// unread, it is dropped instead (on the next turn of the event loop) and hears nothing more.
    bool mayQueue(Connection *conn, qint64 bytes);
    /// The text of one message in the connection's framing (arrays or an object), its payload
    /// given as JSON text: a change sent to many subscribers is serialised once.
    static QString frame(bool arrays, const QString &topic, const QString &event, const std::string &payload, const Json &ref,
                         const Json &joinRef);
    /// The same from the JSON texts of the topic, the event, the ref and the join ref.
    static QString frameText(bool arrays, const std::string &topicText, const std::string &eventText, const std::string &payload,
                             const std::string &refText, const std::string &joinRefText);
    void reply(Connection *conn, const QString &topic, const Json &ref, const Json &joinRef, bool ok, const Json &response);
    void presenceDiff(const QString &topic, const Json &joins, const Json &leaves);
    Json presenceState(const QString &topic) const;
    void drop(Connection *conn);
    /// Closes the sockets that have sent nothing for the silence limit.
    void closeSilent();

    AuthService &_auth;
    RowStore &_published;
    std::unique_ptr<BackendReader> _reader;
    RowStore &_rows;  // the reader's
    std::vector<std::unique_ptr<Connection>> _connections;
    /// Channels joined on every socket: the writer asks, on its thread, whether anyone listens.
    std::atomic<qint64> _channelsJoined{0};
    OwnerShares _waiting;  // owners' bytes of fan-outs waiting to go out
    struct Deliveries {
        double left = 0;
        qint64 at = 0;
    };
    QHash<QString, Deliveries> _deliveries;  // by owner
    static constexpr qsizetype kKeptDeliveries = 4096;
    qint64 _nextBindingId = 1;
    qint64 _nextPresenceRef = 1;
    qint64 _silenceLimitMs = 0;
    qint64 _joinLimitMs = 0;
    QElapsedTimer _clock;
    QTimer _silenceSweep;
};

/// The hub on a thread of its own: made there, run there and ended there, so that its sockets
/// and timers never meet another thread.
class RealtimeHubThread : public QThread {
public:
    /// Starts the thread and makes the hub on it with `make`; returns once it is made.
    explicit RealtimeHubThread(std::function<std::unique_ptr<RealtimeHub>()> make);
    /// Ends the hub's sockets and the hub on its thread, then the thread.
    ~RealtimeHubThread() override;
    RealtimeHub &hub() { return *_hub; }

private:
    void run() override;

    std::function<std::unique_ptr<RealtimeHub>()> _make;
    std::unique_ptr<RealtimeHub> _hub;
    std::promise<void> _made;
};

}  // namespace tl::backend
