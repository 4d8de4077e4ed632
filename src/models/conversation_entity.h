#pragma once
// One entry of the conversation list: what the sidebar, the top bar and the menus show of a
// conversation without loading it.
#include <QDateTime>
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

struct ConversationEntity {
    QString id;  // the session id
    QString userId;
    QString title;
    bool pinned = false;
    QDateTime lastMessageAt;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QString> projectId;  // none: the built-in sandbox project

    bool operator==(const ConversationEntity &) const = default;

    ConversationEntity withTitle(QString newTitle) const {
        ConversationEntity copy = *this;
        copy.title = std::move(newTitle);
        return copy;
    }
    ConversationEntity withPinned(bool newPinned) const {
        ConversationEntity copy = *this;
        copy.pinned = newPinned;
        return copy;
    }
    /// "ConversationEntity(id: …, userId: …, …)", fields in declaration order.
    QString toString() const;
};

/// {"id", "user_id", "title", "pinned", "last_message_at", "created_at", "updated_at",
/// "project_id"}; times as UTC ISO-8601 texts, "project_id" null when absent.
void to_json(Json &j, const ConversationEntity &e);

}  // namespace tl
