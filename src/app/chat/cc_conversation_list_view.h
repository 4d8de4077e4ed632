#pragma once
// What the navigation sidebar and the conversation top bar see of the signed-in user's
// conversations, as the QML singleton "ConversationList": the list of the active project, the
// current conversation and its title, the chat search, and the remote-control host with the
// devices of the same user. It also keeps the route "/c/<id>", the main page's current
// conversation and the chat providers' current conversation in step.
#include <QAbstractListModel>
#include <QHash>
#include <QSet>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/components/row_list_model.h"
#include "app/menu/app_menus.h"
#include "models/conversation_entity.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class AppRouter;
class AuthScope;
class DurevudChatProviders;
class DurevudChatSearchController;
class DurevudChatsNotifier;
class MainPageState;
class RemoteControlService;
class RemoteControlSwitches;
class RemoteHostHandler;
class SignedInScope;
struct RemoteConfirmation;

/// "12,345 积分" (a minus sign in front when negative); "—" while the balance is not known.
QString formatTopBarCredits(const std::optional<qint64> &credits);

/// The conversations of the active project, in the list controller's order.
class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, PinnedRole, SelectedRole, LastMessageAtRole, RunningRole, DeviceStateRole };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void setEntries(std::vector<ConversationEntity> entries, const QString &selectedId);
    void setSelected(const QString &selectedId);
    /// The conversations whose agent turn runs.
    void setRunning(const QSet<QString> &ids);
    /// Per conversation recorded on another device: "remoteOnline" or "remoteOffline".
    void setDeviceStates(const QHash<QString, QString> &states);
    const std::vector<ConversationEntity> &entries() const { return _entries; }

private:
    void changedAll(int role);
    std::vector<ConversationEntity> _entries;
    QString _selected;
    QSet<QString> _running;
    QHash<QString, QString> _deviceStates;
};

class ConversationListContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ConversationList)
    QML_SINGLETON
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(tl::ConversationListModel *model READ model CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QString currentConversationId READ currentConversationId NOTIFY changed)
    Q_PROPERTY(QString currentTitle READ currentTitle NOTIFY changed)
    Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY searchChanged)
    Q_PROPERTY(QString searchStatus READ searchStatus NOTIFY searchChanged)
    Q_PROPERTY(QString searchError READ searchError NOTIFY searchChanged)
    /// {sessionId, title, snippet} of the first hits, changed in place.
    Q_PROPERTY(tl::RowListModelBase *searchResults READ searchResultModel CONSTANT)
    /// {deviceId, name} of the devices present on the channel, changed in place.
    Q_PROPERTY(tl::RowListModelBase *remoteDevices READ remoteDeviceModel CONSTANT)
    Q_PROPERTY(bool remoteDevicesVisible READ remoteDevicesVisible NOTIFY remoteChanged)
    Q_PROPERTY(QString pendingRemoteConfirmation READ pendingRemoteConfirmation NOTIFY remoteChanged)
    Q_PROPERTY(QString creditsText READ creditsText NOTIFY creditsChanged)
    Q_PROPERTY(bool creditsLow READ creditsLow NOTIFY creditsChanged)
    /// The top bar's avatar: the signed-in user's profile photo ("" for none).
    Q_PROPERTY(QString avatarUrl READ avatarUrl NOTIFY profileChanged)
