#include "services/api/cc_message_packer.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QUrl>
#include <QVarLengthArray>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <unordered_map>

#include "models/ai_model.h"
#include "utils/application_network.h"
#include "utils/attachment_api_text.h"
#include "utils/bounded_reply_body.h"
#include "utils/ecma_regex.h"
#include "utils/log.h"
#include "utils/model_image_compression.h"

namespace tl {

namespace {

const char kMissingToolResult[] = "[Tool result missing due to internal error]";
constexpr int kMaxImageBlocks = 100;
constexpr int kOrphanResultPreview = 400;

// Every request looks at each message of the conversation several times: the kind is read from
// kind() instead of through a dynamic_cast each time.
template <typename T, MessageKind Kind>
const T *ofKind(const Message &m) {
    return m.kind() == Kind ? static_cast<const T *>(&m) : nullptr;
}
const UserMessage *asUser(const Message &m) { return ofKind<UserMessage, MessageKind::user>(m); }
const AssistantMessage *asAssistant(const Message &m) { return ofKind<AssistantMessage, MessageKind::assistant>(m); }
const AttachmentMessage *asAttachment(const Message &m) { return ofKind<AttachmentMessage, MessageKind::attachment>(m); }

bool isToolResult(const Message &m) {
    const auto *u = asUser(m);
    return u && u->toolCallId.has_value();
}

QString imageToken(int index) { return QStringLiteral("[Image #%1]").arg(index); }

constexpr qsizetype kShortIdLength = 8;
constexpr qsizetype kIdTagMaxLength = kShortIdLength + 5;  // "[id:" and "]"

/// Writes the short id of `uuid` (its first characters other than dashes) to `out`; returns how
/// many were written.
qsizetype writeShortId(const QString &uuid, QChar *out) {
    qsizetype n = 0;
    for (const QChar c : uuid) {
        if (c == u'-') continue;
        out[n++] = c;
        if (n == kShortIdLength) break;
    }
    return n;
}

/// "[id:" + the short id + "]", held in `buffer`: every user prompt of every request is tagged.
QStringView idTagIn(std::array<QChar, kIdTagMaxLength + 1> &buffer, const QString &uuid) {
    const QStringView open = u"[id:";
    std::copy(open.begin(), open.end(), buffer.begin());
    const qsizetype n = open.size() + writeShortId(uuid, buffer.data() + open.size());
    buffer[size_t(n)] = u']';
    return QStringView(buffer.data(), n + 1);
}

/// "\n" + the tag of `uuid`, held in `buffer`; nothing for a text that holds the tag already.
QStringView idTagUnlessHeld(std::array<QChar, kIdTagMaxLength + 1> &buffer, const QString &text, const QString &uuid) {
    std::array<QChar, kIdTagMaxLength + 1> tag;
    const QStringView bare = idTagIn(tag, uuid);
    if (text.contains(bare)) return {};
    buffer[0] = u'\n';
    std::copy(bare.begin(), bare.end(), buffer.begin() + 1);
    return QStringView(buffer.data(), bare.size() + 1);
}

/// What the id tag adds to a message's text: "\n" + its tag, held in `buffer`; nothing for a
/// meta message, an empty text or a text that holds its tag already.
QStringView idTagSuffix(std::array<QChar, kIdTagMaxLength + 1> &buffer, const QString &text, const Message &message) {
    if (message.isMeta || text.isEmpty()) return {};
    return idTagUnlessHeld(buffer, text, message.uuid);
}

QString appendIdTagIfEligible(const QString &text, const Message &message) {
    std::array<QChar, kIdTagMaxLength + 1> buffer;
    const QStringView suffix = idTagSuffix(buffer, text, message);
    if (suffix.isEmpty()) return text;
    QString tagged = text;
    return tagged.append(suffix);
}

bool isObject(const Json &j) { return j.is_object(); }

/// A JSON value as the text the repairs compare and show: strings as they are, null as empty,
/// anything else as its JSON text.
QString valueText(const Json &value) {
    if (value.is_string()) return fromStd(value.get<std::string>());
    if (value.is_null()) return QString();
    return fromStd(value.dump());
}

std::string blockType(const Json &block) {
    if (!block.is_object()) return {};
    auto it = block.find("type");
    return (it != block.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Request messages are built key by key: the initializer-list form goes through temporary
// arrays for every pair, which a long conversation pays for each of its messages on every turn.
// Keys go in in the same order, so the request's text is the same.
Json textPart(const QString &text) {
    Json part = Json::object();
    part["type"] = "text";
    part["text"] = text.toStdString();
    return part;
}

Json roleContent(const char *role, Json content) {
    Json message = Json::object();
    message["role"] = role;
    message["content"] = std::move(content);
    return message;
}

Json singleBlock(Json block) {
    Json blocks = Json::array();
    blocks.push_back(std::move(block));
    return blocks;
}

std::string roleOf(const Json &message) {
    if (!message.is_object()) return {};
    auto it = message.find("role");
    return (it != message.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool hasListContent(const Json &message) {
    if (!message.is_object()) return false;
    auto it = message.find("content");
    return it != message.end() && it->is_array();
}

QString attachmentApiText(const AttachmentMessage &message) {
    return normalizeAttachmentForApi(message.attachment).value_or(QString());
}

/// The text a message offers before tokens and tags: user and system content, assistant text.
QString plainText(const Message &message) {
    switch (message.kind()) {
    case MessageKind::user:
    case MessageKind::system:
    case MessageKind::assistant:
        return message.content().value_or(QString());
    default:
        return QString();
    }
}

// ---------------------------------------------------------------------------------------------
// OpenAI helpers

/// Adds an attachment's reminder to a user message that takes it (takesOpenAiReminder).
void appendOpenAiReminder(Json &last, const QString &wrapped) {
    auto content = last.find("content");
    if (content->is_string()) *content = fromStd(content->get<std::string>()) + u'\n' + wrapped;
    else content->push_back(textPart(wrapped));
}

bool openAiHasContent(const Json &message) {
    auto it = message.find("content");
    if (it == message.end() || it->is_null()) return false;
    if (it->is_string()) return !it->get<std::string>().empty();
    if (it->is_array()) return !it->empty();
    return true;
}

/// The sanitiser's decision on one message, which depends on nothing around it: false drops the
/// message; a kept assistant message without content gets a null one, a kept tool result
/// without content the text "{}".
bool sanitizeOpenAiMessage(Json &m) {
    if (!m.is_object()) return false;
    auto roleIt = m.find("role");
    if (roleIt == m.end() || roleIt->is_null()) return false;
    const std::string role = roleOf(m);
    const bool content = openAiHasContent(m);
    if (role == "assistant") {
        auto calls = m.find("tool_calls");
        const bool hasCalls = calls != m.end() && calls->is_array() && !calls->empty();
        if (!content && !hasCalls) return false;
        if (!m.contains("content")) m["content"] = nullptr;
        return true;
    }
    if (role == "tool") {
        auto id = m.find("tool_call_id");
        if (id == m.end() || !id->is_string() || id->get<std::string>().empty()) return false;
        if (!content) m["content"] = "{}";
        return true;
    }
    return content;
}

/// The ids an assistant message calls, in order: its calls that are objects with a string id.
std::vector<std::string> openAiCallIds(const Json &m) {
    std::vector<std::string> ids;
    auto calls = m.find("tool_calls");
    if (calls == m.end() || !calls->is_array()) return ids;
    for (const Json &call : *calls) {
        if (!call.is_object()) continue;
        auto id = call.find("id");
        if (id != call.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

/// Whether an attachment's reminder joins this message rather than standing as one of its own.
bool takesOpenAiReminder(const Json &message) {
    if (roleOf(message) != "user") return false;
    auto content = message.find("content");
    return content != message.end() && (content->is_string() || content->is_array());
}

// ---------------------------------------------------------------------------------------------
// Messages API helpers

/// Whether the text is empty once trimmed. A text that begins with a visible ASCII character is
/// not, which settles nearly every message of a long request without converting its text.
bool isBlankText(const std::string &text) {
    if (!text.empty() && static_cast<unsigned char>(text.front()) > 0x20 && static_cast<unsigned char>(text.front()) < 0x7f)
        return false;
    return ecmaTrim(fromStd(text)).isEmpty();
}

/// Whether a message object holds exactly "role" then "content": the form a repair rebuilds, so
/// a message whose blocks all stay may be kept as it is.
bool isPlainRoleContent(const Json &message) {
    if (!message.is_object() || message.size() != 2) return false;
    auto it = message.begin();
    if (it.key() != "role") return false;
    ++it;
    return it.key() == "content";
}

Json emptyTextBlocksIfNone(Json blocks) {
    if (blocks.empty()) blocks.push_back(textPart(QString()));
    return blocks;
}

/// An id as the repairs compare ids: a string as it is, null as empty, anything else as its JSON
/// text.
std::string idText(const Json &value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return std::string();
    return value.dump();
}

}  // namespace

/// What the Messages API repairs read of one request message.
struct WireFacts {
    std::string role;
    bool listContent = false;
    /// Dropped by the sanitiser: an empty block list or a blank text.
    bool blank = false;
    /// Rebuilt by a repair even when its tool blocks all stay: not exactly "role" then
    /// "content", no block, or a block that is no object.
    bool reshaped = false;
    /// The ids of its tool_use blocks (none for a missing or null id) and of its tool_result
    /// blocks (none for a missing id), in block order. Room for one is kept inline: nearly every
    /// message of a conversation has none or one, and each would otherwise be an allocation.
    QVarLengthArray<std::optional<std::string>, 1> callIds;
    QVarLengthArray<std::optional<std::string>, 1> resultIds;
    int images = 0;
};

struct DefaultMessagePacker::WireMessage {
    std::string text;
    WireFacts facts;
};

struct DefaultMessagePacker::OpenAiWireMessage {
    /// The message as sent; for a message the sanitiser drops, as packed when a reminder may
    /// still join it, and empty otherwise.
    std::string text;
    std::string role;
    bool kept = false;
    bool takesReminder = false;
    /// An assistant message's calls (openAiCallIds); the call a tool result answers.
    std::vector<std::string> callIds;
    std::string resultId;
};

namespace {

/// The written-out form noted beside each message in `slot`, or null where there is none.
template <typename Wire>
std::vector<std::shared_ptr<const Wire>> keptWires(const MessageList &messages, KeptForm Message::*slot) {
    std::vector<std::shared_ptr<const Wire>> out(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) out[i] = std::static_pointer_cast<const Wire>(((*messages[i]).*slot).get());
    return out;
}

WireFacts factsOf(const Json &m) {
    WireFacts facts;
    facts.role = roleOf(m);
    if (!m.is_object()) return facts;
    auto content = m.find("content");
    if (content != m.end() && content->is_string()) facts.blank = isBlankText(content->get_ref<const std::string &>());
    if (content == m.end() || !content->is_array()) return facts;
    facts.listContent = true;
    facts.blank = content->empty();
    facts.reshaped = content->empty() || !isPlainRoleContent(m);
    for (const Json &block : *content) {
        if (!isObject(block)) {
            facts.reshaped = true;
            continue;
        }
        const std::string type = blockType(block);
        if (type == "image") {
            ++facts.images;
        } else if (type == "tool_use") {
            auto id = block.find("id");
            facts.callIds.push_back(id != block.end() && !id->is_null() ? std::optional(idText(*id)) : std::nullopt);
        } else if (type == "tool_result") {
            auto id = block.find("tool_use_id");
            facts.resultIds.push_back(id != block.end() ? std::optional(idText(*id)) : std::nullopt);
        }
    }
    return facts;
}

/// Whether the sanitiser keeps a message: no blank ones, and the request starts with the user.
bool keptBySanitiser(const WireFacts &facts, bool anyKept) { return !facts.blank && (anyKept || facts.role == "user"); }

/// Whether a user message after position `from` answers the call `id` before a user message
/// without any tool result ends the search.
bool hasLaterToolResult(const std::vector<const WireFacts *> &facts, size_t from, const std::string &id) {
    for (size_t i = from + 1; i < facts.size(); ++i) {
        const WireFacts &f = *facts[i];
        if (f.role != "user" || !f.listContent) continue;
        for (const std::optional<std::string> &result : f.resultIds)
            if (result == id) return true;
        if (f.resultIds.empty()) return false;
    }
    return false;
}

/// The ids of the calls open at a point of a request. Few are open at once, so they are a list
/// searched in order, viewing the ids in the messages' facts (which outlive the repair): a long
/// conversation's request is repaired without an allocation for every call it holds.
class IdSet {
public:
    void insert(std::string_view id) {
        if (!contains(id)) _ids.push_back(id);
    }
    bool contains(std::string_view id) const { return std::find(_ids.begin(), _ids.end(), id) != _ids.end(); }
    void clear() { _ids.clear(); }

private:
    std::vector<std::string_view> _ids;
};

/// The tool-adjacency repair's decisions: a call whose result never follows becomes a note, a
/// result whose call does not stand right before it becomes one too. Only the messages that
/// change are handed to `rewriteAssistant` (with the ids of its calls that stay) or
/// `rewriteUser` (with the calls its results may answer); the others stay as they are.
template <typename RewriteAssistant, typename RewriteUser>
void repairToolAdjacency(const std::vector<const WireFacts *> &facts, RewriteAssistant rewriteAssistant,
                         RewriteUser rewriteUser) {
    IdSet open;
    for (size_t i = 0; i < facts.size(); ++i) {
        const WireFacts &f = *facts[i];
        if (!f.listContent) {
            if (f.role == "assistant") open.clear();
            continue;
        }
        if (f.role == "assistant") {
            open.clear();
            bool allAnswered = true;
            for (const std::optional<std::string> &id : f.callIds) {
                if (id && hasLaterToolResult(facts, i, *id)) open.insert(*id);
                else allAnswered = false;
            }
            if (!allAnswered || f.reshaped) rewriteAssistant(i, open);
        } else if (f.role == "user") {
            bool intact = !f.reshaped;
            for (const std::optional<std::string> &id : f.resultIds)
                if (!id || id->empty() || !open.contains(*id)) intact = false;
            if (!intact) rewriteUser(i, open);
            if (f.resultIds.empty()) open.clear();
        } else {
            open.clear();
        }
    }
}

/// An assistant message with its unanswered calls as notes (`answered`: the calls that stay).
Json repairedAssistant(Json &m, const IdSet &answered) {
    Json blocks = Json::array();
    for (Json &block : m["content"]) {
        if (!isObject(block)) continue;
        if (blockType(block) != "tool_use") {
            blocks.push_back(std::move(block));
            continue;
        }
        auto idIt = block.find("id");
        if (idIt != block.end() && !idIt->is_null() && answered.contains(idText(*idIt))) {
            blocks.push_back(std::move(block));
            continue;
        }
        auto nameIt = block.find("name");
        const QString name =
            (nameIt != block.end() && !nameIt->is_null()) ? valueText(*nameIt) : QStringLiteral("unknown");
        auto inputIt = block.find("input");
        const QString input =
            (inputIt != block.end() && !inputIt->is_null()) ? u'(' + fromStd(inputIt->dump()) + u')' : QString();
        blocks.push_back(textPart(QStringLiteral("[Past tool call: ") + name + input +
                                  QStringLiteral(" — result no longer attached]")));
    }
    return roleContent("assistant", emptyTextBlocksIfNone(std::move(blocks)));
}

/// A user message with the results no call right before it made as notes (`open`: the calls
/// they may answer).
Json repairedUser(Json &m, const IdSet &open) {
    Json blocks = Json::array();
    for (Json &block : m["content"]) {
        if (!isObject(block)) continue;
        if (blockType(block) != "tool_result") {
            blocks.push_back(std::move(block));
            continue;
        }
        auto idIt = block.find("tool_use_id");
        const std::string id = idIt != block.end() ? idText(*idIt) : std::string();
        if (!id.empty() && open.contains(id)) {
            blocks.push_back(std::move(block));
            continue;
        }
        auto resultIt = block.find("content");
        QString result;
        if (resultIt != block.end())
            result = resultIt->is_string() ? fromStd(resultIt->get<std::string>()) : fromStd(resultIt->dump());
        if (result.size() > kOrphanResultPreview) result = result.left(kOrphanResultPreview) + QStringLiteral("…");
        blocks.push_back(textPart(QStringLiteral("[Past tool result for ") + fromStd(id) +
                                  QStringLiteral(" — original tool_use no longer attached]: ") + result));
    }
    return roleContent("user", emptyTextBlocksIfNone(std::move(blocks)));
}

std::shared_ptr<const DefaultMessagePacker::WireMessage> writtenOut(const Json &m) {
    auto wire = std::make_shared<DefaultMessagePacker::WireMessage>();
    wire->facts = factsOf(m);
    wire->text = m.dump();
    return wire;
}

std::shared_ptr<const DefaultMessagePacker::OpenAiWireMessage> openAiWrittenOut(Json m) {
    auto wire = std::make_shared<DefaultMessagePacker::OpenAiWireMessage>();
    wire->role = roleOf(m);
    wire->takesReminder = takesOpenAiReminder(m);
    wire->kept = sanitizeOpenAiMessage(m);
    if (wire->kept && wire->role == "assistant") wire->callIds = openAiCallIds(m);
    if (wire->kept && wire->role == "tool") wire->resultId = m["tool_call_id"].get<std::string>();
    // The sanitiser leaves a user message as it is, so a dropped one that takes a reminder
    // keeps the text that reminder joins.
    if (wire->kept || wire->takesReminder) wire->text = m.dump();
    return wire;
}

// The plain messages are written straight out, as Json's compact form writes them: building a
// Json of every message first costs a long conversation more than all else of its request.

using tl::appendJsonString;

/// The bytes of one UTF-16 unit that is no surrogate in a JSON string written as UTF-8.
size_t jsonUtf8Bytes(char16_t unit) {
    if (unit >= 0x800) return 3;
    if (unit >= 0x80) return 2;
    if (unit >= 0x20) return unit == u'"' || unit == u'\\' ? 2 : 1;
    return unit == u'\b' || unit == u'\f' || unit == u'\n' || unit == u'\r' || unit == u'\t' ? 2 : 6;
}

/// Whether units[i] and units[i + 1] are the two halves of one character.
bool isSurrogatePair(const char16_t *units, qsizetype n, qsizetype i) {
    return QChar::isHighSurrogate(units[i]) && i + 1 < n && QChar::isLowSurrogate(units[i + 1]);
}

/// What four UTF-16 units write as, when they all write alike: each as itself (ASCII that needs no
/// escape), or each as three bytes (a character from U+0800 on that is no surrogate half, as most
/// Chinese text is). Texts are measured and written four units at a time while they run alike,
/// unit by unit elsewhere: a long conversation's first request writes every one of its texts.
enum class FourUnits { plain, threeBytes, mixed };

FourUnits fourUnitsAt(const char16_t *units) {
    quint64 x;
    std::memcpy(&x, units, sizeof x);
    constexpr quint64 kOnes = 0x0001000100010001ULL;
    constexpr quint64 kTops = 0x8000800080008000ULL;
    // Whether any 16-bit lane is zero; whether any lane is below n, for lanes below 0x8000.
    const auto anyZero = [](quint64 v) { return ((v - kOnes) & ~v & kTops) != 0; };
    const auto anyBelow = [](quint64 v, quint64 n) { return ((v - kOnes * n) & ~v & kTops) != 0; };
    if (!(x & (kOnes * 0xFF80))) {
        const bool plain = !anyBelow(x, 0x20) && !anyZero(x ^ (kOnes * '"')) && !anyZero(x ^ (kOnes * '\\'));
        return plain ? FourUnits::plain : FourUnits::mixed;
    }
    const quint64 top = x & (kOnes * 0xF800);  // zero below U+0800, 0xD800 for a surrogate half
    return !anyZero(top) && !anyZero(top ^ (kOnes * 0xD800)) ? FourUnits::threeBytes : FourUnits::mixed;
}

/// Texts written one after the other as one JSON string, as UTF-8 straight from their UTF-16
/// form: the same bytes as their UTF-8 conversion (where a lone surrogate half becomes '?') given
/// to appendJsonString, without converting a copy of every text of a long conversation first.
/// Measured when made, so that the room it takes is made once, at its exact size.
class JsonString {
public:
    explicit JsonString(QStringView text, QStringView more = {}) : _pieces{text, more} {
        for (const QStringView piece : _pieces) _bytes += bytesOf(piece);
    }
    /// Its size written out, quotes included.
    size_t bytes() const { return _bytes; }
    void appendTo(std::string &out) const {
        const size_t start = out.size();
        out.resize(start + _bytes);
        char *p = out.data() + start;
        *p++ = '"';
        for (const QStringView piece : _pieces) p = write(p, piece);
        *p = '"';
    }

private:
    static size_t bytesOf(QStringView text) {
        const char16_t *units = text.utf16();
        const qsizetype n = text.size();
        size_t bytes = 0;
        for (qsizetype i = 0; i < n;) {
            if (i + 4 <= n) {
                const FourUnits four = fourUnitsAt(units + i);
                if (four != FourUnits::mixed) {
                    bytes += four == FourUnits::plain ? 4 : 12;
                    i += 4;
                    continue;
                }
            }
            if (!QChar::isSurrogate(units[i])) {
                bytes += jsonUtf8Bytes(units[i]);
            } else if (isSurrogatePair(units, n, i)) {
                bytes += 4;
                ++i;
            } else {
                bytes += 1;  // a lone half, written as '?'
            }
            ++i;
        }
        return bytes;
    }

    static char *write(char *p, QStringView text) {
        static const char hex[] = "0123456789abcdef";
        const char16_t *units = text.utf16();
        const qsizetype n = text.size();
        for (qsizetype i = 0; i < n; ++i) {
            if (i + 4 <= n) {
                const FourUnits four = fourUnitsAt(units + i);
                if (four == FourUnits::plain) {
                    for (int k = 0; k < 4; ++k) *p++ = char(units[i + k]);
                    i += 3;  // and the loop's step
                    continue;
                }
                if (four == FourUnits::threeBytes) {
                    for (int k = 0; k < 4; ++k) p = writeThreeBytes(p, units[i + k]);
                    i += 3;  // and the loop's step
                    continue;
                }
            }
            const char16_t u = units[i];
            if (u >= 0x20 && u < 0x80 && u != u'"' && u != u'\\') {
                *p++ = char(u);
            } else if (u < 0x80) {
                *p++ = '\\';
                switch (u) {
                case u'"': *p++ = '"'; break;
                case u'\\': *p++ = '\\'; break;
                case u'\b': *p++ = 'b'; break;
                case u'\f': *p++ = 'f'; break;
                case u'\n': *p++ = 'n'; break;
                case u'\r': *p++ = 'r'; break;
                case u'\t': *p++ = 't'; break;
                default:
                    *p++ = 'u';
                    *p++ = '0';
                    *p++ = '0';
                    *p++ = hex[(u >> 4) & 0xF];
                    *p++ = hex[u & 0xF];
                }
            } else if (u < 0x800) {
                *p++ = char(0xC0 | (u >> 6));
                *p++ = char(0x80 | (u & 0x3F));
            } else if (!QChar::isSurrogate(u)) {
                p = writeThreeBytes(p, u);
            } else if (isSurrogatePair(units, n, i)) {
                const char32_t c = QChar::surrogateToUcs4(u, units[++i]);
                *p++ = char(0xF0 | (c >> 18));
                *p++ = char(0x80 | ((c >> 12) & 0x3F));
                *p++ = char(0x80 | ((c >> 6) & 0x3F));
                *p++ = char(0x80 | (c & 0x3F));
            } else {
                *p++ = '?';
            }
        }
        return p;
    }

    static char *writeThreeBytes(char *p, char16_t u) {
        *p++ = char(0xE0 | (u >> 12));
        *p++ = char(0x80 | ((u >> 6) & 0x3F));
        *p++ = char(0x80 | (u & 0x3F));
        return p;
    }

    std::array<QStringView, 2> _pieces;
    size_t _bytes = 2;
};

/// isBlankText of a text not converted yet.
bool isBlankText(const QString &text) {
    if (!text.isEmpty() && text.front().unicode() > 0x20 && text.front().unicode() < 0x7f) return false;
    return ecmaTrim(text).isEmpty();
}

/// Room for a message's text written out: its fixed keys and its strings (`strings`: their
/// written size, ids with room for a few escapes). Reserved once, so that a long conversation's
/// first request does not grow each text several times over; a kept text holds little more than
/// it needs.
void reserveWire(std::string &out, size_t strings) { out.reserve(out.size() + 96 + strings); }

// The fixed parts are written by their known length (no length count of a C string for each).
using namespace std::string_view_literals;

/// The UTF-8 form of an id or name: as toStdString gives it, without a byte array in between for
/// the plain ASCII text nearly every id is.
std::string utf8Of(const QString &text) {
    std::string out(size_t(text.size()), '\0');
    const QChar *units = text.constData();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (units[i].unicode() >= 0x80) return text.toStdString();
        out[size_t(i)] = char(units[i].unicode());
    }
    return out;
}

void appendTextBlock(std::string &out, const QString &text) {
    out += R"({"type":"text","text":)"sv;
    JsonString(text).appendTo(out);
    out += '}';
}

/// The trimmed text of a message with its photo tokens, before its id tag.
QString textWithImageTokensUntagged(const Message &message) {
    QString text = ecmaTrim(plainText(message));
    const auto *u = asUser(message);
    if (u && u->photoRefs && !u->photoRefs->empty()) {
        QStringList tokens;
        bool allPresent = true;
        for (const auto &photo : *u->photoRefs) {
            const QString token = imageToken(photo.index);
            tokens << token;
            if (!text.contains(token)) allPresent = false;
        }
        if (!allPresent) {
            const QString joined = tokens.join(u' ');
            text = text.isEmpty() ? joined : text + QStringLiteral("\n\n") + joined;
        }
    }
    return text;
}

/// A user prompt without photos sent as images: its text with photo tokens and id tag (as
/// textWithImageTokens gives it), the tag written after the text instead of joined to a copy.
/// `{"role":"user","content":…}`: a user's message as both protocols send it.
void writeUserContent(std::string &text, const JsonString &content) {
    reserveWire(text, content.bytes());
    text = R"({"role":"user","content":)"sv;
    content.appendTo(text);
    text += '}';
}

std::shared_ptr<const DefaultMessagePacker::WireMessage> wireUserPrompt(const UserMessage &message) {
    auto wire = std::make_shared<DefaultMessagePacker::WireMessage>();
    wire->facts.role = "user";
    const QString text = textWithImageTokensUntagged(message);
    std::array<QChar, kIdTagMaxLength + 1> buffer;
    const QStringView suffix = idTagSuffix(buffer, text, message);
    wire->facts.blank = suffix.isEmpty() && isBlankText(text);
    const JsonString content(text, suffix);
    writeUserContent(wire->text, content);
    return wire;
}

std::shared_ptr<const DefaultMessagePacker::WireMessage> wireToolResult(const UserMessage &message) {
    auto wire = std::make_shared<DefaultMessagePacker::WireMessage>();
    std::string id = message.toolCallId ? utf8Of(*message.toolCallId) : std::string();
    wire->facts.role = "user";
    wire->facts.listContent = true;
    const JsonString content(message.content);
    reserveWire(wire->text, id.size() + id.size() / 16 + content.bytes());
    wire->text = R"({"role":"user","content":[{"type":"tool_result","tool_use_id":)"sv;
    appendJsonString(wire->text, std::string_view(id));
    wire->text += R"(,"content":)"sv;
    content.appendTo(wire->text);
    wire->text += "}]}"sv;
    wire->facts.resultIds.push_back(std::move(id));
    return wire;
}

/// An assistant reply (and any other kind the model reads as the assistant's): its trimmed text
/// and its tool calls, or one empty text block.
std::shared_ptr<const DefaultMessagePacker::WireMessage> wireAssistant(const Message &message) {
    auto wire = std::make_shared<DefaultMessagePacker::WireMessage>();
    wire->facts.role = "assistant";
    wire->facts.listContent = true;
    std::string &out = wire->text;
    const QString trimmed = ecmaTrim(plainText(message));
    const JsonString text(trimmed);
    const auto *assistant = asAssistant(message);
    // The tool calls' ids and names, with room for a short argument object each.
    size_t strings = text.bytes();
    if (assistant)
        for (const ContentBlock &content : assistant->contentBlocks)
            if (const auto *use = content.as<ToolUseBlock>())
                strings += 64 + size_t(use->toolCallId.size() + use->toolName.size()) * 3 + 96;
    reserveWire(out, strings);
    out = R"({"role":"assistant","content":[)"sv;
    bool any = false;
    if (!trimmed.isEmpty()) {
        out += R"({"type":"text","text":)"sv;
        text.appendTo(out);
        out += '}';
        any = true;
    }
    if (assistant) {
        for (const ContentBlock &content : assistant->contentBlocks) {
            const auto *use = content.as<ToolUseBlock>();
            if (!use) continue;
            if (any) out += ',';
            any = true;
            std::string id = utf8Of(use->toolCallId);
            out += R"({"type":"tool_use","id":)"sv;
            appendJsonString(out, std::string_view(id));
            wire->facts.callIds.push_back(std::move(id));
            out += R"(,"name":)"sv;
            JsonString(use->toolName).appendTo(out);
            out += R"(,"input":)"sv;
            if (use->arguments.is_object()) appendJson(out, use->arguments);
            else out += "{}"sv;
            out += '}';
        }
    }
    if (!any) appendTextBlock(out, QString());
    out += "]}"sv;
    return wire;
}

// The OpenAI-compatible forms of prompts, tool results and replies, written straight out with
// the sanitiser's decision: the bytes and facts openAiWrittenOut gives for the message's
// toOpenAiJson (a prompt that is not meta with its id tag, even on an empty text).

std::shared_ptr<const DefaultMessagePacker::OpenAiWireMessage> openAiUserPrompt(const UserMessage &message) {
    auto wire = std::make_shared<DefaultMessagePacker::OpenAiWireMessage>();
    wire->role = "user";
    wire->takesReminder = true;
    std::array<QChar, kIdTagMaxLength + 1> buffer;
    const QStringView suffix = message.isMeta ? QStringView() : idTagUnlessHeld(buffer, message.content, message.uuid);
    wire->kept = !message.content.isEmpty() || !suffix.isEmpty();
    const JsonString content(message.content, suffix);
    writeUserContent(wire->text, content);
    return wire;
}

/// A result without a call id is dropped; one without text is sent as "{}".
std::shared_ptr<const DefaultMessagePacker::OpenAiWireMessage> openAiToolResult(const UserMessage &message) {
    auto wire = std::make_shared<DefaultMessagePacker::OpenAiWireMessage>();
    wire->role = "tool";
    std::string id = utf8Of(message.toolCallId.value_or(QString()));
    if (id.empty()) return wire;
    wire->kept = true;
    const JsonString content(message.content.isEmpty() ? QStringView(u"{}") : QStringView(message.content));
    std::optional<JsonString> name;
    if (message.toolName) name.emplace(*message.toolName);
    reserveWire(wire->text, content.bytes() + id.size() + id.size() / 16 + (name ? name->bytes() : 0));
    wire->text = R"({"role":"tool","content":)"sv;
    content.appendTo(wire->text);
    wire->text += R"(,"tool_call_id":)"sv;
    appendJsonString(wire->text, std::string_view(id));
    if (name) {
        wire->text += R"(,"name":)"sv;
        name->appendTo(wire->text);
    }
    wire->text += '}';
    wire->resultId = std::move(id);
    return wire;
}

/// A reply with neither text nor tool calls is dropped; one without text has a null content.
/// A call's arguments as a tool call's arguments text is made: compact, with what is not UTF-8
/// replaced. appendJson writes those bytes for the valid UTF-8 nearly every argument holds, at a
/// fraction of a dump's cost for each of a long conversation's calls, and refuses the rest.
std::string argumentsText(const Json &arguments) {
    std::string text;
    try {
        appendJson(text, arguments);
    } catch (const Json::exception &) {
        text = arguments.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return text;
}

std::shared_ptr<const DefaultMessagePacker::OpenAiWireMessage> openAiAssistant(const AssistantMessage &message) {
    auto wire = std::make_shared<DefaultMessagePacker::OpenAiWireMessage>();
    wire->role = "assistant";
    const std::optional<QString> text = message.content();
    const bool hasText = text && !text->isEmpty();
    if (!hasText && !message.hasToolCalls()) return wire;
    wire->kept = true;
    std::string &out = wire->text;
    out = R"({"role":"assistant")"sv;
    if (hasText) {
        out += R"(,"content":)"sv;
        JsonString(*text).appendTo(out);
    }
    bool first = true;
    for (const ContentBlock &block : message.contentBlocks) {
        const auto *use = block.as<ToolUseBlock>();
        if (!use) continue;
        out += first ? R"(,"tool_calls":[)"sv : ","sv;
        first = false;
        std::string id = utf8Of(use->toolCallId);
        out += R"({"id":)"sv;
        appendJsonString(out, std::string_view(id));
        wire->callIds.push_back(std::move(id));
        out += R"(,"type":"function","function":{"name":)"sv;
        JsonString(use->toolName).appendTo(out);
        out += R"(,"arguments":)"sv;
        appendJsonString(out, use->arguments.is_object() ? argumentsText(use->arguments) : std::string("{}"));
        out += "}}"sv;
    }
    if (!first) out += ']';
    if (!hasText) out += R"(,"content":null)"sv;
    out += '}';
    return wire;
}

/// The OpenAI-compatible form of a message without photos to send.
std::shared_ptr<const DefaultMessagePacker::OpenAiWireMessage> openAiWireOf(const Message &message) {
    if (const auto *user = asUser(message)) return user->toolCallId ? openAiToolResult(*user) : openAiUserPrompt(*user);
    if (const auto *assistant = asAssistant(message)) return openAiAssistant(*assistant);
    return openAiWrittenOut(message.toOpenAiJson());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<QString> detectMediaTypeFromBytes(const QByteArray &bytes) {
    if (bytes.size() < 12) return std::nullopt;
    const auto at = [&](int offset, const char *sig, int len) {
        return bytes.mid(offset, len) == QByteArray(sig, len);
    };
    if (at(0, "\xFF\xD8\xFF", 3)) return QStringLiteral("image/jpeg");
    if (at(0, "\x89PNG", 4)) return QStringLiteral("image/png");
    if (at(0, "GIF8", 4)) return QStringLiteral("image/gif");
    if (at(0, "RIFF", 4) && at(8, "WEBP", 4)) return QStringLiteral("image/webp");
    if (at(4, "ftyp", 4)) {
        static const std::array<const char *, 10> brands = {"heic", "heix", "hevc", "hevx", "heim",
                                                            "heis", "hevm", "hevs", "mif1", "msf1"};
        const QByteArray brand = bytes.mid(8, 4);
        for (const char *b : brands)
            if (brand == QByteArray(b, 4)) return QStringLiteral("image/heic");
    }
    if (at(0, "BM", 2)) return QStringLiteral("image/bmp");
    if (at(0, "II*", 3) || at(0, "MM\x00*", 4)) return QStringLiteral("image/tiff");
    return std::nullopt;
}

MessagePacker::~MessagePacker() = default;

DefaultMessagePacker::DefaultMessagePacker(bool inlineImages, std::shared_ptr<QNetworkAccessManager> http)
    : DefaultMessagePacker(inlineImages, ChatImageSources(), std::move(http)) {}

DefaultMessagePacker::DefaultMessagePacker(bool inlineImages, ChatImageSources sources,
                                           std::shared_ptr<QNetworkAccessManager> http)
    : _inlineImages(inlineImages),
      _imageSources(std::move(sources)),
      _sharedHttp(http ? std::move(http) : sharedHttp()) {}

std::shared_ptr<DefaultMessagePacker> DefaultMessagePacker::forModel(const std::optional<AiModel> &model,
                                                                     ChatImageSources sources) {
    const bool inlineImages = model && model->mode == CompositeMode::single;
    return std::make_shared<DefaultMessagePacker>(inlineImages, std::move(sources));
}

DefaultMessagePacker::~DefaultMessagePacker() = default;

std::shared_ptr<QNetworkAccessManager> DefaultMessagePacker::sharedHttp() {
    return std::shared_ptr<QNetworkAccessManager>(applicationNetwork(), [](QNetworkAccessManager *) {});
}

QString DefaultMessagePacker::shortIdFromUuid(const QString &uuid) {
    std::array<QChar, kShortIdLength> buffer;
    return QString(buffer.data(), writeShortId(uuid, buffer.data()));
}

QHash<QString, QString> DefaultMessagePacker::buildShortIdMap(const MessageList &messages) {
    QHash<QString, QString> map;
    for (const auto &m : messages) {
        if (!m) continue;
        const auto *u = asUser(*m);
        if (!u || u->toolCallId || u->isMeta) continue;
        map.insert(shortIdFromUuid(u->uuid), u->uuid);
    }
    return map;
}

MessageList DefaultMessagePacker::_reorderAttachments(const MessageList &messages) {
    MessageList backward;
    MessageList held;  // attachments met walking backwards, not yet placed
    backward.reserve(messages.size());
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const MessagePtr &m = *it;
        if (!m) continue;
        if (m->kind() == MessageKind::attachment) {
            held.push_back(m);
            continue;
        }
        if ((m->kind() == MessageKind::assistant || isToolResult(*m)) && !held.empty()) {
            backward.insert(backward.end(), held.begin(), held.end());
            held.clear();
        }
        backward.push_back(m);
    }
    backward.insert(backward.end(), held.begin(), held.end());
    std::reverse(backward.begin(), backward.end());
    return backward;
}

QString DefaultMessagePacker::textWithImageTokens(const Message &message) {
    return appendIdTagIfEligible(textWithImageTokensUntagged(message), message);
}

QString DefaultMessagePacker::_reminderText(const QString &text) {
    return QStringLiteral("<system-reminder>\n") + text + QStringLiteral("\n</system-reminder>");
}

// ---------------------------------------------------------------------------------------------
// Downloads

namespace {

// A picture larger than an image sent to a model may be is not read (nor held) at all: the
// model's side would refuse it, and a source that goes on without end would fill the memory.
constexpr qint64 kPhotoMaxBytes = kModelImageMaxBytes;

QString photoAddress(const QString &url) {
    return QUrl(url).toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

void logPhotoTooLarge(const QString &url) {
    logLine(QStringLiteral("[packer] photo not sent (larger than %1 bytes): ").arg(kPhotoMaxBytes) + photoAddress(url));
}

}  // namespace

QCoro::Task<std::optional<DownloadedImage>> fetchChatImage(ChatImageSources sources, QString url,
                                                            std::shared_ptr<QNetworkAccessManager> http,
                                                            std::chrono::milliseconds limit) {
    QByteArray bytes;
    try {
        if (url.startsWith(u"file://")) {
            // Only the user's own saved images: a transcript line may name any path, and what
            // is read here is sent to the model.
            QString why;
            const std::optional<QString> path = sources.localFile(QUrl(url), &why);
            if (!path) {
                logLine(QStringLiteral("[packer] photo not sent (") + why + QStringLiteral("): ") + url);
                co_return std::nullopt;
            }
            QFile file(*path);
            if (!file.open(QIODevice::ReadOnly)) co_return std::nullopt;
            bytes = file.read(kPhotoMaxBytes + 1);
            if (bytes.size() > kPhotoMaxBytes) {
                logPhotoTooLarge(url);
                co_return std::nullopt;
            }
        } else {
            const QUrl remote(url);
            if (!sources.allowsRemote(remote)) {
                logLine(QStringLiteral("[packer] photo not sent (not on the storage host): ") +
                        remote.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
                co_return std::nullopt;
            }
            if (!http) co_return std::nullopt;
            QNetworkRequest request{remote};
            // Redirects are followed only within the storage host.
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
            std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
                http->get(request), [](QNetworkReply *r) { r->deleteLater(); });
            BoundedReplyBody body(reply.get(), kPhotoMaxBytes);
            body.follow();
            auto waiting = qCoro(reply.get()).waitForFinished(limit);
            const bool finished = co_await std::move(waiting);
            if (!body.take()) {
                logPhotoTooLarge(url);
                co_return std::nullopt;
            }
            if (!finished || !reply->isFinished()) {
                reply->abort();
                co_return std::nullopt;
            }
            if (reply->error() != QNetworkReply::NoError) co_return std::nullopt;
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status < 200 || status > 299) co_return std::nullopt;
            bytes = std::move(body.bytes());
        }
    } catch (...) {
        co_return std::nullopt;
    }
    if (bytes.isEmpty()) co_return std::nullopt;
    // The bytes must show an image signature; a name or a content type that claims one is not
    // enough to send them.
    std::optional<QString> mediaType = detectMediaTypeFromBytes(bytes);
    if (!mediaType) {
        logLine(QStringLiteral("[packer] photo not sent (not an image): ") + photoAddress(url));
        co_return std::nullopt;
    }
    DownloadedImage image;
    image.mediaType = *mediaType;
    image.bytes = std::move(bytes);
    co_return image;
}

QCoro::Task<std::optional<DownloadedImage>> DefaultMessagePacker::downloadAndSniff(QString url) {
    auto fetching = fetchChatImage(_imageSources, std::move(url), _sharedHttp, _downloadTimeout);
    co_return co_await std::move(fetching);
}

QCoro::Task<std::optional<Json>> DefaultMessagePacker::_downloadAsVaravavavSource(QString url) {
    auto downloading = downloadAndSniff(url);
    std::optional<DownloadedImage> image = co_await std::move(downloading);
    if (!image) co_return std::nullopt;
    static const QStringList accepted = {QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                                         QStringLiteral("image/webp"), QStringLiteral("image/gif")};
    if (!accepted.contains(image->mediaType)) co_return std::nullopt;
    co_return Json{{"type", "base64"},
                   {"media_type", image->mediaType},
                   {"data", image->bytes.toBase64().toStdString()}};
}

// ---------------------------------------------------------------------------------------------
// OpenAI

QCoro::Task<Json> DefaultMessagePacker::_packOpenAiUserWithPhotos(const UserMessage &message) {
    const QString text = textWithImageTokens(message);
    const std::vector<ChatImageRef> photos = (_inlineImages && message.photoRefs) ? *message.photoRefs
                                                                                   : std::vector<ChatImageRef>{};
    if (photos.empty()) co_return Json{{"role", "user"}, {"content", text}};
    Json parts = Json::array();
    if (!text.isEmpty()) parts.push_back(textPart(text));
    for (const auto &photo : photos) {
        auto downloading = downloadAndSniff(photo.sourceUrl);
        std::optional<DownloadedImage> image = co_await std::move(downloading);
        if (image) {
            const QString dataUrl = QStringLiteral("data:") + image->mediaType + QStringLiteral(";base64,") +
                                    QString::fromLatin1(image->bytes.toBase64());
            parts.push_back(Json{{"type", "image_url"}, {"image_url", {{"url", dataUrl}}}});
        } else {
            parts.push_back(textPart(imageToken(photo.index)));
        }
    }
    if (parts.empty()) parts.push_back(textPart(QString()));
    co_return Json{{"role", "user"}, {"content", std::move(parts)}};
}

QCoro::Task<Json> DefaultMessagePacker::packOpenAi(MessageList messages) {
    auto packing = packOpenAiWire(std::move(messages));
    const OpenAiWire wire = co_await std::move(packing);
    co_return wire.json();
}

QCoro::Task<OpenAiWire> MessagePacker::packOpenAiWire(MessageList messages) {
    auto packing = packOpenAi(std::move(messages));
    const Json packed = co_await std::move(packing);
    OpenAiWire wire;
    wire.count = qsizetype(packed.size());
    wire.text = packed.dump();
    co_return wire;
}

QCoro::Task<OpenAiWire> DefaultMessagePacker::packOpenAiWire(MessageList messages) {
    // The request's messages in order: written out (kept or not), or still in Json (attachments,
    // a message a reminder joined, prompts with photos).
    struct Piece {
        std::shared_ptr<const OpenAiWireMessage> wire;
        std::optional<Json> json;
    };
    std::vector<Piece> pieces;
    pieces.reserve(messages.size());
    std::vector<std::shared_ptr<const OpenAiWireMessage>> keptWire;
    try {
        const MessageList ordered = _reorderAttachments(messages);
        keptWire = keptWires<OpenAiWireMessage>(ordered, &Message::openAiWire);
        for (size_t at = 0; at < ordered.size(); ++at) {
            const MessagePtr &m = ordered[at];
            if (const auto *attachment = asAttachment(*m)) {
                const QString wrapped = _reminderText(attachmentApiText(*attachment));
                if (!pieces.empty()) {
                    Piece &last = pieces.back();
                    if (last.wire ? last.wire->takesReminder : takesOpenAiReminder(*last.json)) {
                        if (!last.json) last.json = Json::parse(last.wire->text);
                        last.wire.reset();
                        appendOpenAiReminder(*last.json, wrapped);
                        continue;
                    }
                }
                pieces.push_back(Piece{nullptr, roleContent("user", wrapped.toStdString())});
                continue;
            }
            const auto *user = asUser(*m);
            if (user && user->isToolDelivery) continue;
            if (user && !user->toolCallId && user->photoRefs && !user->photoRefs->empty()) {
                auto packing = _packOpenAiUserWithPhotos(*user);
                Json packed = co_await std::move(packing);
                pieces.push_back(Piece{nullptr, std::move(packed)});
                continue;
            }
            std::shared_ptr<const OpenAiWireMessage> wire = std::move(keptWire[at]);
            if (!wire) {
                wire = openAiWireOf(*m);
                m->openAiWire.set(wire);
                _written.fetch_add(1, std::memory_order_relaxed);
            }
            pieces.push_back(Piece{std::move(wire), std::nullopt});
        }
    } catch (...) {
        // Packing must never take the turn down; what was packed before the fault is repaired
        // and sent.
    }

    // The sanitiser's survivors, those still in Json written out now.
    std::vector<std::shared_ptr<const OpenAiWireMessage>> kept;
    kept.reserve(pieces.size());
    try {
        for (Piece &piece : pieces) {
            std::shared_ptr<const OpenAiWireMessage> wire = piece.json ? openAiWrittenOut(std::move(*piece.json))
                                                                       : std::move(piece.wire);
            if (wire->kept) kept.push_back(std::move(wire));
        }
    } catch (...) {
        // A text that cannot be written out ends the request there, as a fault while packing does.
    }

    // Every call is answered right after its assistant message: by its result (of two with the
    // same id the later), wherever that stood, or by a note that it was lost; results stand
    // nowhere else.
    std::unordered_map<std::string, size_t> resultAt;
    for (size_t i = 0; i < kept.size(); ++i)
        if (kept[i]->role == "tool") resultAt[kept[i]->resultId] = i;
    OpenAiWire out;
    size_t length = 2;
    for (const auto &wire : kept) length += wire->text.size() + 1;
    out.text.clear();
    out.text.reserve(length);
    out.text += '[';
    const auto put = [&out](const std::string &text) {
        if (out.count > 0) out.text += ',';
        out.text += text;
        ++out.count;
    };
    for (const auto &wire : kept) {
        if (wire->role == "tool") continue;
        put(wire->text);
        for (const std::string &id : wire->callIds) {
            const auto found = resultAt.find(id);
            if (found != resultAt.end()) put(kept[found->second]->text);
            else put(Json{{"role", "tool"}, {"tool_call_id", id}, {"content", kMissingToolResult}}.dump());
        }
    }
    out.text += ']';
    co_return out;
}

Json DefaultMessagePacker::_sanitizeOpenAi(Json messages) {
    Json kept = Json::array();
    if (!messages.is_array()) return kept;
    for (Json &m : messages)
        if (sanitizeOpenAiMessage(m)) kept.push_back(std::move(m));
    return kept;
}

Json DefaultMessagePacker::_pruneUnpairedToolCalls(Json messages) {
    std::vector<std::string> roles(messages.size());
    std::map<std::string, int> uses;  // how often each id is called: its result is moved at the last
    for (size_t i = 0; i < messages.size(); ++i) {
        roles[i] = roleOf(messages[i]);
        if (roles[i] == "assistant")
            for (const std::string &id : openAiCallIds(messages[i])) ++uses[id];
    }
    std::map<std::string, Json> results;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (roles[i] != "tool") continue;
        Json &m = messages[i];
        auto id = m.find("tool_call_id");
        if (id != m.end() && id->is_string() && !id->get<std::string>().empty()) {
            const std::string key = id->get<std::string>();
            results[key] = std::move(m);
        }
    }
    Json rebuilt = Json::array();
    for (size_t i = 0; i < messages.size(); ++i) {
        if (roles[i] == "tool") continue;
        const std::vector<std::string> ids = roles[i] == "assistant" ? openAiCallIds(messages[i]) : std::vector<std::string>{};
        rebuilt.push_back(std::move(messages[i]));
        for (const std::string &callId : ids) {
            auto found = results.find(callId);
            if (found == results.end())
                rebuilt.push_back(Json{{"role", "tool"}, {"tool_call_id", callId}, {"content", kMissingToolResult}});
            else if (--uses[callId] == 0)
                rebuilt.push_back(std::move(found->second));
            else
                rebuilt.push_back(found->second);
        }
    }
    return rebuilt;
}

// ---------------------------------------------------------------------------------------------
// Messages API

QCoro::Task<Json> DefaultMessagePacker::_packVaravavavUser(const UserMessage &message) {
    const QString text = textWithImageTokens(message);
    const std::vector<ChatImageRef> photos = (_inlineImages && message.photoRefs) ? *message.photoRefs
                                                                                   : std::vector<ChatImageRef>{};
    if (photos.empty()) co_return roleContent("user", text.toStdString());
    Json blocks = Json::array();
    if (!text.isEmpty()) blocks.push_back(textPart(text));
    for (const auto &photo : photos) {
        auto downloading = _downloadAsVaravavavSource(photo.sourceUrl);
        std::optional<Json> source = co_await std::move(downloading);
        if (source)
            blocks.push_back(Json{{"type", "image"}, {"source", std::move(*source)}});
        else
            blocks.push_back(textPart(imageToken(photo.index)));
    }
    if (blocks.empty()) blocks.push_back(textPart(QString()));
    co_return roleContent("user", std::move(blocks));
}

QCoro::Task<VaravavavPack> DefaultMessagePacker::packVaravavav(MessageList messages) {
    auto packing = packVaravavavWire(std::move(messages));
    VaravavavPack pack = co_await std::move(packing);
    pack.messages = pack.wire->json();
    pack.wire.reset();
    co_return pack;
}

QCoro::Task<VaravavavPack> MessagePacker::packVaravavavWire(MessageList messages) {
    auto packing = packVaravavav(std::move(messages));
    VaravavavPack pack = co_await std::move(packing);
    VaravavavPack::Wire wire;
    wire.count = qsizetype(pack.messages.size());
    wire.text = pack.messages.dump();
    pack.messages = Json::array();
    pack.wire = std::move(wire);
    co_return pack;
}

QCoro::Task<VaravavavPack> DefaultMessagePacker::packVaravavavWire(MessageList messages) {
    // The request's messages in order: written out (kept or not), or still to be written out
    // (attachments, which join the message before them, and photos sent as images).
    struct Piece {
        std::shared_ptr<const WireMessage> wire;
        std::optional<Json> json;
    };
    std::vector<Piece> pieces;
    pieces.reserve(messages.size());
    const auto jsonOf = [](Piece &piece) -> Json & {
        if (!piece.json) piece.json = Json::parse(piece.wire->text);
        piece.wire.reset();
        return *piece.json;
    };
    std::vector<std::shared_ptr<const WireMessage>> keptWire;
    try {
        const MessageList ordered = _reorderAttachments(messages);
        keptWire = keptWires<WireMessage>(ordered, &Message::messagesApiWire);
        for (size_t at = 0; at < ordered.size(); ++at) {
            const MessagePtr &m = ordered[at];
            if (const auto *attachment = asAttachment(*m)) {
                const Json block = textPart(_reminderText(attachmentApiText(*attachment)));
                if (!pieces.empty()) {
                    Piece &last = pieces.back();
                    const bool listUser = last.wire ? (last.wire->facts.role == "user" && last.wire->facts.listContent)
                                                    : (roleOf(*last.json) == "user" && hasListContent(*last.json));
                    if (listUser) {
                        jsonOf(last)["content"].push_back(block);
                        continue;
                    }
                }
                pieces.push_back(Piece{nullptr, roleContent("user", singleBlock(block))});
                continue;
            }
            const auto *user = asUser(*m);
            if (user && user->isToolDelivery) continue;
            if (user && !user->toolCallId && _inlineImages && user->photoRefs && !user->photoRefs->empty()) {
                auto packing = _packVaravavavUser(*user);
                Json packed = co_await std::move(packing);
                pieces.push_back(Piece{nullptr, std::move(packed)});
                continue;
            }
            std::shared_ptr<const WireMessage> wire = std::move(keptWire[at]);
            if (!wire) {
                if (user && user->toolCallId) wire = wireToolResult(*user);
                else if (user) wire = wireUserPrompt(*user);
                else wire = wireAssistant(*m);
                m->messagesApiWire.set(wire);
                _written.fetch_add(1, std::memory_order_relaxed);
            }
            pieces.push_back(Piece{std::move(wire), std::nullopt});
        }
    } catch (...) {
        // As packVaravavav: whatever was packed is repaired and sent.
    }

    // Pieces still in Json are written out now, as the request would write them.
    std::vector<std::shared_ptr<const WireMessage>> kept;
    kept.reserve(pieces.size());
    int images = 0;
    try {
        for (Piece &piece : pieces) {
            std::shared_ptr<const WireMessage> wire = piece.json ? writtenOut(*piece.json) : std::move(piece.wire);
            if (!keptBySanitiser(wire->facts, !kept.empty())) continue;
            images += wire->facts.images;
            kept.push_back(std::move(wire));
        }
    } catch (...) {
        // A text that cannot be written out ends the request there, as a fault while packing does.
    }

    VaravavavPack pack;
    VaravavavPack::Wire out;
    out.count = qsizetype(kept.size());
    if (images > kMaxImageBlocks) {
        // Which images go depends on the whole request: it is repaired as Json.
        Json all = Json::array();
        for (const auto &wire : kept) all.push_back(Json::parse(wire->text));
        out.text = stripExcessMediaItems(repairVaravavavToolAdjacency(std::move(all))).dump();
        pack.wire = std::move(out);
        co_return pack;
    }
    std::vector<const WireFacts *> facts;
    facts.reserve(kept.size());
    for (const auto &wire : kept) facts.push_back(&wire->facts);
    std::vector<std::optional<std::string>> rewritten(kept.size());
    const auto rewrite = [&](size_t i, const IdSet &ids, auto repaired) {
        Json m = Json::parse(kept[i]->text);
        rewritten[i] = repaired(m, ids).dump();
    };
    repairToolAdjacency(
        facts, [&](size_t i, const IdSet &answered) { rewrite(i, answered, repairedAssistant); },
        [&](size_t i, const IdSet &open) { rewrite(i, open, repairedUser); });

    size_t length = 2;
    for (size_t i = 0; i < kept.size(); ++i) length += (rewritten[i] ? rewritten[i]->size() : kept[i]->text.size()) + 1;
    out.text.reserve(length);
    out.text += '[';
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out.text += ',';
        out.text += rewritten[i] ? *rewritten[i] : kept[i]->text;
    }
    out.text += ']';
    pack.wire = std::move(out);
    co_return pack;
}

Json DefaultMessagePacker::repairVaravavavToolAdjacency(Json messages) {
    if (!messages.is_array() || messages.empty()) return messages;
    std::vector<WireFacts> facts;
    facts.reserve(messages.size());
    for (const Json &m : messages) facts.push_back(factsOf(m));
    std::vector<const WireFacts *> view;
    view.reserve(facts.size());
    for (const WireFacts &f : facts) view.push_back(&f);
    // A message is rewritten only after the look-ahead of every message before it: the facts
    // stand for the messages as they came.
    repairToolAdjacency(
        view, [&](size_t i, const IdSet &answered) { messages[i] = repairedAssistant(messages[i], answered); },
        [&](size_t i, const IdSet &open) { messages[i] = repairedUser(messages[i], open); });
    return messages;
}

Json DefaultMessagePacker::stripExcessMediaItems(Json messages) {
    if (!messages.is_array()) return messages;
    int images = 0;
    for (const Json &m : messages)
        if (hasListContent(m))
            for (const Json &block : m["content"])
                if (blockType(block) == "image") ++images;
    if (images <= kMaxImageBlocks) return messages;
    int excess = images - kMaxImageBlocks;
    Json stripped = Json::array();
    for (Json &m : messages) {
        if (excess <= 0 || !hasListContent(m)) {
            stripped.push_back(std::move(m));
            continue;
        }
        Json blocks = Json::array();
        for (Json &block : m["content"]) {
            if (excess > 0 && blockType(block) == "image") {
                --excess;
                continue;
            }
            blocks.push_back(std::move(block));
        }
        Json rebuilt = Json::object();
        rebuilt["role"] = m.contains("role") ? std::move(m["role"]) : Json();
        rebuilt["content"] = emptyTextBlocksIfNone(std::move(blocks));
        stripped.push_back(std::move(rebuilt));
    }
    return stripped;
}

}  // namespace tl
