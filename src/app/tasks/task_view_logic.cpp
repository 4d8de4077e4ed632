#include "app/tasks/task_view_logic.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>

#include "tasks/dream/dream_task.h"
#include "tasks/local_agent/agent_tool_result.h"
#include "tool.h"
#include "tool_registry.h"
#include "utils/text.h"
#include "utils/json_parse.h"

namespace tl {

namespace {

// Adds a plain s for any count but 1, so 0 gives "0 lines"; words with another plural form cannot
// go through here.
QString taskViewPlural(qint64 n, const QString &word) { return QString::number(n) + QLatin1Char(' ') + word + (n == 1 ? "" : "s"); }

}  // namespace

// Under a minute the seconds are cut, from a minute on they are rounded: 59999 gives "59s" but
// 119500 gives "2m 0s". From a day on the seconds are left out.
QString formatTaskDuration(qint64 ms) {
    if (ms < 60000) {
        if (ms == 0) return QStringLiteral("0s");
        if (ms < 0) return QString::number(double(ms) / 1000.0, 'f', 1) + QLatin1Char('s');
        return QString::number(ms / 1000) + QLatin1Char('s');
    }
    // Rounding can give 60, which the checks below carry upward in order. For 3599500, s is 60 and
    // m is 59; s becomes 0, m becomes 60 and then 0, and h becomes 1, giving "1h 0m 0s". Another
    // order of checks could leave a 60 or a 24 in the text.
    qint64 s = std::llround(double(ms % 60000) / 1000.0);
    qint64 m = (ms % 3600000) / 60000;
    qint64 h = (ms % 86400000) / 3600000;
    qint64 d = ms / 86400000;
    if (s == 60) {
        s = 0;
        ++m;
    }
    if (m == 60) {
        m = 0;
        ++h;
    }
    if (h == 24) {
        h = 0;
        ++d;
    }
    if (d > 0) return QStringLiteral("%1d %2h %3m").arg(d).arg(h).arg(m);
    if (h > 0) return QStringLiteral("%1h %2m %3s").arg(h).arg(m).arg(s);
    if (m > 0) return QStringLiteral("%1m %2s").arg(m).arg(s);
    return QString::number(s) + QLatin1Char('s');
}

// A final newline makes split return an extra empty string. Such strings are removed before the
// cut to 10, so they do not push real lines out; empty lines in the middle stay. Empty text gives
// an empty list.
QStringList lastOutputLines(const QString &text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    if (lines.size() > 10) lines = lines.mid(lines.size() - 10);
    return lines;
}

OutputTail readOutputTail(const QString &path) {
    OutputTail tail;
    if (path.isEmpty()) return tail;
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return tail;
    const qint64 size = file.size();
    // A file of 20000 bytes is read from offset 11808, one of 8192 or fewer from its start.
    if (size > 8192 && !file.seek(size - 8192)) return tail;
    const QByteArray bytes = file.read(8192);
    // QFile::read cannot report an error itself, so a null result counts as a failure when the
    // file has content. The tail then keeps size 0.
    if (bytes.isNull() && size > 0) return tail;
    // A cut inside a character decodes as replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8);
    tail.text = decoder(bytes);
    tail.size = size;
    return tail;
}

QString outputTailNote(int linesShown, const OutputTail &tail) {
    QString note = QStringLiteral("Showing ") + taskViewPlural(linesShown, QStringLiteral("line"));
    if (tail.text.size() < tail.size) note += QStringLiteral(" of ") + formatByteSize(tail.size);
    return note;
}

// Taken by value, so the caller's order stays as it was. Tasks in the same group with equal start
// times keep their incoming order. The pointers are dereferenced unchecked and must not be null.
std::vector<TaskStatePtr> sortBackgroundTasks(std::vector<TaskStatePtr> tasks) {
    std::stable_sort(tasks.begin(), tasks.end(), [](const TaskStatePtr &a, const TaskStatePtr &b) {
        const bool ra = a->status == TaskStatus::Running;
        const bool rb = b->status == TaskStatus::Running;
        if (ra != rb) return ra;
        return a->startTime > b->startTime;
    });
    return tasks;
}

QString backgroundStatusLabel(TaskStatus status) {
    // There is no default case, so compilers that check enum switches can point out a status added
    // later.
    switch (status) {
    case TaskStatus::Pending: return QStringLiteral("Pending");
    case TaskStatus::Running: return QStringLiteral("Running");
    case TaskStatus::Completed: return QStringLiteral("Done");
    case TaskStatus::Failed: return QStringLiteral("Failed");
    case TaskStatus::Killed: return QStringLiteral("Stopped");
    }
    return {};
}

QString backgroundTypeIcon(TaskType type) {
    switch (type) {
    case TaskType::Dream: return QStringLiteral("sparkles");
    case TaskType::LocalAgent: return QStringLiteral("person");
    case TaskType::LocalBash: return QStringLiteral("terminal");
    case TaskType::LocalWorkflow: return QStringLiteral("tree");
    default: return QStringLiteral("circle");
    }
}

QString agentSummaryLine(TaskStatus status, qint64 elapsedMs, qint64 tokens, qint64 toolUses) {
    QStringList parts;
    if (status == TaskStatus::Completed) parts << QStringLiteral("Completed");
    else if (status == TaskStatus::Failed) parts << QStringLiteral("Failed");
    else if (status == TaskStatus::Killed) parts << QStringLiteral("Stopped");
    // formatTaskDuration would print a negative time with its sign, so it is raised to 0 first. A
    // completed run with 65000 ms, 1200 tokens and 1 tool use gives "Completed · 1m 5s · 1200
    // tokens · 1 tool".
    parts << formatTaskDuration(std::max<qint64>(0, elapsedMs));
    if (tokens > 0) parts << QString::number(tokens) + QStringLiteral(" tokens");
    if (toolUses > 0) parts << taskViewPlural(toolUses, QStringLiteral("tool"));
    return parts.join(QStringLiteral(" · "));
}

QString clipAgentPrompt(const QString &prompt) {
    if (prompt.size() <= 300) return prompt;
    return prompt.left(297) + QStringLiteral("…");
}

// An empty user-facing name also falls back to toolName, while an empty or absent message only
// drops the parentheses. The lookup sits inside the try, so an exception from it is handled like
// one from the tool.
QString renderAgentActivity(const ToolActivity &activity, const ToolRegistry *registry) {
    if (!registry) return activity.toolName;
    try {
        const AiToolPtr tool = registry->lookup(activity.toolName);
        if (!tool) return activity.toolName;
        const QString name = tool->userFacingName(activity.input);
        if (name.isEmpty()) return activity.toolName;
        const std::optional<QString> message = tool->renderToolUseMessage(activity.input, false);
        if (message && !message->isEmpty()) return name + QLatin1Char('(') + *message + QLatin1Char(')');
        return name;
    } catch (...) {
        // A tool that cannot describe this input still gets its line.
        return activity.toolName;
    }
}

DreamDetailLines dreamDetailLines(const DreamTaskState &state) {
    DreamDetailLines out;
    out.header = QStringLiteral("Reviewing ") + taskViewPlural(state.sessionsReviewing, QStringLiteral("session"));
    const qsizetype files = state.filesTouched.size();
    if (files > 0) out.header += QStringLiteral(" · ") + taskViewPlural(files, QStringLiteral("file")) + QStringLiteral(" touched");
    std::vector<DreamTurn> kept;
    // Dropping turns with neither text nor tool uses first means that the limit of six and the
    // count of earlier turns cover only turns that could be shown.
    for (const DreamTurn &turn : state.turns)
        if (!turn.text.isEmpty() || turn.toolUseCount != 0) kept.push_back(turn);
    if (kept.empty()) {
        out.emptyText = state.status == TaskStatus::Running ? QStringLiteral("Starting…") : QStringLiteral("(no text output)");
        return out;
    }
    size_t first = 0;
    if (kept.size() > 6) {
        // With 9 kept turns, first is 3: the note reads "(3 earlier turns)" and the loop shows the
        // last six in their stored order.
        first = kept.size() - 6;
        out.hiddenNote = QLatin1Char('(') + taskViewPlural(qint64(first), QStringLiteral("earlier turn")) + QLatin1Char(')');
    }
    for (size_t i = first; i < kept.size(); ++i)
        out.turns << (kept[i].text.isEmpty() ? QStringLiteral("(%1 tool uses)").arg(kept[i].toolUseCount) : kept[i].text);
    return out;
}

QString todoPillLabel(const std::vector<TodoEntry> &list) {
    const qsizetype running = std::count_if(list.begin(), list.end(), [](const TodoEntry &e) { return e.status == TodoStatus::inProgress; });
    QString label = QString::number(list.size()) + QStringLiteral(" tasks");
    if (running >= 1) label += QStringLiteral(" · ") + QString::number(running) + QStringLiteral(" running");
    return label;
}

QString todoSummary(const std::vector<TodoEntry> &list) {
    int done = 0, active = 0, open = 0;
    for (const TodoEntry &e : list) {
        if (e.status == TodoStatus::completed) ++done;
        else if (e.status == TodoStatus::inProgress) ++active;
        else ++open;
    }
    return QStringLiteral("%1 tasks · %2 done · %3 in progress · %4 open").arg(list.size()).arg(done).arg(active).arg(open);
}

// An id that matches no entry of the list does not block, so removing an entry frees those waiting
// for it. An id repeated in blockedBy is repeated in the result.
QStringList openBlockers(const TodoEntry &entry, const std::vector<TodoEntry> &list) {
    QStringList out;
    for (const QString &id : entry.blockedBy) {
        const bool open = std::any_of(list.begin(), list.end(),
                                      [&](const TodoEntry &e) { return e.id == id && e.status != TodoStatus::completed; });
        if (open) out << id;
    }
    return out;
}

TodoPriority prioritizeTodos(const std::vector<TodoEntry> &list, const QHash<QString, QDateTime> &stamps, const QDateTime &now) {
    TodoPriority out;
    // Up to ten entries come back in the list's own order, without grouping and without a look at
    // the stamps.
    if (list.size() <= 10) {
        out.visible = list;
        return out;
    }
    std::vector<TodoEntry> recent, active, pending, stale;
    for (const TodoEntry &e : list) {
        switch (e.status) {
        case TodoStatus::completed: {
            const auto it = stamps.constFind(e.id);
            // A completion without a stamp counts as old. An age of 29999 ms is still fresh and
            // 30000 is not, so the result can change with time even when the list does not.
            const bool fresh = it != stamps.constEnd() && it->msecsTo(now) < 30000;
            (fresh ? recent : stale).push_back(e);
            break;
        }
        case TodoStatus::inProgress: active.push_back(e); break;
        case TodoStatus::pending: pending.push_back(e); break;
        }
    }
    // Blockers are looked up in the whole list, not in pending alone, since an entry in progress
    // blocks as well.
    std::stable_sort(pending.begin(), pending.end(), [&](const TodoEntry &a, const TodoEntry &b) {
        const bool ba = !openBlockers(a, list).isEmpty();
        const bool bb = !openBlockers(b, list).isEmpty();
        if (ba != bb) return !ba;
        return a.createdAt < b.createdAt;
    });
    std::vector<TodoEntry> ordered;
    for (auto *group : {&recent, &active, &pending, &stale}) ordered.insert(ordered.end(), group->begin(), group->end());
    // This relies on the list having more than ten entries and on each landing in one of the four
    // groups. A status without a case in the switch above would be dropped and could make begin()
    // + 10 run past the end.
    out.visible.assign(ordered.begin(), ordered.begin() + 10);
    int hiddenActive = 0, hiddenPending = 0, hiddenDone = 0;
    for (size_t i = 10; i < ordered.size(); ++i) {
        if (ordered[i].status == TodoStatus::inProgress) ++hiddenActive;
        else if (ordered[i].status == TodoStatus::pending) ++hiddenPending;
        else ++hiddenDone;
    }
    QStringList parts;
    if (hiddenActive > 0) parts << QString::number(hiddenActive) + QStringLiteral(" in progress");
    if (hiddenPending > 0) parts << QString::number(hiddenPending) + QStringLiteral(" pending");
    if (hiddenDone > 0) parts << QString::number(hiddenDone) + QStringLiteral(" completed");
    // At least one entry is hidden here, so parts is not empty. Two hidden pending entries and one
    // completed give " … +2 pending, 1 completed".
    out.overflow = QStringLiteral(" … +") + parts.join(QStringLiteral(", "));
    return out;
}

// A status string in the data wins over ok and error, whatever it says. Without it, a false ok or
// the mere presence of error, even as null, means failure; data with neither counts as running.
QString subagentStatus(const std::optional<Json> &resultData) {
    if (!resultData || !resultData->is_object()) return QStringLiteral("running");
    const Json &data = *resultData;
    if (const auto it = data.find("status"); it != data.end() && it->is_string())
        return QString::fromStdString(it->get<std::string>());
    const auto ok = data.find("ok");
    const auto error = data.find("error");
    const bool failed = (ok != data.end() && ok->is_boolean() && !ok->get<bool>()) || error != data.end();
    if (failed) {
        QString text;
        if (error != data.end() && !error->is_null())
            text = error->is_string() ? QString::fromStdString(error->get<std::string>()) : QString::fromStdString(error->dump());
        // The search is case-sensitive: an error of "Interrupted" gives "killed". An error that is
        // not a string is searched in its dumped JSON form; a missing or null one leaves text
        // empty and gives "failed".
        const bool killed = text.contains(QLatin1String("Interrupt")) || text.contains(QLatin1String("Abort"))
                            || text.contains(QLatin1String("cancel"));
        return killed ? QStringLiteral("killed") : QStringLiteral("failed");
    }
    return QStringLiteral("running");
}

QString subagentStatusLabel(const QString &status) {
    if (status == QLatin1String("completed")) return QStringLiteral("Done");
    if (status == QLatin1String("failed")) return QStringLiteral("Failed");
    if (status == QLatin1String("killed")) return QStringLiteral("Stopped");
    // Status words not listed above, "async_launched" among them, read as Running.
    return QStringLiteral("Running");
}

// Thousands are the largest unit, so 1000000 gives "1000.0k".
QString formatAgentTokens(qint64 n) {
    if (n > 999) return QString::number(double(n) / 1000.0, 'f', 1) + QLatin1Char('k');
    return QString::number(n);
}

std::optional<QString> subagentStatsLabel(const std::optional<Json> &resultData) {
    if (!resultData || !resultData->is_object()) return std::nullopt;
    const Json &data = *resultData;
    const auto status = data.find("status");
    if (status == data.end() || !status->is_string() || status->get<std::string>() != "completed") return std::nullopt;
    // Only JSON integers count: a missing key, a string or a fraction leaves its part out, while 0
    // is shown, as in "0 tool uses".
    auto integer = [&](const char *key) -> std::optional<qint64> {
        const auto it = data.find(key);
        if (it == data.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<qint64>();
    };
    QStringList parts;
    if (const auto n = integer("tool_uses")) parts << QString::number(*n) + (*n == 1 ? QStringLiteral(" tool use") : QStringLiteral(" tool uses"));
    if (const auto t = integer("total_tokens")) parts << formatAgentTokens(*t) + QStringLiteral(" tokens");
    // Rounded and not split into minutes: 1500 gives "2s" and 90000 gives "90s".
    if (const auto m = integer("duration_ms")) parts << QString::number(std::llround(double(*m) / 1000.0)) + QLatin1Char('s');
    if (parts.isEmpty()) return std::nullopt;
    return parts.join(QStringLiteral(" · "));
}

// ok stays false until the whole file has been read and decoded, so a caller can tell an
// unreadable transcript from an empty one, which gives ok with lineCount 0.
SidechainRead readSidechainFile(const QString &path) {
    SidechainRead read;
    if (path.isEmpty()) return read;
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return read;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return read;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    if (decoder.hasError()) return read;  // malformed UTF-8 counts as a failed read
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        // Counted before parsing, so lineCount can exceed the number of messages.
        ++read.lineCount;
        try {
            const Json object = parseJsonOrThrow(line);
            if (!object.is_object()) continue;
            if (MessagePtr message = Message::fromJson(object)) read.messages.push_back(std::move(message));
        } catch (...) {
            // A broken line is counted and skipped.
        }
    }
    read.ok = true;
    return read;
}

bool inferSubagentCompleted(const MessageList &messages) {
    if (messages.empty()) return false;
    const auto *assistant = messages.back()->as<AssistantMessage>();
    if (!assistant) return false;
    bool text = false;
    for (const ContentBlock &block : assistant->contentBlocks) {
        // One tool call rules the message out even next to text, because a run that ends there is
        // still waiting for the tool's result.
        if (block.as<ToolUseBlock>()) return false;
        if (block.as<TextBlock>()) text = true;
    }
    return text;
}

}  // namespace tl
