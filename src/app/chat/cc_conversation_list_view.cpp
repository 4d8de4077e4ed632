#include "app/chat/cc_conversation_list_view.h"
#include "app/engine_contexts.h"

#include "services/profile_stream.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QElapsedTimer>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <chrono>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "app/guarded_launcher.h"
#include "app/main_page.h"
#include "app/router.h"
#include "app/toast.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_search.h"
#include "chat_session/cc_conversation_list.h"
#include "chat_session/cc_remote_control_host.h"
#include "services/billing/credits.h"
#include "services/profile_stream.h"
#include "services/supabase/backend_client.h"
#include "services/sync/session_store/session_metadata_cache.h"
#include "services/sync/session_store/session_store.h"
#include "utils/log.h"
#include "utils/preferences.h"

namespace tl {

namespace {

constexpr int kSidebarSearchRows = 5;
constexpr auto kRemoteSessionListWait = std::chrono::milliseconds(5000);
constexpr auto kRemoteConfirmationWait = std::chrono::seconds(120);

QString remoteConfirmationText(const RemoteConfirmation &r) {
    switch (r.kind) {
    case RemoteConfirmation::Kind::shellInput:
        return QStringLiteral("远程设备「%1」请求在本机运行命令：\n%2").arg(r.deviceName, r.text);
    case RemoteConfirmation::Kind::slashCommand:
        return QStringLiteral("远程设备「%1」请求在本机执行指令：\n%2").arg(r.deviceName, r.text);
    }
    return {};
}

}  // namespace

QString formatTopBarCredits(const std::optional<qint64> &credits) {
    if (!credits) return QStringLiteral("—");
    const qint64 value = *credits;
    QString digits = QString::number(value < 0 ? -value : value);
    for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return (value < 0 ? QStringLiteral("-") : QString()) + digits + QStringLiteral(" 积分");
}

// ---------------------------------------------------------------------------------------------

int ConversationListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_entries.size());
}

QVariant ConversationListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(_entries.size())) return {};
    const ConversationEntity &e = _entries[std::size_t(index.row())];
    switch (role) {
    case IdRole: return e.id;
    case TitleRole:
    case Qt::DisplayRole: return e.title;
    case PinnedRole: return e.pinned;
    case SelectedRole: return e.id == _selected;
    case LastMessageAtRole: return e.lastMessageAt.toLocalTime().toString(QStringLiteral("MM-dd HH:mm"));
    case RunningRole: return _running.contains(e.id);
    case DeviceStateRole: return _deviceStates.value(e.id);
    default: return {};
    }
}

QHash<int, QByteArray> ConversationListModel::roleNames() const {
    return {{IdRole, "conversationId"},
            {TitleRole, "title"},
            {PinnedRole, "pinned"},
            {SelectedRole, "selected"},
            {LastMessageAtRole, "lastMessageAt"},
            {RunningRole, "running"},
            {DeviceStateRole, "deviceState"}};
}

void ConversationListModel::changedAll(int role) {
    if (!_entries.empty()) Q_EMIT dataChanged(index(0), index(int(_entries.size()) - 1), {role});
}

void ConversationListModel::setRunning(const QSet<QString> &ids) {
    if (ids == _running) return;
    _running = ids;
    changedAll(RunningRole);
}

void ConversationListModel::setDeviceStates(const QHash<QString, QString> &states) {
    if (states == _deviceStates) return;
    _deviceStates = states;
    changedAll(DeviceStateRole);
}

