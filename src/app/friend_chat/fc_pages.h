#pragma once
// The friend pages' view of the friend chat, as the QML singleton "FriendPages": the contact
// groups, the new friends, the sidebar's friend rows and the unseen-request badge, live from the
// signed-in user's friend chat; and the pages' operations (accept, request, remark, delete, call,
// open a conversation). Every operation that waits takes the page that asked and does nothing
// visible once that page is gone.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/components/row_list_model.h"
#include "app/friend_chat/fc_page_rules.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class AppRouter;
class FriendChatContext;
class MainPageState;
class Preferences;
class UserSettingsSource;

class FriendPages : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(FriendPages)
    QML_SINGLETON
    Q_PROPERTY(bool friendsOn READ friendsOn NOTIFY changed)
    Q_PROPERTY(QString userId READ userId NOTIFY changed)
    Q_PROPERTY(int unseenRequestCount READ unseenRequestCount NOTIFY changed)
    Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
    Q_PROPERTY(int unreadConversationCount READ unreadConversationCount NOTIFY changed)
    /// The address book's groups {letter, rows} (see `contactGroups`), one row per letter, changed
    /// in place so that the open page keeps its scroll position.
    Q_PROPERTY(tl::RowListModelBase *contactGroups READ contactGroupModel CONSTANT)
    /// The letters that have a group, in order.
    Q_PROPERTY(QStringList contactLetters READ contactLetters NOTIFY changed)
    /// The sidebar's friend rows that `friendFilter` keeps (see `friendRows`), changed in place.
    Q_PROPERTY(tl::RowListModelBase *sidebarFriends READ sidebarFriends CONSTANT)
    Q_PROPERTY(QString friendFilter READ friendFilter WRITE setFriendFilter NOTIFY friendFilterChanged)
    /// The accepted friends, before the filter.
    Q_PROPERTY(int friendCount READ friendCount NOTIFY changed)
    /// `newFriendRows`, changed in place.
    Q_PROPERTY(tl::RowListModelBase *newFriends READ newFriends CONSTANT)
    /// Goes up whenever a run-out media link was signed again (what shows `photoLink` asks again).
    Q_PROPERTY(int mediaLinksRevision READ mediaLinksRevision NOTIFY mediaLinksRefreshed)
public:
    /// The composition owns one and hands it to the window's engine (not default-constructible,
    /// so that QML takes that one through create()).
    explicit FriendPages(QObject *parent);
    static FriendPages *create(QQmlEngine *engine, QJSEngine *);

    void attach(FriendChatContext *context, UserSettingsSource *settings, MainPageState *mainState, AppRouter *router,
                Preferences *preferences);
    FriendChatContext *context() const;
    AppRouter *router() const;

    bool friendsOn() const;
    QString userId() const;
    int unseenRequestCount() const;
    QString badgeText() const { return unseenBadgeText(unseenRequestCount()); }
    /// [{letter, rows: [{friendId, title, subtitle, avatarUrl}]}]
    QVariantList contactGroups() const;
    MapListModel *contactGroupModel() const { return _contactGroups.get(); }
    QStringList contactLetters() const;
    /// Accepted friends for the sidebar: {friendId, title, subtitle, avatarUrl, unread}, by
    /// their lower-cased titles.
    QVariantList friendRows() const;
    /// The sidebar's rows that its friend filter keeps.
    QVariantList filterFriendRows(const QVariantList &rows, const QString &filter) const;
    MapListModel *sidebarFriends() const { return _sidebarFriends.get(); }
    MapListModel *newFriends() const { return _newFriends.get(); }
    QString friendFilter() const { return _friendFilter; }
    void setFriendFilter(const QString &filter);
    int friendCount() const { return int(friendRows().size()); }
    /// After the sidebar's friends tab is built: back to the AI tab when the friend feature is
    /// off, else the first friend's chat when none is chosen.
    Q_INVOKABLE void correctSidebar();
    /// Friends with messages not read yet.
    int unreadConversationCount() const;
    /// The received requests and friends, newest first: {friendId, title, subtitle, avatarUrl, status}.
    QVariantList newFriendRows() const;

    int mediaLinksRevision() const { return _mediaLinksRevision; }
    /// The link that shows a remark photo stored as `stored` (a run-out link signed again; ""
    /// while that is under way). `revision`: `mediaLinksRevision`, so that bindings follow it.
    Q_INVOKABLE QString photoLink(const QString &stored, int revision);

    Q_INVOKABLE QString displayName(const QString &friendId) const;
    Q_INVOKABLE QVariantMap profile(const QString &friendId) const;
    Q_INVOKABLE void refreshProfile(const QString &friendId);
    Q_INVOKABLE void markRequestsSeen();
    Q_INVOKABLE void accept(QObject *page, const QString &friendId);
    Q_INVOKABLE void deleteFriend(QObject *page, const QString &friendId, bool clearConversation);
    Q_INVOKABLE void startCall(const QString &friendId);
    /// The main page with this friend's conversation in the friends tab.
    Q_INVOKABLE void openChat(const QString &friendId);

    /// The request page's form: {greeting, alias, memo, photos, useAsUsualGreeting}.
    Q_INVOKABLE QVariantMap requestForm(const QString &friendId, const QString &prefill);
    /// -1 while more than 3 characters remain.
    Q_INVOKABLE int greetingRemaining(const QString &greeting) const;
    Q_INVOKABLE QString truncateGreeting(const QString &greeting) const { return truncateToMaxChars(greeting); }
    Q_INVOKABLE void sendRequest(QObject *page, const QString &friendId, const QVariantMap &form);
    Q_INVOKABLE void leaveRequestPage(const QString &friendId, const QVariantMap &form);

    /// The edit page's form: {alias, phones, wechatId, memo, photos}.
    Q_INVOKABLE QVariantMap remarkForm(const QString &friendId) const;
    Q_INVOKABLE void saveRemark(QObject *page, const QString &friendId, const QVariantMap &form);
    Q_INVOKABLE QVariantMap infoValues(const QString &friendId) const;
    /// The picker, then the upload of one remark photo; `photoUploaded` or nothing.
    Q_INVOKABLE void pickRemarkPhoto(QObject *page, const QString &friendId);

    QCoro::Task<QList<RemoteUserRow>> searchUsers(QString query);
    QCoro::Task<void> sendRequestNow(QPointer<QObject> page, QString friendId, FriendRequestForm form);
    QCoro::Task<void> saveRemarkNow(QPointer<QObject> page, QString friendId, RemarkEditForm form);
    QCoro::Task<void> uploadRemarkPhoto(QPointer<QObject> page, QString friendId, QString path);

