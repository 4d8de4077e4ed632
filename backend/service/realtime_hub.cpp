#include "service/realtime_hub.h"

#include <algorithm>
#include <map>

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>

#include <variant>

#include "scheduler/limits.h"
#include "service/auth_service.h"
#include "service/backend_reader.h"
#include "service/connection_place.h"
#include "store/backend_database.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

QString changeType(RowChange::Type t) {
    switch (t) {
    case RowChange::Type::Insert: return QStringLiteral("INSERT");
    case RowChange::Type::Update: return QStringLiteral("UPDATE");
    case RowChange::Type::Delete: return QStringLiteral("DELETE");
    }
    return {};
}

const char *wireType(ColumnType t) {
    switch (t) {
    case ColumnType::Text: return "text";
    case ColumnType::Uuid: return "uuid";
    case ColumnType::Integer: return "int8";
    case ColumnType::Number: return "float8";
    case ColumnType::Boolean: return "bool";
    case ColumnType::Json: return "jsonb";
    case ColumnType::Timestamp: return "timestamptz";
    case ColumnType::Bytea: return "bytea";
    }
    return "text";
}

/// The largest frame a client may send; a longer one closes its connection.
constexpr qint64 kMaxFrameBytes = 1024 * 1024;
/// Every row change is matched against every binding of every socket that may read the row, on
/// the hub's thread: what one socket may hold is bounded, far above what the app opens (a
/// channel per watched table, one binding each).
constexpr int kMaxChannelsPerConnection = 500;
constexpr int kMaxBindingsPerConnection = 1000;
/// The most bytes that may wait to go out to one socket: a client that stops reading is dropped
/// once this much is queued for it, rather than every later change piling up in memory. A frame
/// for a socket with nothing waiting always goes (the change of a large row may be larger).
constexpr qint64 kMaxQueuedBytes = 32 * 1024 * 1024;
/// The largest presence a channel keeps (its JSON text): the state every joiner of the topic is
/// sent holds them all, and they stay in memory while the socket is joined. A device tells its
/// id and name.
constexpr qsizetype kMaxPresenceBytes = 16 * 1024;
/// The values of one "in" filter, as the hosted service's realtime takes them.
constexpr int kMaxFilterValues = 100;

/// Why a binding's filter is refused: realtime takes one comparison of a column with a value
/// (eq, neq, lt, lte, gt, gte, in), as the hosted service does. A pattern, a containment or a
/// JSON column would cost each change a scan of the row's value per binding.
std::optional<QString> refusedRealtimeFilter(const FilterNode &node, const TableSpec &table) {
    const ColumnSpec *column = table.column(node.column);
    if (!node.jsonKey.isEmpty() || (column && column->type == ColumnType::Json))
        return QStringLiteral("a JSON column cannot be filtered on");
    switch (node.op) {
    case FilterOp::Eq:
    case FilterOp::Neq:
    case FilterOp::Gt:
    case FilterOp::Gte:
    case FilterOp::Lt:
    case FilterOp::Lte: return std::nullopt;
    case FilterOp::In:
        if (node.values.size() > kMaxFilterValues) return QStringLiteral("in takes at most %1 values").arg(kMaxFilterValues);
        return std::nullopt;
    default: return QStringLiteral("only eq, neq, lt, lte, gt, gte and in are taken");
    }
}

/// Whether the object lacks `key` (or holds null there) or holds a value that passes `isKind`.
template <typename Check>
bool absentOr(const Json &object, const char *key, Check isKind) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() || isKind(*it);
}
const auto isObject = [](const Json &v) { return v.is_object(); };
const auto isString = [](const Json &v) { return v.is_string(); };

/// Why a join's payload cannot be used, or nothing when every field the hub reads has its
/// JSON kind.
std::optional<QString> malformedJoin(const Json &payload) {
    if (!absentOr(payload, "access_token", isString)) return QStringLiteral("access_token must be a string");
    if (!absentOr(payload, "config", isObject)) return QStringLiteral("config must be an object");
    const Json config = payload.value("config", Json());
    if (config.is_null()) return std::nullopt;
    if (!absentOr(config, "broadcast", isObject)) return QStringLiteral("config.broadcast must be an object");
    if (config.contains("broadcast") && !absentOr(config["broadcast"], "self", [](const Json &v) { return v.is_boolean(); }))
        return QStringLiteral("config.broadcast.self must be a boolean");
    if (!absentOr(config, "presence", isObject)) return QStringLiteral("config.presence must be an object");
    if (config.contains("presence") && !absentOr(config["presence"], "key", isString))
        return QStringLiteral("config.presence.key must be a string");
    if (!absentOr(config, "postgres_changes", [](const Json &v) { return v.is_array(); }))
        return QStringLiteral("config.postgres_changes must be an array");
    for (const Json &b : config.value("postgres_changes", Json::array())) {
        if (!b.is_object()) return QStringLiteral("every postgres_changes entry must be an object");
        for (const char *key : {"event", "schema", "table", "filter"})
            if (!absentOr(b, key, isString)) return QStringLiteral("postgres_changes.%1 must be a string").arg(QLatin1String(key));
    }
    return std::nullopt;
}

/// A channel of the user's own ("realtime:remote:<uid>") carries what drives that user's
/// devices: only a signed-in caller with that very user id may use it. Other topics are open.
bool topicAllows(const Caller &caller, const QString &topic) {
    static const QString remotePrefix = QStringLiteral("realtime:remote:");
    if (!topic.startsWith(remotePrefix)) return true;
    const QString owner = topic.mid(remotePrefix.size());
    return caller.isSignedIn() && !owner.isEmpty() && caller.userId == owner;
}

