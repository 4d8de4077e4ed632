/*
 * Scans the ".jsonl" transcripts of one folder for a lower-cased phrase and returns dated excerpts
 * as JSON. executeData orders the files by modification time and hands each line to matchLine,
 * which drops whatever is not dated user or assistant text; a hit is then cut down by excerpt. The
 * search ends when the limit is reached, the files run out or the call is aborted. The remaining
 * methods describe a call or its result for display, and those that read a result go through
 * envelopeData, so they accept it wrapped or bare.
 */
#include "tools/session_search_tool.h"

#include "tool_registry.h"
#include "tools/search_tool_common.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace tl {

SessionSearchTool::SessionSearchTool(SessionsFolderProvider sessionsFolder) : _sessionsFolder(std::move(sessionsFolder)) {}

QString SessionSearchTool::description() const {
    return QStringLiteral(
        "Search the user's past chat conversations for a keyword or phrase. This tool parses session history "
        "structurally and returns ONLY genuine user/assistant messages (date + role + text excerpt); tool outputs, "
        "system notes and other internal content are mechanically excluded.\n\n"
        "Use it WHENEVER the user asks about something they did, discussed, or were told in earlier conversations "
        "(e.g. \"上次出问题时用的什么办法\", \"我跟你聊过几次这个话题\"). NEVER answer such questions from memory — "
        "search first, and if nothing matches, say so honestly; do NOT fabricate a past event.\n\n"
        "Usage:\n"
        "- One call is usually enough. If the first query misses, retry ONCE with a synonym or broader term, then stop "
        "and report what you found (or didn't).\n"
        "- Use `days` to bound time-bound questions to recent history.\n"
        "- Cite the date from the matched entry when answering.");
}

Json SessionSearchTool::parametersSchema() const {
    Json props = Json::object();
    props["query"] = Json{{"type", "string"},
                          {"description", "Case-insensitive substring to find in past user/assistant messages. Keep it "
                                          "short and distinctive (a noun, a variety name, a place)."}};
    props["days"] = Json{{"type", "integer"}, {"description", "Only search entries from the last N days. Default unlimited."}};
    props["limit"] = Json{{"type", "integer"}, {"description", "Max matches to return (default 20, max 50)."}};
    return Json{{"type", "object"}, {"properties", props}, {"required", Json::array({"query"})}, {"additionalProperties", false}};
}

// The needle must already be in lower case, since only the text is lowered here. A needle that is
// not found gives back the whole text, however long.
QString SessionSearchTool::excerpt(const QString &text, const QString &needle) {
    const qsizetype pos = text.toLower().indexOf(needle);
    if (pos < 0 || text.size() <= 320) return text;
    // With 1000 units of text and a 5-unit needle at 400, the cut runs from 240 to 565 and gets
    // "…" at both ends. With the needle at 10 the start is clamped to 0, the end is 175, and only
    // the end is marked.
    const qsizetype start = std::clamp<qsizetype>(pos - 160, 0, text.size());
    const qsizetype end = std::clamp<qsizetype>(pos + needle.size() + 160, 0, text.size());
    QString out = text.mid(start, end - start);
    if (start > 0) out.prepend(QStringLiteral("…"));
    if (end < text.size()) out += QStringLiteral("…");
    return out;
}

namespace {

// One matching message: its UTC day, its role and its full trimmed text, which is not yet cut to
// an excerpt.
struct LineHit {
    QString date;
    QString role;
    QString text;
};

// Absent for a value that is not a string, empty for a blank one; matchLine drops both.
std::optional<QString> textOf(const Json &value) {
    if (!value.is_string()) return std::nullopt;
    return QString::fromStdString(value.get<std::string>()).trimmed();
}

// Tests one transcript line and gives a hit or nothing. A blank line, broken JSON or a value that
// is not an object is passed over without an error, so one damaged line does not end the search.
std::optional<LineHit> matchLine(const QString &line, const QString &needle, const std::optional<QDateTime> &cutoff) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const Json obj = parseJson(trimmed).value_or(Json());
    if (!obj.is_object()) return std::nullopt;
    if (obj.contains("is_meta") && obj["is_meta"] == true) return std::nullopt;
    // A null tool_call_id counts as absent; one with a value marks the entry as tool traffic.
    if (obj.contains("tool_call_id") && !obj["tool_call_id"].is_null()) return std::nullopt;
    const QString stamp = obj.contains("timestamp") && obj["timestamp"].is_string()
                              ? QString::fromStdString(obj["timestamp"].get<std::string>())
                              : QString();
    const QDateTime when = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    // A missing timestamp becomes an empty string, which does not parse. An entry without a usable
    // time is therefore dropped even when no cutoff is set, because a hit needs a date.
    if (!when.isValid()) return std::nullopt;
    if (cutoff && when < *cutoff) return std::nullopt;
    const std::string type = obj.contains("type") && obj["type"].is_string() ? obj["type"].get<std::string>() : std::string();
    std::optional<QString> text;
    if (type == "user") {
        text = obj.contains("content") ? textOf(obj["content"]) : std::nullopt;
    } else if (type == "assistant") {
        // When content_blocks is present it decides alone, and "content" is not consulted even if
        // the blocks hold no text. Blocks of other types are skipped and the text ones are joined
        // by line breaks.
        if (obj.contains("content_blocks")) {
            QStringList parts;
            if (obj["content_blocks"].is_array())
                for (const Json &block : obj["content_blocks"]) {
                    if (!block.is_object() || block.value("type", std::string()) != "text") continue;
                    const QString t = block.contains("text") && block["text"].is_string()
                                          ? QString::fromStdString(block["text"].get<std::string>())
                                          : QString();
                    if (!t.isEmpty()) parts << t;
                }
            text = parts.join(u'\n').trimmed();
        } else if (obj.contains("content")) {
            text = textOf(obj["content"]);
        }
    } else {
        return std::nullopt;
    }
    if (!text || text->isEmpty() || !text->toLower().contains(needle)) return std::nullopt;
    // The day is taken in UTC, so a message stamped 01:30 at +08:00 is listed under the previous
    // day.
    return LineHit{when.toUTC().toString(Qt::ISODate).left(10), QString::fromStdString(type), *text};
}

}  // namespace