void ConversationListModel::setEntries(std::vector<ConversationEntity> entries, const QString &selectedId) {
    if (entries == _entries) {
        setSelected(selectedId);
        return;
    }
    const auto uniqueIds = [](const std::vector<ConversationEntity> &list) {
        QSet<QString> ids;
        for (const auto &e : list) ids.insert(e.id);
        return ids.size() == qsizetype(list.size()) ? std::optional(ids) : std::nullopt;
    };
    const auto newIds = uniqueIds(entries);
    if (!newIds || !uniqueIds(_entries)) {
        beginResetModel();
        _entries = std::move(entries);
        _selected = selectedId;
        endResetModel();
        return;
    }
    // Rows are removed, moved, inserted and changed one by one rather than the list rebuilt: a
    // sync or a conversation that moves up as its agent answers must not take another row's
    // tile away, and with it that row's open menu or rename dialog.
    for (int i = int(_entries.size()) - 1; i >= 0; --i) {
        if (newIds->contains(_entries[std::size_t(i)].id)) continue;
        beginRemoveRows({}, i, i);
        _entries.erase(_entries.begin() + i);
        endRemoveRows();
    }
    for (int t = 0; t < int(entries.size()); ++t) {
        ConversationEntity &wanted = entries[std::size_t(t)];
        int j = t;
        while (j < int(_entries.size()) && _entries[std::size_t(j)].id != wanted.id) ++j;
        if (j == int(_entries.size())) {
            beginInsertRows({}, t, t);
            _entries.insert(_entries.begin() + t, std::move(wanted));
            endInsertRows();
            continue;
        }
        if (j != t) {
            beginMoveRows({}, j, j, {}, t);
            std::rotate(_entries.begin() + t, _entries.begin() + j, _entries.begin() + j + 1);
            endMoveRows();
        }
        if (_entries[std::size_t(t)] != wanted) {
            _entries[std::size_t(t)] = std::move(wanted);
            Q_EMIT dataChanged(index(t), index(t), {TitleRole, Qt::DisplayRole, PinnedRole, LastMessageAtRole});
        }
    }
    setSelected(selectedId);
}

void ConversationListModel::setSelected(const QString &selectedId) {
    if (selectedId == _selected) return;
    const QString before = _selected;
    _selected = selectedId;
    for (int i = 0; i < int(_entries.size()); ++i)
        if (_entries[std::size_t(i)].id == before || _entries[std::size_t(i)].id == selectedId)
            Q_EMIT dataChanged(index(i), index(i), {SelectedRole});
}

// ---------------------------------------------------------------------------------------------

ConversationListContext::ConversationListContext(QObject *parent)
    : QObject(parent),
      _model(new ConversationListModel(this)),
      _searchResults(std::make_unique<MapListModel>(QList<QByteArray>{"sessionId", "title", "snippet"}, QStringLiteral("sessionId"))),
      _remoteDevices(std::make_unique<MapListModel>(QList<QByteArray>{"deviceId", "name"}, QStringLiteral("deviceId"))) {
    connect(this, &ConversationListContext::searchChanged, this, [this] { _searchResults->setRows(searchResults()); });
    connect(this, &ConversationListContext::remoteChanged, this, [this] { _remoteDevices->setRows(remoteDevices()); });
}

void ConversationListContext::setRemoteSwitches(RemoteControlSwitches *switches) {
    if (_switches) disconnect(_switches, nullptr, this, nullptr);
    _switches = switches;
    // The top bar's entry follows the outgoing switch at once.
    if (switches) connect(switches, &RemoteControlSwitches::changed, this, &ConversationListContext::remoteChanged);
    Q_EMIT remoteChanged();
}

ConversationListContext::~ConversationListContext() {
    _host.reset();
    _ownedService.reset();
}

ConversationListContext *ConversationListContext::create(QQmlEngine *engine, QJSEngine *) {
    return engineContextOrOwn<ConversationListContext>(engine);
}

std::vector<RecentMenuConversation> ConversationListContext::recentMenuConversations() const {
    std::optional<std::vector<MenuConversationInfo>> conversations;
    if (available()) conversations = menuConversationInfos(_model->entries());
    return tl::recentMenuConversations(_scope != nullptr, conversations);
}

void ConversationListContext::followAuthScope(AuthScope *auth) {
    followSignedInScope(this, _scopeConnection, auth, [this](SignedInScope *scope) { setScope(scope); });
}