Q_SIGNALS:
    void changed();
    void friendFilterChanged();
    void mediaLinksRefreshed();
    /// The page that asked may close (a request sent, a remark saved, a friend deleted).
    void pageDone(QObject *page);
    /// The operation of that page ended, successful or not (its busy state clears).
    void pageIdle(QObject *page);
    void photoUploaded(QObject *page, const QString &url);

private:
    QString usualGreetingKey() const;
    void updateFriendLists();

    std::unique_ptr<MapListModel> _sidebarFriends;
    std::unique_ptr<MapListModel> _newFriends;
    std::unique_ptr<MapListModel> _contactGroups;
    QString _friendFilter;

    QPointer<FriendChatContext> _context;
    QMetaObject::Connection _mediaLinksConnection;
    int _mediaLinksRevision = 0;
    QPointer<UserSettingsSource> _settings;
    QPointer<MainPageState> _mainState;
    QPointer<AppRouter> _router;
    Preferences *_preferences = nullptr;
    QHash<QString, FriendRequestForm> _loadedRequestForms;
};

/// One friend as a page shows it (`FriendPages.displayName`, `profile` and `infoValues`),
/// notified on every change of the friend chat so that bindings to it update in place.
class FriendView : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString friendId READ friendId WRITE setFriendId NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QVariantMap profile READ profile NOTIFY changed)
    Q_PROPERTY(QVariantMap infoValues READ infoValues NOTIFY changed)
public:
    explicit FriendView(QObject *parent = nullptr);
    /// The friend pages it reads (one QML made takes those of its engine).
    void setPages(FriendPages *pages);

    QString friendId() const { return _friendId; }
    void setFriendId(const QString &friendId);
    QString displayName() const { return _pages ? _pages->displayName(_friendId) : QString(); }
    QVariantMap profile() const { return _pages ? _pages->profile(_friendId) : QVariantMap(); }
    QVariantMap infoValues() const { return _pages ? _pages->infoValues(_friendId) : QVariantMap(); }

    void classBegin() override;
    void componentComplete() override {}

Q_SIGNALS:
    void changed();

private:
    QString _friendId;
    QPointer<FriendPages> _pages;
    QMetaObject::Connection _pagesConnection;
};

/// The search page's query: each change restarts a 280 ms wait, after which the trimmed query is
/// searched (a blank one clears the results without a call). Results of a search that a newer one
/// overtook are dropped.
class FriendSearch : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    /// {id, name, username, avatarUrl}, changed in place.
    Q_PROPERTY(tl::RowListModelBase *results READ resultModel CONSTANT)
public:
    using Search = std::function<QCoro::Task<QList<RemoteUserRow>>(QString query)>;
    static constexpr int debounceMs = 280;
    explicit FriendSearch(QObject *parent = nullptr);
    /// Where searches go (default: the friendships controller of the signed-in user).
    void setSearch(Search search) { _search = std::move(search); }

    QString query() const { return _query; }
    void setQuery(const QString &query);
    bool loading() const { return _loading; }
    QVariantList results() const { return _results.toList(); }
    MapListModel *resultModel() { return &_results; }
    QCoro::Task<void> run(QString query);

Q_SIGNALS:
    void queryChanged();
    void stateChanged();

private:
    QString _query;
    QTimer _debounce;
    Search _search;
    bool _loading = false;
    int _serial = 0;
    MapListModel _results;
};

}  // namespace tl
