#pragma once
// The typed conversation: five message kinds, the content blocks of assistant replies, and
// their transcript line (one compact JSON object per line). Messages are immutable once
// shared: build one, set its fields, then hand it around as a MessagePtr.
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "types/attachment.h"
#include "types/chat_file_ref.h"
#include "types/chat_image_ref.h"
#include "types/json_read.h"
#include "types/llm_response.h"
#include "types/permission_mode.h"
#include "types/timestamp.h"
#include "utils/json.h"

namespace tl {

/// The context-window breakdown shown as a usage card; carried in memory only, never stored.
struct ContextUsageData;

/// A new random UUID v4 in its lower-case text form.
QString newMessageUuid();

enum class Role { user, assistant, tool };
/// "Role." + the member name.
QString toString(Role role);

/// How the transcript stores a permission mode: its member identifier ("defaultMode", not "default").
QString permissionModeMemberName(PermissionMode mode);
/// The mode whose member identifier is `name`, or none.
std::optional<PermissionMode> permissionModeFromMemberName(const QString &name);

// ---------------------------------------------------------------------------------------------
// Content blocks of an assistant reply

struct TextBlock {
    QString text;
    bool operator==(const TextBlock &) const = default;
    Json toJson() const;
    static TextBlock fromJson(const Json &object);
};

struct ThinkingBlock {
    QString thinking;
    bool operator==(const ThinkingBlock &) const = default;
    Json toJson() const;
    static ThinkingBlock fromJson(const Json &object);
};

struct ToolUseBlock {
    QString toolCallId;
    QString toolName;
    Json arguments = Json::object();
    std::optional<QString> output{};  // display state: the result text
    bool isRunning = false;          // display state: still running
    bool needsPermission = false;    // display state: waiting for a permission answer
    bool operator==(const ToolUseBlock &) const = default;
    Json toJson() const;
    static ToolUseBlock fromJson(const Json &object);
};

class ContentBlock {
public:
    using Kind = std::variant<TextBlock, ThinkingBlock, ToolUseBlock>;

    ContentBlock(TextBlock block) : _block(std::move(block)) {}          // NOLINT: implicit
    ContentBlock(ThinkingBlock block) : _block(std::move(block)) {}      // NOLINT: implicit
    ContentBlock(ToolUseBlock block) : _block(std::move(block)) {}       // NOLINT: implicit

    Json toJson() const;
    /// Reads a block by its "type"; another or missing type throws MessageFormatError
    /// "Unknown ContentBlock type: " + the value ("null" when absent).
    static ContentBlock fromJson(const Json &object);

    const Kind &kind() const { return _block; }
    template <typename T>
    const T *as() const {
        return std::get_if<T>(&_block);
    }
    bool operator==(const ContentBlock &) const = default;

private:
    Kind _block;
};

// ---------------------------------------------------------------------------------------------
// Records carried by user and system messages

struct InvokedSkill {
    QString name;
    QString path;
    QString content;
    bool operator==(const InvokedSkill &) const = default;
    Json toJson() const;
    static InvokedSkill fromJson(const Json &object);
};

/// What a snip removed from the model's view.
struct SnipMetadata {
    QStringList removedUuids;
    std::optional<QString> reason;
    bool operator==(const SnipMetadata &) const = default;
    Json toJson() const;
    static SnipMetadata fromJson(const Json &object);
};

/// The run of messages a compaction kept verbatim: the summary they hang on, first and last.
struct PreservedSegment {
    QString anchorUuid;
    QString headUuid;
    QString tailUuid;
    bool operator==(const PreservedSegment &) const = default;
    Json toJson() const;
    static PreservedSegment fromJson(const Json &object);
};

/// What a system entry marks. The declaration order is the search order of the wire lookup.
enum class SystemSubtype {
    compactBoundary,
    microcompactBoundary,
    aiTitle,
    userTitle,
    forkedFrom,
    informational,
    apiError,
    permissionRetry,
    taskNotification,
    snipBoundary,
    projectId,
    modelId,
    localCommand,
    memorySaved,
    awaySummary,
    unknown,
};
/// The member whose wire text equals `text`; `unknown` when none does.
SystemSubtype systemSubtypeFromWire(const QString &text);
/// The wire text of a member ("compact_boundary", ...).
QString systemSubtypeWireText(SystemSubtype subtype);
/// "SystemSubtype." + the member name.
QString toString(SystemSubtype subtype);

// ---------------------------------------------------------------------------------------------
// Messages

enum class MessageKind { user, assistant, system, attachment, unknown };

/// A length noted beside a message once it is known. A copy starts without it: a copy is made to
/// be changed before it is shared.
class KeptLength {
public:
    KeptLength() = default;
    KeptLength(const KeptLength &) {}
    KeptLength &operator=(const KeptLength &) {
        _value.store(-1, std::memory_order_relaxed);
        return *this;
    }
    /// The length, or -1 while it is not known.
    qsizetype get() const { return _value.load(std::memory_order_relaxed); }
    void set(qsizetype length) const { _value.store(length, std::memory_order_relaxed); }
    /// The length, measured and noted the first time.
    template <typename Measure>
    qsizetype orNoted(Measure measure) const {
        qsizetype length = get();
        if (length < 0) {
            length = measure();
            set(length);
        }
        return length;
    }

private:
    mutable std::atomic<qsizetype> _value{-1};
};

/// Something worked out from a message alone and noted beside it, such as its written-out form
/// in a model request; memory only. A copy starts without it, as with KeptLength: a copy is made
/// to be changed, so a noted form never outlives the content it was made from.
class KeptForm {
public:
    KeptForm() = default;
    KeptForm(const KeptForm &) {}
    KeptForm &operator=(const KeptForm &) {
        _value.store(nullptr, std::memory_order_release);
        return *this;
    }
    /// The form as noted (its maker knows its type), or null.
    std::shared_ptr<const void> get() const { return _value.load(std::memory_order_acquire); }
    void set(std::shared_ptr<const void> form) const { _value.store(std::move(form), std::memory_order_release); }

private:
    mutable std::atomic<std::shared_ptr<const void>> _value;
};

class Message;
using MessagePtr = std::shared_ptr<const Message>;
using MessageList = std::vector<MessagePtr>;

class Message {
public:
    virtual ~Message() = default;