public:
    explicit ConversationListContext(QObject *parent);
    ~ConversationListContext() override;
    /// The context handed to the engine; an engine handed none makes its own.
    static ConversationListContext *create(QQmlEngine *engine, QJSEngine *);

    /// Follows the scope of the signed-in user from now on.
    void followAuthScope(AuthScope *auth);
    void setScope(SignedInScope *scope);
    /// The main page's state and the router, kept in step with the current conversation.
    void attachShell(MainPageState *mainState, AppRouter *router);
    /// This device's remote-control switches (none: both off); the caller keeps owning them.
    void setRemoteSwitches(RemoteControlSwitches *switches);

    bool available() const { return !_list.isNull(); }
    QString status() const;
    QString errorText() const;
    ConversationListModel *model() const { return _model; }
    /// The file menu's recent conversations: the active project's most recent ones while a user
    /// is signed in.
    std::vector<RecentMenuConversation> recentMenuConversations() const;
    int count() const { return _model->rowCount(); }
    QString currentConversationId() const;
    QString currentTitle() const;
    QString searchQuery() const;
    void setSearchQuery(const QString &query);
    QString searchStatus() const;
    QString searchError() const;
    QVariantList searchResults() const;
    MapListModel *searchResultModel() const { return _searchResults.get(); }
    QVariantList remoteDevices() const;
    MapListModel *remoteDeviceModel() const { return _remoteDevices.get(); }
    bool remoteDevicesVisible() const;
    QString pendingRemoteConfirmation() const { return _confirmText; }
    /// The top bar's credits chip: the known balance, else "—"; red below 1.
    QString creditsText() const;
    bool creditsLow() const;
    QString avatarUrl() const;

    /// "发起新对话": no conversation is created until the first message.
    Q_INVOKABLE void newChat();
    /// A tile or a search hit: selects the conversation (or offers a fork of another device's).
    Q_INVOKABLE void openConversation(const QString &id);
    Q_INVOKABLE void forkAndOpen(const QString &id);
    /// Shows a conversation as it is (one of another device is shown but not continued here).
    Q_INVOKABLE void showConversation(const QString &id);
    Q_INVOKABLE void togglePin(const QString &id);
    Q_INVOKABLE void rename(const QString &id, const QString &title);
    Q_INVOKABLE void remove(const QString &id);
    /// Asks the chosen device for its sessions; answers with remoteSessionsReady.
    Q_INVOKABLE void browseRemoteSessions(const QString &deviceId);
    /// The user at this machine answers a remote device's request.
    Q_INVOKABLE void answerRemoteConfirmation(bool allow);

    RemoteHostHandler *remoteHost() const { return _host.get(); }
    RemoteControlService *remoteService() const;
    /// Replaces the remote-control channel (tests; the composition builds the realtime one).
    void setRemoteService(RemoteControlService *service);

Q_SIGNALS:
    void changed();
    void searchChanged();
    void creditsChanged();
    void profileChanged();
    void remoteChanged();
    void forkOffered(const QString &conversationId);
    /// A conversation of another present device was opened: drive it there.
    void remoteSessionRequested(const QString &conversationId);
    void remoteSessionsReady(const QString &deviceId, const QVariantList &sessions);
    void remoteConfirmationAnswered(bool allow);
    void errorRaised(const QString &message);

private:
    QPointer<RemoteControlSwitches> _switches;
    void rebuildModel();
    void followCurrent(const QString &id);
    /// The session set-up of the conversation the window now shows, once the change has
    /// settled (a later change before then makes this one do nothing).
    void setUpCurrentSoon(const QString &id);
    /// When a main page shows before any conversation was chosen in this run: the active
    /// project's most recent conversation of this device becomes current (the location stays
    /// "/"), or none when it has none recent enough.
    void resumeAtStart();
    /// Another project became active: its most recent conversation is opened (none: a new one);
    /// of quick switches only the last navigates.
    void followProjectSwitch(const QString &projectId);
    void syncFromRoute();
    void buildRemoteHost();
    QCoro::Task<bool> confirmRemote(RemoteConfirmation request);
    /// Reads which device recorded each listed conversation, then marks the other devices'.
    void refreshRecordingDevices();
    void applyDeviceStates();

    QPointer<SignedInScope> _scope;
    QPointer<DurevudChatProviders> _chats;
    QPointer<DurevudChatsNotifier> _list;
    QPointer<DurevudChatSearchController> _search;
    QPointer<MainPageState> _mainState;
    QPointer<AppRouter> _router;
    QMetaObject::Connection _scopeConnection;
    int _projectSwitches = 0;
    ConversationListModel *_model;
    std::unique_ptr<MapListModel> _searchResults;
    std::unique_ptr<MapListModel> _remoteDevices;
    QPointer<RemoteControlService> _service;
    std::unique_ptr<RemoteControlService> _ownedService;
    std::unique_ptr<RemoteHostHandler> _host;
    QString _confirmText;
    bool _syncing = false;
    /// Conversation id to the device that recorded it ("" when unknown), and this device's id.
    QHash<QString, QString> _recordingDevices;
    QString _myDeviceId;
    int _deviceRead = 0;
};

}  // namespace tl
