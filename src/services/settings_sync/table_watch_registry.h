#pragma once
// Realtime watches of backend tables registered under a key: settings and project holders
// register the rows they follow and are called back on each change. The sync engine offers
// the same two calls; RealtimeTableWatchRegistry is the plain form over the client's channels.
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace tl {

class RealtimeClient;
class RealtimeChannel;

// Named apart from the sync engine's TableWatch: two classes of one name in one program would
// share template code built for only one of their layouts.
struct SettingsRowWatch {
    QString table;
    QString event = QStringLiteral("*");  // "INSERT", "UPDATE", "DELETE" or "*"
    std::optional<QString> filterColumn;  // equality filter, when set
    QString filterValue;
};

class TableWatchRegistry {
public:
    virtual ~TableWatchRegistry() = default;
    /// Registers the watches under the key; an active registration under the key is kept.
    /// The callback receives the table name of each change.
    virtual void watch(const QString &key, const QList<SettingsRowWatch> &watches, std::function<void(const QString &)> onEvent) = 0;
    /// Removes the registration; an unknown key is ignored.
    virtual void unwatch(const QString &key) = 0;
};

class RealtimeTableWatchRegistry : public TableWatchRegistry {
public:
    explicit RealtimeTableWatchRegistry(RealtimeClient *client) : _client(client) {}
    ~RealtimeTableWatchRegistry() override;
    void watch(const QString &key, const QList<SettingsRowWatch> &watches, std::function<void(const QString &)> onEvent) override;
    void unwatch(const QString &key) override;
    bool isWatching(const QString &key) const { return _channels.contains(key); }

    /// "sync_live_" + table + "_" + (filter column or "all") + "_" + event.
    static QString channelName(const SettingsRowWatch &watch);

private:
    RealtimeClient *_client;
    QHash<QString, QList<RealtimeChannel *>> _channels;
};

}  // namespace tl