/// The notice a channel gets when its session stops: the reason, for the channel without its
/// "realtime:" prefix.
Json systemNotice(const QString &topic, const QString &reason) {
    return Json{{"extension", "system"}, {"status", "error"}, {"message", toStd(reason)},
                {"channel", toStd(topic.startsWith(QLatin1String("realtime:")) ? topic.mid(9) : topic)}};
}

const QString kTokenExpiredCode = QStringLiteral("PGRST303");

}  // namespace

RealtimeHub::RealtimeHub(AuthService &auth, RowStore &published, std::unique_ptr<BackendReader> reader, qint64 silenceLimitMs,
                         qint64 joinLimitMs, QObject *parent)
    : QObject(parent), _auth(auth), _published(published), _reader(std::move(reader)), _rows(_reader->rows()),
      _waiting(LimitTable::kBroadcastBytesWaiting.shares()),
      _silenceLimitMs(silenceLimitMs), _joinLimitMs(joinLimitMs) {
    // Published on the writer's thread and queued here in the order they came: the writer goes on
    // with its next request while the hub sends.
    connect(&_published, &RowStore::rowsChanged, this, &RealtimeHub::onRowsChanged, Qt::QueuedConnection);
    _clock.start();
    if (_silenceLimitMs > 0) {
        // A socket is closed between one and one and a half limits after its last frame.
        connect(&_silenceSweep, &QTimer::timeout, this, &RealtimeHub::closeSilent);
        _silenceSweep.start(int(std::max<qint64>(1, _silenceLimitMs / 2)));
    }
    // A change reaches only the connections with a channel (see listeners); with none, nothing
    // published is sent, and the writes need not keep their changes for it.
    _published.hearsOnlyWhen([this] { return _channelsJoined.load() > 0; });
}

RealtimeHub::~RealtimeHub() {
    _published.hearsOnlyWhen(nullptr);
    for (auto &c : _connections) c->socket->disconnect(this);
}

std::variant<Caller, AuthFailure> RealtimeHub::callerOf(const QString &token) {
    return _auth.callerForToken(token, &_reader->sessions());
}

RealtimeHubThread::RealtimeHubThread(std::function<std::unique_ptr<RealtimeHub>()> make) : _make(std::move(make)) {
    setObjectName(QStringLiteral("realtime hub"));
    auto made = _made.get_future();
    start();
    // What the hub failed with is thrown here, where the service is made.
    made.get();
}

RealtimeHubThread::~RealtimeHubThread() {
    quit();
    wait();
}

void RealtimeHubThread::run() {
    try {
        _hub = _make();
    } catch (...) {
        _made.set_exception(std::current_exception());
        return;
    }
    _made.set_value();
    exec();
    _hub.reset();
    // The connections under the hub's sockets are deleted later, on this thread: now, before it ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

namespace {

/// The frames and the end a socket met before the hub took it, in order; a child of the socket,
/// so that it moves threads with it.
class EarlyFrames : public QObject {
public:
    explicit EarlyFrames(QWebSocket &socket) : QObject(&socket) {
        connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) { frames.push_back(text); });
        connect(&socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &bytes) { frames.push_back(bytes); });
        connect(&socket, &QWebSocket::disconnected, this, [this] { ended = true; });
    }
    std::vector<std::variant<QString, QByteArray>> frames;
    bool ended = false;
};

void limitFrames(QWebSocket &socket) {
    socket.setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
    socket.setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
}

}  // namespace

void RealtimeHub::holdEarlyFrames(QWebSocket &socket) {
    limitFrames(socket);
    new EarlyFrames(socket);
}

void RealtimeHub::accept(std::unique_ptr<QWebSocket> socket) {
    // Taken first: from here on the hub's own handlers see every frame.
    std::vector<std::variant<QString, QByteArray>> earlyFrames;
    bool endedEarly = false;
    for (QObject *child : socket->children()) {
        if (auto *early = dynamic_cast<EarlyFrames *>(child)) {
            earlyFrames = std::move(early->frames);
            endedEarly = early->ended;
            delete early;
            break;
        }
    }
    const QUrlQuery query(socket->requestUrl());
    const QString apiKey = query.queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded);
    if (!_auth.isKnownApiKey(apiKey)) {
        logLine(QStringLiteral("[backend] realtime connection refused: no valid API key"));
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Invalid API key"));
        socket.release()->deleteLater();
        return;
    }
    const QString vsn = query.queryItemValue(QStringLiteral("vsn"));
    if (!vsn.isEmpty() && vsn != QLatin1String("1.0.0") && vsn != QLatin1String("2.0.0")) {
        socket->close(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Unsupported protocol version"));
        socket.release()->deleteLater();
        return;
    }
    limitFrames(*socket);
    auto conn = std::make_unique<Connection>();
    conn->socket = std::move(socket);
    conn->arrays = vsn == QLatin1String("2.0.0");
    Connection *raw = conn.get();
    // The last guard of the process: a frame whose handling throws past `dispatch` is dropped.
    auto guarded = [](const std::function<void()> &handleFrame) {
        try {
            handleFrame();
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[backend] realtime frame dropped: ") + QString::fromUtf8(e.what()));
        }
    };
    raw->heardAt = _clock.elapsed();
    for (QObject *child : raw->socket->children())
        if (auto *place = dynamic_cast<ConnectionPlace *>(child)) raw->place = place;
    if (_joinLimitMs > 0) {
        raw->joinDeadline.setSingleShot(true);
        connect(&raw->joinDeadline, &QTimer::timeout, this, [this, raw] {
            if (raw->closed || raw->joinedAsUser) return;
            logLine(QStringLiteral("[backend] realtime connection closed: no channel joined with a user's token in %1 s")
                        .arg(_joinLimitMs / 1000.0));
            raw->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Join a channel with a valid token"));
            drop(raw);
        });
        raw->joinDeadline.start(int(_joinLimitMs));
    }
    connect(raw->socket.get(), &QWebSocket::textMessageReceived, this, [this, raw, guarded](const QString &text) {
        raw->heardAt = _clock.elapsed();
        guarded([&] { onText(raw, text); });
    });
    connect(raw->socket.get(), &QWebSocket::binaryMessageReceived, this, [this, raw, guarded](const QByteArray &bytes) {
        raw->heardAt = _clock.elapsed();
        guarded([&] { onBinary(raw, bytes); });
    });
    connect(raw->socket.get(), &QWebSocket::disconnected, this, [this, raw] { drop(raw); });
    connect(raw->socket.get(), &QWebSocket::bytesWritten, this, [this, raw] { settle(raw); });
    _connections.push_back(std::move(conn));
    for (const auto &frame : earlyFrames) {
        if (raw->closed) return;
        if (const auto *text = std::get_if<QString>(&frame)) guarded([&] { onText(raw, *text); });
        else guarded([&] { onBinary(raw, std::get<QByteArray>(frame)); });
    }
    if (endedEarly) drop(raw);
}

