#pragma once
// The per-conversation queue of prompts, shell input and task notifications that arrive while
// the conversation is busy. Every operation is synchronous; listeners of the change counter
// run right after each change.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "types/chat_file_ref.h"
#include "types/chat_image_ref.h"
#include "types/message.h"

namespace tl {

enum class CommandMode { prompt, bash, taskNotification };
/// Ranked 0 (most urgent), 1, 2.
enum class QueuePriority { now = 0, next = 1, later = 2 };
enum class QueueOperation { enqueue, dequeue, remove, popAll };
/// "QueueOperation." + the value's name.
QString toString(QueueOperation operation);

struct QueuedCommand {
    CommandMode mode = CommandMode::prompt;
    QString value;                                 // the prompt, the shell input or the notification text
    std::shared_ptr<const UserMessage> message;    // built for a queued prompt, or none
    std::optional<QueuePriority> priority;         // none reads as `next`
    bool isMeta = false;                           // for the model, not shown as the user's own text
};
using QueuedCommandPtr = std::shared_ptr<const QueuedCommand>;

/// What taking the editable commands back into the input box gives.
struct PoppedEditable {
    QString text;
    std::vector<ChatImageRef> imageRefs;
    std::vector<ChatFileRef> fileRefs;
    int cursorOffset = 0;
};

class CommandQueue : public QObject {
    Q_OBJECT
public:
    using LogCallback = std::function<void(QueueOperation operation, const std::optional<QString> &content)>;
    using Predicate = std::function<bool(const QueuedCommand &)>;

    explicit CommandQueue(QObject *parent = nullptr);

    /// Writes "[queue] QueueOperation.<name>" (+ " " + content when not empty) as a debug line.
    static LogCallback debugLogCallback();
    void setLogCallback(LogCallback callback) { _log = std::move(callback); }

    /// Increases by one on every change of the items.
    qint64 changeCounter() const { return _changeCounter; }

    /// Appends a copy, with priority `next` when it has none.
    void enqueue(const QueuedCommand &command);
    /// Appends a copy, with priority `later` when it has none.
    void enqueuePendingNotification(const QueuedCommand &command);

    /// The oldest command of the most urgent rank present (the filter is applied first).
    QueuedCommandPtr peek(const Predicate &filter = {}) const;
    /// As peek, removing the command.
    QueuedCommandPtr dequeue(const Predicate &filter = {});
    /// Removes and returns, in queue order, every command the predicate accepts.
    std::vector<QueuedCommandPtr> dequeueAllMatching(const Predicate &predicate);
    /// Everything but `later` commands, in queue order, without removing them.
    std::vector<QueuedCommandPtr> getCommandsByMaxPriority() const;
    /// Removes the queued commands that the list holds (by identity); nothing for an empty list.
    void remove(const std::vector<QueuedCommandPtr> &commands);

    static bool isSlashCommand(const QueuedCommand &command);
    /// Task notifications and meta prompts are not the user's to edit.
    static bool isEditable(const QueuedCommand &command);
    bool hasEditableCommands() const;
    /// Takes the editable commands out and merges them with the current input; none when there
    /// are none (the queue is then untouched).
    std::optional<PoppedEditable> popAllEditable(int cursorOffset, const QString &currentInput);

    std::vector<QueuedCommandPtr> snapshot() const { return _items; }
    bool isNotEmpty() const { return !_items.empty(); }

signals:
    void changed(qint64 changeCounter);

private:
    void append(const QueuedCommand &command, QueuePriority fallback);
    std::size_t bestIndex(const Predicate &filter) const;
    void bump();
    void log(QueueOperation operation, const std::optional<QString> &content = std::nullopt) const;

    std::vector<QueuedCommandPtr> _items;
    qint64 _changeCounter = 0;
    LogCallback _log;
};

}  // namespace tl