void ConversationListContext::setScope(SignedInScope *scope) {
    if (scope && scope->isDisposed()) scope = nullptr;
    if (_scope == scope && scope) return;
    _host.reset();
    _ownedService.reset();
    _service = nullptr;
    for (QObject *o : {static_cast<QObject *>(_chats.data()), static_cast<QObject *>(_list.data()),
                       static_cast<QObject *>(_search.data())})
        if (o) disconnect(o, nullptr, this, nullptr);
    _scope = scope;
    _chats = scope ? scope->chats() : nullptr;
    _list = scope ? scope->chatList() : nullptr;
    _search = scope ? scope->chatSearch() : nullptr;
    if (_chats) {
        connect(_chats, &DurevudChatProviders::currentConversationChanged, this,
                [this](const QString &id) { followCurrent(id); });
        connect(_chats, &DurevudChatProviders::activeTurnsChanged, this,
                [this](const QSet<QString> &ids) { _model->setRunning(ids); });
    }
    _model->setRunning(_chats ? _chats->activeTurns() : QSet<QString>{});
    _recordingDevices.clear();
    _myDeviceId.clear();
    if (_list) {
        connect(_list, &DurevudChatsNotifier::listChanged, this, &ConversationListContext::rebuildModel);
        connect(_list, &QObject::destroyed, this, [this] { setScope(nullptr); });
    }
    if (_search) connect(_search, &DurevudChatSearchController::resultsChanged, this, &ConversationListContext::searchChanged);
    if (scope) connect(scope, &SignedInScope::activeProjectChanged, this, &ConversationListContext::followProjectSwitch);
    if (scope && scope->balance()) {
        connect(scope->balance(), &BalanceStream::changed, this, &ConversationListContext::creditsChanged);
        connect(scope->balance(), &BalanceStream::failed, this, &ConversationListContext::creditsChanged);
    }
    if (scope && scope->profile())
        connect(scope->profile(), &ProfileStream::changed, this, &ConversationListContext::profileChanged);
    Q_EMIT creditsChanged();
    Q_EMIT profileChanged();
    rebuildModel();
    Q_EMIT searchChanged();
    Q_EMIT remoteChanged();
    buildRemoteHost();
    resumeAtStart();
}

void ConversationListContext::followProjectSwitch(const QString &projectId) {
    const int switchNumber = ++_projectSwitches;
    // The conversation open until now stays in its own project; the list shows the new one's.
    if (_mainState) _mainState->setCurrentConversation(QString());
    if (_chats) _chats->setCurrentConversationId(QString());
    rebuildModel();
    if (!_list) return;
    const auto open = [](QPointer<ConversationListContext> self, QPointer<DurevudChatsNotifier> list, int switchNumber,
                         QString projectId) -> QCoro::Task<void> {
        if (!list) co_return;
        auto find = list->mostRecentForProjectOrNull(projectId);
        const std::optional<QString> recent = co_await std::move(find);
        // A later switch, or the main page no longer shown: this one does nothing.
        if (!self || switchNumber != self->_projectSwitches || !self->_router ||
            self->_router->currentPage() != QLatin1String("MainPage"))
            co_return;
        if (!recent) {
            self->_router->go(QStringLiteral("/"));
            co_return;
        }
        if (self->_mainState) self->_mainState->setCurrentConversation(*recent);
        self->_router->go(QStringLiteral("/c/") + *recent);
    };
    launchGuarded(this, open(QPointer<ConversationListContext>(this), _list, switchNumber, projectId),
                  [](const QString &error) { logLine(QStringLiteral("[chat] opening the project's conversation failed: ") + error); });
}

void ConversationListContext::attachShell(MainPageState *mainState, AppRouter *router) {
    if (_router) disconnect(_router, nullptr, this, nullptr);
    if (_mainState) disconnect(_mainState, nullptr, this, nullptr);
    _mainState = mainState;
    _router = router;
    if (_router) connect(_router, &AppRouter::changed, this, &ConversationListContext::syncFromRoute);
    // Commands and menus choose the conversation through the main page's state.
    if (_mainState)
        connect(_mainState, &MainPageState::changed, this, [this] {
            const std::optional<QString> chosen = _mainState ? _mainState->currentConversation() : std::nullopt;
            if (_syncing || !chosen || !_chats || *chosen == currentConversationId()) return;
            _syncing = true;
            if (chosen->isEmpty()) _chats->setCurrentConversationId(QString());
            else if (_list) _list->select(*chosen);
            _syncing = false;
            Q_EMIT changed();
        });
    if (_mainState) connect(_mainState, &MainPageState::pageShownChanged, this, &ConversationListContext::resumeAtStart);
    syncFromRoute();
    resumeAtStart();
}

