#pragma once
// Holds the signed-in user's local database: built when a user id becomes known, closed and
// rebuilt when the user changes, closed on sign-out. Consumers ask `database()` and follow
// `databaseChanged`; nullptr means nobody is signed in.
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace tl {

class LocalDatabase;
class StateStalenessHub;

class LocalDatabaseProvider : public QObject {
    Q_OBJECT
public:
    /// With a hub, the hub is installed and reset for every new database, so that the
    /// database's writes report the tables they change.
    explicit LocalDatabaseProvider(StateStalenessHub *hub = nullptr, QObject *parent = nullptr);
    ~LocalDatabaseProvider() override;

    LocalDatabase *database() const { return _database.get(); }
    /// Follows the signed-in user id (none: signed out).
    void setUserId(const std::optional<QString> &userId);

signals:
    void databaseChanged(tl::LocalDatabase *database);

private:
    StateStalenessHub *_hub;
    std::unique_ptr<LocalDatabase> _database;
};

}  // namespace tl
