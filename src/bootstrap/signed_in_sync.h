#pragma once
// The signed-in user's cloud sync and what runs over the user's database: the sync services and
// their controller, the conversation summaries the list reads, the memory notes' sync, the
// friend chat's sync and attachments, the orchard's repositories and views, the schedules of the
// other domains and the photo store. Built when the user's sync starts; disposed at sign-out
// before the backend client they talk to goes.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {
namespace orchard {
class OrchardViews;
}

struct AiModel;
class BackendClient;
class FriendAttachmentRemoteDataSource;
class FriendChatSyncService;
class MemorySyncRegistry;
class PhotoRepository;
class ScheduleRepository;
class SessionMetadataCache;
class SessionStore;
class SessionSyncService;
class StateStalenessHub;
class SyncScope;
class SessionCostAccumulator;
class UserSettingsScope;
struct UserSettings;
using UserSettingsPtr = std::shared_ptr<const UserSettings>;

struct SignedInSyncInputs {
    BackendClient *client = nullptr;
    QString userId;
    std::function<UserSettingsPtr()> settingsReader;
    /// The user's settings, whose enabled features decide which tables sync (none: the features
    /// at the start stay).
    UserSettingsScope *userSettings = nullptr;
    /// The user's conversations: the list reads their summaries from the user's database.
    std::shared_ptr<SessionStore> sessionStore;
    /// The conversations go up and down through this sync (off: their sync is provided elsewhere).
    bool syncSessions = true;
    /// Told of the user's database writes, for the next turn's staleness note.
    StateStalenessHub *hub = nullptr;
    /// The memory notes' sync, attached to the user's database once it is open.
    std::shared_ptr<MemorySyncRegistry> memorySync;
    /// False once the scope is signing out: what runs over the database then finds nothing.
    std::function<bool()> alive;
    /// A conversation whose turn runs or waits for the user: a copy from another device waits.
    std::function<bool(const QString &conversationId)> turnHeld;
    /// Conversations another device wrote arrived.
    std::function<void(const QStringList &conversationIds)> sessionsPulled;
    /// The orchard's model and cost readers.
    std::function<QCoro::Task<std::optional<AiModel>>()> auxiliaryModel;
    std::function<SessionCostAccumulator *(const QString &conversationId)> sessionCost;
};

class SignedInSync : public QObject {
public:
    /// Opens the user's database and starts the sync over it.
    explicit SignedInSync(SignedInSyncInputs inputs, QObject *parent = nullptr);
    /// Never signed out: the services stop and the database closes.
    ~SignedInSync() override;

    /// Signing out: the friend chat stops, the views over the database go, the conversation list
    /// reads the transcripts again, and the sync ends. The schedules and photos handed out go
    /// with this object.
    void dispose();

    SyncScope *scope() const { return _sync.get(); }
    FriendChatSyncService *friendChatSync() const { return _friendChatSync.get(); }
    FriendAttachmentRemoteDataSource *friendAttachments() const { return _friendAttachments.get(); }
    /// Holds the friend chat's sync, its attachments and the database under them for as long as
    /// the holder lives.
    std::shared_ptr<void> friendChatLifetime() const;
    orchard::OrchardViews *orchard() const { return _orchard.get(); }
    /// Built on first use (none without the user's database).
    std::shared_ptr<ScheduleRepository> genericSchedules();
    std::shared_ptr<PhotoRepository> photos();

private:
    bool alive() const { return !_in.alive || _in.alive(); }
    void startOrchard();
    /// The store reads its transcripts again: the user's database closes.
    void detachSessionCache();

    SignedInSyncInputs _in;
    std::unique_ptr<SyncScope> _sync;
    std::shared_ptr<SessionMetadataCache> _sessionCache;  // over the user's database, while it is open
    std::shared_ptr<FriendChatSyncService> _friendChatSync;  // shared: the sync domain's runs hold it weakly
    std::shared_ptr<FriendAttachmentRemoteDataSource> _friendAttachments;
    std::unique_ptr<orchard::OrchardViews> _orchard;
    std::shared_ptr<ScheduleRepository> _genericSchedules;
    std::shared_ptr<PhotoRepository> _photos;
};

}  // namespace tl