QString ConversationListContext::status() const {
    if (!_list) return QStringLiteral("ready");
    switch (_list->status()) {
    case DurevudChatsNotifier::Status::loading: return QStringLiteral("loading");
    case DurevudChatsNotifier::Status::error: return QStringLiteral("error");
    case DurevudChatsNotifier::Status::ready: break;
    }
    return QStringLiteral("ready");
}

QString ConversationListContext::creditsText() const {
    BalanceStream *balance = _scope ? _scope->balance() : nullptr;
    return formatTopBarCredits(balance && balance->value() ? std::optional<qint64>(balance->value()->credits) : std::nullopt);
}

QString ConversationListContext::avatarUrl() const {
    ProfileStream *profile = _scope ? _scope->profile() : nullptr;
    return profile && profile->value() ? profile->value()->avatarUrl.value_or(QString()).trimmed() : QString();
}

bool ConversationListContext::creditsLow() const {
    BalanceStream *balance = _scope ? _scope->balance() : nullptr;
    return balance && balance->value() && balance->value()->credits < 1;
}

QString ConversationListContext::errorText() const { return _list ? _list->errorText() : QString(); }

QString ConversationListContext::currentConversationId() const { return _chats ? _chats->currentConversationId() : QString(); }

QString ConversationListContext::currentTitle() const {
    // Not chosen yet: nothing; chosen but not created: "新对话"; else the listed title.
    const std::optional<QString> current = _mainState ? _mainState->currentConversation() : std::optional<QString>();
    const QString id = currentConversationId();
    if (!current && id.isEmpty()) return {};
    if (id.isEmpty()) return QStringLiteral("新对话");
    if (!_list || !_list->value()) return {};
    for (const ConversationEntity &e : *_list->value())
        if (e.id == id) return e.title.trimmed();
    return {};
}

void ConversationListContext::rebuildModel() {
    _model->setEntries(_list ? _list->projectConversations() : std::vector<ConversationEntity>{}, currentConversationId());
    Q_EMIT changed();
    refreshRecordingDevices();
}

void ConversationListContext::refreshRecordingDevices() {
    std::shared_ptr<SessionStore> store = _chats ? _chats->services().sessionStore : nullptr;
    if (!store) return;
    QStringList missing;
    for (const ConversationEntity &e : _model->entries())
        if (!_recordingDevices.contains(e.id)) missing << e.id;
    if (missing.isEmpty() && !_myDeviceId.isEmpty()) {
        applyDeviceStates();
        return;
    }
    const int read = ++_deviceRead;
    QPointer<ConversationListContext> guard(this);
    launchGuarded(
        this,
        [](QPointer<ConversationListContext> self, std::shared_ptr<SessionStore> store, QStringList ids, int read) -> QCoro::Task<void> {
            auto mine = store->deviceId();
            const QString myDevice = co_await std::move(mine);
            // The metadata cache holds the same summaries the transcripts give (the store
            // refreshes a row after every change and reconciles the rows with the files): one
            // read of it, where reading a thousand transcripts one by one would hold the window
            // as it shows its list. A transcript the cache does not know yet is read.
            QHash<QString, QString> found;
            if (const std::shared_ptr<SessionMetadataCache> cache = store->metadataCache()) {
                try {
                    auto rows = cache->list();
                    const QSet<QString> wanted(ids.cbegin(), ids.cend());
                    for (const LogOption &row : co_await std::move(rows))
                        if (wanted.contains(row.sessionId)) found.insert(row.sessionId, row.deviceId);
                } catch (const std::exception &) {
                    // The transcripts are read instead.
                }
            }
            for (const QString &id : ids) {
                if (found.contains(id)) continue;
                std::optional<LogOption> m;
                try {
                    auto meta = store->getMetadata(id);
                    m = co_await std::move(meta);
                } catch (const StateError &) {
                    continue;  // a transcript that cannot be read tells no device; the others still do
                }
                found.insert(id, m ? m->deviceId : QString());
            }
            // A newer read (another scope or list) supersedes this one.
            if (!self || self->_deviceRead != read) co_return;
            self->_myDeviceId = myDevice;
            for (auto it = found.cbegin(); it != found.cend(); ++it) self->_recordingDevices.insert(it.key(), it.value());
            self->applyDeviceStates();
        }(guard, store, missing, read),
        [](const QString &error) { logLine(QStringLiteral("[chat list] reading recording devices failed: ") + error); });
}