void RealtimeHub::hand(std::unique_ptr<QWebSocket> socket, QTcpSocket *connection) {
    if (connection && !connection->parent()) connection->moveToThread(thread());
    socket->moveToThread(thread());
    // Held by the call until it runs: a socket never taken goes with the call.
    QMetaObject::invokeMethod(this, [this, ws = std::make_shared<std::unique_ptr<QWebSocket>>(std::move(socket))] {
        accept(std::move(*ws));
    }, Qt::QueuedConnection);
}

void RealtimeHub::closeSilent() {
    const qint64 now = _clock.elapsed();
    std::vector<Connection *> silent;
    for (const auto &c : _connections)
        if (!c->closed && now - c->heardAt > _silenceLimitMs) silent.push_back(c.get());
    for (Connection *conn : silent) {
        logLine(QStringLiteral("[backend] realtime connection closed: no frame for %1 s").arg(_silenceLimitMs / 1000.0));
        conn->socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("No heartbeat"));
        drop(conn);
    }
}

void RealtimeHub::drop(Connection *conn) {
    if (conn->closed) return;
    const QStringList topics = conn->channels.keys();
    for (const auto &topic : topics) leave(conn, topic);
    conn->closed = true;
    conn->socket->disconnect(this);
    // What it will never write is nobody's to wait for.
    for (const auto &held : std::exchange(conn->held, {})) _waiting.give(held.owner, held.bytes);
    // Removal waits for the event loop, so that no loop over the connections is cut short.
    QMetaObject::invokeMethod(this, [this] {
        std::erase_if(_connections, [](const std::unique_ptr<Connection> &c) {
            if (!c->closed) return false;
            c->socket.release()->deleteLater();
            return true;
        });
    }, Qt::QueuedConnection);
}

QString RealtimeHub::frame(bool arrays, const QString &topic, const QString &event, const std::string &payload, const Json &ref,
                           const Json &joinRef) {
    return frameText(arrays, Json(toStd(topic)).dump(), Json(toStd(event)).dump(), payload, ref.dump(), joinRef.dump());
}

QString RealtimeHub::frameText(bool arrays, const std::string &topicText, const std::string &eventText, const std::string &payload,
                               const std::string &refText, const std::string &joinRefText) {
    // The same text nlohmann's dump gives for these keys in this order.
    std::string text;
    text.reserve(payload.size() + topicText.size() + joinRefText.size() + refText.size() + eventText.size() + 48);
    if (arrays) {
        text += '[';
        text += joinRefText;
        text += ',';
        text += refText;
        text += ',';
        text += topicText;
        text += ',';
        text += eventText;
        text += ',';
        text += payload;
        text += ']';
    } else {
        text += "{\"topic\":";
        text += topicText;
        text += ",\"event\":";
        text += eventText;
        text += ",\"payload\":";
        text += payload;
        text += ",\"ref\":";
        text += refText;
        text += ",\"join_ref\":";
        text += joinRefText;
        text += '}';
    }
    return QString::fromStdString(text);
}

bool RealtimeHub::mayQueue(Connection *conn, qint64 bytes) {
    if (conn->closed || conn->stalled) return false;
    const qint64 waiting = conn->socket->bytesToWrite();
    if (waiting == 0 || waiting + bytes <= kMaxQueuedBytes) return true;
    conn->stalled = true;
    logLine(QStringLiteral("[backend] realtime client stopped reading: its connection is dropped"));
    // Dropped once the delivery under way has ended: leaving its channels changes what that
    // delivery walks over.
    QMetaObject::invokeMethod(this, [socket = QPointer<QWebSocket>(conn->socket.get())] {
        if (socket) socket->abort();
    }, Qt::QueuedConnection);
    return false;
}

void RealtimeHub::sendText(Connection *conn, const QString &text, const FanOut *fanOut) {
    if (!mayQueue(conn, text.size())) return unqueued(fanOut);
    const qint64 before = conn->socket->bytesToWrite();
    conn->socket->sendTextMessage(text);
    queued(conn, before, fanOut);
}

void RealtimeHub::sendBinary(Connection *conn, const QByteArray &bytes, const FanOut *fanOut) {
    if (!mayQueue(conn, bytes.size())) return unqueued(fanOut);
    const qint64 before = conn->socket->bytesToWrite();
    conn->socket->sendBinaryMessage(bytes);
    queued(conn, before, fanOut);
}

void RealtimeHub::unqueued(const FanOut *fanOut) {
    if (fanOut) _waiting.give(fanOut->owner, fanOut->bytes);
}

