#include "utils/hooks/executors/async_hook_registry.h"

#include <QUuid>

#include "utils/task_notification_sink.h"
#include "utils/hooks/executors/hook_shell_services.h"
#include "utils/json.h"

namespace tl {

HookUserMessage HookUserMessage::make(const QString &content, bool isMeta) {
    return {QUuid::createUuid().toString(QUuid::WithoutBraces), QDateTime::currentDateTimeUtc(), content, isMeta};
}

namespace {
std::vector<PendingAsyncHookPtr> &pending() {
    static std::vector<PendingAsyncHookPtr> records;  // insertion order
    return records;
}
QString reminder(const QString &text) {
    return QStringLiteral("<system-reminder>\n") + text + QStringLiteral("\n</system-reminder>");
}
}  // namespace

void registerPendingAsyncHook(PendingAsyncHookPtr record) {
    for (auto &r : pending()) {
        if (r->id == record->id) {
            r = std::move(record);
            return;
        }
    }
    pending().push_back(std::move(record));
}

void completePendingAsyncHook(const QString &id, int exitCode, bool killed) {
    PendingAsyncHookPtr record;
    for (const auto &r : pending()) {
        if (r->id == id) record = r;
    }
    if (!record) return;
    record->exitCode = exitCode;
    record->killed = killed;
    if (record->hookEvent == HookEvent::sessionStart) {
        if (const auto &invalidate = hookShellServices().invalidateSessionEnvCache) invalidate();
    }
    if (record->asyncRewake && exitCode == 2 && !killed) {
        QString text = record->stderrText.trimmed();
        if (text.isEmpty()) text = record->stdoutText.trimmed();
        deliverTaskNotification(record->sessionId, reminder(QStringLiteral("Stop hook blocking error from command \"") +
                                                            record->command + QStringLiteral("\": ") + text));
    }
}

std::vector<HookUserMessage> drainAsyncHookResponses(const QString &sessionId) {
    std::vector<HookUserMessage> messages;
    if (pending().empty()) return messages;
    std::vector<PendingAsyncHookPtr> kept;
    for (const auto &record : pending()) {
        const bool finished = record->exitCode.has_value() || record->killed;
        if (record->sessionId != sessionId || !finished) {
            kept.push_back(record);
            continue;
        }
        if (record->killed) continue;
        for (const auto &line : record->stdoutText.split(QLatin1Char('\n'))) {
            const QString t = line.trimmed();
            if (!t.startsWith(QLatin1Char('{'))) continue;
            const auto obj = parseJson(t);
            if (!obj || !obj->is_object() || obj->contains("async")) continue;
            // Values of another type are passed over: a hook's odd output must not fail the call.
            if (auto m = obj->find("systemMessage"); m != obj->end() && m->is_string() && !m->get<std::string>().empty())
                messages.push_back(HookUserMessage::make(reminder(fromStd(m->get<std::string>())), true));
            if (auto s = obj->find("hookSpecificOutput"); s != obj->end() && s->is_object()) {
                if (auto c = s->find("additionalContext"); c != s->end() && c->is_string() && !c->get<std::string>().empty())
                    messages.push_back(HookUserMessage::make(reminder(fromStd(c->get<std::string>())), true));
            }
            break;
        }
    }
    pending() = std::move(kept);
    return messages;
}

void clearPendingAsyncHooks(const QString &sessionId) {
    auto &records = pending();
    records.erase(std::remove_if(records.begin(), records.end(), [&](const auto &r) { return r->sessionId == sessionId; }),
                  records.end());
}

std::vector<PendingAsyncHookPtr> pendingAsyncHooks() { return pending(); }

void resetAsyncHookRegistryForTesting() {
    pending().clear();
}

}  // namespace tl
