#pragma once
// Turns a conversation's transcript messages into the request messages of one model protocol,
// right before every model call. A damaged history (interrupted turns, lost tool results,
// rewinds, compaction) never makes packing fail: what the protocol would reject is dropped,
// what is missing is filled in and tool calls are re-paired with their results.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <optional>

#include "services/chat_images/cc_chat_image_store.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "types/message.h"
#include "utils/json.h"

class QNetworkAccessManager;

namespace tl {

struct AiModel;

/// The media type of image bytes by their leading signature; none for fewer than 12 bytes or
/// an unknown signature.
std::optional<QString> detectMediaTypeFromBytes(const QByteArray &bytes);

class MessagePacker {
public:
    virtual ~MessagePacker();
    /// The Messages API form; the pack's system text is left empty. Never throws.
    virtual QCoro::Task<VaravavavPack> packVaravavav(MessageList messages) = 0;
    /// The same pack with its messages as wire text (`VaravavavPack::wire`): the bytes that
    /// packVaravavav's messages write out as. Never throws.
    virtual QCoro::Task<VaravavavPack> packVaravavavWire(MessageList messages);
    /// The OpenAI-compatible message list (a JSON array, no system message). Never throws.
    virtual QCoro::Task<Json> packOpenAi(MessageList messages) = 0;
    /// The same list as wire text: the bytes that packOpenAi's list writes out as. Never throws.
    virtual QCoro::Task<OpenAiWire> packOpenAiWire(MessageList messages);
};

/// Image bytes with the media type they were recognised as.
struct DownloadedImage {
    QByteArray bytes;
    QString mediaType;
};

/// A photo's bytes, read only where a user's photos may come from (`sources`): a file:// URL
/// inside the chat-images folder, or a URL of the storage host with redirects kept on that
/// host; the bytes must sniff as an image. None (with a log line for a refused source or bytes
/// that are no image) on any failure, an empty body, an HTTP status outside 2xx or after `limit`;
/// a picture past kModelImageMaxBytes is cut off where it passes the bound (logged, none).
QCoro::Task<std::optional<DownloadedImage>> fetchChatImage(ChatImageSources sources, QString url,
                                                            std::shared_ptr<QNetworkAccessManager> http,
                                                            std::chrono::milliseconds limit);

class DefaultMessagePacker : public MessagePacker {
public:
    /// `inlineImages`: whether the photos of user prompts are sent as images (otherwise only
    /// their "[Image #n]" tokens reach the model). `http` downloads remote photos; without one
    /// the process-wide shared client is used. Built this way the packer reads no photo at all
    /// (every photo goes as its token); give it the user's image sources to send photos.
    explicit DefaultMessagePacker(bool inlineImages, std::shared_ptr<QNetworkAccessManager> http = nullptr);
    /// `sources`: where photo bytes may come from (the user's chat-images folder, the backend's
    /// storage host); a photo anywhere else goes as its token and a log line says why.
    DefaultMessagePacker(bool inlineImages, ChatImageSources sources,
                         std::shared_ptr<QNetworkAccessManager> http = nullptr);
    ~DefaultMessagePacker() override;

    /// The packer for a model: images inline exactly when one model reads text and images
    /// (composite mode single); false for mode multi and while no model is known.
    static std::shared_ptr<DefaultMessagePacker> forModel(const std::optional<AiModel> &model,
                                                          ChatImageSources sources);

    QCoro::Task<VaravavavPack> packVaravavav(MessageList messages) override;
    /// Writes the messages out directly and notes each one's text beside it (on the message, so
    /// it goes when the message goes): a conversation's old messages are written out once, not on
    /// every request, by whichever packer meets them first. Messages never change once shared (an
    /// edit, a compaction or a rewind puts new ones, or changed copies that start without a
    /// noted text, in their place), so a kept text stays right for as long as it is kept; what
    /// depends on the neighbours (attachments joining a message, the tool-call repairs) is
    /// worked out again for every request.
    QCoro::Task<VaravavavPack> packVaravavavWire(MessageList messages) override;
    QCoro::Task<Json> packOpenAi(MessageList messages) override;
    /// Keeps each message's text as packVaravavavWire does; the sanitiser's decision on a
    /// message is its own, so it is kept with it, and the re-pairing of tool results with their
    /// calls, which depends on the whole request, puts kept texts in their order.
    QCoro::Task<OpenAiWire> packOpenAiWire(MessageList messages) override;
    /// How many message texts this packer has written out (for either protocol); for tests.
    qsizetype writtenWireCount() const { return _written.load(std::memory_order_relaxed); }

    bool inlineImages() const { return _inlineImages; }
    const ChatImageSources &imageSources() const { return _imageSources; }

    /// The uuid without dashes, cut to its first 8 characters.
    static QString shortIdFromUuid(const QString &uuid);
    /// Short id → full uuid over the user prompts that are not meta (a later one wins).
    static QHash<QString, QString> buildShortIdMap(const MessageList &messages);

    /// The client shared by every packer created without one of its own.
    static std::shared_ptr<QNetworkAccessManager> sharedHttp();

    /// How long a remote photo may take to arrive; tests shorten it.
    void setDownloadTimeout(std::chrono::milliseconds timeout) { _downloadTimeout = timeout; }

    /// The trimmed text of a message with its photo tokens and (for non-meta text) its id tag.
    static QString textWithImageTokens(const Message &message);

    // Messages API repairs. Each takes the messages by value and moves what it keeps: a long
    // conversation's request is repaired without copying it.
    static Json repairVaravavavToolAdjacency(Json messages);
    static Json stripExcessMediaItems(Json messages);

    /// Reads a file:// URL inside the chat-images folder or downloads a URL of the storage host,
    /// then recognises the media type by the bytes' signature; none (with a log line for a
    /// refused source or bytes that are no image) on any failure, an empty body or an HTTP
    /// status outside 2xx.
    QCoro::Task<std::optional<DownloadedImage>> downloadAndSniff(QString url);

    /// One request message of the Messages API written out, with what the repairs read of it.
    struct WireMessage;
    /// The same for an OpenAI-compatible request message.
    struct OpenAiWireMessage;

private:
    /// Moves each run of attachment messages back to stand right after the nearest earlier
    /// assistant or tool-result message (to the front when there is none).
    static MessageList _reorderAttachments(const MessageList &messages);
    /// "<system-reminder>\n" + text + "\n</system-reminder>".
    static QString _reminderText(const QString &text);

    // OpenAI repairs, taking the messages by value as the Messages API repairs do.
    static Json _sanitizeOpenAi(Json messages);
    static Json _pruneUnpairedToolCalls(Json messages);

    QCoro::Task<Json> _packOpenAiUserWithPhotos(const UserMessage &message);
    QCoro::Task<Json> _packVaravavavUser(const UserMessage &message);
    QCoro::Task<std::optional<Json>> _downloadAsVaravavavSource(QString url);

    bool _inlineImages;
    ChatImageSources _imageSources;
    std::shared_ptr<QNetworkAccessManager> _sharedHttp;
    std::chrono::milliseconds _downloadTimeout{std::chrono::seconds(30)};
    std::atomic<qsizetype> _written{0};
};

}  // namespace tl