void RealtimeHub::queued(Connection *conn, qint64 before, const FanOut *fanOut) {
    // The socket writes what it was given in order: a frame has gone once what it has written
    // since reaches the frame's end. Frames the socket adds of its own (a pong) are not counted
    // here, which only keeps the frames after them waiting a little longer.
    conn->queuedEnd += std::max<qint64>(0, conn->socket->bytesToWrite() - before);
    if (fanOut) conn->held.push_back(Connection::Held{fanOut->owner, conn->queuedEnd, fanOut->bytes});
}

void RealtimeHub::settle(Connection *conn) {
    const qint64 written = conn->queuedEnd - conn->socket->bytesToWrite();
    while (!conn->held.empty() && conn->held.front().end <= written) {
        _waiting.give(conn->held.front().owner, conn->held.front().bytes);
        conn->held.pop_front();
    }
}

Owner RealtimeHub::fanOutOwner(Connection *conn, const Caller &caller) const {
    if (caller.isSignedIn()) return Owner::user(caller.userId);
    if (caller.isService()) return Owner::service();
    return Owner::address(conn->socket->peerAddress().toString());
}

std::optional<QString> RealtimeHub::refusedFanOut(const Owner &owner, qint64 bytes, qint64 receivers) {
    if (const qint64 most = LimitTable::kBroadcastPayload.inAll; bytes > most)
        return QStringLiteral("Payload too large: a message may carry at most %1 bytes").arg(most);
    if (receivers == 0) return std::nullopt;
    // The deliveries one owner has left refill with time, up to a second's; a fan-out goes while
    // some are left, and one to more sockets than that takes the next seconds' as well.
    const qint64 now = _clock.elapsed();
    const qint64 perSecond = LimitTable::kBroadcastDeliveries.perOwner;
    const double full = double(perSecond);
    auto refilled = [now, full](const Deliveries &d) { return std::min(full, d.left + double(now - d.at) * full / 1000.0); };
    if (_deliveries.size() >= kKeptDeliveries && !_deliveries.contains(owner.id)) {
        // A full second's deliveries are what an owner never seen gets.
        for (auto it = _deliveries.begin(); it != _deliveries.end();) it = refilled(*it) >= full ? _deliveries.erase(it) : std::next(it);
    }
    const bool known = _deliveries.contains(owner.id);
    Deliveries &d = _deliveries[owner.id];
    d.left = known ? refilled(d) : full;
    d.at = now;
    if (d.left <= 0) return QStringLiteral("Too many messages: at most %1 deliveries a second").arg(perSecond);
    // Refused or not, the fan-out counts among the owner's deliveries: a sender refused for its
    // bytes waiting cannot make the hub look at every socket again for each frame it sends.
    d.left -= double(receivers);
    // Room among the bytes waiting for what the fan-out queues, given back as sockets write it.
    const qint64 all = bytes * receivers;
    if (all == 0) return std::nullopt;
    OwnerShares::Taken taken = _waiting.take(owner, all);
    if (!taken) {
        for (auto &c : _connections) settle(c.get());
        taken = _waiting.take(owner, all);
    }
    if (!taken && taken.makeRoomFrom) taken = _waiting.take(owner, all, true);
    if (!taken) return QStringLiteral("Too many messages waiting: the sockets have not taken this sender's earlier ones");
    // Each receiver's part is given back once its socket has written it (or could not take it).
    return std::nullopt;
}

void RealtimeHub::send(Connection *conn, const QString &topic, const QString &event, const Json &payload, const Json &ref,
                       const Json &joinRef) {
    sendText(conn, frame(conn->arrays, topic, event, payload.dump(), ref, joinRef));
}

void RealtimeHub::reply(Connection *conn, const QString &topic, const Json &ref, const Json &joinRef, bool ok, const Json &response) {
    send(conn, topic, QStringLiteral("phx_reply"), Json{{"status", ok ? "ok" : "error"}, {"response", response}}, ref, joinRef);
}

void RealtimeHub::onText(Connection *conn, const QString &text) {
    std::optional<Json> msg = parseJson(text);
    if (!msg) return;
    QString topic, event;
    Json payload, ref, joinRef;
    if (conn->arrays) {
        // [join_ref, ref, topic, event, payload]
        if (!msg->is_array() || msg->size() != 5 || !(*msg)[2].is_string() || !(*msg)[3].is_string()) return;
        joinRef = std::move((*msg)[0]);
        ref = std::move((*msg)[1]);
        topic = fromStd((*msg)[2].get<std::string>());
        event = fromStd((*msg)[3].get<std::string>());
        payload = std::move((*msg)[4]);
    } else {
        if (!msg->is_object()) return;
        topic = jsonString(*msg, "topic");
        event = jsonString(*msg, "event");
        if (auto it = msg->find("payload"); it != msg->end()) payload = std::move(*it);
        if (auto it = msg->find("ref"); it != msg->end()) ref = std::move(*it);
        if (auto it = msg->find("join_ref"); it != msg->end()) joinRef = std::move(*it);
    }
    if (payload.is_null()) payload = Json::object();
    if (!payload.is_object()) {
        reply(conn, topic, ref, joinRef, false, Json{{"reason", "payload must be an object"}});
        return;
    }
    dispatch(conn, topic, event, payload, ref, joinRef);
}

void RealtimeHub::dispatch(Connection *conn, const QString &topic, const QString &event, const Json &payload,
                           const Json &ref, const Json &joinRef) {
    // No frame may end the process: whatever a handler throws answers this frame alone.
    try {
        handle(conn, topic, event, payload, ref, joinRef);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[backend] realtime %1 on %2 failed: %3").arg(event, topic, QString::fromUtf8(e.what())));
        reply(conn, topic, ref, joinRef, false, Json{{"reason", "the message could not be handled"}});
    }
}

