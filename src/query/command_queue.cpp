/*
 * Keeps commands in arrival order and works out urgency at lookup, so nothing is ever sorted. Both
 * ways of adding go through append(), which settles the priority, and peek() and dequeue() share
 * one search. An operation that changes the queue first brings the items to their final state,
 * then calls bump(), which notifies listeners, and logs last.
 */
#include "query/command_queue.h"

#include <algorithm>

#include "utils/ecma_regex.h"
#include "utils/log.h"

namespace tl {

namespace {

int rankOf(const QueuedCommand &command) { return static_cast<int>(command.priority.value_or(QueuePriority::next)); }

}  // namespace

QString toString(QueueOperation operation) {
    switch (operation) {
    case QueueOperation::enqueue: return QStringLiteral("QueueOperation.enqueue");
    case QueueOperation::dequeue: return QStringLiteral("QueueOperation.dequeue");
    case QueueOperation::remove: return QStringLiteral("QueueOperation.remove");
    case QueueOperation::popAll: return QStringLiteral("QueueOperation.popAll");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

CommandQueue::CommandQueue(QObject *parent) : QObject(parent) {}

// Builds the callback without installing it; that takes setLogCallback(). Enqueuing "ls" writes
// "[queue] QueueOperation.enqueue ls", while a dequeue, logged without content, ends after the
// name.
CommandQueue::LogCallback CommandQueue::debugLogCallback() {
    return [](QueueOperation operation, const std::optional<QString> &content) {
        QString line = QStringLiteral("[queue] ") + toString(operation);
        if (content && !content->isEmpty()) line += u' ' + *content;
        logLine(line);
    };
}

void CommandQueue::log(QueueOperation operation, const std::optional<QString> &content) const {
    if (_log) _log(operation, content);
}

// Directly connected slots run inside the emit, before the calling operation has returned, and may
// read or change the queue. Call this only once `_items` is complete. The counter goes up first,
// so a slot reading changeCounter() sees the number it was sent.
void CommandQueue::bump() {
    ++_changeCounter;
    emit changed(_changeCounter);
}

// Stores a copy, so later changes to the caller's command do not reach the queue. `fallback` fills
// in a missing priority and never replaces a given one.
void CommandQueue::append(const QueuedCommand &command, QueuePriority fallback) {
    auto copy = std::make_shared<QueuedCommand>(command);
    if (!copy->priority) copy->priority = fallback;
    _items.push_back(std::move(copy));
    bump();
    // Logs from `command`, since `copy` has been moved into the queue.
    log(QueueOperation::enqueue, command.value);
}

void CommandQueue::enqueue(const QueuedCommand &command) { append(command, QueuePriority::next); }

void CommandQueue::enqueuePendingNotification(const QueuedCommand &command) { append(command, QueuePriority::later); }

// Returns the item count when nothing passes the filter, which callers must test before indexing.
// The strict comparison lets the oldest of equal rank win: for ranks 2, 1, 0, 0 the best index
// goes 0, 1, 2 and stays at 2.
std::size_t CommandQueue::bestIndex(const Predicate &filter) const {
    std::size_t best = _items.size();
    int bestRank = 3;  // above every rank
    for (std::size_t i = 0; i < _items.size(); ++i) {
        if (filter && !filter(*_items[i])) continue;
        const int rank = rankOf(*_items[i]);
        if (rank < bestRank) {
            bestRank = rank;
            best = i;
        }
    }
    return best;
}

QueuedCommandPtr CommandQueue::peek(const Predicate &filter) const {
    const auto i = bestIndex(filter);
    return i < _items.size() ? _items[i] : nullptr;
}

QueuedCommandPtr CommandQueue::dequeue(const Predicate &filter) {
    const auto i = bestIndex(filter);
    if (i >= _items.size()) return nullptr;
    // Holds the command before the erase drops the queue's own reference.
    auto command = _items[i];
    _items.erase(_items.begin() + static_cast<std::ptrdiff_t>(i));
    bump();
    log(QueueOperation::dequeue);
    return command;
}

// An empty predicate takes nothing, whereas an empty filter in peek() or dequeue() accepts every
// command. The whole batch causes one change signal but one log entry per command taken.
std::vector<QueuedCommandPtr> CommandQueue::dequeueAllMatching(const Predicate &predicate) {
    std::vector<QueuedCommandPtr> taken;
    std::vector<QueuedCommandPtr> kept;
    for (const auto &c : _items) (predicate && predicate(*c) ? taken : kept).push_back(c);
    _items = std::move(kept);
    bump();
    for (std::size_t i = 0; i < taken.size(); ++i) log(QueueOperation::dequeue);
    return taken;
}

std::vector<QueuedCommandPtr> CommandQueue::getCommandsByMaxPriority() const {
    std::vector<QueuedCommandPtr> out;
    for (const auto &c : _items)
        if (rankOf(*c) <= 1) out.push_back(c);
    return out;
}

void CommandQueue::remove(const std::vector<QueuedCommandPtr> &commands) {
    if (commands.empty()) return;
    // Compares pointers, so a second command with the same text stays queued. Pass pointers
    // obtained from this queue.
    std::erase_if(_items, [&](const QueuedCommandPtr &item) {
        return std::find(commands.begin(), commands.end(), item) != commands.end();
    });
    bump();
    for (std::size_t i = 0; i < commands.size(); ++i) log(QueueOperation::remove);
}

bool CommandQueue::isSlashCommand(const QueuedCommand &command) { return ecmaTrim(command.value).startsWith(u'/'); }

bool CommandQueue::isEditable(const QueuedCommand &command) {
    if (command.mode == CommandMode::taskNotification) return false;
    return !command.isMeta;
}

bool CommandQueue::hasEditableCommands() const {
    return std::any_of(_items.begin(), _items.end(), [](const QueuedCommandPtr &c) { return isEditable(*c); });
}

// Priority plays no part here: commands are merged in queue order, one per line, with the current
// input last. Photo and file references come along from those that carry a message.
std::optional<PoppedEditable> CommandQueue::popAllEditable(int cursorOffset, const QString &currentInput) {
    std::vector<QueuedCommandPtr> popped;
    std::vector<QueuedCommandPtr> kept;
    for (const auto &c : _items) (isEditable(*c) ? popped : kept).push_back(c);
    if (popped.empty()) return std::nullopt;
    _items = std::move(kept);
    bump();
    for (const auto &c : popped) log(QueueOperation::popAll, c->value);

    QStringList values;
    QStringList parts;
    PoppedEditable result;
    for (const auto &c : popped) {
        values << c->value;
        if (!c->value.isEmpty()) parts << c->value;
        if (c->message) {
            if (c->message->photoRefs)
                result.imageRefs.insert(result.imageRefs.end(), c->message->photoRefs->begin(), c->message->photoRefs->end());
            if (c->message->fileRefs)
                result.fileRefs.insert(result.fileRefs.end(), c->message->fileRefs->begin(), c->message->fileRefs->end());
        }
    }
    if (!currentInput.isEmpty()) parts << currentInput;
    result.text = parts.join(u'\n');
    // Moves the cursor past the text put in front of the input. With "ab" and "cd" queued, input
    // "xyz" and cursor 1, the text is "ab\ncd\nxyz" and the cursor 1 + 5 + 1 = 7, still right
    // after the x. Without input there is no joining line break to add.
    result.cursorOffset = cursorOffset + static_cast<int>(values.join(u'\n').size()) + (currentInput.isEmpty() ? 0 : 1);
    return result;
}

}  // namespace tl
