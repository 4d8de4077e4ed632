/*
 * Builds the messages of a conversation and moves them between three forms: records in memory,
 * one-line JSON in the transcript, and the OpenAI-compatible JSON sent to a model. Reading goes
 * from the split text to a decoded line, then by its "type" to the matching class, which reads the
 * shared fields first and its own after them. Writing runs the other way, leaving out most absent
 * or false fields, so each toJson and fromJson pair must agree on keys and defaults. A line of an
 * unknown type is kept and written back, whereas a malformed line of a known type is logged and
 * skipped.
 */
#include "types/message.h"

#include <QRandomGenerator>
#include <QUuid>

#include <array>

#include <sys/random.h>

#include "utils/log.h"
#include "utils/text.h"

namespace tl {

using namespace jsonread;

namespace {

// No indentation keeps the record on one line, which the line-based transcript depends on. The
// replace handler substitutes invalid UTF-8, where the library's default would throw.
QString dumpCompact(const Json &j) {
    return QString::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The wire text is what transcripts store; the member text is used for toString alone. Changing a
// wire text makes stored lines with the old one read as unknown.
struct SubtypeName {
    SystemSubtype subtype;
    const char *wire;
    const char *member;
};

// The unknown row must stay last, because subtypeName falls back to the last row for a subtype
// that has none of its own.
constexpr SubtypeName kSubtypes[] = {
    {SystemSubtype::compactBoundary, "compact_boundary", "compactBoundary"},
    {SystemSubtype::microcompactBoundary, "microcompact_boundary", "microcompactBoundary"},
    {SystemSubtype::aiTitle, "ai_title", "aiTitle"},
    {SystemSubtype::userTitle, "user_title", "userTitle"},
    {SystemSubtype::forkedFrom, "forked_from", "forkedFrom"},
    {SystemSubtype::informational, "informational", "informational"},
    {SystemSubtype::apiError, "api_error", "apiError"},
    {SystemSubtype::permissionRetry, "permission_retry", "permissionRetry"},
    {SystemSubtype::taskNotification, "task_notification", "taskNotification"},
    {SystemSubtype::snipBoundary, "snip_boundary", "snipBoundary"},
    {SystemSubtype::projectId, "project_id", "projectId"},
    {SystemSubtype::modelId, "model_id", "modelId"},
    {SystemSubtype::localCommand, "local_command", "localCommand"},
    {SystemSubtype::memorySaved, "memory_saved", "memorySaved"},
    {SystemSubtype::awaySummary, "away_summary", "awaySummary"},
    {SystemSubtype::unknown, "unknown", "unknown"},
};

const SubtypeName &subtypeName(SystemSubtype subtype) {
    for (const auto &n : kSubtypes)
        if (n.subtype == subtype) return n;
    return kSubtypes[std::size(kSubtypes) - 1];
}

struct ModeName {
    PermissionMode mode;
    const char *member;
};

// These names are also stored under "permission_mode", so they are part of the transcript format.
// Note that autoMode is spelled "auto".
constexpr ModeName kModes[] = {
    {PermissionMode::defaultMode, "defaultMode"}, {PermissionMode::acceptEdits, "acceptEdits"},
    {PermissionMode::bypassPermissions, "bypassPermissions"}, {PermissionMode::plan, "plan"},
    {PermissionMode::dontAsk, "dontAsk"}, {PermissionMode::autoMode, "auto"},
};

// A timestamp that is present but cannot be parsed fails the line, just as a missing one does.
Timestamp requireTimestamp(const Json &object) {
    const QString text = requireString(object, "timestamp");
    auto ts = Timestamp::parseIso8601(text);
    if (!ts) fail(QStringLiteral("Invalid timestamp: ") + text);
    return *ts;
}

// Tells an absent list (none) from an empty one (an empty vector). Each element is checked to be
// an object before `read` sees it, and one bad element fails the whole record.
template <typename T, typename Read>
std::optional<std::vector<T>> objectList(const Json &object, const char *key, Read read) {
    const Json *list = optList(object, key);
    if (!list) return std::nullopt;
    std::vector<T> out;
    out.reserve(list->size());
    for (const auto &e : *list) {
        if (!e.is_object()) fail(QStringLiteral("Expected objects in \"") + QString::fromUtf8(key) + u'"');
        out.push_back(read(e));
    }
    return out;
}

// None and an empty list both leave the key out, so an empty list comes back as none after being
// written and read.
template <typename T, typename Write>
void putList(Json &j, const char *key, const std::optional<std::vector<T>> &list, Write write) {
    if (!list || list->empty()) return;
    Json arr = Json::array();
    for (const auto &e : *list) arr.push_back(write(e));
    j[key] = std::move(arr);
}

// The test is for presence, not content: an empty string is written, and none leaves the key out.
void putOpt(Json &j, const char *key, const std::optional<QString> &v) {
    if (v) j[key] = *v;
}
void putOpt(Json &j, const char *key, const std::optional<qint64> &v) {
    if (v) j[key] = *v;
}
// A false flag takes no space in the line; boolOr supplies the same false when the key is missing
// on reading.
void putTrue(Json &j, const char *key, bool v) {
    if (v) j[key] = true;
}

// Old assistant lines held text, reasoning and tool calls in separate fields.
std::vector<ContentBlock> migrateBlocks(const Json &object) {
    // The order of the steps fixes the order of the blocks: thinking, then tool calls, then text.
    // Old separate fields carry no order among themselves. Empty thinking or text yields no block.
    std::vector<ContentBlock> blocks;
    if (auto thinking = optString(object, "thinking_content"); thinking && !thinking->isEmpty())
        blocks.emplace_back(ThinkingBlock{*thinking});
    if (const Json *calls = optList(object, "tool_calls")) {
        for (const auto &call : *calls) {
            if (!call.is_object()) fail(QStringLiteral("Expected objects in \"tool_calls\""));
            ToolUseBlock block;
            block.toolCallId = stringOr(call, "id", QString());
            // "tool_name" is consulted just when "name" is absent or null; an empty "name" counts
            // as given.
            if (auto name = optString(call, "name")) block.toolName = *name;
            else block.toolName = stringOr(call, "tool_name", QString());
            const QString text = stringOr(call, "arguments", QStringLiteral("{}"));
            auto decoded = parseJson(text);
            // The old field holds JSON as text. Text that decodes to an object is used as such;
            // anything else is wrapped so that nothing is lost, for instance [1] becomes {"_raw":
            // "[1]"}.
            if (decoded && decoded->is_object()) block.arguments = *decoded;
            else block.arguments = Json{{"_raw", text.toStdString()}};
            blocks.emplace_back(std::move(block));
        }
    }
    if (auto content = optString(object, "content"); content && !content->isEmpty())
        blocks.emplace_back(TextBlock{*content});
    return blocks;
}

// Picks the class by "type". A missing or null type leaves `kind` empty and falls through to
// UnknownMessage, but a type that is present and not a string fails the line.
std::shared_ptr<Message> readMessage(const Json &object) {
    if (!object.is_object()) fail(QStringLiteral("A transcript line must be a JSON object"));
    const Json *type = present(object, "type");
    if (type && !type->is_string()) fail(QStringLiteral("Expected a string for \"type\""));
    const std::string kind = type ? type->get<std::string>() : std::string();
    if (kind == "user") return std::make_shared<UserMessage>(UserMessage::fromJson(object));
    if (kind == "assistant") return std::make_shared<AssistantMessage>(AssistantMessage::fromJson(object));
    if (kind == "system") return std::make_shared<SystemMessage>(SystemMessage::fromJson(object));
    if (kind == "attachment") return std::make_shared<AttachmentMessage>(AttachmentMessage::fromJson(object));
    return std::make_shared<UnknownMessage>(UnknownMessage::fromJson(object));
}

}  // namespace

QString newMessageUuid() {
    // A random (version 4) id from the kernel's generator, whose bytes are drawn for a few
    // hundred ids at a time: every message made gets an id first, and a conversation read from
    // disk makes thousands of them, a system call each otherwise.
    thread_local std::array<quint32, 1024> pool;
    // Starting at the pool's end makes the first call on each thread fill it. As the pool is per
    // thread, no lock is needed.
    thread_local size_t used = pool.size();
    // An id takes 4 of the 1024 words, so one fill serves 256 ids.
    if (used + 4 > pool.size()) {
        // The call can fail or deliver fewer bytes than asked. In either case the whole pool is
        // filled again from Qt's system generator, so no id is made from words left unfilled.
        const ssize_t got = getrandom(pool.data(), sizeof pool, 0);
        if (got != ssize_t(sizeof pool)) QRandomGenerator::system()->fillRange(pool.data(), qsizetype(pool.size()));
        used = 0;
    }
    const quint32 *r = pool.data() + used;
    used += 4;
    // Six bits are fixed by the UUID format and the other 122 stay random. The low half of r[1]
    // gets version 4 in its top four bits, so 0xABCD becomes 0x4BCD; the top byte of r[2] gets the
    // variant in its top two bits, so 0xFF becomes 0xBF.
    const QUuid id(r[0], quint16(r[1] >> 16), quint16((r[1] & 0x0FFF) | 0x4000), uchar(((r[2] >> 24) & 0x3F) | 0x80),
                   uchar(r[2] >> 16), uchar(r[2] >> 8), uchar(r[2]), uchar(r[3] >> 24), uchar(r[3] >> 16), uchar(r[3] >> 8),
                   uchar(r[3]));
    return id.toString(QUuid::WithoutBraces);
}

QString toString(Role role) {
    switch (role) {
    case Role::user: return QStringLiteral("Role.user");
    case Role::assistant: return QStringLiteral("Role.assistant");
    case Role::tool: return QStringLiteral("Role.tool");
    }
    return {};
}

QString permissionModeMemberName(PermissionMode mode) {
    for (const auto &m : kModes)
        if (m.mode == mode) return QString::fromLatin1(m.member);
    return QStringLiteral("defaultMode");
}

// The match is exact and case-sensitive. None lets the caller decide about an unknown mode, while
// the opposite direction falls back to "defaultMode".
std::optional<PermissionMode> permissionModeFromMemberName(const QString &name) {
    for (const auto &m : kModes)
        if (name == QLatin1String(m.member)) return m.mode;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Blocks and records

Json TextBlock::toJson() const {
    Json j = Json::object();
    j["type"] = "text";
    j["text"] = text;
    return j;
}
TextBlock TextBlock::fromJson(const Json &object) { return TextBlock{stringOr(object, "text", QString())}; }

Json ThinkingBlock::toJson() const {
    Json j = Json::object();
    j["type"] = "thinking";
    j["thinking"] = thinking;
    return j;
}
ThinkingBlock ThinkingBlock::fromJson(const Json &object) {
    return ThinkingBlock{stringOr(object, "thinking", QString())};
}

Json ToolUseBlock::toJson() const {
    Json j = Json::object();
    j["type"] = "tool_use";
    j["tool_call_id"] = toolCallId;
    j["tool_name"] = toolName;
    // Arguments that are no object are written as {}, because optObject would fail the line on
    // reading back a list, string or number.
    j["arguments"] = arguments.is_object() ? arguments : Json::object();
    putOpt(j, "output", output);
    putTrue(j, "is_running", isRunning);
    putTrue(j, "needs_permission", needsPermission);
    return j;
}
// The id and the name are required, unlike the text of the other two block kinds, which defaults
// to empty. Missing arguments read as an empty object.
ToolUseBlock ToolUseBlock::fromJson(const Json &object) {
    ToolUseBlock b;
    b.toolCallId = requireString(object, "tool_call_id");
    b.toolName = requireString(object, "tool_name");
    b.arguments = optObject(object, "arguments").value_or(Json::object());
    b.output = optString(object, "output");
    b.isRunning = boolOr(object, "is_running");
    b.needsPermission = boolOr(object, "needs_permission");
    return b;
}

// Each alternative writes its own "type" value, the one fromJson chooses by; a new block kind
// needs both sides.
Json ContentBlock::toJson() const {
    return std::visit([](const auto &b) { return b.toJson(); }, _block);
}

// Stricter than the reading of messages: an unknown block type throws, which rejects the whole
// message that holds it.
ContentBlock ContentBlock::fromJson(const Json &object) {
    requireObject(object, QStringLiteral("a content block"));
    auto it = object.find("type");
    if (it != object.end() && it->is_string()) {
        const std::string type = it->get<std::string>();
        if (type == "thinking") return ThinkingBlock::fromJson(object);
        if (type == "tool_use") return ToolUseBlock::fromJson(object);
        if (type == "text") return TextBlock::fromJson(object);
        fail(QStringLiteral("Unknown ContentBlock type: ") + fromStd(type));
    }
    // A type that is not a string is reported as its JSON text, so the number 5 shows as 5, and a
    // missing key shows as null.
    const QString shown = (it == object.end()) ? QStringLiteral("null") : fromStd(it->dump());
    fail(QStringLiteral("Unknown ContentBlock type: ") + shown);
}

Json InvokedSkill::toJson() const {
    Json j = Json::object();
    j["name"] = name;
    j["path"] = path;
    j["content"] = content;
    return j;
}
InvokedSkill InvokedSkill::fromJson(const Json &object) {
    return InvokedSkill{stringOr(object, "name", QString()), stringOr(object, "path", QString()),
                        stringOr(object, "content", QString())};
}

Json SnipMetadata::toJson() const {
    Json j = Json::object();
    j["removed_uuids"] = removedUuids;
    putOpt(j, "reason", reason);
    return j;
}
SnipMetadata SnipMetadata::fromJson(const Json &object) {
    requireObject(object, QStringLiteral("\"snip_metadata\""));
    return SnipMetadata{stringList(object, "removed_uuids"), optString(object, "reason")};
}

Json PreservedSegment::toJson() const {
    Json j = Json::object();
    j["anchor_uuid"] = anchorUuid;
    j["head_uuid"] = headUuid;
    j["tail_uuid"] = tailUuid;
    return j;
}
// All three ids are required; a segment lacking one fails the system message that carries it.
PreservedSegment PreservedSegment::fromJson(const Json &object) {
    requireObject(object, QStringLiteral("\"preserved_segment\""));
    return PreservedSegment{requireString(object, "anchor_uuid"), requireString(object, "head_uuid"),
                            requireString(object, "tail_uuid")};
}

// The result `unknown` alone does not tell which text was read, so SystemMessage::fromJson keeps
// that text beside it.
SystemSubtype systemSubtypeFromWire(const QString &text) {
    for (const auto &n : kSubtypes)
        if (text == QLatin1String(n.wire)) return n.subtype;
    return SystemSubtype::unknown;
}

QString systemSubtypeWireText(SystemSubtype subtype) { return QString::fromLatin1(subtypeName(subtype).wire); }

QString toString(SystemSubtype subtype) {
    return QStringLiteral("SystemSubtype.") + QString::fromLatin1(subtypeName(subtype).member);
}

// ---------------------------------------------------------------------------------------------
// Message

Json Message::commonJson(const char *type, bool withFlags) const {
    // `withFlags` must match the value given to readCommon for the same class. Attachment messages
    // pass false in both places, so the two visibility flags are neither written nor read for
    // them.
    Json j = Json::object();
    j["type"] = type;
    j["uuid"] = uuid;
    j["timestamp"] = timestamp.toIso8601();
    putOpt(j, "parent_uuid", parentUuid);
    if (withFlags) {
        putTrue(j, "is_meta", isMeta);
        putTrue(j, "is_visible_in_transcript_only", isVisibleInTranscriptOnly);
    }
    putOpt(j, "persona_id", personaId);
    return j;
}

// Uuid and timestamp are the two fields every known message type must have; the rest may be
// absent. Fields set before a failure do not matter, since the exception discards the message
// being built.
void Message::readCommon(const Json &object, bool withFlags) {
    uuid = requireString(object, "uuid");
    timestamp = requireTimestamp(object);
    parentUuid = optString(object, "parent_uuid");
    personaId = optString(object, "persona_id");
    if (withFlags) {
        isMeta = boolOr(object, "is_meta");
        isVisibleInTranscriptOnly = boolOr(object, "is_visible_in_transcript_only");
    }
}

QString Message::toJsonLine() const { return dumpCompact(toJson()); }

MessagePtr Message::fromJson(const Json &object) { return readMessage(object); }

MessagePtr Message::fromJsonLine(const QString &line) {
    auto decoded = parseJson(line);
    if (!decoded) fail(QStringLiteral("The line is not JSON"));
    auto message = readMessage(*decoded);
    // The original text is kept just on this path. An unknown message made by fromJson has no raw
    // line and is written from its decoded JSON instead. The kind check is what makes the downcast
    // valid.
    if (message->kind() == MessageKind::unknown) static_cast<UnknownMessage &>(*message).rawLine = line;
    return message;
}

// ---------------------------------------------------------------------------------------------
// UserMessage

Json UserMessage::toJson() const {
    // A field added here must also be read in fromJson under the same key, or it is lost on
    // reload. The content is written even when empty, unlike the optional fields.
    Json j = commonJson("user", true);
    putTrue(j, "is_compact_summary", isCompactSummary);
    putTrue(j, "is_queued_prompt", isQueuedPrompt);
    putTrue(j, "is_slash_command", isSlashCommand);
    putTrue(j, "is_tool_delivery", isToolDelivery);
    j["content"] = content;
    putOpt(j, "bash_cwd", bashCwd);
    putList(j, "photo_refs", photoRefs, [](const ChatImageRef &r) { return r.toPayloadJson(); });
    putList(j, "file_refs", fileRefs, [](const ChatFileRef &r) { return r.toPayloadJson(); });
    putList(j, "invoked_skills", invokedSkills, [](const InvokedSkill &s) { return s.toJson(); });
    putOpt(j, "tool_call_id", toolCallId);
    putOpt(j, "tool_name", toolName);
    if (toolUseResult) j["tool_use_result"] = *toolUseResult;
    putTrue(j, "is_error", isError);
    putOpt(j, "origin_device_id", originDeviceId);
    putOpt(j, "origin_device_name", originDeviceName);
    putOpt(j, "turn_device_id", turnDeviceId);
    putTrue(j, "render_as_markdown", renderAsMarkdown);
    if (permissionMode) j["permission_mode"] = permissionModeMemberName(*permissionMode);
    return j;
}

UserMessage UserMessage::fromJson(const Json &object) {
    UserMessage m;
    m.readCommon(object, true);
    m.isCompactSummary = boolOr(object, "is_compact_summary");
    m.isQueuedPrompt = boolOr(object, "is_queued_prompt");
    m.isSlashCommand = boolOr(object, "is_slash_command");
    m.isToolDelivery = boolOr(object, "is_tool_delivery");
    m.content = stringOr(object, "content", QString());
    m.bashCwd = optString(object, "bash_cwd");
    m.photoRefs = objectList<ChatImageRef>(object, "photo_refs", &ChatImageRef::fromPayloadJson);
    m.fileRefs = objectList<ChatFileRef>(object, "file_refs", &ChatFileRef::fromPayloadJson);
    m.invokedSkills = objectList<InvokedSkill>(object, "invoked_skills", &InvokedSkill::fromJson);
    m.toolCallId = optString(object, "tool_call_id");
    m.toolName = optString(object, "tool_name");
    m.toolUseResult = optObject(object, "tool_use_result");
    m.isError = boolOr(object, "is_error");
    m.originDeviceId = optString(object, "origin_device_id");
    m.originDeviceName = optString(object, "origin_device_name");
    m.turnDeviceId = optString(object, "turn_device_id");
    m.renderAsMarkdown = boolOr(object, "render_as_markdown");
    // A mode this program does not know is dropped rather than failing the line.
    if (const Json *mode = present(object, "permission_mode"); mode && mode->is_string())
        m.permissionMode = permissionModeFromMemberName(fromStd(mode->get<std::string>()));
    return m;
}

// The presence of a tool call id decides the role: with one, the message is the "tool" answer to
// that call and carries its id and any tool name; without one, it is a plain "user" message. Photo
// and file references are not put into this form.
Json UserMessage::toOpenAiJson() const {
    Json j = Json::object();
    j["role"] = toolCallId ? "tool" : "user";
    j["content"] = content;
    if (toolCallId) {
        j["tool_call_id"] = *toolCallId;
        putOpt(j, "name", toolName);
    }
    return j;
}

// The argument replaces the directory outright, so passing none clears it. The context usage data
// is dropped from the copy rather than carried along.
UserMessage UserMessage::copyWith(std::optional<QString> newBashCwd) const {
    UserMessage copy = *this;
    copy.bashCwd = std::move(newBashCwd);
    copy.contextUsageData.reset();
    return copy;
}

// Meta messages and tool results are hidden whatever they contain. Otherwise text that is more
// than white space is enough, and so is at least one photo without text; file references are not
// considered.
bool UserMessage::isRenderable() const {
    if (isMeta || toolCallId) return false;
    if (!ecmaTrim(content).isEmpty()) return true;
    return photoRefs && !photoRefs->empty();
}

// ---------------------------------------------------------------------------------------------
// AssistantMessage

Json AssistantMessage::toJson() const {
    Json j = commonJson("assistant", true);
    // With no blocks the key is left out. On reading, that leads to migrateBlocks, which finds
    // none of the old fields either and returns an empty list again.
    if (!contentBlocks.empty()) {
        Json blocks = Json::array();
        for (const auto &b : contentBlocks) blocks.push_back(b.toJson());
        j["content_blocks"] = std::move(blocks);
    }
    putOpt(j, "finish_reason", finishReason);
    putOpt(j, "model_id", modelId);
    putOpt(j, "iteration_duration_ms", iterationDurationMs);
    putOpt(j, "turn_duration_ms", turnDurationMs);
    putOpt(j, "budget_tokens", budgetTokens);
    putOpt(j, "budget_limit", budgetLimit);
    putOpt(j, "budget_nudges", budgetNudges);
    return j;
}

AssistantMessage AssistantMessage::fromJson(const Json &object) {
    AssistantMessage m;
    m.readCommon(object, true);
    // The presence of the key selects the format: even an empty "content_blocks" list means the
    // current one, and any old fields beside it are ignored.
    if (const Json *blocks = optList(object, "content_blocks")) {
        for (const auto &b : *blocks) {
            if (!b.is_object()) fail(QStringLiteral("Expected objects in \"content_blocks\""));
            m.contentBlocks.push_back(ContentBlock::fromJson(b));
        }
    } else {
        m.contentBlocks = migrateBlocks(object);
    }
    m.finishReason = optString(object, "finish_reason");
    m.modelId = optString(object, "model_id");
    m.iterationDurationMs = optInteger(object, "iteration_duration_ms");
    m.turnDurationMs = optInteger(object, "turn_duration_ms");
    m.budgetTokens = optInteger(object, "budget_tokens");
    m.budgetLimit = optInteger(object, "budget_limit");
    m.budgetNudges = optInteger(object, "budget_nudges");
    return m;
}

// Text blocks are joined in order with nothing between them, so "Hel" and "lo" give "Hello".
// Thinking and tool blocks are passed over, and none is returned when no text block has any text.
std::optional<QString> AssistantMessage::messageContent() const {
    QString text;
    bool any = false;
    for (const auto &b : contentBlocks) {
        if (const auto *t = b.as<TextBlock>(); t && !t->text.isEmpty()) {
            text += t->text;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return text;
}

// Both "content" and "tool_calls" are left out rather than written empty, so a message with
// neither comes out with just its role.
Json AssistantMessage::toOpenAiJson() const {
    Json j = Json::object();
    j["role"] = "assistant";
    if (auto text = content(); text && !text->isEmpty()) j["content"] = *text;
    if (auto calls = toolCalls(); calls && !calls->empty()) {
        Json arr = Json::array();
        for (const auto &c : *calls) arr.push_back(c.toOpenAiJson());
        j["tool_calls"] = std::move(arr);
    }
    return j;
}

// A figure that is none keeps the old value, so this can set or replace figures but not clear
// them, in contrast to UserMessage::copyWith.
AssistantMessage AssistantMessage::copyWith(const AssistantMessageFigures &figures) const {
    AssistantMessage copy = *this;
    if (figures.iterationDurationMs) copy.iterationDurationMs = figures.iterationDurationMs;
    if (figures.turnDurationMs) copy.turnDurationMs = figures.turnDurationMs;
    if (figures.budgetTokens) copy.budgetTokens = figures.budgetTokens;
    if (figures.budgetLimit) copy.budgetLimit = figures.budgetLimit;
    if (figures.budgetNudges) copy.budgetNudges = figures.budgetNudges;
    return copy;
}

bool AssistantMessage::hasToolCalls() const {
    for (const auto &b : contentBlocks)
        if (b.as<ToolUseBlock>()) return true;
    return false;
}

// The arguments are encoded afresh from the stored object, so their spacing may differ from what
// the model sent. Arguments that could not be decoded go out in their "_raw" wrapping. None, not
// an empty vector, means there are no calls.
std::optional<std::vector<ToolCall>> AssistantMessage::toolCalls() const {
    std::vector<ToolCall> calls;
    for (const auto &b : contentBlocks) {
        if (const auto *t = b.as<ToolUseBlock>()) {
            const Json args = t->arguments.is_object() ? t->arguments : Json::object();
            calls.push_back(ToolCall{t->toolCallId, t->toolName, dumpCompact(args)});
        }
    }
    if (calls.empty()) return std::nullopt;
    return calls;
}

// ---------------------------------------------------------------------------------------------
// SystemMessage

QString SystemMessage::subtypeWire() const { return rawSubtype ? *rawSubtype : systemSubtypeWireText(subtype); }

Json SystemMessage::toJson() const {
    Json j = commonJson("system", true);
    // Writes the text that was read when the subtype was not recognised, so such a line keeps its
    // subtype when saved again.
    j["subtype"] = subtypeWire();
    putOpt(j, "content", content);
    if (payload.is_object() && !payload.empty()) j["payload"] = payload;
    if (snipMetadata) j["snip_metadata"] = snipMetadata->toJson();
    if (preservedSegment) j["preserved_segment"] = preservedSegment->toJson();
    return j;
}

SystemMessage SystemMessage::fromJson(const Json &object) {
    SystemMessage m;
    m.readCommon(object, true);
    const QString wire = stringOr(object, "subtype", QStringLiteral("unknown"));
    m.subtype = systemSubtypeFromWire(wire);
    // A subtype "foo" gives `unknown` with the raw text "foo"; a missing subtype gives `unknown`
    // with the raw text "unknown".
    if (m.subtype == SystemSubtype::unknown) m.rawSubtype = wire;
    m.content = optString(object, "content");
    m.payload = optObject(object, "payload").value_or(Json::object());
    if (auto snip = optObject(object, "snip_metadata")) m.snipMetadata = SnipMetadata::fromJson(*snip);
    if (auto seg = optObject(object, "preserved_segment")) m.preservedSegment = PreservedSegment::fromJson(*seg);
    return m;
}

// ---------------------------------------------------------------------------------------------
// AttachmentMessage

Json AttachmentMessage::toJson() const {
    Json j = commonJson("attachment", false);
    j["attachment"] = attachment.toJson();
    return j;
}

AttachmentMessage AttachmentMessage::fromJson(const Json &object) {
    AttachmentMessage m;
    m.readCommon(object, false);
    // A missing attachment is handed on as an empty object, leaving Attachment::fromJson to decide
    // what that means.
    m.attachment = Attachment::fromJson(optObject(object, "attachment").value_or(Json::object()));
    return m;
}

// ---------------------------------------------------------------------------------------------
// UnknownMessage

UnknownMessage UnknownMessage::fromJson(const Json &object) {
    UnknownMessage m(object);
    // Only read for the chain; nothing here may fail, so the line is never lost.
    if (auto it = object.find("uuid"); it != object.end() && it->is_string()) m.uuid = fromStd(it->get<std::string>());
    // A timestamp that cannot be parsed leaves the field at its initial value, where a known
    // message type would fail.
    if (auto it = object.find("timestamp"); it != object.end() && it->is_string()) {
        if (auto ts = Timestamp::parseIso8601(fromStd(it->get<std::string>()))) m.timestamp = *ts;
    }
    if (auto it = object.find("parent_uuid"); it != object.end() && it->is_string())
        m.parentUuid = fromStd(it->get<std::string>());
    return m;
}

// The kept line wins over the decoded JSON, preserving its spacing. A change made to `raw`
// therefore does not reach the output while `rawLine` is set.
QString UnknownMessage::toJsonLine() const { return rawLine ? *rawLine : dumpCompact(raw); }

// ---------------------------------------------------------------------------------------------

MessageList readTranscriptLines(const QByteArray &text) {
    // Splitting the bytes before decoding is sound because a line feed byte cannot occur inside a
    // multi-byte UTF-8 character.
    MessageList out;
    int lineNumber = 0;
    for (const QByteArray &raw : text.split('\n')) {
        // Counted before blank lines are skipped, so the number in the log is the line's position
        // in the text, starting from 1.
        ++lineNumber;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) continue;
        // Each line has its own try block, so a broken one costs just itself. Exceptions other
        // than MessageFormatError are not caught and end the whole read.
        try {
            out.push_back(Message::fromJsonLine(QString::fromUtf8(line)));
        } catch (const MessageFormatError &e) {
            logLine(QStringLiteral("[transcript] skipped line %1: %2").arg(lineNumber).arg(e.message()));
        }
    }
    return out;
}

// Gives an object for any input, as ToolUseBlock expects: empty text becomes {}, {"a":1} is
// decoded, and broken JSON or a list such as [1] is kept as text under "_raw".
Json parseToolArgs(const QString &text) {
    if (text.isEmpty()) return Json::object();
    auto decoded = parseJson(text);
    if (decoded && decoded->is_object()) return *decoded;
    return Json{{"_raw", text.toStdString()}};
}

// Orders the blocks as thinking, text, then tool calls in the response's order, and makes no block
// for empty reasoning or text. The finish reason and the raw response are not copied into the
// message.
AssistantMessage buildAssistantMessage(const LlmResponse &response, const std::optional<QString> &personaId) {
    std::vector<ContentBlock> blocks;
    if (response.reasoningContent && !response.reasoningContent->isEmpty())
        blocks.emplace_back(ThinkingBlock{*response.reasoningContent});
    if (!response.content.isEmpty()) blocks.emplace_back(TextBlock{response.content});
    for (const auto &call : response.toolCalls) {
        ToolUseBlock block;
        block.toolCallId = call.id;
        block.toolName = call.name;
        block.arguments = parseToolArgs(call.arguments);
        blocks.emplace_back(std::move(block));
    }
    AssistantMessage message(std::move(blocks));
    message.personaId = personaId;
    return message;
}

}  // namespace tl
