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
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

#include "store/rest_query.h"
#include "store/row_store.h"

class QWebSocket;

namespace tl::backend {

class AuthService;
class ConnectionPlace;

class RealtimeHub : public QObject {
    Q_OBJECT
public:
    /// `silenceLimitMs`: how long a socket may send nothing before it is closed; `joinLimitMs`:
    /// how long it may stay open without having joined a channel with a user's token (0: for ever).
    RealtimeHub(AuthService &auth, RowStore &rows, qint64 silenceLimitMs = 0, qint64 joinLimitMs = 0, QObject *parent = nullptr);
    ~RealtimeHub() override;

    /// Takes over an accepted WebSocket; refuses it when the URL carries no valid API key.
    void accept(std::unique_ptr<QWebSocket> socket);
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
    /// false when the sender's own session no longer holds.
    bool relayBinaryBroadcast(Connection *from, const QString &topic, const QString &userEvent, const QByteArray &metadata,
                              const QByteArray &payload);
    void join(Connection *conn, const QString &topic, const Json &payload, const Json &ref, const Json &joinRef);
    /// Notes a join made with a user's token: the socket is that user's from now on; false when
    /// that user has no room for it in the connection table.
    bool joinedAsUser(Connection *conn);
    /// Refuses a join whose user has no room for the socket, and closes the socket.
    void refuseNoRoom(Connection *conn, const QString &topic, const Json &ref, const Json &joinRef);
    void leave(Connection *conn, const QString &topic);
    /// Whether the connection's caller may use the topic ("realtime:remote:<uid>": only that user).
    bool mayJoin(Connection *conn, const QString &topic) const;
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
    void sendText(Connection *conn, const QString &text);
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
    RowStore &_rows;
    std::vector<std::unique_ptr<Connection>> _connections;
    qint64 _nextBindingId = 1;
    qint64 _nextPresenceRef = 1;
    qint64 _silenceLimitMs = 0;
    qint64 _joinLimitMs = 0;
    QElapsedTimer _clock;
    QTimer _silenceSweep;
};

}  // namespace tl::backend
