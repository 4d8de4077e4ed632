/*
 * Runs many named channels over one WebSocket. A channel records its callbacks first; subscribe()
 * opens the socket if need be and sends a join built from those records, and the reply moves the
 * channel to Joined. Incoming text goes through RealtimeClient::onText() to the channel named in
 * the topic, whose handle() updates the state and calls the matching callbacks. The client owns
 * the channels, numbers the messages for all of them and, after a lost connection, waits, reopens
 * the socket and rejoins those still wanted.
 */
#include "services/supabase/realtime_client.h"

#include <QUrlQuery>

#include "utils/log.h"

namespace tl {

RealtimeChannel::RealtimeChannel(RealtimeClient *client, QString name) : _client(client), _name(std::move(name)) {}

RealtimeChannel &RealtimeChannel::onPostgresChanges(const QString &event, const QString &table, const QString &filter,
                                                    ChangeCallback callback, const QString &schema) {
    // The binding reaches the server only with the next join, so it belongs before subscribe().
    // Its server id stays empty until the join reply fills it in.
    _changes.push_back({event, schema, table, filter, std::move(callback), std::nullopt});
    return *this;
}

RealtimeChannel &RealtimeChannel::onBroadcast(const QString &event, BroadcastCallback callback) {
    _broadcasts.emplace_back(event, std::move(callback));
    return *this;
}

RealtimeChannel &RealtimeChannel::onPresenceSync(PresenceCallback callback) {
    _presenceCallbacks.push_back(std::move(callback));
    return *this;
}

void RealtimeChannel::setState(RealtimeChannelState state) {
    // Repeats are dropped so that listeners hear real changes only. The state is stored before the
    // signal, so a slot that reads state() sees the new value.
    if (_state == state) return;
    _state = state;
    Q_EMIT stateChanged(state);
}

void RealtimeChannel::subscribe() {
    _wanted = true;
    if (_state == RealtimeChannelState::Joined || _state == RealtimeChannelState::Joining) return;
    _client->ensureConnected();
    // While the socket is still connecting, send() drops this join and the call merely sets the
    // state to Joining. onConnected() then sends the join that counts, because _wanted is set.
    sendJoin();
}

void RealtimeChannel::sendJoin() {
    Json changes = Json::array();
    for (const auto &b : _changes) {
        Json c = {{"event", b.event.toStdString()}, {"schema", b.schema.toStdString()}, {"table", b.table.toStdString()}};
        if (!b.filter.isEmpty()) c["filter"] = b.filter.toStdString();
        changes.push_back(c);
    }
    // With "self" false the server does not echo this client's own broadcasts back to it, and with
    // "ack" false it does not confirm them.
    Json payload = {{"config",
                     {{"broadcast", {{"ack", false}, {"self", false}}},
                      {"presence", {{"key", _presenceKey.toStdString()}}},
                      {"postgres_changes", changes},
                      {"private", _private}}}};
    if (!_client->accessToken().isEmpty()) payload["access_token"] = _client->accessToken().toStdString();
    // Every join takes a new ref, used both as the message's ref and as its join_ref. handle()
    // compares replies with it, so a late answer to an earlier join is not taken for this one.
    _joinRef = _client->nextRef();
    setState(RealtimeChannelState::Joining);
    _client->send(topic(), QStringLiteral("phx_join"), payload, _joinRef, _joinRef);
}

void RealtimeChannel::unsubscribe() {
    // Cleared so that onConnected() leaves the channel out. The state turns Closed at once,
    // without waiting for an answer to the leave message.
    _wanted = false;
    if (_state != RealtimeChannelState::Closed) _client->send(topic(), QStringLiteral("phx_leave"), Json::object(), _client->nextRef(), _joinRef);
    setState(RealtimeChannelState::Closed);
}

void RealtimeChannel::sendBroadcast(const QString &event, const Json &payload) {
    _client->send(topic(), QStringLiteral("broadcast"),
                  Json{{"type", "broadcast"}, {"event", event.toStdString()}, {"payload", payload}}, _client->nextRef(), _joinRef);
}

void RealtimeChannel::track(const Json &meta) {
    // Kept even when the channel is not joined: handle() sends it after each successful join, so
    // presence returns after a reconnect.
    _trackedMeta = meta;
    if (_state == RealtimeChannelState::Joined)
        _client->send(topic(), QStringLiteral("presence"), Json{{"type", "presence"}, {"event", "track"}, {"payload", meta}},
                      _client->nextRef(), _joinRef);
}

// Applies a diff to the stored state, first joins, then leaves, matching single metas by phx_ref.
// If a key holds ref 1 and the diff joins ref 2 and leaves ref 1, its list grows to [1, 2] and
// shrinks to [2]. One key can hold several metas, so a leave removes only the matching ones.
void RealtimeChannel::applyPresenceDiff(const Json &diff) {
    if (auto joins = diff.find("joins"); joins != diff.end() && joins->is_object())
        for (auto it = joins->begin(); it != joins->end(); ++it) {
            Json &metas = _presence[it.key()];
            if (!metas.is_array()) metas = Json::array();
            for (const auto &m : it.value().value("metas", Json::array())) metas.push_back(m);
        }
    if (auto leaves = diff.find("leaves"); leaves != diff.end() && leaves->is_object())
        for (auto it = leaves->begin(); it != leaves->end(); ++it) {
            if (!_presence.contains(it.key())) continue;
            Json kept = Json::array();
            const Json gone = it.value().value("metas", Json::array());
            for (const auto &m : _presence[it.key()]) {
                bool leaving = false;
                for (const auto &g : gone) leaving = leaving || (g.value("phx_ref", Json()) == m.value("phx_ref", Json()));
                if (!leaving) kept.push_back(m);
            }
            // A key without metas is erased, so a key's presence in the state means that somebody
            // is there.
            if (kept.empty()) _presence.erase(it.key());
            else _presence[it.key()] = kept;
        }
}

void RealtimeChannel::handle(const QString &event, const Json &payload, const QString &ref) {
    // Replies carrying another ref, such as the answer to a leave, match none of the branches
    // below and are ignored.
    if (event == u"phx_reply" && ref == _joinRef) {
        if (jsonString(payload, "status") != u"ok") {
            logLine(QStringLiteral("[realtime] join of %1 refused: %2").arg(_name, QString::fromStdString(payload.dump())));
            // _wanted stays set, so the join is tried again on the next connection or by another
            // subscribe().
            setState(RealtimeChannelState::Errored);
            return;
        }
        const Json response = payload.value("response", Json::object());
        const Json ids = response.value("postgres_changes", Json::array());
        // Ids are paired with bindings by position, in the order sendJoin() listed them: ids 11
        // and 12 go to the first and second binding. The double bound covers a reply that is
        // shorter or longer than the list.
        for (size_t i = 0; i < ids.size() && i < _changes.size(); ++i)
            if (ids[i].contains("id") && ids[i]["id"].is_number_integer()) _changes[i].serverId = ids[i]["id"].get<qint64>();
        setState(RealtimeChannelState::Joined);
        if (_trackedMeta) track(*_trackedMeta);
        return;
    }
    if (event == u"phx_error" || event == u"phx_close") {
        setState(event == u"phx_error" ? RealtimeChannelState::Errored : RealtimeChannelState::Closed);
        return;
    }
    if (event == u"postgres_changes") {
        const Json data = payload.value("data", Json::object());
        PostgresChange change;
        change.type = jsonString(data, "type");
        change.schema = jsonString(data, "schema");
        change.table = jsonString(data, "table");
        change.record = data.value("record", Json::object());
        change.oldRecord = data.value("old_record", Json::object());
        change.commitTimestamp = jsonString(data, "commit_timestamp");
        const Json ids = payload.value("ids", Json::array());
        for (const auto &b : _changes) {
            bool matches = false;
            // Once a binding has a server id, the ids alone decide, which keeps apart two bindings
            // on one table with different filters. Without an id, table and event are compared.
            if (b.serverId && ids.is_array()) {
                for (const auto &id : ids) matches = matches || (id.is_number_integer() && id.get<qint64>() == *b.serverId);
            } else {
                matches = b.table == change.table && (b.event == u"*" || b.event == change.type);
            }
            if (matches) b.callback(change);
        }
        return;
    }
    if (event == u"broadcast") {
        const QString name = jsonString(payload, "event");
        for (const auto &[wanted, callback] : _broadcasts)
            if (wanted == name || wanted == u"*") callback(payload.value("payload", Json::object()));
        return;
    }
    if (event == u"presence_state") {
        // The state arrives as key → {"metas": [...]}; it is kept as key → [...] like the diffs.
        _presence = Json::object();
        if (payload.is_object())
            for (const auto &[key, entry] : payload.items())
                if (entry.is_object() && entry.contains("metas") && entry["metas"].is_array() && !entry["metas"].empty())
                    _presence[key] = entry["metas"];
        for (const auto &cb : _presenceCallbacks) cb(_presence);
        return;
    }
    if (event == u"presence_diff") {
        applyPresenceDiff(payload);
        for (const auto &cb : _presenceCallbacks) cb(_presence);
    }
}

RealtimeClient::RealtimeClient(QString url, QString key, QObject *parent)
    : QObject(parent), _url(std::move(url)), _key(std::move(key)) {
    connect(&_socket, &QWebSocket::connected, this, &RealtimeClient::onConnected);
    connect(&_socket, &QWebSocket::disconnected, this, &RealtimeClient::onDisconnected);
    connect(&_socket, &QWebSocket::textMessageReceived, this, &RealtimeClient::onText);
    connect(&_heartbeat, &QTimer::timeout, this, [this] {
        send(QStringLiteral("phoenix"), QStringLiteral("heartbeat"), Json::object(), nextRef());
    });
    // One lost connection schedules one attempt; a further failure goes through onDisconnected(),
    // which starts the timer again with the next delay.
    _reconnect.setSingleShot(true);
    connect(&_reconnect, &QTimer::timeout, this, &RealtimeClient::ensureConnected);
}

RealtimeClient::~RealtimeClient() {
    // Cleared before the abort, so that a disconnect it reports cannot schedule a reconnect on an
    // object being destroyed.
    _wantConnection = false;
    _socket.abort();
}

void RealtimeClient::setTimings(int heartbeatMs, QList<int> reconnectDelaysMs) {
    _heartbeatMs = heartbeatMs;
    _reconnectDelays = std::move(reconnectDelaysMs);
}

RealtimeChannel *RealtimeClient::channel(const QString &name) {
    // The lookup creates an empty slot for a new name; later calls with that name return the same
    // channel. The client keeps ownership, and the pointer must not be used after removeChannel().
    auto &slot = _channels[name];
    if (!slot) slot.reset(new RealtimeChannel(this, name));
    return slot.get();
}

void RealtimeClient::removeChannel(RealtimeChannel *channel) {
    if (!channel) return;
    channel->unsubscribe();
    // A channel is often removed from a callback of its own (a watch that ends once its join is
    // answered or its socket drops), which returns into the channel and into the loops below: it
    // lives until the event loop's next turn, closed and out of the list.
    auto node = _channels.extract(channel->name());
    // unsubscribe() can emit stateChanged, and a slot may remove the same channel from there. The
    // inner call then has taken the node already, and this one has nothing left to do.
    if (node.empty()) return;
    _removed.push_back(std::move(node.mapped()));
    // Only the first entry starts the timer; channels removed before it fires share it and are
    // destroyed together.
    if (_removed.size() == 1) QTimer::singleShot(0, this, [this] { _removed.clear(); });
}

// The raw pointers remain usable for the whole loop even if a callback removes a channel, because
// removeChannel() postpones the destruction.
std::vector<RealtimeChannel *> RealtimeClient::channelsNow() const {
    std::vector<RealtimeChannel *> out;
    for (const auto &[name, channel] : _channels) out.push_back(channel.get());
    return out;
}

bool RealtimeClient::isConnected() const { return _socket.state() == QAbstractSocket::ConnectedState; }

void RealtimeClient::ensureConnected() {
    // Recorded even while suspended, so that setSuspended(false) knows a connection is wanted.
    _wantConnection = true;
    if (_suspended || _socket.state() != QAbstractSocket::UnconnectedState) return;
    QUrl url(_url);
    url.setScheme(url.scheme() == u"https" ? QStringLiteral("wss") : QStringLiteral("ws"));
    // The endpoint is appended to the path already in the URL: /base becomes
    // /base/realtime/v1/websocket.
    url.setPath(url.path() + QStringLiteral("/realtime/v1/websocket"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("apikey"), _key);
    query.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    url.setQuery(query);
    _socket.open(url);
}

void RealtimeClient::disconnectSocket() {
    // Has to precede the close: onDisconnected() reads it to tell a deliberate end from a loss
    // that calls for a reconnect.
    _wantConnection = false;
    _reconnect.stop();
    _heartbeat.stop();
    _socket.close();
}

void RealtimeClient::setSuspended(bool suspended) {
    if (suspended == _suspended) return;
    _suspended = suspended;
    if (suspended) {
        // disconnectSocket() clears the wish for a connection, so it is saved and put back.
        // Meanwhile _suspended keeps onDisconnected() and ensureConnected() from acting on it.
        const bool wanted = _wantConnection;
        disconnectSocket();
        _wantConnection = wanted;
        return;
    }
    logLine(QStringLiteral("[realtime] signed in again: reconnecting"));
    if (_wantConnection) ensureConnected();
}

void RealtimeClient::simulateConnectionLoss() { _socket.abort(); }

void RealtimeClient::send(const QString &topic, const QString &event, const Json &payload, const QString &ref,
                          const QString &joinRef) {
    Json message = {{"topic", topic.toStdString()}, {"event", event.toStdString()}, {"payload", payload},
                    {"ref", ref.isEmpty() ? Json() : Json(ref.toStdString())}};
    if (!joinRef.isEmpty()) message["join_ref"] = joinRef.toStdString();
    const QByteArray bytes = jsonBytes(message);
    if (isConnected()) _socket.sendTextMessage(QString::fromUtf8(bytes));
    else if (event != u"heartbeat" && event != u"phx_join") _pending.append(bytes);  // joins are resent on connect
}

void RealtimeClient::setAuth(const QString &accessToken) {
    _accessToken = accessToken;
    // Channels that are not joined need no message; sendJoin() puts the stored token into their
    // next join.
    for (RealtimeChannel *channel : channelsNow())
        if (channel->state() == RealtimeChannelState::Joined)
            send(channel->topic(), QStringLiteral("access_token"), Json{{"access_token", accessToken.toStdString()}},
                 nextRef(), channel->_joinRef);
}

void RealtimeClient::onConnected() {
    _reconnectAttempt = 0;
    _heartbeat.start(_heartbeatMs);
    Q_EMIT connectedChanged(true);
    // Joins go out before the queue, so that a queued broadcast does not reach the server ahead of
    // its channel's join.
    for (RealtimeChannel *channel : channelsNow())
        if (channel->_wanted) channel->sendJoin();
    const auto pending = std::move(_pending);
    _pending.clear();
    for (const auto &bytes : pending) _socket.sendTextMessage(QString::fromUtf8(bytes));
}

void RealtimeClient::onDisconnected() {
    _heartbeat.stop();
    // Only the state is closed; _wanted is untouched, and that is what brings the channel back in
    // onConnected().
    for (RealtimeChannel *channel : channelsNow())
        if (channel->_state != RealtimeChannelState::Closed) channel->setState(RealtimeChannelState::Closed);
    Q_EMIT connectedChanged(false);
    if (!_wantConnection || _suspended) return;
    // The attempt number picks the delay and stays on the last entry: with the default list,
    // attempts 0 to 3 wait 1000, 2000, 5000 and 10000 ms, and later ones 10000 ms. A successful
    // connection starts the count over.
    const int delay = _reconnectDelays.isEmpty() ? 1000 : _reconnectDelays.at(std::min<int>(_reconnectAttempt, _reconnectDelays.size() - 1));
    ++_reconnectAttempt;
    logLine(QStringLiteral("[realtime] connection lost; reconnecting in %1 ms").arg(delay));
    _reconnect.start(delay);
}

void RealtimeClient::onText(const QString &text) {
    const auto message = parseJson(text);
    if (!message || !message->is_object()) return;
    const QString topic = jsonString(*message, "topic");
    const QString event = jsonString(*message, "event");
    const QString ref = jsonString(*message, "ref");
    const Json payload = message->value("payload", Json::object());
    if (!topic.startsWith(QStringLiteral("realtime:"))) return;  // heartbeat replies
    // The prefix "realtime:" is 9 characters long, so "realtime:rooms" looks up "rooms". Messages
    // for a channel removed in the meantime find no entry and are dropped.
    auto it = _channels.find(topic.mid(9));
    if (it != _channels.end()) it->second->handle(event, payload, ref);
}

}  // namespace tl
