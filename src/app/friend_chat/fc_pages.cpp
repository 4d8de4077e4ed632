/*
 * Turns the state of the friend chat context into rows and value maps for the views, and runs the
 * pages' actions as coroutines. attach() supplies the context, settings, main state, router and
 * preferences; with no context the row getters give empty lists. A change in the context or in the
 * enabled features is passed on as changed, which refills the three list models and is forwarded
 * by FriendView. Actions that a page waits for answer it with pageDone or pageIdle, and hold the
 * page by QPointer because it may be closed during a wait. FriendSearch delays typing with a timer
 * and numbers its runs, so that a late answer cannot replace a newer one.
 */
#include "app/friend_chat/fc_pages.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>

#include <algorithm>

#include "app/friend_chat/fc_chat_controller.h"
#include "app/friend_chat/fc_display_name.h"
#include "app/friend_chat/fc_friendships_controller.h"
#include "app/friend_chat/fc_media_links.h"
#include "app/friend_chat/fc_message_streams.h"
#include "app/friend_chat/fc_request_state.h"
#include "app/engine_contexts.h"
#include "app/friend_chat/friend_chat_context.h"
#include "app/guarded_launcher.h"
#include "app/main_page.h"
#include "app/router.h"
#include "app/shell_services.h"
#include "app/toast.h"
#include "services/friend_chat/backend_storage_address.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "utils/image_upload_compression.h"
#include "utils/preferences.h"