void RealtimeHub::onBinary(Connection *conn, const QByteArray &bytes) {
    // A user broadcast push of protocol 2.0.0: kind 3, the lengths of join_ref, ref, topic,
    // user event and metadata, the payload's encoding (0 binary, 1 JSON), those texts, then
    // the payload.
    if (!conn->arrays || bytes.size() < 7 || quint8(bytes[0]) != 3) return;
    const int joinRefLen = quint8(bytes[1]), refLen = quint8(bytes[2]), topicLen = quint8(bytes[3]);
    const int eventLen = quint8(bytes[4]), metaLen = quint8(bytes[5]), encoding = quint8(bytes[6]);
    qsizetype at = 7;
    if (bytes.size() < at + joinRefLen + refLen + topicLen + eventLen + metaLen) return;
    auto take = [&bytes, &at](int n) {
        const QByteArray part = bytes.mid(at, n);
        at += n;
        return part;
    };
    const QString joinRef = QString::fromUtf8(take(joinRefLen));
    const QString ref = QString::fromUtf8(take(refLen));
    const QString topic = QString::fromUtf8(take(topicLen));
    const QString userEvent = QString::fromUtf8(take(eventLen));
    const QByteArray metadata = take(metaLen);
    const QByteArray body = bytes.mid(at);
    const Json refJson = ref.isEmpty() ? Json() : Json(toStd(ref));
    const Json joinRefJson = joinRef.isEmpty() ? Json() : Json(toStd(joinRef));
    if (encoding == 1) {
        auto parsed = parseJson(body);
        if (!parsed) {
            reply(conn, topic, refJson, joinRefJson, false, Json{{"reason", "malformed broadcast payload"}});
            return;
        }
        dispatch(conn, topic, QStringLiteral("broadcast"),
                 Json{{"type", "broadcast"}, {"event", toStd(userEvent)}, {"payload", std::move(*parsed)}}, refJson, joinRefJson);
        return;
    }
    auto it = conn->channels.find(topic);
    if (it == conn->channels.end() || !mayJoin(conn, topic)) {
        reply(conn, topic, refJson, joinRefJson, false, Json{{"reason", "unmatched topic"}});
        return;
    }
    const auto refused = relayBinaryBroadcast(conn, topic, userEvent, metadata, body);
    reply(conn, topic, refJson, joinRefJson, !refused, refused ? Json{{"reason", *refused}} : Json::object());
}

std::optional<QString> RealtimeHub::relayBinaryBroadcast(Connection *from, const QString &topic, const QString &userEvent,
                                                         const QByteArray &metadata, const QByteArray &payload) {
    // A user broadcast to a 2.0.0 receiver: kind 4, the lengths of topic, user event and
    // metadata, the encoding, those texts, then the payload.
    const QByteArray t = topic.toUtf8(), e = userEvent.toUtf8();
    QByteArray frame;
    frame.append(char(4)).append(char(t.size())).append(char(e.size())).append(char(metadata.size())).append(char(0));
    frame.append(t).append(e).append(metadata).append(payload);
    const Listeners live = listeners(topic);
    const auto sender = live.constFind(from);
    if (sender == live.constEnd() || !from->channels.contains(topic)) return QStringLiteral("Unauthorized");
    const bool self = from->channels.value(topic).broadcastSelf;
    std::vector<Connection *> receivers;
    for (auto &other : _connections) {
        if ((other.get() == from && !self) || !other->arrays || other->closed) continue;
        const auto caller = live.constFind(other.get());
        if (caller == live.constEnd() || !other->channels.contains(topic) || !topicAllows(*caller, topic)) continue;
        receivers.push_back(other.get());
    }
    const FanOut part{fanOutOwner(from, *sender), payload.size()};
    if (auto refused = refusedFanOut(part.owner, part.bytes, qint64(receivers.size()))) return refused;
    for (Connection *other : receivers) sendBinary(other, frame, &part);
    return std::nullopt;
}