QCoro::Task<Json> SessionSearchTool::executeData(Json input) {
    // Fetched once, then polled before each file and each line, so an abort takes effect in the
    // middle of a long transcript.
    const AbortSignalPtr signal = currentToolAbortSignal();
    const QString query = jsonString(input, "query").trimmed();
    if (query.isEmpty()) throw ToolArgumentError(QStringLiteral("query is required"));
    const std::optional<qint64> days = optionalInt(input, "days");
    // A missing or non-numeric limit gives 20; 0 is raised to 1 and 500 is lowered to 50.
    const qint64 limit = std::clamp<qint64>(optionalInt(input, "limit").value_or(20), 1, 50);

    Json matches = Json::array();
    const QString folder = _sessionsFolder ? _sessionsFolder() : QString();
    // Having no folder yet is an ordinary empty result, not an error.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) co_return Json{{"num_matches", 0}, {"matches", matches}};

    QFileInfoList files;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted))
        if (entry.filePath().endsWith(QLatin1String(".jsonl"))) files << entry;
    // The most recently changed files come first, so they fill the limit first. Within a file the
    // lines keep their order from top to bottom.
    std::stable_sort(files.begin(), files.end(),
                     [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    std::optional<QDateTime> cutoff;
    // For 7 days the cutoff lies 604800 seconds back. Without "days" it stays unset and age is not
    // tested.
    if (days) cutoff = QDateTime::currentDateTimeUtc().addSecs(-*days * 24 * 3600);
    const QString needle = query.toLower();

    bool truncated = false;
    // A break in the line loop leaves only that file; this flag carries the decision to the file
    // loop.
    bool stop = false;
    for (const QFileInfo &file : files) {
        if (stop || (signal && signal->aborted())) break;
        QFile f(file.filePath());
        // A file that cannot be opened is skipped and the search goes on with the next.
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
        for (const QString &line : lines) {
            if (signal && signal->aborted()) {
                // An abort keeps the matches found so far and does not mark them as truncated.
                stop = true;
                break;
            }
            const auto hit = matchLine(line, needle, cutoff);
            if (!hit) continue;
            matches.push_back(Json{{"date", hit->date},
                                   {"role", hit->role},
                                   {"excerpt", excerpt(hit->text, needle)},
                                   {"session", file.completeBaseName()}});
            if (qint64(matches.size()) >= limit) {
                // Set as soon as the limit is reached, without looking further: it says that the
                // search stopped there, not that more matches are known.
                truncated = true;
                stop = true;
                break;
            }
        }
    }
    Json data = Json::object();
    // The count has to be taken before the array is moved away on the next statement.
    data["num_matches"] = qint64(matches.size());
    data["matches"] = std::move(matches);
    if (truncated) data["truncated"] = true;
    co_return data;
}

bool SessionSearchTool::isResultTruncated(const Json &envelope) const {
    const Json &data = envelopeData(envelope);
    return data.is_object() && data.contains("truncated") && data["truncated"] == true;
}

std::optional<QString> SessionSearchTool::renderToolUseMessage(const Json &input, bool) const {
    return QStringLiteral("query: \"") + jsonString(input, "query") + u'"';
}

std::optional<QString> SessionSearchTool::getToolUseSummary(const Json &input) const {
    const QString query = jsonString(input, "query");
    if (query.isEmpty()) return std::nullopt;
    return query;
}

std::optional<QString> SessionSearchTool::getActivityDescription(const Json &input) const {
    // Builds on getToolUseSummary, so an empty query gives the general wording instead of a
    // sentence with no object.
    const auto summary = getToolUseSummary(input);
    return summary ? QStringLiteral("Searching past conversations for ") + *summary
                   : QStringLiteral("Searching past conversations");
}

std::optional<ToolCardResult> SessionSearchTool::buildToolResultCard(const Json &data, bool) const {
    const qint64 n = jsonInt(envelopeData(data), "num_matches");
    ToolCardResult card;
    card.summary = QStringLiteral("Recalled ") + QString::number(n) + QStringLiteral(" past ") +
                   (n == 1 ? QStringLiteral("message") : QStringLiteral("messages"));
    return card;
}

}  // namespace tl
