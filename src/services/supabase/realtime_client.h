#pragma once
// Realtime channels over the backend's WebSocket (channel protocol 1.0.0): table changes with
// an optional equality filter, broadcast and presence. The socket sends a heartbeat, rejoins
// every channel after a dropped connection and hands a renewed access token to the channels.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <functional>
#include <map>
#include <vector>
#include <memory>

#include "utils/json.h"

namespace tl {

class RealtimeClient;

struct PostgresChange {
    QString type;    // "INSERT", "UPDATE" or "DELETE"
    QString schema;
    QString table;
    Json record;     // the new row (empty object for a delete)
    Json oldRecord;  // the old row, or its key columns
    QString commitTimestamp;
};

enum class RealtimeChannelState { Closed, Joining, Joined, Errored };

class RealtimeChannel : public QObject {
    Q_OBJECT
public:
    using ChangeCallback = std::function<void(const PostgresChange &)>;
    using BroadcastCallback = std::function<void(const Json &payload)>;
    using PresenceCallback = std::function<void(const Json &state)>;

    /// event: "INSERT", "UPDATE", "DELETE" or "*"; filter: "column=eq.value" or empty.
    RealtimeChannel &onPostgresChanges(const QString &event, const QString &table, const QString &filter,
                                       ChangeCallback callback, const QString &schema = QStringLiteral("public"));
    RealtimeChannel &onBroadcast(const QString &event, BroadcastCallback callback);
    /// Called with the whole presence state (key → list of metas) after every change.
    RealtimeChannel &onPresenceSync(PresenceCallback callback);

    void subscribe();
    void unsubscribe();
    void sendBroadcast(const QString &event, const Json &payload);
    void track(const Json &meta);
    /// Before subscribe: the key under which this client's presence is listed (default: one the
    /// server picks) and whether the channel is private (joined under the access token's rights).
    void setPresenceKey(const QString &key) { _presenceKey = key; }
    void setPrivate(bool isPrivate) { _private = isPrivate; }

    QString name() const { return _name; }
    RealtimeChannelState state() const { return _state; }
    const Json &presenceState() const { return _presence; }

Q_SIGNALS:
    void stateChanged(tl::RealtimeChannelState state);

private:
    friend class RealtimeClient;
    RealtimeChannel(RealtimeClient *client, QString name);
    QString topic() const { return QStringLiteral("realtime:") + _name; }
    void sendJoin();
    void handle(const QString &event, const Json &payload, const QString &ref);
    void setState(RealtimeChannelState state);
    void applyPresenceDiff(const Json &diff);

    struct ChangeBinding {
        QString event, schema, table, filter;
        ChangeCallback callback;
        std::optional<qint64> serverId;
    };
    RealtimeClient *_client;
    QString _name;
    RealtimeChannelState _state = RealtimeChannelState::Closed;
    bool _wanted = false;  // subscribe() called and not unsubscribed: rejoin after reconnects
    QString _joinRef;
    std::vector<ChangeBinding> _changes;
    std::vector<std::pair<QString, BroadcastCallback>> _broadcasts;
    std::vector<PresenceCallback> _presenceCallbacks;
    Json _presence = Json::object();
    std::optional<Json> _trackedMeta;
    QString _presenceKey;
    bool _private = false;
};

class RealtimeClient : public QObject {
    Q_OBJECT
public:
    /// `url`: the backend URL (http or https); `key`: the publishable key.
    RealtimeClient(QString url, QString key, QObject *parent = nullptr);
    ~RealtimeClient() override;

    RealtimeChannel *channel(const QString &name);
    void removeChannel(RealtimeChannel *channel);
    /// Hands a renewed access token to the socket and every joined channel.
    void setAuth(const QString &accessToken);
    QString accessToken() const { return _accessToken; }
    bool isConnected() const;
    void disconnectSocket();
    /// While suspended (nobody signed in) no connection is held or made; the channels stay
    /// wanted and join again once it ends.
    void setSuspended(bool suspended);
    /// Tests shorten the intervals.
    void setTimings(int heartbeatMs, QList<int> reconnectDelaysMs);
    /// Drops the connection as a network failure would (tests).
    void simulateConnectionLoss();

Q_SIGNALS:
    void connectedChanged(bool connected);

private:
    friend class RealtimeChannel;
    void ensureConnected();
    void send(const QString &topic, const QString &event, const Json &payload, const QString &ref = {},
              const QString &joinRef = {});
    QString nextRef() { return QString::number(++_ref); }
    void onText(const QString &text);
    void onConnected();
    void onDisconnected();
    /// The channels as they are now: a callback a loop over them runs may remove one.
    std::vector<RealtimeChannel *> channelsNow() const;

    QString _url;
    QString _key;
    QString _accessToken;
    QWebSocket _socket;
    QTimer _heartbeat;
    QTimer _reconnect;
    int _heartbeatMs = 25000;
    QList<int> _reconnectDelays{1000, 2000, 5000, 10000};
    int _reconnectAttempt = 0;
    bool _wantConnection = false;
    bool _suspended = false;
    quint64 _ref = 0;
    QList<QByteArray> _pending;  // messages sent while connecting
    std::map<QString, std::unique_ptr<RealtimeChannel>> _channels;
    std::vector<std::unique_ptr<RealtimeChannel>> _removed;  // until the event loop's next turn
};

}  // namespace tl