void RealtimeHub::handle(Connection *conn, const QString &topic, const QString &event, const Json &payload, const Json &ref,
                         const Json &joinRef) {
    if (topic == QLatin1String("phoenix") && event == QLatin1String("heartbeat")) {
        reply(conn, topic, ref, joinRef, true, Json::object());
        return;
    }
    if (event == QLatin1String("phx_join")) {
        join(conn, topic, payload, ref, joinRef);
        return;
    }
    if (event == QLatin1String("access_token")) {
        const QString token = jsonString(payload, "access_token");
        const auto caller = callerOf(token);
        if (std::holds_alternative<AuthFailure>(caller)) {
            reply(conn, topic, ref, joinRef, false, Json{{"reason", std::get<AuthFailure>(caller).message}});
            return;
        }
        conn->accessToken = token;
        conn->toldExpired = false;
        if (!conn->channels.isEmpty() && !joinedAsUser(conn)) return refuseNoRoom(conn, topic, ref, joinRef);
        reply(conn, topic, ref, joinRef, true, Json::object());
        return;
    }
    auto it = conn->channels.find(topic);
    if (it == conn->channels.end()) {
        reply(conn, topic, ref, joinRef, false, Json{{"reason", "unmatched topic"}});
        return;
    }
    if (event == QLatin1String("phx_leave")) {
        reply(conn, topic, ref, joinRef, true, Json::object());
        leave(conn, topic);
        return;
    }
    if (event != QLatin1String("broadcast") && event != QLatin1String("presence")) {
        reply(conn, topic, ref, joinRef, false, Json{{"reason", "unknown event"}});
        return;
    }
    // The sender is asked as every receiver is; a session that has ended loses the channel here.
    const Listeners live = listeners(topic);
    it = conn->channels.find(topic);
    const auto self = live.constFind(conn);
    if (it == conn->channels.end() || self == live.constEnd() || !topicAllows(*self, topic)) {
        reply(conn, topic, ref, joinRef, false, Json{{"reason", "Unauthorized"}});
        // The token that joined a user's own channel was replaced by another user's. (An expired
        // one keeps the channel, silent until the next token.)
        if (it != conn->channels.end() && self != live.constEnd()) leave(conn, topic);
        return;
    }
    if (event == QLatin1String("broadcast")) {
        std::vector<std::pair<Connection *, const Channel *>> receivers;
        for (auto &other : _connections) {
            if (other.get() == conn && !it->broadcastSelf) continue;
            auto ch = other->channels.constFind(topic);
            const auto caller = live.constFind(other.get());
            if (ch == other->channels.constEnd() || caller == live.constEnd() || !topicAllows(*caller, topic)) continue;
            receivers.emplace_back(other.get(), &*ch);
        }
        // Written out once, whoever receives it.
        const std::string text = payload.dump();
        const FanOut part{fanOutOwner(conn, *self), qint64(text.size())};
        if (const auto refused = refusedFanOut(part.owner, part.bytes, qint64(receivers.size()))) {
            reply(conn, topic, ref, joinRef, false, Json{{"reason", *refused}});
            return;
        }
        static const std::string eventText = "\"broadcast\"", refText = "null";
        for (const auto &[other, channel] : receivers)
            sendText(other, frameText(other->arrays, channel->topicText, eventText, text, refText, channel->joinRefText), &part);
        reply(conn, topic, ref, joinRef, true, Json::object());
        return;
    }
    const QString kind = jsonString(payload, "event");
    const QString key = it->presenceKey;
    if (kind == QLatin1String("track") || kind == QLatin1String("untrack")) {
        // A change of presence reaches every socket on the topic, as a broadcast does: it counts
        // among its owner's deliveries (its size is bounded below).
        const auto receivers = std::count_if(_connections.begin(), _connections.end(),
                                             [&topic](const auto &c) { return !c->closed && c->channels.contains(topic); });
        if (const auto refused = refusedFanOut(fanOutOwner(conn, *self), 0, qint64(receivers))) {
            reply(conn, topic, ref, joinRef, false, Json{{"reason", *refused}});
            return;
        }
    }
    if (kind == QLatin1String("track")) {
        Json meta = payload.value("payload", Json::object());
        if (!meta.is_object()) meta = Json::object();
        if (meta.dump().size() > size_t(kMaxPresenceBytes)) {
            reply(conn, topic, ref, joinRef, false,
                  Json{{"reason", QStringLiteral("A presence may hold at most %1 bytes").arg(kMaxPresenceBytes)}});
            return;
        }
        const Json old = it->presenceMeta.value_or(Json());
        meta["phx_ref"] = QString::number(_nextPresenceRef++);
        if (!old.is_null()) meta["phx_ref_prev"] = old["phx_ref"];
        it->presenceMeta = meta;
        reply(conn, topic, ref, joinRef, true, Json::object());
        Json leaves = Json::object();
        if (!old.is_null()) leaves[key.toStdString()] = Json{{"metas", Json::array({old})}};
        presenceDiff(topic, Json{{key.toStdString(), Json{{"metas", Json::array({meta})}}}}, leaves);
    } else if (kind == QLatin1String("untrack")) {
        const auto old = it->presenceMeta;
        it->presenceMeta.reset();
        reply(conn, topic, ref, joinRef, true, Json::object());
        if (old) presenceDiff(topic, Json::object(), Json{{key.toStdString(), Json{{"metas", Json::array({*old})}}}});
    } else {
        reply(conn, topic, ref, joinRef, false, Json{{"reason", "unknown presence event"}});
    }
}

