#include "services/sync/session_store/session_transcript_io.h"

#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>
#include <QVarLengthArray>
#include <QSaveFile>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QThreadPool>

#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <numeric>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <io.h>
#endif

#include "types/json_read.h"
#include "types/message.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/json_dom.h"
#include "utils/json_parse.h"
#include "utils/log.h"
#include "utils/xml.h"

namespace tl {

FileStamp fileStamp(const QString &path) {
    FileStamp stamp;
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return stamp;
    stamp.size = qint64(st.st_size);
    stamp.mtimeUs = qint64(st.st_mtim.tv_sec) * 1'000'000 + qint64(st.st_mtim.tv_nsec) / 1000;
    stamp.ctimeUs = qint64(st.st_ctim.tv_sec) * 1'000'000 + qint64(st.st_ctim.tv_nsec) / 1000;
#else
    const QFileInfo info(path);
    if (!info.isFile()) return stamp;
    stamp.size = info.size();
    stamp.mtimeUs = info.lastModified().toMSecsSinceEpoch() * 1000;
    stamp.ctimeUs = info.metadataChangeTime().toMSecsSinceEpoch() * 1000;
#endif
    stamp.exists = true;
    return stamp;
}

// ---- One line into its message ----
namespace {

using simdjson::dom::element;
using Type = simdjson::dom::element_type;

/// The line breaks its format; why does not matter, the line is skipped.
struct LineRefused {};

/// Whether the bytes are all ASCII, eight at a time.
bool isAscii(std::string_view bytes) {
    quint64 any = 0;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        quint64 x;
        std::memcpy(&x, bytes.data() + i, sizeof x);
        any |= x;
    }
    for (; i < bytes.size(); ++i) any |= uchar(bytes[i]);
    return !(any & 0x8080808080808080ULL);
}

/// The texts of the last few ids and names read: a line's parent is mostly the line before it,
/// a result answers a call just before it and a few tools do most of the work. A text read again
/// shares the string read before instead of converting a copy of its own for every line. Only
/// plain ASCII texts are kept, compared with the bytes as Latin-1, so no copy of the bytes is kept
/// beside them.
class RecentTexts {
public:
    QString text(std::string_view bytes) {
        const QLatin1StringView latin1(bytes.data(), qsizetype(bytes.size()));
        // Newest first: a parent or a call answered is nearly always the text read last.
        for (size_t back = 1; back <= _entries.size(); ++back) {
            const QString &entry = _entries[(_next + _entries.size() - back) % _entries.size()];
            if (entry.isNull()) break;  // the ring fills in order: the older places are unused too
            if (entry == latin1) return entry;  // an ASCII text equal to the bytes: they are ASCII too
        }
        return fresh(bytes);
    }
    /// A text not read before (a line's own id), kept for the lines after it without looking
    /// for it among the recent ones.
    QString fresh(std::string_view bytes) {
        // Ids are plain ASCII, which widens to UTF-16 as Latin-1 does without going through the
        // UTF-8 decoder; anything else is decoded as UTF-8.
        if (bytes.empty() || !isAscii(bytes)) return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
        QString &entry = _entries[_next];
        _next = (_next + 1) % _entries.size();
        entry = QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
        return entry;
    }

private:
    std::array<QString, 8> _entries;
    size_t _next = 0;
};

/// The place of a key among the 64 bits of a line's key mark.
constexpr unsigned lineKeyPlace(std::string_view key) {
    const size_t mix = key.empty() ? 0 : key.size() * 7 + uchar(key.front()) + uchar(key.back()) * 3;
    return unsigned(mix & 63);
}

/// A key a reader asks for, its place worked out when the program is compiled: a reader asks for
/// some twenty keys of every line, most of them absent, and the mark settles those at once.
struct LineKey {
    std::string_view name;
    unsigned place;
    consteval LineKey(const char *text) : name(text), place(lineKeyPlace(name)) {}  // NOLINT: implicit
};

/// The fields of one object. A repeated key reads as its last value, as in a decoded Json.
class LineFields {
public:
    explicit LineFields(simdjson::dom::object object, RecentTexts *recent = nullptr) : recent(recent) {
        for (const simdjson::dom::key_value_pair field : object) {
            const unsigned place = lineKeyPlace(field.key);
            _lastAt[place] = int(_fields.size());
            _keys |= quint64(1) << place;
            _fields.append({field.key, field.value});
        }
    }
    /// Where ids and names read from these fields are shared; none reads each on its own.
    RecentTexts *recent;
    /// The value under `key`, including null; none when the key is absent.
    Q_ALWAYS_INLINE std::optional<element> find(LineKey key) const {
        // Most keys a reader asks for are absent from a line: the mark of the keys present
        // settles nearly all of those without comparing a key.
        if (!(_keys >> key.place & 1)) return std::nullopt;
        // The last field marked at the key's place is nearly always the key itself.
        const auto &[name, value] = _fields[_lastAt[key.place]];
        if (sameKey(name, key.name)) return value;
        return findMarked(key.name);
    }
    /// The value under `key`; none when the key is absent or holds null.
    Q_ALWAYS_INLINE std::optional<element> present(LineKey key) const {
        std::optional<element> value = find(key);
        if (value && value->is_null()) return std::nullopt;
        return value;
    }

private:
    std::optional<element> findMarked(std::string_view key) const {
        for (qsizetype i = _fields.size(); i-- > 0;)
            if (sameKey(_fields[i].first, key)) return _fields[i].second;
        return std::nullopt;
    }
    /// Equal keys, by their sizes then their bytes (no ordering compare is needed).
    static bool sameKey(std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
    }
    QVarLengthArray<std::pair<std::string_view, element>, 24> _fields;
    quint64 _keys = 0;  // the place of every key present
    std::array<int, 64> _lastAt;  // the last field of each place marked in _keys (no other is read)
};

QString lineText(element value) {
    const std::string_view s = value.get_string().value_unsafe();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

Json asJson(element value) {
    Json out;
    toJson(value, out);
    return out;
}

// The readers of types/json_read.h, on parsed fields.

std::optional<QString> optString(const LineFields &f, LineKey key) {
    const std::optional<element> v = f.present(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw LineRefused{};
    return lineText(*v);
}

/// An id or name, shared with the same text read shortly before.
QString idText(const LineFields &f, element value) {
    if (!f.recent) return lineText(value);
    return f.recent->text(value.get_string().value_unsafe());
}

QString requireId(const LineFields &f, LineKey key) {
    const std::optional<element> v = f.present(key);
    if (!v || !v->is_string()) throw LineRefused{};
    return idText(f, *v);
}

std::optional<QString> optId(const LineFields &f, LineKey key) {
    const std::optional<element> v = f.present(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw LineRefused{};
    return idText(f, *v);
}

bool boolOr(const LineFields &f, LineKey key) {
    const std::optional<element> v = f.present(key);
    if (!v) return false;
    if (!v->is_bool()) throw LineRefused{};
    return v->get_bool().value_unsafe();
}

std::optional<qint64> optInteger(const LineFields &f, LineKey key) {
    const std::optional<element> v = f.present(key);
    if (!v) return std::nullopt;
    // A count past the signed range wraps, as Json's get<qint64> of an unsigned value does.
    if (v->type() == Type::INT64) return qint64(v->get_int64().value_unsafe());
    if (v->type() == Type::UINT64) return qint64(v->get_uint64().value_unsafe());
    throw LineRefused{};
}

std::optional<Json> optObject(const LineFields &f, LineKey key) {
    const std::optional<element> v = f.present(key);
    if (!v) return std::nullopt;
    if (!v->is_object()) throw LineRefused{};
    return asJson(*v);
}

std::optional<simdjson::dom::array> optList(const LineFields &f, LineKey key) {
    const std::optional<element> v = f.present(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) throw LineRefused{};
    return v->get_array().value_unsafe();
}

/// A list of objects, each read by the record's own Json reader (such lists are short and rare).
template <typename T, typename Read>
std::optional<std::vector<T>> objectList(const LineFields &f, LineKey key, Read read) {
    const std::optional<simdjson::dom::array> list = optList(f, key);
    if (!list) return std::nullopt;
    std::vector<T> out;
    out.reserve(list->size());
    for (const element item : *list) {
        if (!item.is_object()) throw LineRefused{};
        out.push_back(read(asJson(item)));
    }
    return out;
}

/// A time in the form the transcript's lines are written in ("YYYY-MM-DDTHH:MM:SS.mmmZ", or with
/// six fraction digits), read straight from its bytes with parseIso8601's checks: every line of a
/// transcript that is opened carries one. None for any other form, which parseIso8601 reads.
std::optional<Timestamp> writtenTime(std::string_view text) {
    if (text.size() != 24 && text.size() != 27) return std::nullopt;
    const size_t fractionDigits = text.size() - 21;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.' ||
        text.back() != 'Z')
        return std::nullopt;
    static constexpr std::array<quint8, 17> kDigits = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22};
    bool digits = true;
    for (const quint8 at : kDigits) digits &= uchar(text[at] - '0') <= 9;
    for (size_t at = 23; at + 1 < text.size(); ++at) digits &= uchar(text[at] - '0') <= 9;
    if (!digits) return std::nullopt;
    const auto number = [&](size_t at, size_t count) {
        qint64 value = 0;
        for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const qint64 year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const qint64 hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    const qint64 fraction = number(20, fractionDigits) * (fractionDigits == 3 ? 1000 : 1);
    // The days of the proleptic Gregorian calendar, as QDate counts them (there is no year 0).
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > kMonthDays[size_t(month - 1)] + (month == 2 && leap))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // Days since 1970-01-01 of a civil date (the era arithmetic of the Gregorian 400-year cycle).
    const qint64 y = year - (month <= 2);
    const qint64 era = y / 400;
    const qint64 yearOfEra = y - era * 400;
    const qint64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const qint64 days = era * 146097 + dayOfEra - 719468;
    const qint64 seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return Timestamp::fromMicrosecondsSinceEpoch(seconds * 1'000'000 + fraction);
}

/// The time under "timestamp", read in place: an ISO 8601 time is a few ASCII characters, which
/// need no string of their own on every line of a transcript.
std::optional<Timestamp> lineTime(const LineFields &f) {
    const std::optional<element> v = f.present("timestamp");
    if (!v || !v->is_string()) throw LineRefused{};
    const std::string_view text = v->get_string().value_unsafe();
    if (const std::optional<Timestamp> written = writtenTime(text)) return written;
    std::array<char16_t, 48> units;
    if (text.size() > units.size() || std::any_of(text.begin(), text.end(), [](char c) { return uchar(c) >= 0x80; }))
        return Timestamp::parseIso8601(lineText(*v));
    for (size_t i = 0; i < text.size(); ++i) units[i] = char16_t(text[i]);
    return Timestamp::parseIso8601(QString::fromRawData(reinterpret_cast<const QChar *>(units.data()), qsizetype(text.size())));
}

/// A line's own id, which no line before it holds; kept for the lines after it.
QString requireNewId(const LineFields &f, LineKey key) {
    const std::optional<element> v = f.present(key);
    if (!v || !v->is_string()) throw LineRefused{};
    if (!f.recent) return lineText(*v);
    return f.recent->fresh(v->get_string().value_unsafe());
}

void readCommon(Message &m, const LineFields &f, bool withFlags) {
    m.uuid = requireNewId(f, "uuid");
    const std::optional<Timestamp> timestamp = lineTime(f);
    if (!timestamp) throw LineRefused{};
    m.timestamp = *timestamp;
    m.parentUuid = optId(f, "parent_uuid");
    m.personaId = optId(f, "persona_id");
    if (withFlags) {
        m.isMeta = boolOr(f, "is_meta");
        m.isVisibleInTranscriptOnly = boolOr(f, "is_visible_in_transcript_only");
    }
}

/// A message for a line to fill in, copied from a blank one: the line gives it its id and time
/// (readCommon), so the fresh id and clock reading a new message starts with are not made again
/// for every line of a long transcript. The blank holds no id: a copy of its id would count a
/// reference to one string shared by every line, from each thread decoding a slice at once.
template <typename T>
std::shared_ptr<T> blankMessage() {
    static const T blank = [] {
        T message;
        message.uuid = QString();
        return message;
    }();
    return std::make_shared<T>(blank);
}

MessagePtr readUser(const LineFields &f) {
    auto m = blankMessage<UserMessage>();
    readCommon(*m, f, true);
    m->isCompactSummary = boolOr(f, "is_compact_summary");
    m->isQueuedPrompt = boolOr(f, "is_queued_prompt");
    m->isSlashCommand = boolOr(f, "is_slash_command");
    m->isToolDelivery = boolOr(f, "is_tool_delivery");
    m->content = optString(f, "content").value_or(QString());
    m->bashCwd = optString(f, "bash_cwd");
    m->photoRefs = objectList<ChatImageRef>(f, "photo_refs", &ChatImageRef::fromPayloadJson);
    m->fileRefs = objectList<ChatFileRef>(f, "file_refs", &ChatFileRef::fromPayloadJson);
    m->invokedSkills = objectList<InvokedSkill>(f, "invoked_skills", &InvokedSkill::fromJson);
    m->toolCallId = optId(f, "tool_call_id");
    m->toolName = optId(f, "tool_name");
    m->toolUseResult = optObject(f, "tool_use_result");
    m->isError = boolOr(f, "is_error");
    m->originDeviceId = optString(f, "origin_device_id");
    m->originDeviceName = optString(f, "origin_device_name");
    m->turnDeviceId = optString(f, "turn_device_id");
    m->renderAsMarkdown = boolOr(f, "render_as_markdown");
    // A mode this program does not know is dropped rather than failing the line.
    if (const std::optional<element> mode = f.present("permission_mode"); mode && mode->is_string())
        m->permissionMode = permissionModeFromMemberName(lineText(*mode));
    return m;
}

ContentBlock readBlock(const LineFields &f) {
    const std::optional<element> type = f.find("type");
    if (!type || !type->is_string()) throw LineRefused{};
    const std::string_view kind = type->get_string().value_unsafe();
    if (kind == "text") return TextBlock{optString(f, "text").value_or(QString())};
    if (kind == "thinking") return ThinkingBlock{optString(f, "thinking").value_or(QString())};
    if (kind != "tool_use") throw LineRefused{};
    ToolUseBlock b;
    b.toolCallId = requireNewId(f, "tool_call_id");
    b.toolName = requireId(f, "tool_name");
    // Built in place: a reopened conversation reads thousands of calls.
    if (const std::optional<element> arguments = f.present("arguments")) {
        if (!arguments->is_object()) throw LineRefused{};
        toJson(*arguments, b.arguments);
    }
    b.output = optString(f, "output");
    b.isRunning = boolOr(f, "is_running");
    b.needsPermission = boolOr(f, "needs_permission");
    return b;
}

/// Null for a line of the old assistant form (no "content_blocks"), which the Json reader migrates.
MessagePtr readAssistant(const LineFields &f) {
    const std::optional<simdjson::dom::array> blocks = optList(f, "content_blocks");
    if (!blocks) return nullptr;
    auto m = blankMessage<AssistantMessage>();
    readCommon(*m, f, true);
    m->contentBlocks.reserve(blocks->size());
    for (const element block : *blocks) {
        if (!block.is_object()) throw LineRefused{};
        m->contentBlocks.push_back(readBlock(LineFields(block.get_object().value_unsafe(), f.recent)));
    }
    m->finishReason = optString(f, "finish_reason");
    m->modelId = optString(f, "model_id");
    m->iterationDurationMs = optInteger(f, "iteration_duration_ms");
    m->turnDurationMs = optInteger(f, "turn_duration_ms");
    m->budgetTokens = optInteger(f, "budget_tokens");
    m->budgetLimit = optInteger(f, "budget_limit");
    m->budgetNudges = optInteger(f, "budget_nudges");
    return m;
}

MessagePtr readSystem(const LineFields &f) {
    auto m = blankMessage<SystemMessage>();
    readCommon(*m, f, true);
    const QString wire = optString(f, "subtype").value_or(QStringLiteral("unknown"));
    m->subtype = systemSubtypeFromWire(wire);
    if (m->subtype == SystemSubtype::unknown) m->rawSubtype = wire;
    m->content = optString(f, "content");
    m->payload = optObject(f, "payload").value_or(Json::object());
    if (auto snip = optObject(f, "snip_metadata")) m->snipMetadata = SnipMetadata::fromJson(*snip);
    if (auto segment = optObject(f, "preserved_segment")) m->preservedSegment = PreservedSegment::fromJson(*segment);
    return m;
}

/// The message of a parsed line object; null for a kind the Json reader reads (attachments, kinds
/// this program does not know, the old assistant form).
MessagePtr readFast(const LineFields &f) {
    const std::optional<element> type = f.present("type");
    if (!type) return nullptr;
    if (!type->is_string()) throw LineRefused{};
    const std::string_view kind = type->get_string().value_unsafe();
    if (kind == "user") return readUser(f);
    if (kind == "assistant") return readAssistant(f);
    if (kind == "system") return readSystem(f);
    return nullptr;
}

std::optional<ParsedLine> fromObject(const Json &object) {
    if (!object.is_object()) return std::nullopt;
    try {
        ParsedLine parsed;
        parsed.hasParentKey = object.contains("parent_uuid");
        parsed.message = Message::fromJson(object);
        if (!parsed.message) return std::nullopt;
        return parsed;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

}  // namespace

namespace {

/// `userContent`: whether a user line's text is read; a summary needs it only until the first
/// prompt has been seen. `decoded`: the message read from the same fields, whose time is the
/// line's "timestamp" read already. Only what the summary reads of the line's kind is converted:
/// this runs for every line of a transcript that is loaded.
LineSummaryFields summaryFieldsOf(const LineFields &fields, bool userContent = true, const Message *decoded = nullptr) {
    using Type = LineSummaryFields::Type;
    const auto textAt = [](const LineFields &f, LineKey key) -> std::optional<QString> {
        const std::optional<element> value = f.find(key);
        if (!value || !value->is_string()) return std::nullopt;
        return lineText(*value);
    };
    LineSummaryFields out;
    if (const std::optional<element> type = fields.find("type"); type && type->is_string()) {
        const std::string_view kind = type->get_string().value_unsafe();
        if (kind == "user") out.type = Type::user;
        else if (kind == "system") out.type = Type::system;
    }
    if (decoded) out.timestamp = decoded->timestamp;
    else if (const std::optional<QString> time = textAt(fields, "timestamp")) out.timestamp = Timestamp::parseIso8601(*time);
    if (out.type == Type::user) {
        if (userContent) out.content = textAt(fields, "content");
        const std::optional<element> meta = fields.find("is_meta");
        out.isMeta = meta && meta->is_bool() && meta->get_bool().value_unsafe();
        out.personaId = textAt(fields, "persona_id");
    } else if (out.type == Type::system) {
        out.subtype = textAt(fields, "subtype");
        out.content = textAt(fields, "content");
        if (const std::optional<element> payload = fields.find("payload"); payload && payload->is_object()) {
            const LineFields texts(payload->get_object().value_unsafe());
            out.parentSessionId = textAt(texts, "parent_session_id");
            out.sourceDeviceId = textAt(texts, "source_device_id");
            out.projectId = textAt(texts, "project_id");
            out.modelId = textAt(texts, "model_id");
        }
    }
    return out;
}

}  // namespace

namespace {

/// readTranscriptLine; without `userContent` a user line's summary fields leave out its text.
/// With `notUtf8`, a line that is not valid UTF-8 sets it and reads as nothing; a line the fast
/// parser reads is valid UTF-8, since it checks every byte, so only a refused line is checked
/// again. With `recent`, ids and names are shared with those of the lines read before it.
std::optional<ParsedLine> readLine(std::string_view line, std::optional<LineSummaryFields> *summary, bool userContent,
                                   bool *notUtf8 = nullptr, RecentTexts *recent = nullptr) {
    JsonDomParser parser;
    element root;
    if (!parser.parse(line, root)) {
        if (notUtf8 && !QByteArrayView(line.data(), qsizetype(line.size())).isValidUtf8()) {
            *notUtf8 = true;
            return std::nullopt;
        }
        if (summary) *summary = readLineSummaryFields(line);
        return fromObject(parseJson(line).value_or(Json()));
    }
    if (!root.is_object()) {
        if (summary) summary->reset();
        return std::nullopt;
    }
    const LineFields fields(root.get_object().value_unsafe(), recent);
    std::optional<ParsedLine> read;
    bool refused = false;
    try {
        ParsedLine parsed;
        parsed.hasParentKey = fields.find("parent_uuid").has_value();
        parsed.message = readFast(fields);
        if (parsed.message) read = std::move(parsed);
    } catch (const LineRefused &) {
        refused = true;
    } catch (const std::exception &) {
        refused = true;  // a record's own reader refused it
    }
    if (summary) *summary = summaryFieldsOf(fields, userContent, read ? read->message.get() : nullptr);
    if (read || refused) return read;
    return fromObject(asJson(root));
}

/// Whether a line's fields can change the summary folded from the lines before it in its slice
/// (TranscriptSummary::add): the creation time is the first dated line's, the first prompt is one
/// of the user lines up to the slice's first prompt, a persona comes with a prompt, and titles,
/// forks, projects and models come with system lines. Any other line only counts as a line.
bool shapesSummary(const LineSummaryFields &fields, bool promptSeen, bool dated) {
    if (fields.timestamp && !dated) return true;
    switch (fields.type) {
    case LineSummaryFields::Type::system:
        return true;
    case LineSummaryFields::Type::user:
        return !promptSeen || (!fields.isMeta && fields.personaId && !fields.personaId->isEmpty());
    case LineSummaryFields::Type::other:
        return false;
    }
    return true;
}

/// Whether the summary takes its first prompt from these fields (TranscriptSummary::add).
bool givesFirstPrompt(const std::optional<LineSummaryFields> &fields) {
    return fields && fields->type == LineSummaryFields::Type::user && !fields->isMeta && fields->content &&
           !fields->content->trimmed().isEmpty();
}

}  // namespace

std::optional<ParsedLine> readTranscriptLine(std::string_view line, std::optional<LineSummaryFields> *summary) {
    return readLine(line, summary, true);
}

std::optional<LineSummaryFields> readLineSummaryFields(std::string_view line) {
    JsonDomParser parser;
    element root;
    std::string rewritten;
    if (!parser.parse(line, root)) {
        // What only nlohmann's parser reads (an integer past 64 bits becomes a double) is read
        // again from its rewritten form; what it refuses too is no object.
        const std::optional<Json> decoded = parseJson(line);
        if (!decoded || !decoded->is_object()) return std::nullopt;
        rewritten = decoded->dump();
        if (!parser.parse(rewritten, root)) return std::nullopt;
    }
    if (!root.is_object()) return std::nullopt;
    return summaryFieldsOf(LineFields(root.get_object().value_unsafe()));
}

void TranscriptSummary::add(const std::optional<LineSummaryFields> &object) {
    ++lines;
    if (!object) return;
    if (object->timestamp && !created) created = object->timestamp;
    if (object->type == LineSummaryFields::Type::user) {
        // Reminders the agent inserts (skill listing, hook context) are not the user's words.
        // Titled by what the user typed: "!pwd", not the markup a bash-mode prompt is kept in.
        if (!firstPrompt && !object->isMeta && object->content && !object->content->trimmed().isEmpty())
            firstPrompt = xml::typedTextOf(*object->content);
        // The persona the user last wrote to: a reopened conversation goes on with it.
        if (!object->isMeta && object->personaId && !object->personaId->isEmpty()) personaId = object->personaId;
    } else if (object->type == LineSummaryFields::Type::system) {
        const QString subtype = object->subtype.value_or(QString());
        const auto trimmedContent = [&]() -> std::optional<QString> {
            if (!object->content) return std::nullopt;
            return object->content->trimmed();
        };
        if (subtype == QLatin1String("ai_title")) {
            aiTitle = trimmedContent();
        } else if (subtype == QLatin1String("user_title")) {
            userTitle = trimmedContent();
        } else if (subtype == QLatin1String("forked_from")) {
            forkedFrom = object->parentSessionId;
            if (!originDevice) originDevice = object->sourceDeviceId;
        } else if (subtype == QLatin1String("project_id")) {
            projectId = object->projectId;
        } else if (subtype == QLatin1String("model_id")) {
            modelId = object->modelId;
        }
    }
}

void logIncompleteTail(const QString &sessionId) {
    logLine(QStringLiteral("[SessionStore] skipped the incomplete last line of session ") + sessionId);
}

namespace {

/// How many bytes of `x` have their top bit set, when no other bit is: the bits moved to the
/// bottom of each byte and summed into the top byte (a population count of its own, since the
/// target's may be a library call).
qsizetype topBits(quint64 x) { return qsizetype(((x >> 7) * 0x0101010101010101ULL) >> 56); }

/// The UTF-16 length of valid UTF-8 text: one unit per sequence, two for a four-byte one.
qsizetype utf16LengthOfUtf8(QByteArrayView utf8) {
    // One unit per byte that is no continuation byte (10xxxxxx), one more per lead byte of four
    // (11110xxx); eight bytes are counted at a time, as this runs over every byte of a transcript
    // that is opened. A byte's top bit, ANDed with the bits below it shifted up, stays in the byte.
    constexpr quint64 kTop = 0x8080808080808080ULL;
    const char *p = utf8.data();
    const qsizetype n = utf8.size();
    qsizetype continuations = 0;
    qsizetype fourByteLeads = 0;
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 x;
        std::memcpy(&x, p + i, sizeof x);
        if (!(x & kTop)) continue;  // all ASCII
        continuations += topBits(x & ~(x << 1) & kTop);
        fourByteLeads += topBits(x & (x << 1) & (x << 2) & (x << 3) & kTop);
    }
    for (; i < n; ++i) {
        const auto byte = uchar(p[i]);
        continuations += (byte & 0xC0) == 0x80;
        fourByteLeads += byte >= 0xF0;
    }
    return n - continuations + fourByteLeads;
}

}  // namespace

void TranscriptSummary::applyTo(LogOption &meta) const {
    meta.lineCount = lines;
    if (personaId) meta.personaId = personaId;
    meta.forkedFrom = forkedFrom;
    meta.projectId = projectId;
    meta.modelId = modelId;
    if (created) meta.created = created->toDateTime();
    if (originDevice) meta.deviceId = *originDevice;
}

std::vector<ParsedLine> parseTranscriptBytes(const QByteArray &bytes, const QString &sessionId, bool *incompleteTail,
                                             std::optional<TranscriptSummary> *summary) {
    std::vector<ParsedLine> out;
    // What follows the last line end is a line still being written or cut short by a crash.
    const qsizetype lastEnd = bytes.lastIndexOf('\n');
    const QByteArrayView complete(bytes.constData(), lastEnd + 1);
    const QByteArrayView tail(bytes.constData() + lastEnd + 1, bytes.size() - lastEnd - 1);

    // Lines decode independently: a long transcript is cut at line ends into slices that decode
    // on several threads, their messages then joined in order.
    constexpr qsizetype kSliceBytes = 1 << 20;
    std::vector<QByteArrayView> slices;
    for (qsizetype start = 0; start < complete.size();) {
        qsizetype end = std::min(complete.size(), start + kSliceBytes);
        if (end < complete.size()) end = complete.indexOf('\n', end - 1) + 1;
        slices.push_back(complete.sliced(start, end - start));
        start = end;
    }
    std::vector<std::vector<ParsedLine>> decoded(slices.size());
    // Whether each slice holds a line that is not UTF-8: checked while decoding, not in a pass of
    // its own over the whole file.
    std::vector<char> notUtf8(slices.size(), 0);
    // The fields of the lines that can change the summary, and how many lines each slice holds:
    // of the thousands of replies and results in a long transcript, only a slice's first dated
    // line, the lines up to its first prompt, persona prompts and system lines are folded in.
    std::vector<std::vector<std::optional<LineSummaryFields>>> lineFields(summary ? slices.size() : 0);
    std::vector<qint64> sliceLines(summary ? slices.size() : 0, 0);
    const auto decodeSlice = [&](size_t i) {
        const QByteArrayView slice = slices[i];
        // Only the first prompt of the transcript titles it: once a slice has one, the texts of
        // its later user lines are not converted for the summary.
        bool promptSeen = false;
        bool dated = false;  // whether a line with a time went into the slice's summary fields
        RecentTexts recent;
        qsizetype start = 0;
        while (start < slice.size()) {
            // memchr straight away: the general search a view's indexOf goes through costs a
            // transcript of short lines more than finding their ends.
            const void *lineEnd = std::memchr(slice.data() + start, '\n', size_t(slice.size() - start));
            const qsizetype end = lineEnd ? static_cast<const char *>(lineEnd) - slice.data() : slice.size();
            const QByteArrayView line = slice.sliced(start, end - start).trimmed();
            start = end + 1;
            if (line.isEmpty()) continue;
            std::optional<LineSummaryFields> lineSummary;
            std::optional<LineSummaryFields> *fields = summary ? &lineSummary : nullptr;
            bool invalid = false;
            std::optional<ParsedLine> parsed =
                readLine(std::string_view(line.data(), size_t(line.size())), fields, !promptSeen, &invalid, &recent);
            if (invalid) {
                notUtf8[i] = 1;
                return;
            }
            if (summary) ++sliceLines[i];
            if (lineSummary) {
                const bool prompt = !promptSeen && givesFirstPrompt(lineSummary);
                if (shapesSummary(*lineSummary, promptSeen, dated)) {
                    dated = dated || lineSummary->timestamp.has_value();
                    lineFields[i].push_back(std::move(lineSummary));
                }
                promptSeen = promptSeen || prompt;
            }
            if (parsed) {
                // Noted for the token estimate, which measures the message's transcript line.
                parsed->message->transcriptLineLength.set(utf16LengthOfUtf8(line));
                decoded[i].push_back(std::move(*parsed));
            }
        }
    };
    if (slices.size() == 1) {
        decodeSlice(0);
    } else {
        std::vector<size_t> order(slices.size());
        std::iota(order.begin(), order.end(), size_t(0));
        QtConcurrent::blockingMap(order, decodeSlice);
    }
    if (std::find(notUtf8.begin(), notUtf8.end(), 1) != notUtf8.end())
        throw StateError(QStringLiteral("Transcript of session ") + sessionId + QStringLiteral(" is not valid UTF-8"));
    for (std::vector<ParsedLine> &part : decoded)
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    const QByteArrayView last = tail.trimmed();
    if (summary) {
        summary->reset();
        if (last.isEmpty()) {
            TranscriptSummary folded;
            for (size_t i = 0; i < lineFields.size(); ++i) {
                for (const std::optional<LineSummaryFields> &fields : lineFields[i]) folded.add(fields);
                folded.lines += sliceLines[i] - qint64(lineFields[i].size());  // the lines passed over
            }
            *summary = std::move(folded);
        }
    }
    if (!last.isEmpty()) {
        std::optional<ParsedLine> parsed;
        if (last.isValidUtf8()) parsed = readTranscriptLine(std::string_view(last.data(), size_t(last.size())));
        if (parsed) out.push_back(std::move(*parsed));
        else if (incompleteTail) *incompleteTail = true;
        else logIncompleteTail(sessionId);
    }
    return out;
}

std::vector<ParsedLine> readTranscriptFile(const QString &path, const QString &sessionId, bool *incompleteTail,
                                           std::optional<TranscriptSummary> *summary) {
    QFile file(path);
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + path);
    return parseTranscriptBytes(file.readAll(), sessionId, incompleteTail, summary);
}

void appendWholeLines(const QString &path, const QByteArray &lines, const QDateTime &mtime) {
    QFile file(path);
    // Unbuffered: a failed write is known at once, with nothing left in a buffer to write later.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        throw TranscriptWriteError(path, fileErrorText(file), isDiskFullError(file));
    qint64 end = file.size();
    char last = '\n';
    if (end > 0 && (!file.seek(end - 1) || !file.getChar(&last)))
        throw StateError(QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + file.errorString());
    if (last != '\n') {
        // A file that does not end with a line end holds a line whose write never finished
        // (nobody was told it succeeded): drop it, so the file keeps only whole lines.
        const qint64 window = std::min<qint64>(end, 1 << 20);
        qint64 keep = -1;
        for (qint64 from = end; from > 0 && keep < 0;) {
            const qint64 start = std::max<qint64>(0, from - window);
            file.seek(start);
            const QByteArray chunk = file.read(from - start);
            const qsizetype at = chunk.lastIndexOf('\n');
            if (at >= 0) keep = start + at + 1;
            else if (start == 0) keep = 0;
            from = start;
        }
        if (keep < end) {
            logLine(QStringLiteral("[SessionStore] dropped an incomplete last line of ") + path);
            if (!file.resize(keep)) throw StateError(QStringLiteral("Cannot repair ") + path);
            end = keep;
        }
    }
    file.seek(end);
    if (!writeAllBytes(file, lines)) {
        TranscriptWriteError error(path, fileErrorText(file), isDiskFullError(file));
        // What did reach the disk is cut off again: the file keeps its whole lines only.
        if (!file.resize(end)) logLine(QStringLiteral("[SessionStore] cannot cut a failed append off ") + path);
        file.close();
        throw error;
    }
    // A time that cannot be set leaves the time of writing.
    file.setFileTime(mtime, QFileDevice::FileModificationTime);
    file.close();
}

namespace {
/// Starts writing the file's new content to the disk without waiting for it: the flush that
/// follows (syncFilesToDisk, after thousands of such writes) then finds most of it done.
void startWriteback([[maybe_unused]] int fd) {
#ifdef Q_OS_LINUX
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint: its failure changes nothing
#endif
}

/// The new content at `path`, written without a name and named once it holds all of its content
/// and its time. A new file takes its name in one step that refuses a name already taken: one
/// change of the folder, where a temporary name and a rename make two, and nothing asked of the
/// folder beforehand (thousands of writers asking for names not there yet wait for each other on
/// the folder). A file that is there already is replaced by the same written file, given a name
/// of its own beside it and renamed over the old one. False (nothing left behind) where the
/// system cannot write a file without a name, or name it; then the caller replaces the file.
bool writeUnnamedThenName([[maybe_unused]] const QString &path, [[maybe_unused]] const QByteArray &bytes,
                          [[maybe_unused]] const std::optional<QDateTime> &mtime) {
#ifdef Q_OS_LINUX
    const QByteArray name = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    // Readable by the user alone, as a temporary file is made.
    const int fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    if (!writeAllBytes(file, bytes))
        throw StateError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + fileErrorText(file));
    startWriteback(fd);
    if (mtime) file.setFileTime(*mtime, QFileDevice::FileModificationTime);
    const QByteArray handle = "/proc/self/fd/" + QByteArray::number(fd);
    auto nameAs = [&](const QByteArray &as) { return ::linkat(AT_FDCWD, handle.constData(), AT_FDCWD, as.constData(), AT_SYMLINK_FOLLOW) == 0; };
    if (nameAs(name)) return true;
    if (errno != EEXIST) return false;
    for (;;) {
        const QByteArray beside = name + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        if (!nameAs(beside)) {
            if (errno == EEXIST) continue;
            return false;
        }
        // Replaces the old file in one step.
        if (::rename(beside.constData(), name.constData()) == 0) return true;
        const int failure = errno;
        ::unlink(beside.constData());
        throw StateError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + fileErrorText(failure));
    }
#else
    return false;
#endif
}