void ConversationListContext::applyDeviceStates() {
    const Json presence = _service ? _service->presence() : Json::object();
    QHash<QString, QString> states;
    for (auto it = _recordingDevices.cbegin(); it != _recordingDevices.cend(); ++it) {
        const QString &device = it.value();
        if (device.isEmpty() || _myDeviceId.isEmpty() || device == _myDeviceId) continue;
        states.insert(it.key(), presence.is_object() && presence.contains(toStd(device)) ? QStringLiteral("remoteOnline")
                                                                                          : QStringLiteral("remoteOffline"));
    }
    _model->setDeviceStates(states);
}

void ConversationListContext::followCurrent(const QString &id) {
    _model->setSelected(id);
    if (_mainState && (!id.isEmpty() || _mainState->currentConversation())) _mainState->setCurrentConversation(id);
    Q_EMIT changed();
    setUpCurrentSoon(id);
    if (!_router || _syncing) return;
    const QString name = _router->currentName();
    if (name != QLatin1String("chat_home") && name != QLatin1String("chat_conversation")) return;
    const QString want = id.isEmpty() ? QStringLiteral("/") : QStringLiteral("/c/") + id;
    if (_router->currentPath() != want) {
        _syncing = true;
        _router->go(want);
        _syncing = false;
    }
}

void ConversationListContext::setUpCurrentSoon(const QString &id) {
    if (id.isEmpty()) return;
    QTimer::singleShot(0, this, [this, id] {
        if (!_scope || _scope->isDisposed() || currentConversationId() != id) return;
        QPointer<ConversationListContext> guard(this);
        // A previous run that did not end cleanly: its conversation is the one to show, while
        // it is still one of the user's (deleted since, or never pulled here, it would be an
        // empty view in place of the one the user opened).
        auto onCrashDetected = [guard](const QString &sessionId) {
            if (!guard || !guard->_list || !guard->_list->value()) return;
            const std::vector<ConversationEntity> &listed = *guard->_list->value();
            if (std::any_of(listed.begin(), listed.end(), [&](const ConversationEntity &e) { return e.id == sessionId; }))
                guard->_list->select(sessionId);
        };
        launchGuarded(this, _scope->resumeConversation(id, onCrashDetected), [id](const QString &error) {
            logLine(QStringLiteral("[chat] session set-up of ") + id + QStringLiteral(" failed: ") + error);
        });
    });
}

void ConversationListContext::resumeAtStart() {
    if (!_scope || !_list || !_mainState || !_mainState->pageShown() || _mainState->currentConversation()) return;
    // A page opened on "/c/<id>" shows that conversation.
    if (_router && _router->currentName() == QLatin1String("chat_conversation")) return;
    launchGuarded(
        this,
        [](QPointer<ConversationListContext> self, QPointer<DurevudChatsNotifier> list, QString projectId) -> QCoro::Task<void> {
            auto find = list->resumeRecentOrNull(projectId);
            const std::optional<QString> recent = co_await std::move(find);
            if (!self || !self->_mainState || self->_mainState->currentConversation() || self->_list != list || !list) co_return;
            if (!recent) {
                self->_mainState->setCurrentConversation(QString());
                co_return;
            }
            self->_syncing = true;
            list->select(*recent);
            self->_syncing = false;
        }(this, _list, _scope->projectIdOf(QString())),
        // The current conversation then stays unchosen.
        [](const QString &error) { logLine(QStringLiteral("[chat] resuming the last conversation failed: ") + error); });
}

