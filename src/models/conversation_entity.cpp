/*
 * Turns a conversation list entry into a one-line text and into JSON. Both outputs send their
 * times through one shared helper, so a moment reads the same in either.
 */
#include "models/conversation_entity.h"

#include "types/timestamp.h"

namespace tl {

namespace {
QString conversationTimeText(const QDateTime &t) { return Timestamp::fromDateTime(t).toIso8601(); }
}  // namespace

QString ConversationEntity::toString() const {
    // One arg() call with all the values fills the placeholders in a single pass, so a title
    // holding "%1" is printed as it is.
    return QStringLiteral("ConversationEntity(id: %1, userId: %2, title: %3, pinned: %4, lastMessageAt: %5, "
                          "createdAt: %6, updatedAt: %7, projectId: %8)")
        .arg(id, userId, title, pinned ? QStringLiteral("true") : QStringLiteral("false"),
             conversationTimeText(lastMessageAt), conversationTimeText(createdAt), conversationTimeText(updatedAt),
             projectId.value_or(QStringLiteral("null")));
}

void to_json(Json &j, const ConversationEntity &e) {
    j = Json::object();
    j["id"] = toStd(e.id);
    j["user_id"] = toStd(e.userId);
    j["title"] = toStd(e.title);
    j["pinned"] = e.pinned;
    j["last_message_at"] = toStd(conversationTimeText(e.lastMessageAt));
    j["created_at"] = toStd(conversationTimeText(e.createdAt));
    j["updated_at"] = toStd(conversationTimeText(e.updatedAt));
    // Both branches are made Json so that the conditional has one type.
    j["project_id"] = e.projectId ? Json(toStd(*e.projectId)) : Json(nullptr);
}

}  // namespace tl