/// The new content at `path` without waiting for the disk.
void replaceFileUnflushed(const QString &path, const QByteArray &bytes, const std::optional<QDateTime> &mtime) {
    if (writeUnnamedThenName(path, bytes, mtime)) return;
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    // Readable by the user alone, as the temporary file is made.
    const bool written = file.open() && writeAllBytes(file, bytes);
    if (written) startWriteback(int(file.handle()));
    if (written && mtime) file.setFileTime(*mtime, QFileDevice::FileModificationTime);
    if (!written) throw StateError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + fileErrorText(file));
    file.close();
    std::error_code error;
    // Replaces the old file in one step (QFile::rename refuses to).
    std::filesystem::rename(std::filesystem::path(file.fileName().toStdU16String()),
                            std::filesystem::path(path.toStdU16String()), error);
    if (error)
        throw StateError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + QString::fromStdString(error.message()));
    file.setAutoRemove(false);  // it has the name now
}

/// The first failure of flushing `path` to the disk; none for a file that is gone.
std::optional<QString> syncFileToDisk(const QString &path) {
    QFile file(path);
    // Opened for writing (which changes nothing in it): Windows flushes only such a handle.
    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        return file.exists() ? std::optional<QString>(fileErrorText(file)) : std::nullopt;
#ifdef Q_OS_WIN
    if (::_commit(file.handle()) != 0) return fileErrorText(errno);
#else
    if (::fsync(file.handle()) != 0) return fileErrorText(errno);
#endif
    return std::nullopt;
}