void ConversationListContext::syncFromRoute() {
    if (!_router || !_list || _syncing) return;
    if (_router->currentName() != QLatin1String("chat_conversation")) return;
    const QString id = _router->params().value(QStringLiteral("conversationId")).toString();
    if (id.isEmpty() || id == currentConversationId()) return;
    _syncing = true;
    _list->select(id);
    _syncing = false;
}

QString ConversationListContext::searchQuery() const { return _search ? _search->query() : QString(); }

void ConversationListContext::setSearchQuery(const QString &query) {
    if (_search) _search->setQuery(query);
    Q_EMIT searchChanged();
}

QString ConversationListContext::searchStatus() const {
    if (!_search) return QStringLiteral("idle");
    switch (_search->status()) {
    case DurevudChatSearchController::Status::idle: return QStringLiteral("idle");
    case DurevudChatSearchController::Status::loading: return QStringLiteral("loading");
    case DurevudChatSearchController::Status::ready: return QStringLiteral("ready");
    case DurevudChatSearchController::Status::error: return QStringLiteral("error");
    }
    return {};
}

QString ConversationListContext::searchError() const { return _search ? _search->errorText() : QString(); }

QVariantList ConversationListContext::searchResults() const {
    QVariantList out;
    if (!_search) return out;
    for (const DurevudChatSearchHit &h : _search->results()) {
        if (out.size() >= kSidebarSearchRows) break;
        out.append(QVariantMap{{"sessionId", h.sessionId}, {"title", h.title}, {"snippet", h.snippet}});
    }
    return out;
}

void ConversationListContext::newChat() {
    if (_mainState) {
        _mainState->setChatSidebarTab(QStringLiteral("ai"));
        _mainState->setCurrentConversation(QString());
    }
    if (_chats) _chats->setCurrentConversationId(QString());
    if (_router) _router->go(QStringLiteral("/"));
    Q_EMIT changed();
}

void ConversationListContext::openConversation(const QString &id) {
    if (_mainState) _mainState->setChatSidebarTab(QStringLiteral("ai"));
    if (!_list) return;
    // A conversation that runs on another device present on the channel opens in the remote
    // session sheet, when this device may control others.
    const QString device = _recordingDevices.value(id);
    if (_service && _switches && _switches->allowOutgoingRemoteControl() && !device.isEmpty() &&
        device != _myDeviceId && _service->presence().contains(toStd(device))) {
        Q_EMIT remoteSessionRequested(id);
        return;
    }
    QPointer<ConversationListContext> guard(this);
    QPointer<DurevudChatsNotifier> list = _list;
    launchGuarded(
        this,
        [](QPointer<ConversationListContext> self, QPointer<DurevudChatsNotifier> l, QString id) -> QCoro::Task<void> {
            auto open = l->selectOrPromptFork(id);
            const std::optional<QString> offer = co_await std::move(open);
            if (!self) co_return;
            if (offer) {
                Q_EMIT self->forkOffered(*offer);
                co_return;
            }
            if (self->_router) self->_router->go(QStringLiteral("/c/") + id);
        }(guard, list, id),
        [guard](const QString &error) {
            if (guard) Q_EMIT guard->errorRaised(error);
        });
}

void ConversationListContext::forkAndOpen(const QString &id) {
    if (!_list) return;
    QPointer<ConversationListContext> guard(this);
    launchGuarded(
        this,
        [](QPointer<ConversationListContext> self, QPointer<DurevudChatsNotifier> l, QString id) -> QCoro::Task<void> {
            auto fork = l->forkAndSelect(id);
            const QString forkId = co_await std::move(fork);
            if (self && self->_router) self->_router->go(QStringLiteral("/c/") + forkId);
        }(guard, _list, id),
        [guard](const QString &error) {
            if (guard) Q_EMIT guard->errorRaised(error);
        });
}