namespace tl {
namespace {


QStringList stringList(const QVariant &v) { return v.toStringList(); }

// Gives a copy of the cached row, so the caller holds nothing that points into the profile map.
// Without a context, a profile store or a cached row there is no value, and callers fall back to
// what the friendship carries.
std::optional<RemoteUserRow> profileOf(FriendChatContext *context, const QString &friendId) {
    if (!context || !context->profiles()) return std::nullopt;
    const auto &map = context->profiles()->profiles();
    const auto it = map.constFind(friendId);
    return it == map.cend() ? std::nullopt : std::optional<RemoteUserRow>(*it);
}

// An absent context or controller reads as an empty list, so callers can search or loop without a
// check of their own.
QList<LocalFriendship> friendshipsOf(FriendChatContext *context) {
    return context && context->friendships() ? context->friendships()->friendships() : QList<LocalFriendship>();
}

QUrl friendsBackend(FriendChatContext *context) { return context ? context->backendUrl() : QUrl(); }

// The friendship's own avatar wins; the cached profile's is used when the first is missing or only
// blanks. Whichever is chosen, even an empty one, still goes through shownFriendAvatar with the
// backend's address.
QString avatarOf(FriendChatContext *context, const std::optional<LocalFriendship> &friendship, const std::optional<RemoteUserRow> &profile) {
    QString url = friendship ? friendship->avatarUrl.value_or(QString()).trimmed() : QString();
    if (url.isEmpty() && profile) url = profile->avatarUrl.value_or(QString()).trimmed();
    return shownFriendAvatar(url, friendsBackend(context));
}

// A key missing from the page's map becomes an empty text, an empty list or false, so a partial
// map still gives a complete form.
FriendRequestForm requestFormFrom(const QVariantMap &m) {
    FriendRequestForm f;
    f.greeting = m.value(QStringLiteral("greeting")).toString();
    f.alias = m.value(QStringLiteral("alias")).toString();
    f.memo = m.value(QStringLiteral("memo")).toString();
    f.photos = stringList(m.value(QStringLiteral("photos")));
    f.useAsUsualGreeting = m.value(QStringLiteral("useAsUsualGreeting")).toBool();
    return f;
}

// Whatever is not "uploaded" is told to the user as queued, so a result added to the enum later
// would read as waiting until it gets a branch here.
QString pushText(FriendChatPushResult result, const QString &uploaded, const QString &queued) {
    return result == FriendChatPushResult::uploaded ? uploaded : queued;
}

}  // namespace

// The role names must match the keys that friendRows(), newFriendRows() and contactGroups() put in
// their maps. Qt calls directly connected slots in the order of connection, so connecting here
// refills the models before a FriendView attached later passes the same signal on.
FriendPages::FriendPages(QObject *parent)
    : QObject(parent),
      _sidebarFriends(std::make_unique<MapListModel>(QList<QByteArray>{"friendId", "title", "subtitle", "avatarUrl", "unread"},
                                                     QStringLiteral("friendId"))),
      _newFriends(std::make_unique<MapListModel>(QList<QByteArray>{"friendId", "title", "subtitle", "avatarUrl", "status"},
                                                 QStringLiteral("friendId"))),
      _contactGroups(std::make_unique<MapListModel>(QList<QByteArray>{"letter", "rows"}, QStringLiteral("letter"))) {
    // Every change of the friend chat reaches the sidebar's, the new friends' and the address
    // book's rows in place: a message that marks one friend unread leaves the list where the user
    // scrolled it.
    connect(this, &FriendPages::changed, this, &FriendPages::updateFriendLists);
}

// Builds all three lists anew from the context. The filter is applied here and not inside
// friendRows(), because correctSidebar() needs the friends it would hide as well.
void FriendPages::updateFriendLists() {
    _sidebarFriends->setRows(filterFriendRows(friendRows(), _friendFilter));
    _newFriends->setRows(newFriendRows());
    _contactGroups->setRows(contactGroups());
}

// Read from the model and not computed again, so the letter at position n belongs to the group
// shown at row n.
QStringList FriendPages::contactLetters() const {
    QStringList letters;
    for (int row = 0; row < _contactGroups->count(); ++row) letters << _contactGroups->get(row).value(QStringLiteral("letter")).toString();
    return letters;
}

// The rows are replaced before the signal goes out, so a listener to friendFilterChanged already
// finds the filtered list. An unchanged filter rebuilds nothing.
void FriendPages::setFriendFilter(const QString &filter) {
    if (filter == _friendFilter) return;
    _friendFilter = filter;
    updateFriendLists();
    Q_EMIT friendFilterChanged();
}

FriendPages *FriendPages::create(QQmlEngine *engine, QJSEngine *) { return engineContextOrOwn<FriendPages>(engine); }

// Can be called again with another context or with null. The closing changed is emitted in either
// case, so rows of the previous context are replaced or emptied.
void FriendPages::attach(FriendChatContext *context, UserSettingsSource *settings, MainPageState *mainState, AppRouter *router,
                         Preferences *preferences) {
    // The old sources are let go before the members are overwritten; afterwards their pointers
    // would be lost and they would go on triggering changed. Attaching the same context twice
    // would also deliver each change twice.
    if (_context) disconnect(_context, nullptr, this, nullptr);
    if (_settings) disconnect(_settings, nullptr, this, nullptr);
    _context = context;
    _settings = settings;
    _mainState = mainState;
    _router = router;
    _preferences = preferences;
    if (context) connect(context, &FriendChatContext::changed, this, &FriendPages::changed);
    if (settings) connect(settings, &UserSettingsSource::enabledFeatureIdsChanged, this, &FriendPages::changed);
    // The media links are an object of their own, which disconnecting the context does not reach,
    // so this connection is kept by its handle.
    disconnect(_mediaLinksConnection);
    if (context)
        _mediaLinksConnection = connect(context->mediaLinks(), &FriendMediaLinks::refreshed, this, [this] {
            // Raised before the signal, so whoever reads the revision in response gets the new
            // number.
            ++_mediaLinksRevision;
            Q_EMIT mediaLinksRefreshed();
        });
    Q_EMIT changed();
}

// Texts that do not begin with "http", in any case, come back unchanged, among them local paths
// and empty text; the others are exchanged for the link that mediaLinks() gives. The number is not
// read here: a QML binding that passes a changing value, such as the revision, is evaluated again
// when that value changes.
QString FriendPages::photoLink(const QString &stored, int) {
    if (!_context || !stored.startsWith(QLatin1String("http"), Qt::CaseInsensitive)) return stored;
    return _context->mediaLinks()->linkFor(stored, QString(), QDateTime());
}

FriendChatContext *FriendPages::context() const { return _context; }

AppRouter *FriendPages::router() const { return _router; }

// Without settings the feature counts as off.
bool FriendPages::friendsOn() const {
    return _settings && _settings->enabledFeatureIds().contains(QStringLiteral("friend_contacts"));
}

QString FriendPages::userId() const { return _context ? _context->userId().value_or(QString()) : QString(); }

int FriendPages::unseenRequestCount() const { return _context ? _context->unseenFriendRequestCount() : 0; }

// Titles are resolved before the grouping because both the letter and the order depend on them. A
// friend without messages hands friendRowSubtitle no message, whereas friendRows() shows a text of
// its own in that case.
QVariantList FriendPages::contactGroups() const {
    if (!_context) return {};
    const auto latest = _context->latestMessages();
    QList<ContactRow> rows;
    for (const LocalFriendship &f : _context->acceptedFriends())
        rows << ContactRow{f, resolveFriendDisplayName(f.friendId, f, profileOf(_context, f.friendId))};
    QVariantList out;
    for (const auto &[letter, group] : groupContactsByLetter(rows)) {
        QVariantList items;
        for (const ContactRow &row : group) {
            const QString id = row.friendship.friendId;
            const auto it = latest.constFind(id);
            items << QVariantMap{{"friendId", id},
                                 {"title", row.title},
                                 {"subtitle", friendRowSubtitle(it == latest.cend() ? std::nullopt : std::optional(*it), _context->userId())},
                                 {"avatarUrl", avatarOf(_context, row.friendship, profileOf(_context, id))}};
        }
        out << QVariantMap{{"letter", letter}, {"rows", items}};
    }
    return out;
}

// Messages and unread peers are fetched once before the loop, so all rows describe the same state.
// The result is unfiltered and ordered by title, and correctSidebar() relies on both.
QVariantList FriendPages::friendRows() const {
    if (!_context) return {};
    const auto latest = _context->latestMessages();
    const QSet<QString> unread = _context->unreadPeers();
    QList<QPair<QString, LocalFriendship>> friends;  // (title, friendship)
    for (const LocalFriendship &f : _context->acceptedFriends())
        friends << qMakePair(resolveFriendDisplayName(f.friendId, f, profileOf(_context, f.friendId)), f);
    // Sorted without regard to case, so "bob" comes after "Amy". Equal titles keep the order of
    // acceptedFriends(), which stops two friends of the same name from changing places between
    // builds. The comparison goes by character code and not by the language's own order.
    std::stable_sort(friends.begin(), friends.end(), [](const auto &a, const auto &b) { return a.first.toLower() < b.first.toLower(); });
    QVariantList out;
    for (const auto &[title, f] : friends) {
        const auto it = latest.constFind(f.friendId);
        out << QVariantMap{{"friendId", f.friendId},
                           {"title", title},
                           {"subtitle", it == latest.cend() ? QStringLiteral("点击开始聊天") : friendRowSubtitle(*it, _context->userId())},
                           {"avatarUrl", avatarOf(_context, f, profileOf(_context, f.friendId))},
                           {"unread", unread.contains(f.friendId)}};
    }
    return out;
}

// Keeps the order of the rows and passes matching ones on whole, so avatar and unread mark survive
// the filter.
QVariantList FriendPages::filterFriendRows(const QVariantList &rows, const QString &filter) const {
    QVariantList out;
    for (const QVariant &row : rows) {
        const QVariantMap m = row.toMap();
        if (sidebarFriendMatches(filter, m.value("title").toString(), m.value("subtitle").toString(), m.value("friendId").toString()))
            out << row;
    }
    return out;
}

// Asks sidebarFriendsCorrection what to change and applies just that; when both parts of its
// answer are unset, the main state is left alone.
void FriendPages::correctSidebar() {
    if (!_mainState) return;
    QStringList byName;
    // Taken from the unfiltered rows, whose order by lower-cased title is what
    // sidebarFriendsCorrection expects. With the filtered rows, typing in the filter could alter
    // which friend is chosen by default.
    for (const QVariant &row : friendRows()) byName << row.toMap().value("friendId").toString();
    const SidebarFriendsCorrection c =
        sidebarFriendsCorrection(_mainState->chatSidebarTab(), friendsOn(), _mainState->activeFriendChatId(), byName);
    if (c.toAiTab) {
        _mainState->setChatSidebarTab(QStringLiteral("ai"));
        _mainState->setActiveFriendChatId(QString());
    }
    if (c.activeFriend) _mainState->setActiveFriendChatId(*c.activeFriend);
}

int FriendPages::unreadConversationCount() const { return _context ? _context->unreadFriendConversationCount() : 0; }

// The clock is read once, so all rows are judged against the same moment. The status is fixed when
// the rows are built: a request that runs out while the page is open keeps its label until the
// next build.
QVariantList FriendPages::newFriendRows() const {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVariantList out;
    for (const LocalFriendship &f : newFriendsPageRows(friendshipsOf(_context))) {
        const auto profile = profileOf(_context, f.friendId);
        out << QVariantMap{{"friendId", f.friendId},
                           {"title", resolveFriendDisplayName(f.friendId, f, profile)},
                           {"subtitle", resolveFriendRequestMessage(f)},
                           {"avatarUrl", avatarOf(_context, f, profile)},
                           {"status", friendRequestStatusLabel(f, now)}};
    }
    return out;
}

// Works for someone who is no contact too: the name is then resolved from the cached profiles and
// the id alone.
QString FriendPages::displayName(const QString &friendId) const {
    QHash<QString, RemoteUserRow> profiles;
    if (_context && _context->profiles()) profiles = _context->profiles()->profiles();
    return resolveFriendDisplayNameFromMaps(friendId, friendshipsOf(_context), profiles);
}

// Each text falls back separately, from the friendship to the cached profile and then to a fixed
// value, so nickname and username may come from different sources. With both blank everywhere, the
// nickname reads "未设置" and the username is the friend's id.
QVariantMap FriendPages::profile(const QString &friendId) const {
    const auto friendship = findFriendshipById(friendshipsOf(_context), friendId);
    const auto remote = profileOf(_context, friendId);
    const bool isFriend = friendship && friendship->status == QStringLiteral("accepted");
    const bool expired = friendship && isFriendRequestExpired(*friendship, QDateTime::currentDateTimeUtc());
    QString nickname = friendship ? friendship->profileDisplayName.value_or(QString()).trimmed() : QString();
    if (nickname.isEmpty() && remote) nickname = remote->displayName.value_or(QString()).trimmed();
    QString username = friendship ? friendship->profileUsername.value_or(QString()).trimmed() : QString();
    if (username.isEmpty() && remote) username = remote->username.trimmed();
    // True just for a received request that has not expired. An expired one gives false, as do a
    // sent request and an accepted friend.
    const bool accepts = friendship && friendship->status == QStringLiteral("pending_received") && !expired;
    return {{"name", resolveFriendDisplayName(friendId, friendship, remote)},
            {"nickname", nickname.isEmpty() ? QStringLiteral("未设置") : nickname},
            {"username", username.isEmpty() ? friendId : username},
            {"avatarUrl", avatarOf(_context, friendship, remote)},
            {"isFriend", isFriend},
            {"requestMessage", resolveFriendRequestMessage(friendship)},
            {"addAccepts", accepts}};
}

void FriendPages::refreshProfile(const QString &friendId) {
    if (_context && _context->profiles()) launchGuarded(this, _context->profiles()->refreshByIds({friendId}));
}

// Leaves early when nothing is unseen, so repeated calls do not mark the same requests again.
void FriendPages::markRequestsSeen() {
    if (!_context || !_context->requestsSeen() || unseenRequestCount() == 0) return;
    _context->requestsSeen()->markSeen(_context->pendingFriendRequests());
}

void FriendPages::accept(QObject *page, const QString &friendId) {
    if (!_context || !_context->friendships()) return;
    // The lambda captures nothing on purpose. Parameters are copied into the coroutine's frame,
    // while captures would stay in the lambda object, which is gone once accept() returns and the
    // coroutine is still waiting.
    auto run = [](QPointer<FriendshipsController> friendships, QPointer<QObject> page, QString id) -> QCoro::Task<void> {
        const FriendChatPushResult result = co_await friendships->acceptFriendRequest(id);
        if (page) AppToast::info(pushText(result, QStringLiteral("已添加到通讯录"), QStringLiteral("网络波动，已加入待发送队列")));
    };
    launchGuarded(this, run(_context->friendships(), page, friendId));
}

void FriendPages::deleteFriend(QObject *page, const QString &friendId, bool clearConversation) {
    if (!_context || !_context->friendships()) return;
    // An id without a friendship ends here, with neither a toast nor a signal to the page.
    if (!findFriendshipById(friendshipsOf(_context), friendId)) return;
    auto run = [](FriendPages *self, QPointer<FriendshipsController> friendships, QPointer<QObject> page, QString id,
                  bool clear) -> QCoro::Task<void> {
        const FriendChatPushResult result = co_await friendships->deleteFriend(id, clear);
        if (!page) co_return;
        AppToast::info(pushText(result, QStringLiteral("已删除联系人"), QStringLiteral("网络波动，删除已加入待同步队列")));
        // The open chat is closed if it belongs to the deleted friend; a chat with someone else
        // stays open.
        if (self->_mainState && self->_mainState->activeFriendChatId() == id) self->_mainState->setActiveFriendChatId(QString());
        Q_EMIT self->pageDone(page);
    };
    launchGuarded(this, run(this, _context->friendships(), page, friendId, clearConversation));
}

void FriendPages::startCall(const QString &friendId) {
    if (_context && _context->userId()) {
        FriendChatController *controller = _context->chatController(friendId);
        auto run = [](FriendChatController *c) -> QCoro::Task<void> { co_await c->startCall(); };
        launchGuarded(controller, run(controller));
    }
    AppToast::info(QStringLiteral("正在呼叫视频通话..."));
}

// Tab and friend are set before the route changes, so the main page comes up with this chat
// already chosen.
void FriendPages::openChat(const QString &friendId) {
    if (_mainState) {
        _mainState->setChatSidebarTab(QStringLiteral("friends"));
        _mainState->setActiveFriendChatId(friendId);
    }
    if (_router) _router->go(QStringLiteral("/"));
}

// The key ends in the user's id, so accounts sharing these preferences keep separate greetings.
// Callers first check that the id is not empty; otherwise the greeting would be stored under the
// bare prefix.
QString FriendPages::usualGreetingKey() const { return QStringLiteral("friend_request_default_greeting_") + userId(); }

// Must run before leaveRequestPage(), which compares the page's values with the form remembered
// here. Signed out, the form is empty and no greeting is looked up.
QVariantMap FriendPages::requestForm(const QString &friendId, const QString &prefill) {
    QString usual;
    if (_preferences && !userId().isEmpty()) usual = _preferences->getString(usualGreetingKey()).value_or(QString()).trimmed();
    FriendRequestForm form;
    if (!userId().isEmpty()) form = initialFriendRequestForm(findFriendshipById(friendshipsOf(_context), friendId), usual, prefill);
    // The untouched form is the baseline for telling real edits from values that were merely
    // filled in. Opening the page again for the same friend replaces it.
    _loadedRequestForms.insert(friendId, form);
    return {{"greeting", form.greeting},
            {"alias", form.alias},
            {"memo", form.memo},
            {"photos", form.photos},
            {"useAsUsualGreeting", form.useAsUsualGreeting}};
}

// No hint is told as -1, because 0 is a real count: the greeting is exactly full. With the limit
// of 50, a greeting of 48 characters gives 2 and one of 40 gives -1.
int FriendPages::greetingRemaining(const QString &greeting) const { return greetingRemainingHint(greeting).value_or(-1); }

// A blank greeting is refused before anything is sent, and pageIdle tells the page that nothing is
// running.
void FriendPages::sendRequest(QObject *page, const QString &friendId, const QVariantMap &form) {
    FriendRequestForm f = requestFormFrom(form);
    if (f.greeting.trimmed().isEmpty()) {
        AppToast::info(QStringLiteral("请填写打招呼内容"));
        Q_EMIT pageIdle(page);
        return;
    }
    // A failure emits pageIdle without pageDone. The page is guarded because the error may arrive
    // after it was closed.
    launchGuarded(this, sendRequestNow(page, friendId, std::move(f)), [this, guard = QPointer<QObject>(page)](const QString &) {
        if (guard) Q_EMIT pageIdle(guard);
    });
}

// Takes its arguments by value, since the caller's locals are gone by the time the sending
// finishes.
QCoro::Task<void> FriendPages::sendRequestNow(QPointer<QObject> page, QString friendId, FriendRequestForm form) {
    QPointer<FriendshipsController> friendships = _context ? _context->friendships() : nullptr;
    if (!friendships) {
        if (page) Q_EMIT pageIdle(page);
        co_return;
    }
    // The trimmed text is both sent and remembered as the usual greeting, so stray blanks do not
    // return in the next form. The memo goes out as typed.
    const QString greeting = form.greeting.trimmed();
    const QString alias = form.alias.trimmed();
    // The task is named: GCC 12 destroys the conditional's temporary inside an awaited call twice,
    // which gives back one reference too many to the text the user typed.
    auto sending = friendships->sendFriendRequest(friendId, alias.isEmpty() ? std::nullopt : std::optional<QString>(alias),
                                                  buildRequestRemarkInfo(greeting, form.memo, form.photos));
    const FriendChatPushResult result = co_await std::move(sending);
    // Stored after the wait, so a sending that throws leaves the earlier greeting in place, and
    // ahead of the page check, so closing the page early does not lose the choice.
    if (form.useAsUsualGreeting && _preferences && !userId().isEmpty()) _preferences->setString(usualGreetingKey(), greeting);
    if (!page) co_return;
    AppToast::info(pushText(result, QStringLiteral("好友申请已发送"), QStringLiteral("网络波动，已加入待发送队列")));
    Q_EMIT pageDone(page);
    Q_EMIT pageIdle(page);
}

// Saves edits quietly, with no toast or page signal, as the page is on its way out.
void FriendPages::leaveRequestPage(const QString &friendId, const QVariantMap &form) {
    const auto friendship = findFriendshipById(friendshipsOf(_context), friendId);
    // take() removes the baseline whether or not something is written. A second call without a new
    // requestForm() would compare with an empty form, and values that were only filled in would
    // then look like edits.
    const auto write = requestRemarkOnExit(friendship, _loadedRequestForms.take(friendId), requestFormFrom(form));
    if (!write || !_context || !_context->friendships()) return;
    auto run = [](QPointer<FriendshipsController> friendships, QString id, RemarkWrite write) -> QCoro::Task<void> {
        co_await friendships->updateRemark(id, write.alias, write.remark);
    };
    launchGuarded(this, run(_context->friendships(), friendId, *write));
}

QVariantMap FriendPages::remarkForm(const QString &friendId) const {
    const RemarkEditForm form = loadRemarkEditForm(findFriendshipById(friendshipsOf(_context), friendId));
    return {{"alias", form.alias}, {"phones", form.phones}, {"wechatId", form.wechatId}, {"memo", form.memo}, {"photos", form.photos}};
}

void FriendPages::saveRemark(QObject *page, const QString &friendId, const QVariantMap &form) {
    RemarkEditForm f;
    f.alias = form.value(QStringLiteral("alias")).toString();
    f.phones = stringList(form.value(QStringLiteral("phones")));
    f.wechatId = form.value(QStringLiteral("wechatId")).toString();
    f.memo = form.value(QStringLiteral("memo")).toString();
    f.photos = stringList(form.value(QStringLiteral("photos")));
    QPointer<QObject> guard(page);
    // The coroutine gets its own guarded page, and the callback another, so a page closed during
    // the save receives neither a toast nor a signal.
    launchGuarded(this, saveRemarkNow(page, friendId, std::move(f)), [this, guard](const QString &error) {
        if (!guard) return;
        AppToast::error(QStringLiteral("保存失败: ") + error);
        Q_EMIT pageIdle(guard);
    });
}

QCoro::Task<void> FriendPages::saveRemarkNow(QPointer<QObject> page, QString friendId, RemarkEditForm form) {
    QPointer<FriendshipsController> friendships = _context ? _context->friendships() : nullptr;
    // Thrown and not just returned, so that the save ends in saveRemark()'s error callback, which
    // tells the user and sets the page idle.
    if (!friendships) throw std::runtime_error("未登录");
    // A blank alias is handed on as no alias and not as an empty text.
    const QString alias = form.alias.trimmed();
    // Named for the same reason as the request's.
    auto updating = friendships->updateRemark(friendId, alias.isEmpty() ? std::nullopt : std::optional<QString>(alias),
                                              buildEditedRemarkInfo(form));
    const FriendChatPushResult result = co_await std::move(updating);
    if (!page) co_return;
    AppToast::success(pushText(result, QStringLiteral("备注已保存并同步"), QStringLiteral("备注已保存（待同步）")));
    Q_EMIT pageDone(page);
    Q_EMIT pageIdle(page);
}

QVariantMap FriendPages::infoValues(const QString &friendId) const {
    const FriendInfoValues v = friendInfoValues(findFriendshipById(friendshipsOf(_context), friendId), profileOf(_context, friendId));
    return {{"alias", v.alias}, {"phone", v.phone},         {"wechatId", v.wechatId}, {"tags", v.tags},
            {"memo", v.memo},   {"photos", v.photos},       {"signature", v.signature}, {"addedAt", v.addedAt}};
}

void FriendPages::pickRemarkPhoto(QObject *page, const QString &friendId) {
    const QString path = QFileDialog::getOpenFileName(nullptr, QStringLiteral("选择图片"), QString(),
                                                      QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
    // Qt returns an empty path when the dialog is cancelled. That is no error, so the page just
    // becomes idle.
    if (path.isEmpty()) {
        Q_EMIT pageIdle(page);
        return;
    }
    QPointer<QObject> guard(page);
    launchGuarded(this, uploadRemarkPhoto(page, friendId, path), [this, guard](const QString &error) {
        if (!guard) return;
        AppToast::error(QStringLiteral("上传图片失败: ") + error);
        Q_EMIT pageIdle(guard);
    });
}

QCoro::Task<void> FriendPages::uploadRemarkPhoto(QPointer<QObject> page, QString friendId, QString path) {
    if (!_context || !_context->attachments()) throw std::runtime_error("未登录");
    // The pages themselves may be destroyed during the compression, so they are checked through
    // this pointer before a member is read again.
    QPointer<FriendPages> self(this);
    const QByteArray jpeg = co_await compressFileToJpegOffThread(path);
    if (jpeg.isEmpty()) throw std::runtime_error("图片无法读取");
    // Read after the compression: the user may have signed out meanwhile.
    FriendAttachmentRemoteDataSource *storage = self && self->_context ? self->_context->attachments() : nullptr;
    if (!storage) throw std::runtime_error("未登录");
    // Yields a path such as "u1/remarks/f1/" followed by the current milliseconds and ".jpg". The
    // time keeps a later photo of the same friend from taking an earlier one's name, and the
    // ending fits whatever file was picked, since the bytes were converted to JPEG.
    const QString objectPath =
        userId() + QStringLiteral("/remarks/") + friendId + u'/' + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".jpg");
    const auto uploaded = co_await storage->uploadBytesAndSign(jpeg, QStringLiteral("image/jpeg"), objectPath);
    if (!page) co_return;
    // Hands over the signed link but does not touch the stored remark; the photo gets there when
    // the page saves its form.
    Q_EMIT photoUploaded(page, uploaded.signedUrl);
    Q_EMIT pageIdle(page);
}

// Signed out, the search finds nothing instead of failing. A row without an avatar keeps none; the
// others get the address in the form the views may show.
QCoro::Task<QList<RemoteUserRow>> FriendPages::searchUsers(QString query) {
    QPointer<FriendshipsController> friendships = _context ? _context->friendships() : nullptr;
    if (!friendships) co_return {};
    const QUrl backend = friendsBackend(_context);  // taken before the wait: the pages may go meanwhile
    QList<RemoteUserRow> rows = co_await friendships->searchUsers(std::move(query));
    for (RemoteUserRow &row : rows)
        if (row.avatarUrl) row.avatarUrl = shownFriendAvatar(*row.avatarUrl, backend);
    co_return rows;
}

// ---- one friend ----

FriendView::FriendView(QObject *parent) : QObject(parent) {}

// QML calls this before it sets the element's properties, so the pages are in place when friendId
// arrives.
void FriendView::classBegin() { setPages(engineContextFor<FriendPages>(this)); }

// The old connection is dropped first, or the previous pages would keep triggering this view.
// changed is emitted for null too, so that bound values are read again.
void FriendView::setPages(FriendPages *pages) {
    if (pages == _pages) return;
    disconnect(_pagesConnection);
    _pages = pages;
    if (pages) _pagesConnection = connect(pages, &FriendPages::changed, this, &FriendView::changed);
    Q_EMIT changed();
}

void FriendView::setFriendId(const QString &friendId) {
    if (friendId == _friendId) return;
    _friendId = friendId;
    Q_EMIT changed();
}

// ---- search ----

FriendSearch::FriendSearch(QObject *parent) : QObject(parent), _results({"id", "name", "username", "avatarUrl"}, QStringLiteral("id")) {
    // Starting a running timer restarts it, so a search begins only once typing has paused for
    // debounceMs. The timeout reads _query at that moment and so gets the latest text.
    _debounce.setSingleShot(true);
    _debounce.setInterval(debounceMs);
    connect(&_debounce, &QTimer::timeout, this, [this] { launchGuarded(this, run(_query)); });
    // The pages are looked up at each search and not kept; if there are none, the result is an
    // empty list.
    _search = [this](QString query) -> QCoro::Task<QList<RemoteUserRow>> {
        FriendPages *pages = engineContextFor<FriendPages>(this);
        if (!pages) co_return {};
        co_return co_await pages->searchUsers(std::move(query));
    };
}

// Keeps the text as typed, blanks included; run() trims it. Earlier results stay visible until the
// timer fires.
void FriendSearch::setQuery(const QString &query) {
    if (query == _query) return;
    _query = query;
    Q_EMIT queryChanged();
    _debounce.start();
}

QCoro::Task<void> FriendSearch::run(QString query) {
    const QString trimmed = query.trimmed();
    // Raised even for an empty query, so that clearing the field also outdates a search still
    // under way. If "an" runs as 1 and "anna" as 2, the late answer to "an" finds 1 against 2 and
    // is dropped.
    const int serial = ++_serial;
    if (trimmed.isEmpty()) {
        _results.clear();
        _loading = false;
        Q_EMIT stateChanged();
        co_return;
    }
    _loading = true;
    Q_EMIT stateChanged();
    QPointer<FriendSearch> self(this);
    QList<RemoteUserRow> rows;
    bool ok = true;
    try {
        rows = co_await _search(trimmed);
    } catch (const std::exception &e) {
        ok = false;
        qWarning("[friends] search failed: %s", e.what());
    }
    // The object is tested first, because _serial cannot be read once it is gone. An outdated run
    // leaves _loading alone too: the newer run is the one that ends it.
    if (!self || serial != _serial) co_return;
    // After a failure the previous results stay, while a successful search without hits replaces
    // them with an empty list.
    if (ok) {
        QList<QVariantMap> found;
        for (const RemoteUserRow &r : rows)
            found << QVariantMap{{"id", r.id}, {"name", r.preferredName()}, {"username", r.username},
                                 {"avatarUrl", r.avatarUrl.value_or(QString()).trimmed()}};
        _results.setRows(std::move(found));
    }
    _loading = false;
    Q_EMIT stateChanged();
}

}  // namespace tl
