#pragma once
// Scheduled prompts: the task record, the user's store of them (durable ones also in
// "scheduled_tasks.json" of the user's cron folder) and the file behind it.
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

struct CronTask {
    QString id;
    QString cron;
    QString prompt;
    qint64 createdAt = 0;
    bool recurring = false;
    bool durable = false;
    std::optional<qint64> lastFiredAt;
    /// The conversation that scheduled it, where it fires ("" when none is known).
    QString conversationId;
    bool operator==(const CronTask &) const = default;

    Json toJson() const;
    /// None unless "id", "cron" and "prompt" are texts and "createdAt" an integer.
    static std::optional<CronTask> fromJson(const Json &json);
};

class FileCronPersistence {
public:
    /// `cronRoot` overrides the user's cron folder (tests).
    explicit FileCronPersistence(QString userId, QString cronRoot = {});
    QString filePath() const;
    /// The durable tasks of the file; a missing or unreadable file gives none. A file that does
    /// not decode is moved aside (so that no later write replaces it) and the error thrown.
    QCoro::Task<std::vector<CronTask>> readTasks();
    /// Replaces the file through a temporary file; a failure throws.
    QCoro::Task<void> writeTasks(std::vector<CronTask> tasks);

private:
    QString _userId;
    QString _root;
};

class CronStore {
public:
    explicit CronStore(std::unique_ptr<FileCronPersistence> persistence = nullptr);
    bool hasPersistence() const { return _persistence != nullptr; }

    int length() const { return int(_tasks.size()); }
    std::vector<CronTask> list() const { return _tasks; }
    std::optional<CronTask> find(const QString &id) const;

    QCoro::Task<CronTask> add(QString cron, QString prompt, qint64 createdAt, bool recurring, bool durable,
                              QString conversationId = {});
    QCoro::Task<bool> remove(QString id);
    QCoro::Task<void> markFired(QString id, qint64 now);
    /// Adds the file's tasks that are not in memory yet.
    QCoro::Task<void> load();

private:
    QCoro::Task<void> persistDurableOnly();
    QString newId() const;
    int indexOf(const QString &id) const;

    std::unique_ptr<FileCronPersistence> _persistence;
    std::vector<CronTask> _tasks;
};

using CronStorePtr = std::shared_ptr<CronStore>;

}  // namespace tl