void ConversationListContext::showConversation(const QString &id) {
    if (!_list) return;
    _list->select(id);
    if (_router) _router->go(QStringLiteral("/c/") + id);
}

void ConversationListContext::togglePin(const QString &id) {
    if (!_list) return;
    QPointer<ConversationListContext> guard(this);
    launchGuarded(this, _list->togglePin(id), [guard](const QString &e) {
        if (guard) AppToast::info(QStringLiteral("操作失败: ") + e);
    });
}

void ConversationListContext::rename(const QString &id, const QString &title) {
    if (!_list || title.trimmed().isEmpty()) return;
    QPointer<ConversationListContext> guard(this);
    launchGuarded(this, _list->rename(id, title.trimmed()), [guard](const QString &e) {
        if (guard) AppToast::info(QStringLiteral("重命名失败: ") + e);
    });
}

void ConversationListContext::remove(const QString &id) {
    if (!_list) return;
    QPointer<ConversationListContext> guard(this);
    const bool wasCurrent = currentConversationId() == id;
    launchGuarded(
        this,
        [](QPointer<ConversationListContext> self, QPointer<DurevudChatsNotifier> list, QString id,
           bool wasCurrent) -> QCoro::Task<void> {
            try {
                auto remove = list->deleteConversation(id);
                co_await std::move(remove);
            } catch (const std::exception &e) {
                if (self) AppToast::info(QStringLiteral("删除失败: ") + QString::fromUtf8(e.what()));
                co_return;
            }
            // Deleting the open conversation makes another of the project current, or none.
            if (!self || !wasCurrent || !self->_router) co_return;
            const QString next = self->currentConversationId();
            self->_router->go(next.isEmpty() ? QStringLiteral("/") : QStringLiteral("/c/") + next);
        }(guard, _list, id, wasCurrent),
        [guard](const QString &e) {
            if (guard) AppToast::info(QStringLiteral("删除失败: ") + e);
        });
}

// ---------------------------------------------------------------------------------------------
// Remote control

QVariantList ConversationListContext::remoteDevices() const {
    QVariantList out;
    if (!_service) return out;
    const Json presence = _service->presence();
    for (auto it = presence.begin(); it != presence.end(); ++it) {
        const QString id = QString::fromStdString(it.key());
        QString name;
        if (it->is_object() && it->contains("name") && (*it)["name"].is_string())
            name = QString::fromStdString((*it)["name"].get<std::string>());
        out.append(QVariantMap{{"deviceId", id}, {"name", name.isEmpty() ? QStringLiteral("未命名设备") : name}});
    }
    return out;
}

bool ConversationListContext::remoteDevicesVisible() const {
    return _switches && _switches->allowOutgoingRemoteControl() && !remoteDevices().isEmpty();
}

RemoteControlService *ConversationListContext::remoteService() const { return _service; }

void ConversationListContext::setRemoteService(RemoteControlService *service) {
    _host.reset();
    _ownedService.reset();
    _service = service;
    buildRemoteHost();
}

