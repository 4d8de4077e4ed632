#pragma once
// Schedules of every domain with the schedule capability: tasks (one-off or repeating every N
// days) and completions (one occurrence marked done or skipped). `GenericScheduleRepository`
// serves every domain but the orchard: each write goes to the backend first and the returned
// row is mirrored into the local generic rows, from which every read comes.
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class BackendClient;
class LocalDatabase;
class LocalDatabaseWatch;

struct ScheduleTask {
    QString id;
    QString userId;
    QString persona;
    QString title;
    std::optional<QString> notes;
    QDateTime dueDate;
    std::optional<qint64> repeatEveryDays;
    std::optional<QString> associatedId;
    std::optional<QDateTime> archivedAt;
    QDateTime createdAt;
    QDateTime updatedAt;
    bool operator==(const ScheduleTask &) const = default;

    Json toJson() const;
    static ScheduleTask fromJson(const Json &row);
};

struct ScheduleCompletion {
    QString id;
    QString userId;
    QString persona;
    std::optional<QString> associatedId;
    QString sourceId;
    QString occurrenceKey;
    QString status;
    QDateTime completedAt;
    std::optional<QString> notes;
    QDateTime createdAt;
    QDateTime updatedAt;
    bool operator==(const ScheduleCompletion &) const = default;

    Json toJson() const;
    static ScheduleCompletion fromJson(const Json &row);
};

enum class CareTaskSource { protocol, manual };

/// One occurrence of one task in the daily list: equal when associated id, task and date are.
struct CareScheduleCompletionKey {
    QString associatedId;
    CareTaskSource source = CareTaskSource::manual;
    QString sourceId;
    QString occurrenceKey;
    bool operator==(const CareScheduleCompletionKey &other) const {
        return associatedId == other.associatedId && sourceId == other.sourceId && occurrenceKey == other.occurrenceKey;
    }
    QString toString() const;
};
size_t qHash(const CareScheduleCompletionKey &key, size_t seed = 0);

/// The occurrence key of a local calendar date: "2024-03-05".
QString scheduleOccurrenceKey(const QDate &date);

class ScheduleRepository {
public:
    virtual ~ScheduleRepository() = default;
    using TasksCallback = std::function<void(const QList<ScheduleTask> &)>;
    using CompletionsCallback = std::function<void(const QList<ScheduleCompletion> &)>;

    /// The domain's non-archived tasks, earliest due first, on every change (keep the watch).
    virtual std::unique_ptr<LocalDatabaseWatch> watchAllTasks(QString domain, TasksCallback onTasks) = 0;
    virtual std::unique_ptr<LocalDatabaseWatch> watchAllCompletions(QString domain, CompletionsCallback onCompletions) = 0;
    virtual QCoro::Task<QList<ScheduleTask>> tasksForDomain(QString domain, std::optional<QString> associatedId) = 0;
    virtual QCoro::Task<QList<ScheduleCompletion>> completionsForDomain(QString domain, std::optional<QString> associatedId) = 0;
    virtual QCoro::Task<ScheduleTask> createTask(std::optional<QString> associatedId, QString domain, QDateTime dueDate,
                                                 std::optional<QString> notes, std::optional<qint64> repeatEveryDays,
                                                 QString title) = 0;
    virtual QCoro::Task<void> archiveTask(QString taskId) = 0;
    virtual QCoro::Task<ScheduleCompletion> upsertCompletion(std::optional<QString> associatedId, QString domain,
                                                             QString occurrenceKey, QString sourceId, QString status,
                                                             std::optional<QString> notes) = 0;
    virtual QCoro::Task<void> clearCompletion(std::optional<QString> associatedId, QString domain, QString occurrenceKey,
                                              QString sourceId) = 0;
};

class GenericScheduleRepository : public ScheduleRepository {
public:
    /// Pulls a table once after sign-in when needed, before it is read.
    using TableReadiness = std::function<QCoro::Task<void>(QString table)>;
    GenericScheduleRepository(BackendClient *client, LocalDatabase *db, TableReadiness ensureReady);

    std::unique_ptr<LocalDatabaseWatch> watchAllTasks(QString domain, TasksCallback onTasks) override;
    std::unique_ptr<LocalDatabaseWatch> watchAllCompletions(QString domain, CompletionsCallback onCompletions) override;
    QCoro::Task<QList<ScheduleTask>> tasksForDomain(QString domain, std::optional<QString> associatedId) override;
    QCoro::Task<QList<ScheduleCompletion>> completionsForDomain(QString domain, std::optional<QString> associatedId) override;
    QCoro::Task<ScheduleTask> createTask(std::optional<QString> associatedId, QString domain, QDateTime dueDate,
                                         std::optional<QString> notes, std::optional<qint64> repeatEveryDays, QString title) override;
    QCoro::Task<void> archiveTask(QString taskId) override;
    QCoro::Task<ScheduleCompletion> upsertCompletion(std::optional<QString> associatedId, QString domain, QString occurrenceKey,
                                                     QString sourceId, QString status, std::optional<QString> notes) override;
    QCoro::Task<void> clearCompletion(std::optional<QString> associatedId, QString domain, QString occurrenceKey,
                                      QString sourceId) override;

private:
    std::optional<QString> currentUser() const;

    BackendClient *_client;
    LocalDatabase *_db;
    TableReadiness _ensureReady;
};

/// Mirrors a backend row into the local generic rows of `table` (the whole row as its JSON;
/// a missing deletion clears an earlier one; a missing sequence leaves the stored one).
QCoro::Task<void> mirrorRowLocally(LocalDatabase &db, QString table, Json row);

}  // namespace tl