    QString uuid = newMessageUuid();
    Timestamp timestamp = Timestamp::now();
    std::optional<QString> parentUuid;
    bool isMeta = false;
    bool isVisibleInTranscriptOnly = false;
    std::optional<QString> personaId;
    /// The length (UTF-16 code units) of its transcript line, noted by the reader of the line or
    /// by the first token estimate; memory only.
    KeptLength transcriptLineLength;
    /// The length of its digest for the compaction trigger's estimate, noted by the first
    /// estimate of a conversation holding it; memory only.
    KeptLength estimateDigestLength;
    /// The characters it puts before the model for the rough size estimate (its text, and an
    /// assistant's tool call names and arguments), noted by the first estimate; memory only.
    KeptLength estimateCharacters;
    /// Its written-out form in a Messages API request and in an OpenAI-compatible one, noted by
    /// the first request holding it; memory only.
    KeptForm messagesApiWire;
    KeptForm openAiWire;

    virtual MessageKind kind() const = 0;
    /// User and system messages: their own text. Assistant messages: the texts of their text
    /// blocks joined without separator, none when no block has text. Others: none.
    std::optional<QString> content() const { return messageContent(); }
    /// `tool` for a user message carrying a tool result, `user` for other user messages,
    /// `assistant` for every other kind.
    virtual Role role() const { return Role::assistant; }

    /// The transcript object, keys in their written order.
    virtual Json toJson() const = 0;
    /// The compact JSON text of toJson() (no line end).
    virtual QString toJsonLine() const;
    /// The OpenAI-compatible chat form; an empty object for kinds the model does not see.
    virtual Json toOpenAiJson() const { return Json::object(); }

    /// Reads a transcript object. Throws MessageFormatError when it breaks the line format.
    static MessagePtr fromJson(const Json &object);
    /// Decodes and reads one transcript line. A line of a kind this program does not know keeps
    /// its exact text, so it is written back byte for byte. Throws MessageFormatError for text
    /// that is not a JSON object or breaks the line format.
    static MessagePtr fromJsonLine(const QString &line);

    /// This message as a T, or null. A kind of its own names each final class, so a long
    /// conversation's scans on every turn check the kind instead of casting at run time.
    template <typename T>
    const T *as() const {
        if constexpr (requires { T::kKind; }) return kind() == T::kKind ? static_cast<const T *>(this) : nullptr;
        else return dynamic_cast<const T *>(this);
    }

protected:
    Message() = default;
    Message(const Message &) = default;
    Message &operator=(const Message &) = default;
    Message(Message &&) = default;
    Message &operator=(Message &&) = default;

    virtual std::optional<QString> messageContent() const { return std::nullopt; }
    /// Writes "type", "uuid", "timestamp", "parent_uuid" and (when `withFlags`) the two flags,
    /// then "persona_id".
    Json commonJson(const char *type, bool withFlags) const;
    void readCommon(const Json &object, bool withFlags);
};

class UserMessage final : public Message {
public:
    static constexpr MessageKind kKind = MessageKind::user;
    explicit UserMessage(QString content = QString()) : content(std::move(content)) {}

    QString content;
    bool isCompactSummary = false;
    bool isQueuedPrompt = false;
    bool isSlashCommand = false;
    bool isToolDelivery = false;
    std::optional<QString> bashCwd;
    std::optional<std::vector<ChatImageRef>> photoRefs;
    std::optional<std::vector<ChatFileRef>> fileRefs;
    std::optional<std::vector<InvokedSkill>> invokedSkills;
    std::optional<QString> toolCallId;
    std::optional<QString> toolName;
    std::optional<Json> toolUseResult;
    bool isError = false;
    std::optional<QString> originDeviceId;
    std::optional<QString> originDeviceName;
    /// The device whose turn answers this prompt. Another device holding a prompt of its own
    /// whose answer has not arrived leaves that turn to it.
    std::optional<QString> turnDeviceId;
    bool renderAsMarkdown = false;
    std::optional<PermissionMode> permissionMode;
    std::shared_ptr<const ContextUsageData> contextUsageData;  // memory only

