/*
 * Holds scheduled tasks in memory and mirrors the durable ones to a JSON file. CronStore changes
 * its own list first and then, when a durable task is involved, has FileCronPersistence rewrite
 * the whole file. Loading goes the other way, merging the tasks read from the file into the list.
 * Without a persistence object the same calls work in memory only.
 */
#include "services/cron/cron_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <stdexcept>

#include "utils/atomic_file.h"
#include "utils/cron.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"

namespace tl {

// `durable` is not written: being in the file implies it, and readTasks sets it again. Optional
// fields are left out when they hold nothing.
Json CronTask::toJson() const {
    Json out = Json::object();
    out["id"] = id;
    out["cron"] = cron;
    out["prompt"] = prompt;
    out["createdAt"] = createdAt;
    if (recurring) out["recurring"] = true;
    if (lastFiredAt) out["lastFiredAt"] = *lastFiredAt;
    if (!conversationId.isEmpty()) out["conversationId"] = conversationId;
    return out;
}

std::optional<CronTask> CronTask::fromJson(const Json &json) {
    if (!json.is_object()) return std::nullopt;
    for (const char *key : {"id", "cron", "prompt"}) {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
    }
    auto created = json.find("createdAt");
    // A time written as a fraction or as text rejects the whole task, as its next run could not be
    // computed without it.
    if (created == json.end() || !created->is_number_integer()) return std::nullopt;
    CronTask task;
    task.id = jsonString(json, "id");
    task.cron = jsonString(json, "cron");
    task.prompt = jsonString(json, "prompt");
    task.createdAt = created->get<qint64>();
    auto recurring = json.find("recurring");
    // Only a real boolean true counts; "true" as text or the number 1 gives a one-shot task.
    task.recurring = recurring != json.end() && recurring->is_boolean() && recurring->get<bool>();
    if (auto last = json.find("lastFiredAt"); last != json.end() && last->is_number_integer()) task.lastFiredAt = last->get<qint64>();
    task.conversationId = jsonString(json, "conversationId");
    return task;
}

FileCronPersistence::FileCronPersistence(QString userId, QString cronRoot) : _userId(std::move(userId)), _root(std::move(cronRoot)) {}

QString FileCronPersistence::filePath() const {
    const QString root = _root.isEmpty() ? FileToolsSandbox::cronPath(_userId) : _root;
    return QDir(root).filePath(QStringLiteral("scheduled_tasks.json"));
}

QCoro::Task<std::vector<CronTask>> FileCronPersistence::readTasks() {
    std::vector<CronTask> out;
    const QString path = filePath();
    QFile file(path);
    // No file yet is a normal first run and gives an empty list, not an error.
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) co_return out;
    const QByteArray bytes = file.readAll();
    file.close();
    const auto json = parseJson(bytes);
    // The order matters: each test makes the next one valid, and the const lookup of "tasks" needs
    // the key to exist. {"tasks": []} passes, {} does not.
    const bool shaped = json && json->is_object() && json->contains("tasks") && (*json)["tasks"].is_array();
    if (!shaped) {
        // Kept for the user to recover: the next durable change would otherwise replace it.
        const QString aside = path + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        QFile::rename(path, aside);
        logLine(QStringLiteral("[cron] %1 does not read as a task file; moved aside to %2").arg(path, aside));
        // Thrown rather than returned as empty, so the caller can tell an unreadable file from one
        // without tasks.
        throw std::runtime_error("scheduled_tasks.json does not read as a task file");
    }
    auto tasks = json->find("tasks");
    for (const auto &element : *tasks) {
        auto task = CronTask::fromJson(element);
        // A bad entry is skipped alone; the others still load.
        if (!task || !parseCronExpression(task->cron)) continue;
        task->durable = true;
        out.push_back(std::move(*task));
    }
    co_return out;
}

QCoro::Task<void> FileCronPersistence::writeTasks(std::vector<CronTask> tasks) {
    Json list = Json::array();
    for (const auto &task : tasks) list.push_back(task.toJson());
    QString error;
    // The file is replaced as a whole, so `tasks` must be the full durable list and not just the
    // changed task.
    if (!writeJsonFileAtomic(filePath(), Json{{"tasks", list}}, &error))
        throw std::runtime_error("Cannot write scheduled_tasks.json: " + error.toStdString());
    co_return;
}

CronStore::CronStore(std::unique_ptr<FileCronPersistence> persistence) : _persistence(std::move(persistence)) {}

int CronStore::indexOf(const QString &id) const {
    for (size_t i = 0; i < _tasks.size(); ++i)
        if (_tasks[i].id == id) return int(i);
    // -1 means not found; callers must test for it before indexing.
    return -1;
}

std::optional<CronTask> CronStore::find(const QString &id) const {
    const int i = indexOf(id);
    if (i < 0) return std::nullopt;
    return _tasks[i];
}

QString CronStore::newId() const {
    QString id;
    do {
        // Eight hex digits, padded with zeros: 255 gives "000000ff". The loop draws again if a
        // task in memory already has that id.
        id = QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    } while (indexOf(id) >= 0);
    return id;
}

QCoro::Task<CronTask> CronStore::add(QString cron, QString prompt, qint64 createdAt, bool recurring, bool durable,
                                     QString conversationId) {
    CronTask task;
    task.id = newId();
    task.cron = cron;
    task.prompt = prompt;
    task.createdAt = createdAt;
    task.recurring = recurring;
    task.durable = durable;
    task.conversationId = conversationId;
    // Added before the write, so if writing throws, the task is still in memory and can fire.
    _tasks.push_back(task);
    if (durable) {
        auto persist = persistDurableOnly();
        co_await persist;
    }
    co_return task;
}

QCoro::Task<bool> CronStore::remove(QString id) {
    const int i = indexOf(id);
    if (i < 0) co_return false;
    // Read before the erase, after which index i refers to another task or to none.
    const bool durable = _tasks[i].durable;
    _tasks.erase(_tasks.begin() + i);
    if (durable) {
        auto persist = persistDurableOnly();
        co_await persist;
    }
    co_return true;
}

QCoro::Task<void> CronStore::markFired(QString id, qint64 now) {
    const int i = indexOf(id);
    // One-shot tasks are not marked, as the scheduler removes them after firing. An unknown id is
    // ignored, since the task may have been removed while its prompt ran.
    if (i < 0 || !_tasks[i].recurring) co_return;
    _tasks[i].lastFiredAt = now;
    if (_tasks[i].durable) {
        auto persist = persistDurableOnly();
        co_await persist;
    }
}

QCoro::Task<void> CronStore::load() {
    if (!_persistence) co_return;
    auto read = _persistence->readTasks();
    const std::vector<CronTask> stored = co_await read;
    // On equal ids the task in memory wins, so loading twice adds no duplicates.
    for (const auto &task : stored)
        if (indexOf(task.id) < 0) _tasks.push_back(task);
}

QCoro::Task<void> CronStore::persistDurableOnly() {
    if (!_persistence) co_return;
    // Gathers the durable tasks anew on each write. After the last one is removed, an empty list
    // is written and the file stays.
    std::vector<CronTask> durable;
    for (const auto &task : _tasks)
        if (task.durable) durable.push_back(task);
    auto write = _persistence->writeTasks(durable);
    co_await write;
}

}  // namespace tl
