/*
 * Joins a user's private realtime channel, tracks which of their other devices are online and lets
 * those devices drive conversations on this one. A broadcast becomes a RemoteSignal, and the
 * handler checks its sender against the presence records, then its addressee and the local switch,
 * before it acts. Attaching records the device as a watcher and sends a snapshot. From then on,
 * chat state changes are compared with the last state seen and go out as deltas or permission
 * cards. Most handler work runs in coroutines that may outlive the handler, so they hold a
 * QPointer to it and test it again after waiting.
 */
#include "chat_session/cc_remote_control_host.h"

#include <QElapsedTimer>
#include <QSysInfo>
#include <QTimer>

#include <chrono>

#include <qcoro/qcorosignal.h>

#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_conversation_list.h"
#include "chat_session/cc_pending_permission.h"
#include "chat_session/cc_session_store_repository.h"
#include "services/supabase/realtime_client.h"
#include "services/sync/session_store/session_store.h"
#include "types/message.h"
#include "utils/host_platform.h"
#include "utils/log.h"
#include "utils/preferences.h"

namespace tl {

namespace {

// A snapshot carries at most this many messages, taken from the end of the transcript.
constexpr std::size_t kRemoteSnapshotSize = 20;
// Both switches are stored under these names. Renaming one makes load() find nothing, which turns
// that switch off.
constexpr const char *kAllowRemoteKey = "allow_remote_control_v1";
constexpr const char *kAllowOutgoingKey = "allow_outgoing_remote_control_v1";

/// A payload value of the wrong kind drops the whole signal.
struct RemotePayloadTypeError {};

// Absent and null both give nullopt, so callers can fall back with value_or(). Any other kind that
// is not a string throws, and handle() catches that and drops the signal.
std::optional<QString> remoteText(const Json &payload, const char *key) {
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw RemotePayloadTypeError{};
    return QString::fromStdString(it->get<std::string>());
}

// The comparison comes first because the subtraction is unsigned and would wrap for short
// transcripts. With 25 messages the snapshot starts at 5; with 20 or fewer it starts at 0.
std::size_t remoteSnapshotStart(std::size_t count) { return count > kRemoteSnapshotSize ? count - kRemoteSnapshotSize : 0; }

// Leading whitespace is ignored, so "  /name" needs a confirmation just as "/name" does.
bool remoteNeedsConfirmation(const QString &text) {
    const QString t = text.trimmed();
    return t.startsWith(QLatin1Char('!')) || t.startsWith(QLatin1Char('/'));
}

}  // namespace

// Null entries are skipped, so the array can be shorter than size() - start. A start at or past
// the end gives an empty array.
Json remoteMessagesJson(const MessageList &messages, std::size_t start) {
    Json out = Json::array();
    for (std::size_t i = start; i < messages.size(); ++i)
        if (messages[i]) out.push_back(messages[i]->toJson());
    return out;
}

// ---------------------------------------------------------------------------------------------
// The channel

RealtimeRemoteControlService::RealtimeRemoteControlService(RealtimeClient *client, QString userId, QString deviceId,
                                                           QString deviceName, QObject *parent)
    : RemoteControlService(parent), _client(client), _userId(std::move(userId)), _deviceId(std::move(deviceId)),
      _deviceName(std::move(deviceName)) {}

RealtimeRemoteControlService::~RealtimeRemoteControlService() { stop(); }

// A channel that exists but is still joining does not count, and sendSignal() drops what it is
// given until the join is complete.
bool RealtimeRemoteControlService::isJoined() const {
    return _channel && _channel->state() == RealtimeChannelState::Joined;
}

// Does nothing while a channel exists. Without a client or a user id nothing is joined, and since
// _channel stays null a later call can try again.
void RealtimeRemoteControlService::start() {
    if (_channel || !_client || _userId.isEmpty()) return;
    _channel = _client->channel(QStringLiteral("remote:") + _userId);
    _channel->setPrivate(true);
    // The server keys presences itself; devices are told apart by the payload's "device_id".
    _channel->setPresenceKey(QString());
    // The two callbacks below are plain functions held by the channel, not Qt connections, so the
    // disconnect() in stop() does not remove them. The guard turns them into no-ops once this
    // object is gone.
    QPointer<RealtimeRemoteControlService> guard(this);
    _channel->onPresenceSync([guard](const Json &state) {
        if (guard) guard->onPresence(state);
    });
    // A payload that is not an object, or has no text "type", is dropped here. Listeners of
    // signalReceived can therefore rely on both.
    _channel->onBroadcast(QStringLiteral("remote"), [guard](const Json &payload) {
        if (!guard || !payload.is_object()) return;
        const auto type = payload.find("type");
        if (type == payload.end() || !type->is_string()) return;
        Q_EMIT guard->signalReceived(RemoteSignal{QString::fromStdString(type->get<std::string>()), payload});
    });
    // A refused join drops the channel altogether. That puts _channel back to null, so start() can
    // join afresh instead of returning early.
    connect(_channel, &RealtimeChannel::stateChanged, this, [this](RealtimeChannelState state) {
        if (state == RealtimeChannelState::Errored) {
            logLine(QStringLiteral("remote: channel start failed: join refused"));
            stop();
        }
    });
    // Callbacks and the presence record are set before subscribe(), so that nothing arriving after
    // the join finds them missing.
    _channel->track(Json{{"device_id", _deviceId}, {"name", _deviceName}});
    _channel->subscribe();
}

// _channel is cleared before the channel is disconnected and removed, so a nested call to stop()
// returns at once. The presence list is emptied too, because with no channel no device counts as
// online.
void RealtimeRemoteControlService::stop() {
    if (!_channel) return;
    RealtimeChannel *channel = _channel;
    _channel = nullptr;
    channel->disconnect(this);
    if (_client) _client->removeChannel(channel);
    _presence = Json::object();
    Q_EMIT presenceChanged();
}

// The fields are copied after "type" is set, so a field named "type" would replace the signal's
// own type. Callers must not pass one.
void RealtimeRemoteControlService::sendSignal(const QString &type, const Json &fields) {
    if (!isJoined()) return;
    Json payload = Json::object();
    payload["type"] = type;
    for (auto it = fields.begin(); it != fields.end(); ++it) payload[it.key()] = it.value();
    _channel->sendBroadcast(QStringLiteral("remote"), payload);
}

// Regroups the server's map of key → list of records by the "device_id" inside each record. On
// device A, {"k1": [{"device_id": "A"}], "k2": [{"device_id": "B", "name": "Desk"}]} becomes {"B":
// {"device_id": "B", "name": "Desk"}}. This device and records without a usable id are left out;
// if an id occurs twice, the later record wins.
void RealtimeRemoteControlService::onPresence(const Json &state) {
    Json next = Json::object();
    if (state.is_object())
        for (const auto &[key, metas] : state.items()) {
            if (!metas.is_array()) continue;
            for (const Json &meta : metas) {
                if (!meta.is_object()) continue;
                const auto id = meta.find("device_id");
                if (id == meta.end() || !id->is_string()) continue;
                const std::string deviceId = id->get<std::string>();
                if (deviceId.empty() || QString::fromStdString(deviceId) == _deviceId) continue;
                Json payload = meta;
                // These are Phoenix's own reference fields, which differ between joins of the same
                // device. Left in, they would make equal presence lists compare as different
                // below.
                payload.erase("phx_ref");
                payload.erase("phx_ref_prev");
                next[deviceId] = payload;
            }
        }
    // Presence syncs that change nothing for the other devices end here, so listeners are not
    // woken for them.
    if (next == _presence) return;
    _presence = next;
    Q_EMIT presenceChanged();
}

// ---------------------------------------------------------------------------------------------
// The switches and the device name

RemoteControlSwitches::RemoteControlSwitches(Preferences &preferences, QObject *parent)
    : QObject(parent), _preferences(preferences) {}

// Both values are read into locals first, so a failure on the second read does not leave one
// switch updated and the other not. When both change, listeners are still told once.
void RemoteControlSwitches::load() {
    bool remote = _allowRemote, outgoing = _allowOutgoing;
    try {
        remote = _preferences.getBool(QString::fromLatin1(kAllowRemoteKey)).value_or(false);
        outgoing = _preferences.getBool(QString::fromLatin1(kAllowOutgoingKey)).value_or(false);
    } catch (const std::exception &) {
        return;
    }
    if (remote == _allowRemote && outgoing == _allowOutgoing) return;
    _allowRemote = remote;
    _allowOutgoing = outgoing;
    Q_EMIT changed();
}

void RemoteControlSwitches::setAllowRemoteControl(bool value) {
    if (_allowRemote != value) {
        _allowRemote = value;
        Q_EMIT changed();
    }
    // Written even when the live value already matches. After a failed load() the live value may
    // differ from the stored one, and this call brings them into line.
    _preferences.setBool(QString::fromLatin1(kAllowRemoteKey), value);
}

void RemoteControlSwitches::setAllowOutgoingRemoteControl(bool value) {
    if (_allowOutgoing != value) {
        _allowOutgoing = value;
        Q_EMIT changed();
    }
    _preferences.setBool(QString::fromLatin1(kAllowOutgoingKey), value);
}

// The first key that holds a value decides the result, even when its text is empty. Missing and
// null values are passed over.
QString resolveRemoteDeviceName(const QVariantMap &deviceInfo) {
    for (const char *key : {"name", "model", "computerName", "hostName"}) {
        const QVariant value = deviceInfo.value(QString::fromLatin1(key));
        if (!value.isValid() || value.isNull()) continue;
        const QString text = value.toString();
        if (!text.isEmpty()) return text;
        // Ends the search instead of trying the next key: {"model": "", "hostName": "desk"} gives
        // the platform name, not "desk".
        break;
    }
    return HostPlatform::name();
}

// Supplies only "hostName", so resolveRemoteDeviceName() applied to this map gives the host name,
// or the platform name when the host name is empty.
QVariantMap remoteDeviceInfo() {
    QVariantMap info;
    const QString host = QSysInfo::machineHostName();
    if (!host.isEmpty()) info.insert(QStringLiteral("hostName"), host);
    return info;
}

// ---------------------------------------------------------------------------------------------
// The host

RemoteHostHandler::RemoteHostHandler(RemoteControlService *service, RemoteHostServices services, QObject *parent)
    : QObject(parent), _service(service), _services(std::move(services)) {
    // Without a service the handler stays idle: handle() returns at once and no chat state is
    // followed.
    if (!_service) return;
    _service->start();
    connect(_service, &RemoteControlService::signalReceived, this, [this](const RemoteSignal &signal) { handle(signal); });
    if (_services.chats)
        connect(_services.chats, &DurevudChatProviders::chatStateChanged, this,
                [this](const QString &id, const ChatState &state) {
                    // Conversations that no device has attached to are filtered out here, before
                    // any state is copied or compared.
                    if (_listened.contains(id)) onChatState(id, state);
                });
}

RemoteHostHandler::~RemoteHostHandler() {
    if (_service) _service->stop();
}

QString RemoteHostHandler::myDeviceId() const { return _service ? _service->deviceId() : QString(); }

// The list, when there is one, is the sole holder of the attached set; _attachedLocal is used only
// without it. Read the set through this method rather than from the field.
QSet<QString> RemoteHostHandler::attachedSessions() const {
    return _services.list ? _services.list->attachedRemoteSessions() : _attachedLocal;
}

// nullopt means the device is not on the channel, and handle() then ignores its signal. A device
// that is present but has no usable name is called by its id, so {"device_id": "B"} gives "B".
std::optional<QString> RemoteHostHandler::presentSenderName(const QString &deviceId) const {
    if (!_service || deviceId.isEmpty()) return std::nullopt;
    const Json presence = _service->presence();
    const auto it = presence.find(deviceId.toStdString());
    if (it == presence.end()) return std::nullopt;
    if (it->is_object() && it->contains("name") && (*it)["name"].is_string()) {
        const QString name = QString::fromStdString((*it)["name"].get<std::string>());
        if (!name.isEmpty()) return name;
    }
    return deviceId;
}

void RemoteHostHandler::setControlledBy(const QString &name) {
    if (_services.setControlledBy) _services.setControlledBy(name);
}

// Works on a copy of the whole set and writes it back only when membership really changes, so a
// second device attaching does not update the list again.
void RemoteHostHandler::setAttached(const QString &conversationId, bool attached) {
    QSet<QString> set = attachedSessions();
    if (attached == set.contains(conversationId)) return;
    if (attached) set.insert(conversationId);
    else set.remove(conversationId);
    if (_services.list) _services.list->setAttachedRemoteSessions(set);
    else _attachedLocal = set;
}

QCoro::Task<bool> RemoteHostHandler::isForeignSession(QString conversationId) {
    // A local shared_ptr keeps the store alive across the waits below, even if the handler is
    // destroyed meanwhile.
    std::shared_ptr<SessionStore> store = _services.sessionStore;
    if (!store) co_return false;
    auto read = store->getMetadata(conversationId);
    const std::optional<LogOption> meta = co_await std::move(read);
    // A conversation with no metadata counts as local, as does any conversation when there is no
    // store.
    if (!meta) co_return false;
    auto readDevice = store->deviceId();
    const QString mine = co_await std::move(readDevice);
    co_return meta->deviceId != mine;
}

// Yields true only when the local user agreed. With nobody to ask, or when asking throws, the
// answer is a refusal.
QCoro::Task<bool> RemoteHostHandler::confirm(RemoteConfirmation request) {
    if (!_services.confirmLocally) {
        logLine(QStringLiteral("[remote-host] refused without a local confirmation: ") + request.text.left(40));
        co_return false;
    }
    try {
        auto ask = _services.confirmLocally(std::move(request));
        co_return co_await std::move(ask);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[remote-host] local confirmation failed: ") + QString::fromUtf8(e.what()));
        co_return false;
    }
}

// Takes the signal by value because the coroutine can still be running after the emit that started
// it has returned. Signals that fail a check are dropped without a reply to the sender.
QCoro::Task<void> RemoteHostHandler::handle(RemoteSignal signal) {
    QPointer<RemoteHostHandler> guard(this);
    const Json payload = signal.payload;
    if (!payload.is_object() || !_service) co_return;
    QString conversationId, from, to;
    try {
        conversationId = remoteText(payload, "session_id").value_or(QString());
        from = remoteText(payload, "from").value_or(QString());
        to = remoteText(payload, "to").value_or(QString());
    } catch (const RemotePayloadTypeError &) {
        co_return;
    }
    // Only a device on the channel, nothing addressed to another device (the controller's
    // signals but "list_sessions" name no addressee); the sender's name is the one its presence
    // record carries.
    const QString mine = myDeviceId();
    const std::optional<QString> name = presentSenderName(from);
    if (!name || from == mine || mine.isEmpty() || (!to.isEmpty() && to != mine)) co_return;
    const QString &type = signal.type;
    if (type != QLatin1String("list_sessions") && conversationId.isEmpty()) co_return;
    // What answers or stops the conversation's turn comes only from a device watching it.
    const bool watching = _watchers.value(conversationId).contains(from);

    try {
        // Handled before the allowed() check, so a device can still leave after the user has
        // switched remote control off.
        if (type == QLatin1String("detach")) {
            auto it = _watchers.find(conversationId);
            if (it != _watchers.end()) {
                it->remove(from);
                // The attached mark and the controlling name go only with the last watcher. With
                // watchers {A, B}, a detach from A leaves both in place; a detach from B then
                // clears them and removes the entry.
                if (it->isEmpty()) {
                    _watchers.erase(it);
                    setAttached(conversationId, false);
                    setControlledBy(QString());
                }
            }
            co_return;
        }
        if (!allowed()) co_return;
        if (type == QLatin1String("input")) {
            auto run = onInput(conversationId, from, *name, payload);
            co_await std::move(run);
        } else if (type == QLatin1String("attach")) {
            auto run = onAttach(conversationId, from, *name);
            co_await std::move(run);
        } else if (type == QLatin1String("list_sessions")) {
            auto run = onListSessions(from);
            co_await std::move(run);
        } else if (type == QLatin1String("cancel_turn") && watching) {
            // The owner's callback replaces the controller path. Otherwise hasController() is
            // asked first, so that a cancel acts only on a conversation already in memory.
            if (_services.cancelTurn) _services.cancelTurn(conversationId);
            else if (_services.chats && _services.chats->hasController(conversationId))
                _services.chats->controller(conversationId)->cancelTurn();
        } else if (type == QLatin1String("permission_resolution") && watching) {
            onPermissionResolution(conversationId, payload);
        }
    } catch (const RemotePayloadTypeError &) {
        // dropped: a value of an unexpected kind
    } catch (const std::exception &e) {
        if (guard) logLine(QStringLiteral("[remote-host] ") + type + QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
    }
}

// The order matters: the foreign-session check and any local confirmation come before
// setControlledBy() and the send, so refused input neither shows a controlling device nor reaches
// the conversation.
QCoro::Task<void> RemoteHostHandler::onInput(QString conversationId, QString from, QString name, Json payload) {
    QPointer<RemoteHostHandler> guard(this);
    const QString text = remoteText(payload, "text").value_or(QString());
    if (text.isEmpty()) co_return;
    auto foreign = isForeignSession(conversationId);
    // A conversation recorded by another device is not driven from here. Unlike onAttach(), which
    // ends silently, this tells the sender why.
    if (co_await std::move(foreign)) {
        if (guard && _service)
            _service->sendSignal(QStringLiteral("busy"),
                                 Json{{"session_id", conversationId}, {"to", from}, {"reason", "foreign_session"}});
        co_return;
    }
    if (!guard) co_return;
    if (remoteNeedsConfirmation(text)) {
        RemoteConfirmation request;
        // Trimmed in the same way as in remoteNeedsConfirmation(), so "  !ls" is classed as shell
        // input. The request and the later send keep the text as it was typed.
        request.kind = text.trimmed().startsWith(QLatin1Char('!')) ? RemoteConfirmation::Kind::shellInput
                                                                   : RemoteConfirmation::Kind::slashCommand;
        request.conversationId = conversationId;
        request.deviceId = from;
        request.deviceName = name;
        request.text = text;
        auto ask = confirm(request);
        const bool ok = co_await std::move(ask);
        // The local user may take any time to answer, so the handler's existence is checked again
        // together with the answer.
        if (!guard || !ok) co_return;
    }
    setControlledBy(name);
    if (_services.sendInput) {
        // With this callback set, no controller is looked up and the callback alone is responsible
        // for the send.
        _services.sendInput(conversationId, text, from, name);
        co_return;
    }
    if (!_services.chats) co_return;
    QPointer<DurevudChatSessionController> controller = _services.chats->controller(conversationId);
    if (!controller) co_return;
    ChatSendOptions options;
    options.refs = std::vector<ChatImageRef>{};
    options.originDeviceId = from;
    options.originDeviceName = name;
    // Not awaited: the remote device follows the turn through the deltas.
    [](QPointer<DurevudChatSessionController> c, QString t, ChatSendOptions o) -> QCoro::Task<void> {
        // The lambda captures nothing and gets its state as parameters by value. Those live in the
        // coroutine's frame, whereas captures would be gone with the lambda object once this
        // statement ends.
        if (!c) co_return;
        try {
            auto send = c->send(t, o);
            co_await std::move(send);
        } catch (const std::exception &e) {
            // Nobody awaits this task, so a failed send has to be caught and logged here; the try
            // block in handle() does not see it.
            logLine(QStringLiteral("[remote-host] remote input failed: ") + QString::fromUtf8(e.what()));
        }
    }(controller, text, options);
}

// Registers the device, makes sure the transcript is loaded, then sends a snapshot. Forwarding for
// a newly followed conversation starts only after loading, so the messages read from the
// transcript do not go out as deltas first.
QCoro::Task<void> RemoteHostHandler::onAttach(QString conversationId, QString from, QString name) {
    QPointer<RemoteHostHandler> guard(this);
    auto foreign = isForeignSession(conversationId);
    if (co_await std::move(foreign)) co_return;
    if (!guard || !_services.chats) co_return;
    setControlledBy(name);
    listenSession(conversationId, from);
    // Has to be read before controller() is called below, since afterwards it no longer tells
    // whether the conversation was already loaded.
    const bool wasInMemory = _services.chats->hasController(conversationId);
    QPointer<DurevudChatSessionController> controller = _services.chats->controller(conversationId);
    if (!controller) co_return;
    if (!wasInMemory) {
        // A conversation not in memory yet is read from its transcript first: a snapshot taken
        // before that would be empty.
        auto refresh = controller->refreshIfIdle();
        co_await std::move(refresh);
        std::shared_ptr<DurevudChatRepository> repository = _services.chats ? _services.chats->services().repository : nullptr;
        if (guard && controller && controller->state().messages.empty() && repository) {
            // Reading a single message tells a conversation that is really empty from one whose
            // messages have not reached the controller yet. Only the second is worth waiting for.
            auto peek = repository->listMessages(conversationId, 1);
            const MessageList some = co_await std::move(peek);
            QElapsedTimer waited;
            waited.start();
            // Waits up to about 5 seconds for the messages to show up. Each wait is capped at 250
            // ms, so the loop rechecks its conditions even if the controller emits nothing. On a
            // timeout the attach goes ahead with whatever state there is.
            while (!some.empty() && guard && controller && controller->state().messages.empty() && waited.elapsed() < 5000) {
                auto changed = qCoro(controller.data(), &DurevudChatSessionController::stateChanged, std::chrono::milliseconds(250));
                co_await std::move(changed);
            }
        }
        if (!guard || !controller) co_return;
    }
    // One copy serves as both the baseline and the snapshot, with no wait in between, so indexes
    // line up. For 25 messages the snapshot covers 5 to 24, and the next new message goes out as a
    // delta with index 25.
    const ChatState state = controller->state();
    // Changes are forwarded from the state the snapshot shows; one listener however many
    // devices watch.
    if (!_listened.contains(conversationId)) {
        // The entry stays after the last device detaches. onChatState() then keeps _previous
        // current with no watcher to send to, and a later attach goes on from that.
        _listened.insert(conversationId);
        _previous[conversationId] = state;
    }
    sendSnapshot(conversationId, from, state.messages);
}

// Needs no attachment, only a present sender and the switch turned on. Without a store no reply is
// sent.
QCoro::Task<void> RemoteHostHandler::onListSessions(QString from) {
    QPointer<RemoteHostHandler> guard(this);
    std::shared_ptr<SessionStore> store = _services.sessionStore;
    if (!store) co_return;
    auto list = store->listSessions();
    const std::vector<LogOption> sessions = co_await std::move(list);
    if (!guard || !_service) co_return;
    Json summaries = Json::array();
    for (const LogOption &s : sessions) {
        Json entry = Json::object();
        entry["id"] = s.sessionId;
        entry["title"] = s.title;
        // Sent in UTC, so the controlling device can compare times whatever time zone either
        // machine uses.
        entry["lastEntryAt"] = s.modified.toUTC().toString(Qt::ISODateWithMs);
        entry["projectId"] = conversationProjectOrSandbox(s.projectId);
        summaries.push_back(entry);
    }
    _service->sendSignal(QStringLiteral("session_list"), Json{{"to", from}, {"sessions", summaries}});
}

namespace {
// The answers go to the conversation's controller, which does nothing unless an ask of that
// kind is on show; not awaited, the remote device follows the turn through the deltas.
QCoro::Task<void> remoteHostAnswerConfirm(QPointer<DurevudChatSessionController> controller, bool allow) {
    // The controller is held weakly because it may be gone by the time the answer runs. Failures
    // are logged here because the caller discards the task.
    if (!controller) co_return;
    try {
        auto answering = allow ? controller->confirmPending() : controller->cancelPending();
        co_await std::move(answering);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[remote] answering an ask failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> remoteHostAnswerChoice(QPointer<DurevudChatSessionController> controller,
                                         std::optional<QHash<QString, QString>> answers) {
    if (!controller) co_return;
    try {
        // An engaged but empty map is still submitted as an answer; only nullopt dismisses the
        // question.
        if (answers) {
            Json map = Json::object();
            for (auto it = answers->begin(); it != answers->end(); ++it) map[it.key().toStdString()] = it.value().toStdString();
            auto submitting = controller->submitChoice(std::move(map));
            co_await std::move(submitting);
        } else {
            auto dismissing = controller->dismissChoice();
            co_await std::move(dismissing);
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[remote] answering a question failed: ") + QString::fromUtf8(e.what()));
    }
}
}  // namespace

void RemoteHostHandler::onPermissionResolution(const QString &conversationId, const Json &payload) {
    const QString kind = remoteText(payload, "kind").value_or(QString());
    if (kind == QLatin1String("confirm")) {
        // Only the exact text "allow" grants the ask. A missing or unknown choice counts as a
        // denial.
        const bool allow = remoteText(payload, "choice").value_or(QString()) == QLatin1String("allow");
        if (_services.resolveConfirm) _services.resolveConfirm(conversationId, allow);
        else if (_services.chats && _services.chats->hasController(conversationId))
            remoteHostAnswerConfirm(_services.chats->controller(conversationId), allow);
    } else if (kind == QLatin1String("choice")) {
        const auto dismissed = payload.find("dismissed");
        // Null is treated like an absent field, while any other value that is not a boolean drops
        // the whole resolution.
        if (dismissed != payload.end() && !dismissed->is_null() && !dismissed->is_boolean()) return;
        std::optional<QHash<QString, QString>> answers;
        // {"dismissed": true, "answers": {…}} leaves answers at nullopt and ignores the map. With
        // "dismissed" false, null or absent, the map is read, and a missing "answers" becomes an
        // empty one.
        if (dismissed == payload.end() || !dismissed->is_boolean() || !dismissed->get<bool>()) {
            answers.emplace();
            const auto it = payload.find("answers");
            if (it != payload.end() && !it->is_null()) {
                if (!it->is_object()) return;
                for (auto a = it->begin(); a != it->end(); ++a) {
                    // One answer that is not text rejects them all. Nothing has been passed on at
                    // this point, so a question is not answered in part.
                    if (!a.value().is_string()) return;
                    answers->insert(QString::fromStdString(a.key()), QString::fromStdString(a.value().get<std::string>()));
                }
            }
        }
        if (_services.resolveChoice) _services.resolveChoice(conversationId, answers);
        else if (_services.chats && _services.chats->hasController(conversationId))
            remoteHostAnswerChoice(_services.chats->controller(conversationId), std::move(answers));
    }
}

// Watchers form a set, so a device that attaches twice is sent each update once.
void RemoteHostHandler::listenSession(const QString &conversationId, const QString &deviceId) {
    _watchers[conversationId].insert(deviceId);
    setAttached(conversationId, true);
}

// "index" is the absolute position of the first message in the transcript, on the same scale as in
// a delta. With 23 messages it is 3, and the messages from 3 to 22 follow.
void RemoteHostHandler::sendSnapshot(const QString &conversationId, const QString &to, const MessageList &messages) {
    if (!_service) return;
    const std::size_t start = remoteSnapshotStart(messages.size());
    _service->sendSignal(QStringLiteral("snapshot"), Json{{"session_id", conversationId},
                                                          {"to", to},
                                                          {"index", qint64(start)},
                                                          {"messages", remoteMessagesJson(messages, start)}});
}

// "kind" is "confirm" or "choice", the same words onPermissionResolution() expects back in the
// reply. The two must be changed together.
void RemoteHostHandler::broadcastPermission(const QString &conversationId, const QString &to, const PendingPermissionPtr &ask) {
    if (!_service) return;
    Json fields = Json::object();
    fields["session_id"] = conversationId;
    fields["from"] = myDeviceId();
    fields["to"] = to;
    if (const auto *c = dynamic_cast<const PendingConfirmPermission *>(ask.get())) {
        fields["kind"] = "confirm";
        fields["title"] = c->title;
        fields["description"] = c->description;
        fields["confirmLabel"] = c->confirmLabel;
        fields["cancelLabel"] = c->cancelLabel;
        fields["destructive"] = c->destructive;
    } else if (const auto *q = dynamic_cast<const PendingChoicePermission *>(ask.get())) {
        fields["kind"] = "choice";
        fields["questions"] = q->questions;
    }
    _service->sendSignal(QStringLiteral("permission_card"), fields);
}

void RemoteHostHandler::onChatState(const QString &conversationId, const ChatState &next) {
    // The earlier state is copied out before the slot is overwritten, since everything below
    // compares the two.
    std::optional<ChatState> &slot = _previous[conversationId];
    const std::optional<ChatState> previous = slot;
    slot = next;
    const QSet<QString> watchers = _watchers.value(conversationId);

    const PendingPermissionPtr before = previous ? previous->pendingPermission : nullptr;
    // Compares the ask objects by pointer, so an ask that stays on show through several state
    // changes is sent once, and a new ask object is sent again.
    if (next.pendingPermission && next.pendingPermission != before)
        for (const QString &w : watchers) broadcastPermission(conversationId, w, next.pendingPermission);
    // Only the change from busy to idle clears the controlling name, so state changes during a
    // turn leave it shown.
    if (previous && previous->isBusy && !next.isBusy) setControlledBy(QString());

    const std::size_t count = next.messages.size();
    // A delta can add or replace messages but has no way to remove them. When the list gets
    // shorter, watchers get a fresh snapshot instead.
    if (previous && count < previous->messages.size()) {
        for (const QString &w : watchers) sendSnapshot(conversationId, w, next.messages);
        return;
    }
    // Guards both the back() call and the unsigned count - 1 below.
    if (count == 0) return;
    const QString lastBefore = previous && !previous->messages.empty() && previous->messages.back()
                                   ? previous->messages.back()->toJsonLine()
                                   : QString();
    const QString lastNow = next.messages.back() ? next.messages.back()->toJsonLine() : QString();
    // State changes that leave the last message alike, such as a new busy flag, end here without a
    // delta. A null lastBefore means there was no earlier message to compare with, so the sending
    // goes on.
    if (!lastBefore.isNull() && lastBefore == lastNow) return;
    // With an unchanged count the last message was edited and is sent again: 8 → 8 gives index 7.
    // With new messages the delta starts at the first of them: 8 → 10 gives index 8 and carries 8
    // and 9.
    const std::size_t start =
        !previous || previous->messages.size() == count ? count - 1 : previous->messages.size();
    if (!_service) return;
    for (const QString &w : watchers)
        _service->sendSignal(QStringLiteral("delta"), Json{{"session_id", conversationId},
                                                           {"to", w},
                                                           {"index", qint64(start)},
                                                           {"messages", remoteMessagesJson(next.messages, start)}});
}

}  // namespace tl
