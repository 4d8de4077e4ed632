#include "services/todos/todo_controller.h"

#include <QDateTime>
#include <QHash>

#include <algorithm>

#include "utils/log.h"

namespace tl {
namespace {

// Gives -1 for an unknown id, which callers must check before indexing. Replacing an entry keeps
// its position, so an index found once stays valid while entries are only swapped for copies.
int todoIndexOf(const TodoMap &map, const QString &id) {
    for (size_t i = 0; i < map.size(); ++i)
        if (map[i]->id == id) return int(i);
    return -1;
}

// A changed copy of an entry: id and creation time stay, the update time is now.
TodoEntryPtr todoCopy(const TodoEntry &entry, const std::function<void(TodoEntry &)> &change) {
    auto copy = std::make_shared<TodoEntry>(entry);
    change(*copy);
    copy->updatedAt = QDateTime::currentDateTime();
    return copy;
}

// Null means no value. Strings are taken as they are, because dump() would add quotes; other
// values become their JSON text, so the number 5 gives "5" and true gives "true".
std::optional<QString> todoTextOf(const Json &value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return fromStd(value.get<std::string>());
    return fromStd(value.dump());
}

// Anything but an array yields no ids. Elements that are not strings are turned into their JSON
// text, so [7, "a"] gives "7" and "a".
QStringList todoIdList(const Json &value) {
    QStringList out;
    if (!value.is_array()) return out;
    for (const auto &e : value) out << (e.is_string() ? fromStd(e.get<std::string>()) : fromStd(e.dump()));
    return out;
}

// Makes `blocker` block `blocked` within the working map; missing ids change nothing.
void blockInWorking(TodoMap &map, const QString &blocker, const QString &blocked) {
    const int a = todoIndexOf(map, blocker);
    const int b = todoIndexOf(map, blocked);
    if (a < 0 || b < 0) return;
    // The link is stored on both entries, and each side is copied only if it lacks it. An entry
    // that already has its half keeps its pointer, and so its file is not rewritten.
    if (!map[a]->blocks.contains(blocked)) map[a] = todoCopy(*map[a], [&](TodoEntry &e) { e.blocks << blocked; });
    const int b2 = todoIndexOf(map, blocked);  // same index; re-read after a self-block
    if (!map[b2]->blockedBy.contains(blocker)) map[b2] = todoCopy(*map[b2], [&](TodoEntry &e) { e.blockedBy << blocker; });
}

}  // namespace

TodoController::TodoController(std::unique_ptr<FileTodoPersistence> persistence, QObject *parent)
    : QObject(parent), _persistence(std::move(persistence)) {
    // The signal this raises comes before anyone can have connected to it; a new owner reads
    // state() or list() instead.
    loadNow();
}

TodoController::~TodoController() = default;

void TodoController::publish(TodoMap map) {
    _state = std::move(map);
    Q_EMIT changed();
}

QCoro::Task<void> TodoController::load() {
    loadNow();
    co_return;
}

void TodoController::loadNow() {
    if (!_persistence) return;
    std::vector<TodoEntry> entries;
    try {
        entries = _persistence->readAllSync();
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[todos] loading the task list failed: %1").arg(QString::fromUtf8(error.what())));
        return;
    }
    // Starting from the current state is what lets entries in memory win. Ids are checked against
    // the growing list, so if two files carry the same id, the first in listing order is kept. A
    // task whose file has vanished is not dropped from memory.
    TodoMap merged = _state;
    for (TodoEntry &entry : entries)
        if (todoIndexOf(merged, entry.id) < 0) merged.push_back(std::make_shared<TodoEntry>(std::move(entry)));
    publish(std::move(merged));
}

std::vector<TodoEntry> TodoController::list(bool includeInternal) const {
    std::vector<TodoEntry> out;
    for (const auto &e : _state)
        if (includeInternal || !e->isInternal()) out.push_back(*e);
    // Needed because loaded tasks arrive in file name order. The stable sort leaves tasks with
    // equal creation times in list order.
    std::stable_sort(out.begin(), out.end(), [](const TodoEntry &a, const TodoEntry &b) { return a.createdAt < b.createdAt; });
    return out;
}

std::optional<TodoEntry> TodoController::get(const QString &id) const {
    const int i = todoIndexOf(_state, id);
    if (i < 0) return std::nullopt;
    return *_state[i];
}

QCoro::Task<TodoEntry> TodoController::create(QString subject, QString description, std::optional<QString> activeForm, Json metadata) {
    auto entry = std::make_shared<TodoEntry>();
    entry->id = generateTodoId();
    entry->subject = subject;
    entry->description = description;
    entry->activeForm = activeForm;
    // Metadata that is not an object becomes an empty one, so later merges have keys to work on.
    entry->metadata = metadata.is_object() ? metadata : Json::object();
    entry->createdAt = QDateTime::currentDateTime();
    entry->updatedAt = entry->createdAt;
    TodoMap next = _state;
    next.push_back(entry);
    // Listeners of changed() see the task before its file exists.
    publish(std::move(next));
    const TodoEntry copy = *entry;
    if (_persistence) {
        auto write = _persistence->writeTask(copy);
        co_await write;
    }
    co_return copy;
}

QCoro::Task<TodoUpdateResult> TodoController::update(QString taskId, Json fields) {
    TodoUpdateResult result;
    const int index = todoIndexOf(_state, taskId);
    if (index < 0) co_return result;
    result.found = true;
    // Copying the map copies pointers, not tasks. `before` stays as the reference for persistDiff,
    // while `working` collects the changes unseen by others until it is published once at the end.
    const TodoMap before = _state;
    TodoMap working = _state;
    QStringList &updated = result.updatedFields;

    for (const char *key : {"subject", "description", "activeForm", "owner"}) {
        auto it = fields.find(key);
        if (it == fields.end()) continue;
        const std::optional<QString> value = todoTextOf(*it);
        // This reference is used only until the entry is replaced below; each pass takes a new
        // one, so it sees the previous field's change.
        const TodoEntry &cur = *working[index];
        std::optional<QString> current;
        const QString k = QLatin1String(key);
        if (k == u"subject") current = cur.subject;
        else if (k == u"description") current = cur.description;
        else if (k == u"activeForm") current = cur.activeForm;
        else current = cur.owner;
        if (value == current) continue;
        // A null value never clears a field; it is still listed when the field had a value.
        if (value) {
            working[index] = todoCopy(cur, [&](TodoEntry &e) {
                if (k == u"subject") e.subject = *value;
                else if (k == u"description") e.description = *value;
                else if (k == u"activeForm") e.activeForm = value;
                else e.owner = value;
            });
        }
        updated << k;
    }

    // A merge of top-level keys, where null removes a key: {"a":1,"b":2} with {"a":null,"c":3}
    // gives {"b":2,"c":3}. A nested object replaces the old value whole. Any object given here
    // counts as an update, even if it changes nothing.
    if (auto it = fields.find("metadata"); it != fields.end() && it->is_object()) {
        Json meta = working[index]->metadata.is_object() ? working[index]->metadata : Json::object();
        for (auto m = it->begin(); m != it->end(); ++m) {
            if (m.value().is_null()) meta.erase(m.key());
            else meta[m.key()] = m.value();
        }
        working[index] = todoCopy(*working[index], [&](TodoEntry &e) { e.metadata = meta; });
        updated << QStringLiteral("metadata");
    }

    if (auto it = fields.find("status"); it != fields.end()) {
        const QString text = it->is_string() ? fromStd(it->get<std::string>()) : QString();
        // Deletion is a request rather than a stored status, so it is handled before the text is
        // parsed as one. This path returns its own result and never publishes `working`: field
        // changes sent in the same call are dropped.
        if (text == u"deleted") {
            const QString from = todoStatusWire(_state[index]->status);
            TodoUpdateResult deletion;
            deletion.found = true;
            deletion.deleted = true;
            auto removal = removeWithCascade(taskId);
            if (co_await removal) {
                deletion.updatedFields = {QStringLiteral("deleted")};
                deletion.statusChange = TodoStatusChange{from, QStringLiteral("deleted")};
            } else {
                deletion.deleteFailed = true;
            }
            co_return deletion;
        }
        // A text that is no known status, or that names the current one, changes nothing and is
        // not listed.
        if (auto status = todoStatusFromWire(text); status && *status != working[index]->status) {
            result.statusChange = TodoStatusChange{todoStatusWire(working[index]->status), text};
            working[index] = todoCopy(*working[index], [&](TodoEntry &e) { e.status = *status; });
            updated << QStringLiteral("status");
        }
    }

    // A copy, not a reference, because blockInWorking may replace the entry. Both lists below are
    // compared with the links the task had before either was applied.
    const TodoEntry taken = *working[index];
    if (auto it = fields.find("addBlocks"); it != fields.end()) {
        QStringList fresh;
        for (const QString &id : todoIdList(*it))
            if (!taken.blocks.contains(id) && !fresh.contains(id)) fresh << id;
        for (const QString &id : fresh) blockInWorking(working, taskId, id);
        if (!fresh.isEmpty()) updated << QStringLiteral("blocks");
    }
    if (auto it = fields.find("addBlockedBy"); it != fields.end()) {
        QStringList fresh;
        for (const QString &id : todoIdList(*it))
            if (!taken.blockedBy.contains(id) && !fresh.contains(id)) fresh << id;
        for (const QString &id : fresh) blockInWorking(working, id, taskId);
        if (!fresh.isEmpty()) updated << QStringLiteral("blockedBy");
    }

    if (!updated.isEmpty()) {
        publish(working);
        auto persist = persistDiff(before, working);
        co_await persist;
    }
    // Read again from `working`, since the links may have replaced the entry after `taken` was
    // copied.
    if (const int now = todoIndexOf(working, taskId); now >= 0) result.entry = *working[now];
    co_return result;
}

QCoro::Task<void> TodoController::persistDiff(TodoMap before, TodoMap after) {
    if (!_persistence) co_return;
    for (const auto &entry : after) {
        const int i = todoIndexOf(before, entry->id);
        // Compares pointers, not contents: the same pointer means untouched. If task A newly
        // blocks B, both entries were copied and both files are written. Tasks missing from
        // `after` are not handled here; removeWithCascade deletes their files.
        if (i >= 0 && before[i] == entry) continue;
        auto write = _persistence->writeTask(*entry);
        co_await write;
    }
}

// Builds the list without the task and with its id stripped from the others, publishes it, then
// deletes the file and rewrites the tasks that referred to it. Returns false if the disk work
// throws, after publishing the previous list again. An unknown id is no error: nothing is dropped
// and the result is true.
QCoro::Task<bool> TodoController::removeWithCascade(QString taskId) {
    const TodoMap previous = _state;
    TodoMap next;
    std::vector<TodoEntryPtr> touched;
    for (const auto &entry : _state) {
        if (entry->id == taskId) continue;
        if (entry->blocks.contains(taskId) || entry->blockedBy.contains(taskId)) {
            auto changed = todoCopy(*entry, [&](TodoEntry &e) {
                e.blocks.removeAll(taskId);
                e.blockedBy.removeAll(taskId);
            });
            next.push_back(changed);
            touched.push_back(changed);
        } else {
            next.push_back(entry);
        }
    }
    publish(std::move(next));
    if (!_persistence) co_return true;
    try {
        auto del = _persistence->deleteTaskFile(taskId);
        co_await del;
        for (const auto &entry : touched) {
            auto write = _persistence->writeTask(*entry);
            co_await write;
        }
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[todos] delete of %1 failed: %2").arg(taskId, QString::fromUtf8(error.what())));
        publish(previous);
        co_return false;
    }
    co_return true;
}

// The outcome is discarded, so a failed delete shows only in the log and in the task's return to
// the list.
QCoro::Task<void> TodoController::remove(QString taskId) {
    auto removal = removeWithCascade(taskId);
    co_await removal;
}

QStringList TodoController::unresolvedBlockedBy(const TodoEntry &entry) const {
    QStringList out;
    for (const QString &id : entry.blockedBy) {
        const int i = todoIndexOf(_state, id);
        // The index test must come first, as -1 cannot be used to look up a status. With blockers
        // A completed, B pending and C deleted, the result is B and C.
        if (i < 0 || _state[i]->status != TodoStatus::completed) out << id;
    }
    return out;
}

QCoro::Task<void> TodoController::resetTaskList() {
    publish({});
    if (_persistence) {
        auto del = _persistence->deleteAll();
        co_await del;
    }
}

namespace {
QHash<QString, std::shared_ptr<TodoController>> &todoControllers() {
    static QHash<QString, std::shared_ptr<TodoController>> map;
    return map;
}
}  // namespace

std::shared_ptr<TodoController> todosFor(const QString &userId, const QString &conversationId, const QString &todosRoot) {
    // The line break separates the two ids, so user "a" with conversation "bc" and user "ab" with
    // "c" get different keys.
    const QString key = userId + QLatin1Char('\n') + conversationId;
    auto &map = todoControllers();
    if (auto it = map.find(key); it != map.end()) return *it;
    std::unique_ptr<FileTodoPersistence> persistence;
    if (!userId.isEmpty() && !conversationId.isEmpty())
        persistence = std::make_unique<FileTodoPersistence>(userId, conversationId, todosRoot);
    auto controller = std::make_shared<TodoController>(std::move(persistence));
    map.insert(key, controller);
    return controller;
}

void forgetTodosOf(const QString &userId) {
    auto &map = todoControllers();
    if (userId.isEmpty()) {
        map.clear();
        return;
    }
    for (auto it = map.begin(); it != map.end();) {
        // The separator belongs to the prefix; without it, forgetting "ann" would also forget
        // "anna".
        if (it.key().startsWith(userId + QLatin1Char('\n'))) it = map.erase(it);
        else ++it;
    }
}

std::vector<TaskReminderTask> taskReminderTasksOf(const QString &userId, const QString &conversationId) {
    std::vector<TaskReminderTask> tasks;
    // Asking for reminders creates the controller, and so reads its files, if the conversation has
    // none yet. The loop runs over list()'s own copies, which do not depend on the controller
    // staying alive.
    for (const TodoEntry &entry : todosFor(userId, conversationId)->list())
        tasks.push_back(TaskReminderTask{entry.id, todoStatusWire(entry.status), entry.subject});
    return tasks;
}

}  // namespace tl
