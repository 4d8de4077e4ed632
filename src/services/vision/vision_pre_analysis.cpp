/*
 * Turns the photos of the newest photo message into text: it downloads them one by one, sends them
 * as data URLs with the user's words to the vision model, and inserts the answer behind that
 * message. The inserted message starts with a marker, and the same marker makes
 * pickVisionPreAnalysisSource return nothing on the next run. Until that insertion the message
 * list is only read, so a skip or failure leaves no marker and a later run may try the same photos
 * again.
 */
#include "services/vision/vision_pre_analysis.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

#include "services/api/cc_message_packer.h"
#include "constants/prompt_library.h"
#include "services/api/llm_exceptions.h"
#include "services/api/open_ai_client.h"
#include "utils/messages.h"

namespace tl {

namespace {

constexpr qsizetype kLoggedAddressChars = 80;
// An image host that stops answering must not hold the turn forever.
constexpr std::chrono::milliseconds kDownloadTimeout{60000};

void emitLine(const VisionDebugLine &debugLine, const QString &line) {
    if (debugLine) debugLine(line);
}

// The meta flag is required as well, so ordinary user text that happens to begin with the marker
// does not count as a description.
bool isDescriptionMessage(const Message &message) {
    const auto *user = message.as<UserMessage>();
    return user && user->isMeta && user->content.startsWith(QLatin1String(kVisionPreAnalysisMarker));
}

QString toDataUrl(const QString &mediaType, const QByteArray &bytes) {
    return QStringLiteral("data:") + mediaType + QStringLiteral(";base64,") + QString::fromLatin1(bytes.toBase64());
}

}  // namespace

// Searches from the end and decides on the first photo message it meets. For photo A, photo B,
// description it finds B, sees the description after it and returns null; A is not considered,
// even if it was never described.
MessagePtr pickVisionPreAnalysisSource(const MessageList &messages) {
    for (std::size_t i = messages.size(); i-- > 0;) {
        const auto *user = messages[i] ? messages[i]->as<UserMessage>() : nullptr;
        if (!user || !user->photoRefs || user->photoRefs->empty()) continue;
        // The description may stand anywhere after the photo message, not just directly behind it,
        // since other messages can come between.
        for (std::size_t j = i + 1; j < messages.size(); ++j)
            if (messages[j] && isDescriptionMessage(*messages[j])) return nullptr;
        return messages[i];
    }
    return nullptr;
}

QCoro::Task<std::optional<QString>> downloadAsDataUrl(QString address, ChatImageSources sources,
                                                      std::shared_ptr<QNetworkAccessManager> http) {
    auto fetching = fetchChatImage(std::move(sources), std::move(address), std::move(http), kDownloadTimeout);
    const std::optional<DownloadedImage> image = co_await std::move(fetching);
    if (!image) co_return std::nullopt;
    co_return toDataUrl(image->mediaType, image->bytes);
}

QCoro::Task<void> runVisionPreAnalysis(MessageList &messages, OpenAiClient *visionClient,
                                       const PromptLibrary *library, SessionCostAccumulator *cost,
                                       VisionDebugLine debugLine, ChatImageSources sources,
                                       std::shared_ptr<QNetworkAccessManager> http) {
    if (!visionClient || !library) {
        emitLine(debugLine, QStringLiteral("    vision pre-analysis skip: ") +
                                (!visionClient ? QStringLiteral("visionClient=null")
                                               : QStringLiteral("promptLibrary=null")));
        co_return;
    }
    // This shared pointer is held across the awaits below, so `sourceUser` and `refs` stay valid
    // even if the list drops the message meanwhile.
    const MessagePtr source = pickVisionPreAnalysisSource(messages);
    if (!source) {
        emitLine(debugLine, QStringLiteral("    vision pre-analysis skip: no new image refs"));
        co_return;
    }
    const auto *sourceUser = source->as<UserMessage>();
    const QString userText = sourceUser->content.trimmed();
    const QString systemText = library->body(QString::fromLatin1(PromptLibrary::kVisionChatAssist));

    Json imageParts = Json::array();
    const auto &refs = *sourceUser->photoRefs;
    for (const auto &ref : refs) {
        const std::optional<QString> dataUrl = co_await downloadAsDataUrl(ref.sourceUrl, sources, http);
        if (!dataUrl) {
            emitLine(debugLine,
                     QStringLiteral("    vision pre-analysis: download failed → ") + ref.sourceUrl.left(kLoggedAddressChars));
            // One failed download does not end the step: with three photos and one failure, the
            // other two are still described.
            continue;
        }
        imageParts.push_back({{"type", "image_url"}, {"image_url", {{"url", *dataUrl}}}});
    }
    if (imageParts.empty()) {
        emitLine(debugLine, QStringLiteral("    vision pre-analysis skip: downloads failed %1 images (0 downloaded)")
                                .arg(refs.size()));
        co_return;
    }

    Json userContent = Json::array();
    // A message of photos alone gets no text part, rather than an empty one.
    if (!userText.isEmpty()) userContent.push_back({{"type", "text"}, {"text", userText}});
    for (const auto &part : imageParts) userContent.push_back(part);
    Json request = Json::array();
    request.push_back({{"role", "system"}, {"content", systemText}});
    request.push_back({{"role", "user"}, {"content", std::move(userContent)}});

    ChatCallOptions options;
    options.cost = cost;
    QElapsedTimer stopwatch;
    stopwatch.start();
    QString analysis;
    try {
        const LlmResponse response = co_await visionClient->chatCompletionRaw(std::move(request), options);
        analysis = response.content.trimmed();
    } catch (...) {
        // The description is an extra, so a failed request of whatever exception type is logged
        // and does not reach the caller.
        emitLine(debugLine, QStringLiteral("    vision pre-analysis failed: ") + errorText(std::current_exception()));
        co_return;
    }
    emitLine(debugLine, QStringLiteral("    vision pre-analysis %1ms · images=%2 · chars=%3")
                            .arg(stopwatch.elapsed())
                            .arg(imageParts.size())
                            .arg(analysis.size()));
    // Inserting an empty description would mark the photos as done without telling the chat model
    // anything.
    if (analysis.isEmpty()) {
        emitLine(debugLine, QStringLiteral("    vision pre-analysis skip: analysis was empty"));
        co_return;
    }

    auto description = metaUserMessage(QLatin1String(kVisionPreAnalysisMarker) + QLatin1Char('\n') + analysis);
    // The list may have changed during the awaits, so the position is looked up only now: first
    // the same object, then a replacement with the same uuid. If neither is there, the description
    // goes to the end.
    auto at = std::find(messages.begin(), messages.end(), source);
    if (at == messages.end())
        at = std::find_if(messages.begin(), messages.end(),
                          [&](const MessagePtr &m) { return m && m->uuid == source->uuid; });
    if (at == messages.end()) messages.push_back(std::move(description));
    else messages.insert(at + 1, std::move(description));
}

}  // namespace tl