void RealtimeHub::join(Connection *conn, const QString &topic, const Json &payload, const Json &ref, const Json &joinRef) {
    if (const auto malformed = malformedJoin(payload)) {
        reply(conn, topic, ref, joinRef, false, Json{{"reason", *malformed}});
        return;
    }
    const QString token = jsonString(payload, "access_token");
    if (!token.isEmpty()) {
        const auto caller = callerOf(token);
        if (const auto *f = std::get_if<AuthFailure>(&caller)) {
            reply(conn, topic, ref, joinRef, false, Json{{"reason", f->message}});
            return;
        }
        conn->accessToken = token;
        conn->toldExpired = false;
    }
    if (!mayJoin(conn, topic)) {
        reply(conn, topic, ref, joinRef, false, Json{{"reason", "Unauthorized: you do not have permissions to read from this Channel topic"}});
        return;
    }
    // malformedJoin has checked the kind of every field read here.
    const Json empty = Json::object();
    const Json &config = payload.contains("config") && payload["config"].is_object() ? payload["config"] : empty;
    Channel channel;
    channel.topic = topic;
    channel.joinRef = joinRef;
    channel.topicText = Json(toStd(topic)).dump();
    channel.joinRefText = joinRef.dump();
    const Json broadcast = config.value("broadcast", Json::object());
    channel.broadcastSelf = jsonBool(broadcast, "self");
    const Json presence = config.value("presence", Json::object());
    channel.presenceKey = jsonString(presence, "key");
    if (channel.presenceKey.isEmpty()) channel.presenceKey = newUuid();

    Json accepted = Json::array();
    const Json changes = config.contains("postgres_changes") && config["postgres_changes"].is_array() ? config["postgres_changes"]
                                                                                                       : Json::array();
    // A join again of a joined topic replaces that channel: its bindings do not count.
    qsizetype heldBindings = 0;
    for (auto c = conn->channels.cbegin(); c != conn->channels.cend(); ++c)
        if (c.key() != topic) heldBindings += qsizetype(c->bindings.size());
    if (!conn->channels.contains(topic) && conn->channels.size() >= kMaxChannelsPerConnection) {
        reply(conn, topic, ref, joinRef, false,
              Json{{"reason", QStringLiteral("Too many channels: a connection may join at most %1").arg(kMaxChannelsPerConnection)}});
        return;
    }
    if (heldBindings + qsizetype(changes.size()) > kMaxBindingsPerConnection) {
        reply(conn, topic, ref, joinRef, false,
              Json{{"reason", QStringLiteral("Too many postgres_changes: a connection may hold at most %1").arg(kMaxBindingsPerConnection)}});
        return;
    }
    for (const Json &b : changes) {
        Binding binding;
        binding.event = jsonString(b, "event", QStringLiteral("*")).toUpper();
        binding.schema = jsonString(b, "schema", QStringLiteral("public"));
        binding.table = jsonString(b, "table");
        binding.filter = jsonString(b, "filter");
        const TableSpec *table = _rows.tables().find(binding.table);
        const bool eventOk = binding.event == "*" || binding.event == "INSERT" || binding.event == "UPDATE" || binding.event == "DELETE";
        if (!table || !eventOk) {
            reply(conn, topic, ref, joinRef, false,
                  Json{{"reason", QStringLiteral("Unable to subscribe to changes with given parameters: table %1").arg(binding.table)}});
            return;
        }
        if (binding.filter.size() > kMaxQueryValueChars) {
            reply(conn, topic, ref, joinRef, false, Json{{"reason", QStringLiteral("Invalid filter: longer than %1 characters").arg(kMaxQueryValueChars)}});
            return;
        }
        if (!binding.filter.isEmpty()) {
            const int eq = binding.filter.indexOf('=');
            auto node = eq > 0 ? parseFilter(binding.filter.left(eq), binding.filter.mid(eq + 1))
                               : std::variant<FilterNode, RestError>(RestError{});
            const FilterNode *n = std::get_if<FilterNode>(&node);
            if (!n || checkColumns(*n, *table)) {
                reply(conn, topic, ref, joinRef, false,
                      Json{{"reason", QStringLiteral("Invalid filter: %1").arg(binding.filter)}});
                return;
            }
            if (const auto refused = refusedRealtimeFilter(*n, *table)) {
                reply(conn, topic, ref, joinRef, false, Json{{"reason", QStringLiteral("Invalid filter: %1").arg(*refused)}});
                return;
            }
            binding.condition = *n;
        }
        binding.id = _nextBindingId++;
        Json echo = b;
        echo["id"] = binding.id;
        accepted.push_back(echo);
        channel.bindings.push_back(std::move(binding));
    }
    if (!joinedAsUser(conn)) return refuseNoRoom(conn, topic, ref, joinRef);
    if (conn->channels.contains(topic)) leave(conn, topic);
    // Counted before the join is answered: a change the client writes after the answer is heard.
    ++_channelsJoined;
    conn->channels.insert(topic, channel);
    reply(conn, topic, ref, joinRef, true, Json{{"postgres_changes", accepted}});
    // The presence of sockets whose sessions have ended is gone before the state is told.
    listeners(topic);
    if (!conn->channels.contains(topic)) return;  // this socket's own session has ended
    send(conn, topic, QStringLiteral("presence_state"), presenceState(topic), Json(), joinRef);
}

bool RealtimeHub::joinedAsUser(Connection *conn) {
    if (conn->joinedAsUser) return true;
    const auto caller = callerOf(conn->accessToken);
    const Caller *c = std::get_if<Caller>(&caller);
    if (!c || !c->isSignedIn()) return true;
    if (conn->place && !conn->place->belongsTo(*c)) return false;
    conn->joinedAsUser = true;
    conn->joinDeadline.stop();
    return true;
}

void RealtimeHub::refuseNoRoom(Connection *conn, const QString &topic, const Json &ref, const Json &joinRef) {
    const QString reason = QStringLiteral("Too many connections: this user holds as many as it may");
    logLine(QStringLiteral("[backend] a realtime join refused: its user holds as many connections as it may"));
    reply(conn, topic, ref, joinRef, false, Json{{"reason", reason}});
    // Closed, so that the place it held until now is given back.
    conn->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
    drop(conn);
}

bool RealtimeHub::mayJoin(Connection *conn, const QString &topic) {
    const auto caller = callerOf(conn->accessToken);
    const Caller *c = std::get_if<Caller>(&caller);
    return c && topicAllows(*c, topic);
}

RealtimeHub::Listeners RealtimeHub::listeners(const QString &topic) {
    Listeners live;
    std::vector<std::pair<Connection *, QString>> ended;
    // Connections presenting the same token (one user's windows and devices) are one question.
    QHash<QString, std::variant<Caller, AuthFailure>> answered;
    for (auto &conn : _connections) {
        if (conn->closed || (topic.isEmpty() ? conn->channels.isEmpty() : !conn->channels.contains(topic))) continue;
        auto known = answered.constFind(conn->accessToken);
        if (known == answered.constEnd()) known = answered.insert(conn->accessToken, callerOf(conn->accessToken));
        const auto &callerOr = *known;
        if (const auto *caller = std::get_if<Caller>(&callerOr)) {
            live.insert(conn.get(), *caller);
            continue;
        }
        const AuthFailure &failure = std::get<AuthFailure>(callerOr);
        // An expired token comes back to life with the next one the client presents; a session
        // that was signed out never does.
        if (failure.code == kTokenExpiredCode) tellExpired(conn.get(), failure.message);
        else ended.emplace_back(conn.get(), failure.message);
    }
    for (const auto &[conn, reason] : ended) endSession(conn, reason);
    return live;
}

void RealtimeHub::endSession(Connection *conn, const QString &reason) {
    // Closing a channel tells the others its presence has left, which may end further sessions
    // (and this one's other channels) first.
    const QStringList topics = conn->channels.keys();
    for (const QString &topic : topics) {
        const auto it = conn->channels.constFind(topic);
        if (it == conn->channels.constEnd()) continue;
        const Json joinRef = it->joinRef;
        send(conn, topic, QStringLiteral("system"), systemNotice(topic, reason), Json(), joinRef);
        send(conn, topic, QStringLiteral("phx_close"), Json::object(), Json(), joinRef);
        leave(conn, topic);
    }
    // What the socket joins from now on, without a token of its own, it joins anonymously.
    conn->accessToken.clear();
}