void ConversationListContext::buildRemoteHost() {
    if (!_scope || _scope->isDisposed() || !_chats) return;
    if (!_service) {
        BackendClient *client = _scope->config().client;
        std::shared_ptr<SessionStore> store = _scope->config().sessionStore;
        if (!client || !store) return;
        // The device id is read from the store first; the channel starts once it is known.
        QPointer<ConversationListContext> guard(this);
        QPointer<SignedInScope> scope = _scope;
        [](QPointer<ConversationListContext> self, QPointer<SignedInScope> scope, std::shared_ptr<SessionStore> store,
           BackendClient *client) -> QCoro::Task<void> {
            QString deviceId;
            try {
                auto read = store->deviceId();
                deviceId = co_await std::move(read);
            } catch (const std::exception &e) {
                logLine(QStringLiteral("remote: channel start failed: ") + QString::fromUtf8(e.what()));
                co_return;
            }
            if (!self || !scope || self->_scope != scope || self->_service || deviceId.isEmpty()) co_return;
            self->_ownedService = std::make_unique<RealtimeRemoteControlService>(
                client->realtime(), scope->userId(), deviceId, resolveRemoteDeviceName(remoteDeviceInfo()));
            self->_service = self->_ownedService.get();
            self->buildRemoteHost();
        }(guard, scope, store, client);
        return;
    }
    connect(_service, &RemoteControlService::presenceChanged, this, &ConversationListContext::applyDeviceStates);
    connect(_service, &RemoteControlService::presenceChanged, this, &ConversationListContext::remoteChanged,
            Qt::UniqueConnection);
    RemoteHostServices s;
    s.chats = _chats;
    s.list = _list;
    s.sessionStore = _scope->config().sessionStore;
    if (_switches) _switches->load();
    s.allowRemoteControl = [switches = _switches] { return switches && switches->allowRemoteControl(); };
    QPointer<ConversationListContext> guard(this);
    s.setControlledBy = [guard](const QString &name) {
        if (guard && guard->_mainState) guard->_mainState->setRemoteControlledBy(name);
    };
    s.confirmLocally = [guard](RemoteConfirmation request) -> QCoro::Task<bool> {
        if (!guard) co_return false;
        auto ask = guard->confirmRemote(std::move(request));
        co_return co_await std::move(ask);
    };
    _host = std::make_unique<RemoteHostHandler>(_service, std::move(s));
    Q_EMIT remoteChanged();
}

QCoro::Task<bool> ConversationListContext::confirmRemote(RemoteConfirmation request) {
    // One question at a time: a second request while one is on show is refused.
    if (!_confirmText.isEmpty()) co_return false;
    QPointer<ConversationListContext> guard(this);
    _confirmText = remoteConfirmationText(request);
    Q_EMIT remoteChanged();
    auto answered = qCoro(this, &ConversationListContext::remoteConfirmationAnswered, kRemoteConfirmationWait);
    const std::optional<bool> allow = co_await std::move(answered);
    if (!guard) co_return false;
    _confirmText.clear();
    Q_EMIT remoteChanged();
    co_return allow.value_or(false);
}

void ConversationListContext::answerRemoteConfirmation(bool allow) {
    if (_confirmText.isEmpty()) return;
    Q_EMIT remoteConfirmationAnswered(allow);
}

void ConversationListContext::browseRemoteSessions(const QString &deviceId) {
    QPointer<ConversationListContext> guard(this);
    [](QPointer<ConversationListContext> self, QPointer<RemoteControlService> service, QString target) -> QCoro::Task<void> {
        QVariantList sessions;
        if (service) {
            const QString mine = service->deviceId();
            bool got = false;
            QMetaObject::Connection c = connect(service, &RemoteControlService::signalReceived, self.data(),
                [&sessions, &got, mine](const RemoteSignal &signal) {
                    if (got || signal.type != QLatin1String("session_list")) return;
                    const QString to = jsonString(signal.payload, "to");
                    if (!to.isEmpty() && to != mine) return;
                    got = true;
                    const auto list = signal.payload.find("sessions");
                    if (list == signal.payload.end() || !list->is_array()) return;
                    for (const Json &s : *list) {
                        if (!s.is_object()) continue;
                        const QString title = jsonString(s, "title");
                        sessions.append(QVariantMap{{"id", jsonString(s, "id")},
                                                    {"title", title.trimmed().isEmpty() ? QStringLiteral("新对话") : title},
                                                    {"lastEntryAt", jsonString(s, "lastEntryAt")}});
                    }
                });
            service->sendSignal(QStringLiteral("list_sessions"), Json{{"from", mine}, {"to", target}});
            QElapsedTimer waited;
            waited.start();
            while (!got && self && service && waited.elapsed() < kRemoteSessionListWait.count()) {
                co_await QCoro::sleepFor(std::chrono::milliseconds(50));
            }
            disconnect(c);
        }
        if (self) Q_EMIT self->remoteSessionsReady(target, sessions);
    }(guard, _service, deviceId);
}

}  // namespace tl
