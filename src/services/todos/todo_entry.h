#pragma once
// One task of a conversation's task list, its status and the JSON form of its file.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "utils/json.h"

namespace tl {

enum class TodoStatus { pending, inProgress, completed };

/// "pending", "in_progress", "completed".
QString todoStatusWire(TodoStatus status);
/// None for an unknown wire name.
std::optional<TodoStatus> todoStatusFromWire(const QString &wire);

struct TodoEntry {
    QString id;
    QString subject;
    QString description;
    std::optional<QString> activeForm;
    TodoStatus status = TodoStatus::pending;
    std::optional<QString> owner;
    QStringList blocks;
    QStringList blockedBy;
    Json metadata = Json::object();
    QDateTime createdAt;
    QDateTime updatedAt;

    bool operator==(const TodoEntry &) const = default;

    /// Whether the metadata marks the task as internal (hidden from the default listing).
    bool isInternal() const;

    /// The task file's object.
    Json toJson() const;
    /// None when "id", "subject", "description" or a known "status" is missing.
    static std::optional<TodoEntry> fromJson(const Json &json);
};

using TodoEntryPtr = std::shared_ptr<const TodoEntry>;

/// "o" and 8 characters of 0-9a-z from the secure random source.
QString generateTodoId();
/// Every character outside ASCII letters, digits, "_" and "-" becomes "-".
QString sanitizeTaskPathComponent(const QString &text);

}  // namespace tl