/// The threads that wait for flushes: a flush mostly waits for the disk, and the flushes waiting
/// at once end together in one commit of the file system's journal, so that thousands of them
/// take far fewer commits when more wait at once than there are cores.
QThreadPool &flushThreads() {
    struct FlushThreads : QThreadPool {
        FlushThreads() { setMaxThreadCount(64); }
    };
    static FlushThreads pool;
    return pool;
}
}  // namespace

void syncFilesToDisk(const QStringList &paths) {
    const QList<std::optional<QString>> errors =
        QtConcurrent::blockingMapped<QList<std::optional<QString>>>(&flushThreads(), paths, &syncFileToDisk);
    for (qsizetype i = 0; i < errors.size(); ++i)
        if (errors[i]) throw StateError(QStringLiteral("Cannot write ") + paths[i] + QStringLiteral(": ") + *errors[i]);
}

void writeWholeFile(const QString &path, const QByteArray &bytes, const std::optional<QDateTime> &mtime, FileFlush flush) {
    if (flush == FileFlush::later) return replaceFileUnflushed(path, bytes, mtime);
    QSaveFile file(path);
    const bool written = file.open(QIODevice::WriteOnly) && writeAllBytes(file, bytes);
    // Set on the temporary while it is open (no second opening once it has the name); a time
    // that cannot be set leaves the time of writing.
    if (written && mtime) file.setFileTime(*mtime, QFileDevice::FileModificationTime);
    if (!written || !file.commit())
        throw StateError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + fileErrorText(file));
}

}  // namespace tl
