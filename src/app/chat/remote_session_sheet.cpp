/*
 * Drives one remote conversation by signals and mirrors what the host sends back. open()
 * subscribes, attaches and arms a timer; onSignal() filters the incoming signals and turns a
 * snapshot or delta into _messages, and changed() then rebuilds the keyed rows that the view
 * shows. Permission cards take a second path: onPermissionCard() fills _dialog, the answer methods
 * send the resolution, and finishCard() makes room for the next card. _open, _connected and
 * _cardOpen gate these paths.
 */
#include "app/chat/remote_session_sheet.h"

#include "app/chat/cc_conversation_list_view.h"
#include "app/engine_contexts.h"
#include "app/toast.h"
#include "chat_session/cc_remote_control_host.h"

namespace tl {

namespace {

constexpr int kConnectWaitMs = 5000;

QString textOf(const Json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Tells a member that is present but empty from one that is missing, which textOf() returns alike.
// An empty "to" means everyone, and an empty title from the host is kept, so both need this test.
bool hasText(const Json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

/// The map elements of a list member, in order; none when it is missing or no list.
std::vector<Json> mapsOf(const Json &object, const char *key) {
    std::vector<Json> out;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return out;
    for (const Json &e : *it)
        if (e.is_object()) out.push_back(e);
    return out;
}

}  // namespace

RemoteSessionSheetModel::RemoteSessionSheetModel(QObject *parent)
    : QObject(parent), _messageRows(std::make_unique<MapListModel>(QList<QByteArray>{"seq", "text", "isUser"}, QStringLiteral("seq"))) {
    // A message is known by its place in the host's transcript: a delta appends rows or replaces
    // those from its index on, and the rows before it stay as they are on screen.
    connect(this, &RemoteSessionSheetModel::changed, this, [this] {
        // Connected in the constructor, this slot runs before slots connected to changed() later,
        // which so find the rows current. The key is base index plus position: with _baseIndex 40
        // and three messages the keys are "40", "41" and "42", and a delta at index 41 leaves row
        // "40" alone.
        QList<QVariantMap> rows;
        qint64 seq = _baseIndex;
        for (const QVariant &m : messages()) {
            QVariantMap row = m.toMap();
            row.insert(QStringLiteral("seq"), QString::number(seq++));
            rows << row;
        }
        _messageRows->setRows(std::move(rows));
    });
    _timer.setSingleShot(true);
    _timer.setInterval(kConnectWaitMs);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // A snapshot or a close makes the timeout void. A snapshot that comes after it still
        // connects, and statusText() tests _connected first, so the timeout text then gives way.
        if (!_open || _connected) return;
        _timedOut = true;
        Q_EMIT changed();
    });
}

RemoteSessionSheetModel::~RemoteSessionSheetModel() { close(); }

// A null service set here counts as a choice: _serviceSet keeps service() from falling back to the
// conversation list.
void RemoteSessionSheetModel::setService(RemoteControlService *service) {
    _service = service;
    _serviceSet = true;
}

RemoteControlService *RemoteSessionSheetModel::service() const {
    if (_serviceSet) return _service;
    ConversationListContext *list = engineContextFor<ConversationListContext>(this);
    return list ? list->remoteService() : nullptr;
}

QString RemoteSessionSheetModel::statusText() const {
    if (_connected)
        return QStringLiteral("已连接（") + QString::number(_messages.size()) + QStringLiteral(" 条消息）");
    if (_timedOut) return QStringLiteral("宿主未响应（可能未开启「允许被其他机器远程」）");
    return QStringLiteral("连接中…");
}

QString RemoteSessionSheetModel::emptyText() const {
    if (_connected && !_messages.empty()) return QString();
    return _connected ? QStringLiteral("暂无消息") : QStringLiteral("正在连接宿主…");
}

QVariantList RemoteSessionSheetModel::messages() const {
    QVariantList out;
    if (!_connected) return out;  // deltas before the first snapshot are held, not shown
    for (const Json &m : _messages)
        out.append(QVariantMap{{"text", messageText(m)}, {"isUser", textOf(m, "type") == QLatin1String("user")}});
    return out;
}

QString RemoteSessionSheetModel::messageText(const Json &message) {
    const QString content = textOf(message, "content");
    if (!content.isEmpty()) return content;
    return textOf(message, "type") == QLatin1String("user") ? QStringLiteral("[附件]") : QStringLiteral("[工具调用]");
}

void RemoteSessionSheetModel::open(const QString &conversationId) {
    // Must come before _conversationId changes: the "detach" that close() sends carries that
    // member, so it has to name the old conversation.
    close();
    _conversationId = conversationId;
    _messages.clear();
    _baseIndex = 0;
    _connected = false;
    _timedOut = false;
    _open = true;
    Q_EMIT changed();
    RemoteControlService *s = service();
    if (!s) return;  // nobody signed in: the sheet stays in its connecting texts
    _myDeviceId = s->deviceId();
    // Subscribed before "attach" goes out, so a quick answer finds its listener; _myDeviceId is
    // set earlier still, as onSignal() compares "to" with it.
    _subscription = connect(s, &RemoteControlService::signalReceived, this, &RemoteSessionSheetModel::onSignal);
    send(QStringLiteral("attach"), Json::object());
    _timer.start();
}

void RemoteSessionSheetModel::close() {
    if (!_open) return;
    // Cleared first, so that signals arriving from here on are ignored and a second close() sends
    // nothing. A card on show goes away without an answer to the host.
    _open = false;
    send(QStringLiteral("detach"), Json::object());
    _timer.stop();
    disconnect(_subscription);
    _cardOpen = false;
    _questions.clear();
    if (!_dialog.isEmpty()) {
        _dialog.clear();
        Q_EMIT dialogChanged();
    }
}

// Stamps the conversation and this device on its own copy of the fields. Without a service the
// signal is dropped silently.
void RemoteSessionSheetModel::send(const QString &type, Json fields) {
    RemoteControlService *s = service();
    if (!s) return;
    fields["session_id"] = _conversationId;
    fields["from"] = _myDeviceId;
    s->sendSignal(type, fields);
}

bool RemoteSessionSheetModel::sendInput(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return false;
    send(QStringLiteral("input"), Json{{"text", trimmed}});
    return true;
}

void RemoteSessionSheetModel::cancelTurn() { send(QStringLiteral("cancel_turn"), Json::object()); }

void RemoteSessionSheetModel::onSignal(const RemoteSignal &signal) {
    if (!_open) return;
    const Json &p = signal.payload;
    // Only what the host sends to this sheet: this conversation, addressed to this device or to
    // everyone (an empty "to"; a missing one does not match).
    if (textOf(p, "session_id") != _conversationId || !hasText(p, "to")) return;
    const QString to = textOf(p, "to");
    if (!to.isEmpty() && to != _myDeviceId) return;
    const QString &type = signal.type;
    if (type == QLatin1String("snapshot")) {
        // Replaces whatever was held, including deltas that came early. The index becomes the
        // transcript position of _messages[0]; a missing or non-integer one counts as 0.
        _messages = mapsOf(p, "messages");
        const auto index = p.find("index");
        _baseIndex = index != p.end() && index->is_number_integer() ? index->get<qint64>() : 0;
        _connected = true;
        _timer.stop();
        Q_EMIT changed();
    } else if (type == QLatin1String("delta")) {
        const std::vector<Json> received = mapsOf(p, "messages");
        const auto index = p.find("index");
        if (index != p.end() && index->is_number_integer()) {
            // Turns the host's position into one in _messages. With _baseIndex 40 and five
            // messages held (40 to 44), a delta at 43 gives offset 3: the first three stay and the
            // received ones follow. At 45 the offset equals the size, so nothing is cut and the
            // delta only appends, as it does without an index.
            const qint64 offset = index->get<qint64>() - _baseIndex;
            if (offset >= 0 && offset < qint64(_messages.size())) _messages.resize(std::size_t(offset));
        }
        _messages.insert(_messages.end(), received.begin(), received.end());
        Q_EMIT changed();
    } else if (type == QLatin1String("busy")) {
        AppToast::info(textOf(p, "reason") == QLatin1String("foreign_session") ? QStringLiteral("该会话不属于远程设备")
                                                                              : QStringLiteral("远程设备正在运行，稍后再试"));
    } else if (type == QLatin1String("permission_card")) {
        onPermissionCard(p);
    }
}

void RemoteSessionSheetModel::onPermissionCard(const Json &card) {
    if (_cardOpen) return;  // one dialog at a time; a second card is dropped unanswered
    if (!service()) return;
    const QString kind = textOf(card, "kind");
    if (kind == QLatin1String("confirm")) {
        _cardOpen = true;
        _dialog = QVariantMap{{"kind", kind},
                              {"title", hasText(card, "title") ? textOf(card, "title") : QStringLiteral("权限确认")},
                              {"description", textOf(card, "description")},
                              {"confirmLabel", hasText(card, "confirmLabel") ? textOf(card, "confirmLabel") : QStringLiteral("允许")},
                              {"cancelLabel", hasText(card, "cancelLabel") ? textOf(card, "cancelLabel") : QStringLiteral("拒绝")}};
        Q_EMIT dialogChanged();
    } else if (kind == QLatin1String("choice")) {
        _cardOpen = true;
        _questions.clear();
        _questionIndex = 0;
        _answers = Json::object();
        const std::vector<Json> questions = mapsOf(card, "questions");
        if (questions.empty()) {
            // No question at all gives no result: the set counts as dismissed.
            send(QStringLiteral("permission_resolution"), Json{{"kind", "choice"}, {"dismissed", true}});
            finishCard();
            return;
        }
        for (const Json &q : questions) {
            Question question;
            // The key names the answer in the resolution and is also the text the dialog shows. A
            // question with only the header "Mode" gets "Mode" as key and title; with neither
            // member, both are "问题".
            question.key = hasText(q, "question") ? textOf(q, "question") : textOf(q, "header");
            question.title = hasText(q, "header") ? textOf(q, "header") : QStringLiteral("问题");
            for (const Json &o : mapsOf(q, "options")) {
                const QString label = textOf(o, "label");
                if (!label.isEmpty()) question.labels << label;
            }
            if (question.key.isEmpty()) question.key = question.title;
            // A question without a non-empty label offers nothing to pick, so it is not asked. If
            // none remains, showNextQuestion() sends an empty answer set at once.
            if (!question.labels.isEmpty()) _questions.push_back(question);
        }
        showNextQuestion();
    }
}

void RemoteSessionSheetModel::showNextQuestion() {
    // Past the last question the collected answers go out as one resolution, so the host hears
    // nothing while the user is still between questions.
    if (_questionIndex >= _questions.size()) {
        send(QStringLiteral("permission_resolution"), Json{{"kind", "choice"}, {"answers", _answers}, {"dismissed", false}});
        finishCard();
        return;
    }
    const Question &q = _questions[_questionIndex];
    _dialog = QVariantMap{{"kind", "choice"}, {"title", q.key}, {"labels", q.labels}};
    Q_EMIT dialogChanged();
}

void RemoteSessionSheetModel::answerConfirm(bool allow) {
    // Only a confirm dialog on show takes this answer. finishCard() empties _dialog, so a second
    // tap sends no second resolution.
    if (!_cardOpen || _dialog.value("kind") != QLatin1String("confirm")) return;
    send(QStringLiteral("permission_resolution"), Json{{"kind", "confirm"}, {"choice", allow ? "allow" : "deny"}});
    finishCard();
}

void RemoteSessionSheetModel::answerChoice(const QString &label) {
    // A "choice" dialog is on show only while _questionIndex points at a question, so this test
    // also keeps the lookup below in range.
    if (!_cardOpen || _dialog.value("kind") != QLatin1String("choice")) return;
    if (label.isEmpty()) {
        // Closed without a choice: the whole set is dismissed and later questions are not asked.
        send(QStringLiteral("permission_resolution"), Json{{"kind", "choice"}, {"dismissed", true}});
        finishCard();
        return;
    }
    _answers[_questions[_questionIndex].key.toStdString()] = label.toStdString();
    ++_questionIndex;
    showNextQuestion();
}

void RemoteSessionSheetModel::finishCard() {
    _cardOpen = false;
    _questions.clear();
    // A choice card without questions never showed a dialog, so ending it emits nothing.
    if (!_dialog.isEmpty()) {
        _dialog.clear();
        Q_EMIT dialogChanged();
    }
}

}  // namespace tl
