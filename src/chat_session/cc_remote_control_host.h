#pragma once
// The host side of remote control: another signed-in device of the same user lists this
// device's conversations, attaches to one, receives its transcript (a snapshot of the last 20
// messages, then deltas), types into it, cancels its turn and answers its asks.
//
// The channel "remote:<uid>" is authorised by the backend for that user only. On top of that the
// host takes a signal only from a device present on the channel and not addressed to another
// device, and names the sender after its presence record, never after the payload's own fields.
// Answers to permission asks and cancels come only from a device attached to that conversation.
// Input that would run a command here without the model (a leading "!", slash commands) waits for
// a confirmation on this machine, and is refused when there is nobody to ask.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat_session/cc_chat_state.h"
#include "utils/json.h"

namespace tl {

class DurevudChatProviders;
class Preferences;
class DurevudChatsNotifier;
class RealtimeChannel;
class RealtimeClient;
class SessionStore;

/// One broadcast of another device: its "type" and its whole payload ("type" included).
struct RemoteSignal {
    QString type;
    Json payload;
};

/// The user's remote-control channel as the host and the top bar use it.
class RemoteControlService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    /// Joins the channel and announces this device; does nothing when started.
    virtual void start() = 0;
    virtual void stop() = 0;
    /// Broadcasts {"type": type, …fields}; does nothing while the channel is not joined.
    virtual void sendSignal(const QString &type, const Json &fields) = 0;
    /// Device id → presence record {"device_id", "name"} of every other online device.
    virtual Json presence() const = 0;
    virtual QString deviceId() const = 0;

Q_SIGNALS:
    void signalReceived(const tl::RemoteSignal &signal);
    void presenceChanged();
};

/// The remote-control channel over the backend's realtime socket: a private channel named
/// "remote:" + the user id, presence under the server's key with this device's id and name in the
/// payload, and every signal as a broadcast of the event "remote".
class RealtimeRemoteControlService final : public RemoteControlService {
    Q_OBJECT
public:
    RealtimeRemoteControlService(RealtimeClient *client, QString userId, QString deviceId, QString deviceName,
                                 QObject *parent = nullptr);
    ~RealtimeRemoteControlService() override;
    void start() override;
    void stop() override;
    void sendSignal(const QString &type, const Json &fields) override;
    Json presence() const override { return _presence; }
    QString deviceId() const override { return _deviceId; }
    bool isJoined() const;

private:
    void onPresence(const Json &state);

    QPointer<RealtimeClient> _client;
    QString _userId;
    QString _deviceId;
    QString _deviceName;
    RealtimeChannel *_channel = nullptr;
    Json _presence = Json::object();
};

/// The two remote-control switches of this device, live, stored in its local preferences only
/// (never synced). A setter takes effect at once; a failed store is ignored.
class RemoteControlSwitches : public QObject {
    Q_OBJECT
public:
    /// The composition owns this device's switches and hands them to the pages that show them.
    explicit RemoteControlSwitches(Preferences &preferences, QObject *parent = nullptr);

    /// Other devices of the account may control this one.
    bool allowRemoteControl() const { return _allowRemote; }
    /// This device may control the others (the top bar's remote-devices entry).
    bool allowOutgoingRemoteControl() const { return _allowOutgoing; }
    void setAllowRemoteControl(bool value);
    void setAllowOutgoingRemoteControl(bool value);
    /// Reads both stored values (off when missing); a failed read keeps the live ones.
    void load();

Q_SIGNALS:
    void changed();

private:
    Preferences &_preferences;
    bool _allowRemote = false;
    bool _allowOutgoing = false;
};

/// The display name a device announces: the first present of "name", "model", "computerName",
/// "hostName" in the platform's device information when its text is not empty, else the platform
/// name. An empty "name" does not fall through to the later keys.
QString resolveRemoteDeviceName(const QVariantMap &deviceInfo);
/// This machine's device information as the name rule reads it.
QVariantMap remoteDeviceInfo();

/// What a remote device asks that needs the user at this machine.
struct RemoteConfirmation {
    enum class Kind { shellInput, slashCommand };
    Kind kind = Kind::shellInput;
    QString conversationId;
    QString deviceId;
    QString deviceName;
    QString text;
};

struct RemoteHostServices {
    DurevudChatProviders *chats = nullptr;
    DurevudChatsNotifier *list = nullptr;  // the attached set lives there; none: kept here
    std::shared_ptr<SessionStore> sessionStore;
    /// Whether this device accepts remote control, read at each signal.
    std::function<bool()> allowRemoteControl;
    /// The name (or id) of the device driving this one; the empty text clears it.
    std::function<void(const QString &)> setControlledBy;
    /// Asks the user at this machine; none: every such request is refused.
    std::function<QCoro::Task<bool>(RemoteConfirmation)> confirmLocally;
    /// Sends text into a conversation on behalf of a device (default: its controller's send).
    std::function<void(QString conversationId, QString text, QString deviceId, QString deviceName)> sendInput;
    /// Stops the conversation's running turn (default: its controller's cancel).
    std::function<void(QString conversationId)> cancelTurn;
    /// Answers the conversation's confirm ask (default: its controller's confirm or cancel).
    std::function<void(QString conversationId, bool allow)> resolveConfirm;
    /// Answers its choice ask: none dismisses it (default: its controller's submit or dismiss).
    std::function<void(QString conversationId, std::optional<QHash<QString, QString>> answers)> resolveChoice;
};

class RemoteHostHandler : public QObject {
    Q_OBJECT
public:
    /// Starts the service and handles its signals until destroyed (then stops it).
    RemoteHostHandler(RemoteControlService *service, RemoteHostServices services, QObject *parent = nullptr);
    ~RemoteHostHandler() override;

    /// Handles one signal (the service's stream calls it).
    QCoro::Task<void> handle(RemoteSignal signal);

    QSet<QString> watchers(const QString &conversationId) const { return _watchers.value(conversationId); }
    QSet<QString> attachedSessions() const;
    bool isListening(const QString &conversationId) const { return _listened.contains(conversationId); }

private:
    bool allowed() const { return _services.allowRemoteControl && _services.allowRemoteControl(); }
    QString myDeviceId() const;
    std::optional<QString> presentSenderName(const QString &deviceId) const;
    QCoro::Task<bool> isForeignSession(QString conversationId);
    QCoro::Task<bool> confirm(RemoteConfirmation request);
    void setControlledBy(const QString &name);
    void setAttached(const QString &conversationId, bool attached);
    void listenSession(const QString &conversationId, const QString &deviceId);
    void onChatState(const QString &conversationId, const ChatState &state);
    void sendSnapshot(const QString &conversationId, const QString &to, const MessageList &messages);
    void broadcastPermission(const QString &conversationId, const QString &to, const PendingPermissionPtr &ask);
    QCoro::Task<void> onInput(QString conversationId, QString from, QString name, Json payload);
    QCoro::Task<void> onAttach(QString conversationId, QString from, QString name);
    QCoro::Task<void> onListSessions(QString from);
    void onPermissionResolution(const QString &conversationId, const Json &payload);

    QPointer<RemoteControlService> _service;
    RemoteHostServices _services;
    QHash<QString, QSet<QString>> _watchers;
    QSet<QString> _attachedLocal;
    QSet<QString> _listened;
    std::map<QString, std::optional<ChatState>> _previous;
};

/// The transcript JSON objects of the messages from `start` on.
Json remoteMessagesJson(const MessageList &messages, std::size_t start);

}  // namespace tl
