/*
 * Turns a task entry into the JSON object of its file and back, and makes new ids and
 * path-friendly names. Writing leaves out unset or empty optional parts and reading gives those
 * their defaults again, so the two directions must change together. The status passes through a
 * pair of functions that have to agree on the same three words.
 */
#include "services/todos/todo_entry.h"

#include <QRandomGenerator>

namespace tl {

QString todoStatusWire(TodoStatus status) {
    switch (status) {
    case TodoStatus::pending: return QStringLiteral("pending");
    case TodoStatus::inProgress: return QStringLiteral("in_progress");
    case TodoStatus::completed: return QStringLiteral("completed");
    }
    // Reached only with a value that is none of the enumerators, for example after a cast from an
    // integer.
    return QStringLiteral("pending");
}

std::optional<TodoStatus> todoStatusFromWire(const QString &wire) {
    if (wire == u"pending") return TodoStatus::pending;
    if (wire == u"in_progress") return TodoStatus::inProgress;
    if (wire == u"completed") return TodoStatus::completed;
    return std::nullopt;
}

bool TodoEntry::isInternal() const {
    if (!metadata.is_object()) return false;
    auto it = metadata.find("_internal");
    // The string "true" or the number 1 does not mark a task as internal; the value must be a JSON
    // true.
    return it != metadata.end() && it->is_boolean() && it->get<bool>();
}

Json TodoEntry::toJson() const {
    Json out = Json::object();
    out["id"] = id;
    out["subject"] = subject;
    out["description"] = description;
    if (activeForm) out["activeForm"] = *activeForm;
    out["status"] = todoStatusWire(status);
    if (owner) out["owner"] = *owner;
    if (!blocks.isEmpty()) out["blocks"] = blocks;
    if (!blockedBy.isEmpty()) out["blockedBy"] = blockedBy;
    if (metadata.is_object() && !metadata.empty()) out["metadata"] = metadata;
    out["createdAt"] = createdAt.toMSecsSinceEpoch();
    out["updatedAt"] = updatedAt.toMSecsSinceEpoch();
    return out;
}

namespace {
QStringList todoTextList(const Json &json, const char *key) {
    QStringList out;
    auto it = json.find(key);
    if (it == json.end() || !it->is_array()) return out;
    // Other elements are skipped without failing the read: ["a", 3, "b"] gives a and b.
    for (const auto &e : *it)
        if (e.is_string()) out << fromStd(e.get<std::string>());
    return out;
}
}  // namespace

std::optional<TodoEntry> TodoEntry::fromJson(const Json &json) {
    if (!json.is_object()) return std::nullopt;
    // An empty id, subject or description passes, but a missing, null or non-string one rejects
    // the whole entry.
    for (const char *key : {"id", "subject", "description", "status"}) {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
    }
    const auto status = todoStatusFromWire(jsonString(json, "status"));
    if (!status) return std::nullopt;
    TodoEntry entry;
    entry.id = jsonString(json, "id");
    entry.subject = jsonString(json, "subject");
    entry.description = jsonString(json, "description");
    entry.activeForm = jsonOptString(json, "activeForm");
    entry.status = *status;
    entry.owner = jsonOptString(json, "owner");
    entry.blocks = todoTextList(json, "blocks");
    entry.blockedBy = todoTextList(json, "blockedBy");
    if (auto it = json.find("metadata"); it != json.end() && it->is_object()) entry.metadata = *it;
    // Read once, so an entry that lacks both times gets the same instant for each. A time stored
    // as a string or a fraction counts as lacking.
    const QDateTime now = QDateTime::currentDateTime();
    auto timeOf = [&](const char *key) {
        auto it = json.find(key);
        if (it != json.end() && it->is_number_integer()) return QDateTime::fromMSecsSinceEpoch(it->get<qint64>());
        return now;
    };
    entry.createdAt = timeOf("createdAt");
    entry.updatedAt = timeOf("updatedAt");
    return entry;
}

QString generateTodoId() {
    static const QString alphabet = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz");
    QString id(QLatin1Char('o'));
    // 252 is the largest multiple of 36 below 256: higher bytes would bias the draw.
    while (id.size() < 9) {
        const quint32 byte = QRandomGenerator::system()->generate() & 0xFF;
        // Byte 251 gives 251 % 36 = 35, the letter z; 252 to 255 would give 0 to 3 once more, so
        // they are drawn again.
        if (byte >= 252) continue;
        id += alphabet.at(byte % 36);
    }
    return id;
}

QString sanitizeTaskPathComponent(const QString &text) {
    QString out = text;
    // Works on UTF-16 units, so the length is kept and a character made of two units becomes two
    // dashes. Different texts can meet: "a/b" and "a.b" both give "a-b".
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!ok) c = QLatin1Char('-');
    }
    return out;
}

}  // namespace tl