    MessageKind kind() const override { return kKind; }
    Role role() const override { return toolCallId ? Role::tool : Role::user; }
    Json toJson() const override;
    Json toOpenAiJson() const override;

    /// Same uuid, timestamp and written fields with the given working directory; the usage
    /// data is not carried over.
    UserMessage copyWith(std::optional<QString> bashCwd) const;
    /// Whether the chat draws a bubble for it: not meta, not a tool result, and with visible
    /// text or at least one photo.
    bool isRenderable() const;

    static UserMessage fromJson(const Json &object);

private:
    std::optional<QString> messageContent() const override { return content; }
};

/// Optional replacements for AssistantMessage::copyWith; an unset field keeps its value.
struct AssistantMessageFigures {
    std::optional<qint64> iterationDurationMs;
    std::optional<qint64> turnDurationMs;
    std::optional<qint64> budgetTokens;
    std::optional<qint64> budgetLimit;
    std::optional<qint64> budgetNudges;
};

class AssistantMessage final : public Message {
public:
    static constexpr MessageKind kKind = MessageKind::assistant;
    explicit AssistantMessage(std::vector<ContentBlock> contentBlocks = {}) : contentBlocks(std::move(contentBlocks)) {}

    std::vector<ContentBlock> contentBlocks;
    std::optional<QString> finishReason;
    std::optional<QString> modelId;
    std::optional<qint64> iterationDurationMs;
    std::optional<qint64> turnDurationMs;
    std::optional<qint64> budgetTokens;
    std::optional<qint64> budgetLimit;
    std::optional<qint64> budgetNudges;

    MessageKind kind() const override { return kKind; }
    Json toJson() const override;
    Json toOpenAiJson() const override;

    AssistantMessage copyWith(const AssistantMessageFigures &figures) const;
    bool hasToolCalls() const;
    /// One call per tool-use block, arguments as compact JSON text; none (not an empty list)
    /// when the reply has no tool-use block.
    std::optional<std::vector<ToolCall>> toolCalls() const;

    static AssistantMessage fromJson(const Json &object);

private:
    std::optional<QString> messageContent() const override;
};

class SystemMessage final : public Message {
public:
    static constexpr MessageKind kKind = MessageKind::system;
    explicit SystemMessage(SystemSubtype subtype = SystemSubtype::unknown) : subtype(subtype) {}

    SystemSubtype subtype;
    std::optional<QString> content;
    Json payload = Json::object();
    std::optional<QString> rawSubtype;  // the wire text when it maps to `unknown`
    std::optional<SnipMetadata> snipMetadata;
    std::optional<PreservedSegment> preservedSegment;

    MessageKind kind() const override { return kKind; }
    Json toJson() const override;
    /// `rawSubtype` when set, else the member's wire text.
    QString subtypeWire() const;

    static SystemMessage fromJson(const Json &object);

private:
    std::optional<QString> messageContent() const override { return content; }
};

/// Carries one per-turn context item. Never meta nor transcript-only: those flags are neither
/// read nor written.
class AttachmentMessage final : public Message {
public:
    static constexpr MessageKind kKind = MessageKind::attachment;
    explicit AttachmentMessage(Attachment attachment = Attachment()) : attachment(std::move(attachment)) {}

    Attachment attachment;

    MessageKind kind() const override { return kKind; }
    Json toJson() const override;

    static AttachmentMessage fromJson(const Json &object);
};

/// A line of a kind this program does not know, kept exactly as read.
class UnknownMessage final : public Message {
public:
    static constexpr MessageKind kKind = MessageKind::unknown;
    explicit UnknownMessage(Json raw = Json::object()) : raw(std::move(raw)) {}

    Json raw;                          // the object as read
    std::optional<QString> rawLine;    // the line's text when it was read from one

    MessageKind kind() const override { return kKind; }
    Json toJson() const override { return raw; }
    QString toJsonLine() const override;

    static UnknownMessage fromJson(const Json &object);
};

/// Reads a transcript file's text: one message per non-empty line. A line that is not JSON or
/// breaks the line format is skipped with a "[transcript] " debug line naming its number and
/// the reason; the other lines are kept.
MessageList readTranscriptLines(const QByteArray &text);

// ---------------------------------------------------------------------------------------------
// From a model call to the conversation

/// The argument map of one tool call: {} for the empty text, the decoded object, or
/// {"_raw": text} when the text is not JSON or not an object.
Json parseToolArgs(const QString &text);

/// The assistant message of one reply: thinking (when reasoning was sent), text (when any),
/// then one tool-use block per call. Durations, model and finish reason are left unset.
AssistantMessage buildAssistantMessage(const LlmResponse &response,
                                        const std::optional<QString> &personaId = std::nullopt);

}  // namespace tl
