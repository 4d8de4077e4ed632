#include "types/attachment.h"

#include "types/json_read.h"

namespace tl {

namespace {

template <typename T>
QString kindType(const T &) {
    return QString::fromUtf8(T::kType);
}
QString kindType(const TextAttachment &a) { return a.type; }

Json kindJson(const TextAttachment &a) {
    Json j = Json::object();
    j["type"] = a.type;
    j["content"] = a.content;
    return j;
}
Json kindJson(const NestedMemoryAttachment &a) {
    Json j = Json::object();
    j["type"] = NestedMemoryAttachment::kType;
    j["content"] = a.content;
    return j;
}
Json kindJson(const LspDiagnosticsAttachment &a) {
    Json j = Json::object();
    j["type"] = LspDiagnosticsAttachment::kType;
    j["content"] = a.content;
    return j;
}
Json kindJson(const PlanModeAttachment &a) {
    Json j = Json::object();
    j["type"] = PlanModeAttachment::kType;
    j["reminder_type"] = a.reminderType;
    j["plan_file_path"] = a.planFilePath;
    j["plan_exists"] = a.planExists;
    return j;
}
Json kindJson(const PlanModeReentryAttachment &a) {
    Json j = Json::object();
    j["type"] = PlanModeReentryAttachment::kType;
    j["plan_file_path"] = a.planFilePath;
    return j;
}
Json kindJson(const PlanModeExitAttachment &a) {
    Json j = Json::object();
    j["type"] = PlanModeExitAttachment::kType;
    j["plan_file_path"] = a.planFilePath;
    j["plan_exists"] = a.planExists;
    return j;
}
Json kindJson(const McpInstructionsDeltaAttachment &a) {
    Json j = Json::object();
    j["type"] = McpInstructionsDeltaAttachment::kType;
    j["added_names"] = a.addedNames;
    j["added_blocks"] = a.addedBlocks;
    j["removed_names"] = a.removedNames;
    return j;
}
Json kindJson(const OutputTokenUsageAttachment &a) {
    Json j = Json::object();
    j["type"] = OutputTokenUsageAttachment::kType;
    j["turn"] = a.turn;
    j["session"] = a.session;
    if (a.budget) j["budget"] = *a.budget;
    return j;
}
Json kindJson(const TaskReminderAttachment &a) {
    Json tasks = Json::array();
    for (const auto &t : a.tasks) {
        Json task = Json::object();
        task["id"] = t.id;
        task["status"] = t.status;
        task["subject"] = t.subject;
        tasks.push_back(std::move(task));
    }
    Json j = Json::object();
    j["type"] = TaskReminderAttachment::kType;
    j["tasks"] = std::move(tasks);
    return j;
}

}  // namespace

QString Attachment::type() const {
    return std::visit([](const auto &k) { return kindType(k); }, _kind);
}

Json Attachment::toJson() const {
    return std::visit([](const auto &k) { return kindJson(k); }, _kind);
}

Attachment Attachment::fromJson(const Json &object) {
    using namespace jsonread;
    requireObject(object, QStringLiteral("an attachment"));
    const std::optional<QString> type = optString(object, "type");

    if (type == QLatin1String(TaskReminderAttachment::kType)) {
        TaskReminderAttachment a;
        if (const Json *tasks = optList(object, "tasks")) {
            for (const auto &e : *tasks) {
                if (!e.is_object()) continue;  // stray entries are dropped, not fatal
                TaskReminderTask task;
                task.id = stringOr(e, "id", QString());
                task.status = stringOr(e, "status", QStringLiteral("pending"));
                task.subject = stringOr(e, "subject", QString());
                a.tasks.push_back(std::move(task));
            }
        }
        return a;
    }
    if (type == QLatin1String(OutputTokenUsageAttachment::kType)) {
        OutputTokenUsageAttachment a;
        a.turn = optTruncatedNumber(object, "turn").value_or(0);
        a.session = optTruncatedNumber(object, "session").value_or(0);
        a.budget = optTruncatedNumber(object, "budget");
        return a;
    }
    if (type == QLatin1String(McpInstructionsDeltaAttachment::kType)) {
        McpInstructionsDeltaAttachment a;
        a.addedNames = stringList(object, "added_names");
        a.addedBlocks = stringList(object, "added_blocks");
        a.removedNames = stringList(object, "removed_names");
        return a;
    }
    if (type == QLatin1String(LspDiagnosticsAttachment::kType)) {
        return LspDiagnosticsAttachment{stringOr(object, "content", QString())};
    }
    if (type == QLatin1String(NestedMemoryAttachment::kType)) {
        return NestedMemoryAttachment{stringOr(object, "content", QString())};
    }
    if (type == QLatin1String(PlanModeAttachment::kType)) {
        PlanModeAttachment a;
        const Json *reminder = present(object, "reminder_type");
        const bool sparse = reminder && reminder->is_string() && reminder->get<std::string>() == "sparse";
        a.reminderType = sparse ? QStringLiteral("sparse") : QStringLiteral("full");
        a.planFilePath = stringOr(object, "plan_file_path", QString());
        a.planExists = boolOr(object, "plan_exists");
        return a;
    }
    if (type == QLatin1String(PlanModeReentryAttachment::kType)) {
        return PlanModeReentryAttachment{stringOr(object, "plan_file_path", QString())};
    }
    if (type == QLatin1String(PlanModeExitAttachment::kType)) {
        PlanModeExitAttachment a;
        a.planFilePath = stringOr(object, "plan_file_path", QString());
        a.planExists = boolOr(object, "plan_exists");
        return a;
    }
    TextAttachment a;
    a.type = type.value_or(QStringLiteral("text"));
    a.content = stringOr(object, "content", QString());
    return a;
}

}  // namespace tl