void RealtimeHub::tellExpired(Connection *conn, const QString &reason) {
    if (conn->toldExpired) return;
    conn->toldExpired = true;
    for (auto it = conn->channels.cbegin(); it != conn->channels.cend(); ++it)
        send(conn, it.key(), QStringLiteral("system"), systemNotice(it.key(), reason), Json(), it->joinRef);
}

void RealtimeHub::leave(Connection *conn, const QString &topic) {
    auto it = conn->channels.find(topic);
    if (it == conn->channels.end()) return;
    const auto meta = it->presenceMeta;
    const QString key = it->presenceKey;
    conn->channels.erase(it);
    --_channelsJoined;
    if (meta) presenceDiff(topic, Json::object(), Json{{key.toStdString(), Json{{"metas", Json::array({*meta})}}}});
}

Json RealtimeHub::presenceState(const QString &topic) const {
    Json state = Json::object();
    for (const auto &c : _connections) {
        auto ch = c->channels.constFind(topic);
        if (ch == c->channels.constEnd() || !ch->presenceMeta) continue;
        Json &entry = state[ch->presenceKey.toStdString()];
        if (entry.is_null()) entry = Json{{"metas", Json::array()}};
        entry["metas"].push_back(*ch->presenceMeta);
    }
    return state;
}

void RealtimeHub::presenceDiff(const QString &topic, const Json &joins, const Json &leaves) {
    const Listeners live = listeners(topic);
    for (auto &c : _connections) {
        auto ch = c->channels.constFind(topic);
        const auto caller = live.constFind(c.get());
        if (ch == c->channels.constEnd() || caller == live.constEnd() || !topicAllows(*caller, topic)) continue;
        send(c.get(), topic, QStringLiteral("presence_diff"), Json{{"joins", joins}, {"leaves", leaves}}, Json(), ch->joinRef);
    }
}

void RealtimeHub::onRowsChanged(const std::vector<RowChange> &changes) {
    // Whose sessions hold is asked once for all the changes of one write.
    const Listeners live = listeners();
    if (live.isEmpty()) return;
    for (const RowChange &change : changes) {
        // A read rule that cannot be asked (its reads failed) keeps this change from the
        // subscribers not yet sent it, never the changes after it.
        try {
            deliver(change, live);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[backend] a change of %1 not delivered to every subscriber: %2").arg(change.table, QString::fromUtf8(e.what())));
        }
    }
}

void RealtimeHub::deliver(const RowChange &change, const Listeners &live) {
    const TableSpec *table = _rows.tables().find(change.table);
    if (!table) return;
    // What a subscriber is sent depends on how the change looks to it (its type), its channel and
    // its bindings' ids, not on who it is: the change's data is serialised once per type.
    const QString committedAt = timestampNow();
    std::map<RowChange::Type, std::string> dataTextOf;
    auto dataText = [&](RowChange::Type seen) -> const std::string & {
        std::string &text = dataTextOf[seen];
        if (!text.empty()) return text;
        Json columns = Json::array();
        for (const auto &c : table->columns) columns.push_back(Json{{"name", c.name}, {"type", wireType(c.type)}});
        Json data = Json::object();
        data["schema"] = "public";
        data["table"] = change.table;
        data["commit_timestamp"] = committedAt;
        data["type"] = changeType(seen);
        data["columns"] = std::move(columns);
        if (seen != RowChange::Type::Delete) data["record"] = change.record;
        if (seen != RowChange::Type::Insert) data["old_record"] = change.oldRecord;
        data["errors"] = nullptr;
        text = data.dump();
        return text;
    };
    for (auto &conn : _connections) {
        if (conn->closed) continue;
        const auto caller = live.constFind(conn.get());
        if (caller == live.constEnd()) continue;
        const AccessContext ctx{*caller, _rows};
        // The change as the subscriber may see it: an update that takes a row out of its sight
        // reaches it as the row's removal, one that brings a row into its sight as its arrival;
        // it never sees a version of the row it may not read.
        RowChange::Type seen = change.type;
        if (change.type == RowChange::Type::Update) {
            const bool before = canReadRow(*table, ctx, change.oldRecord), after = canReadRow(*table, ctx, change.record);
            if (!before && !after) continue;
            if (!after) seen = RowChange::Type::Delete;
            else if (!before) seen = RowChange::Type::Insert;
        } else if (!canReadRow(*table, ctx, change.type == RowChange::Type::Delete ? change.oldRecord : change.record)) {
            continue;
        }
        const QString type = changeType(seen);
        const Json &subject = seen == RowChange::Type::Delete ? change.oldRecord : change.record;
        for (const auto &channel : std::as_const(conn->channels)) {
            std::string payload = "{\"ids\":[";
            bool any = false;
            for (const auto &b : channel.bindings) {
                if (b.table != change.table || (b.event != "*" && b.event != type)) continue;
                if (b.condition && !matches(*b.condition, subject, *table)) continue;
                if (any) payload += ',';
                payload += std::to_string(b.id);
                any = true;
            }
            if (!any) continue;
            const std::string &data = dataText(seen);
            payload.reserve(payload.size() + data.size() + 12);
            payload += "],\"data\":";
            payload += data;
            payload += '}';
            static const std::string eventText = "\"postgres_changes\"", refText = "null";
            sendText(conn.get(), frameText(conn->arrays, channel.topicText, eventText, payload, refText, channel.joinRefText));
        }
    }
}

}  // namespace tl::backend
