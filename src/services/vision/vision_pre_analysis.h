#pragma once
// For models that pair a chat model with a separate vision model: before a turn, the newest
// images the user sent go to the vision model with the user's text, and its description is put
// into the conversation, so that the chat model gets the images as text. A marker message makes
// this run once per image message.
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "services/chat_images/cc_chat_image_store.h"
#include "types/message.h"

class QNetworkAccessManager;

namespace tl {

class OpenAiClient;
class PromptLibrary;
class SessionCostAccumulator;

/// The text every description message starts with.
inline constexpr const char *kVisionPreAnalysisMarker = "[Vision pre-analysis]:";

using VisionDebugLine = std::function<void(const QString &)>;

/// The newest user message with photos, unless a description message already follows it; null
/// when there is nothing to analyse.
MessagePtr pickVisionPreAnalysisSource(const MessageList &messages);

/// The image at `address` as a "data:<type>;base64,..." URL, read only where the user's photos
/// may come from (`fetchChatImage`: the chat-images folder, the storage host) and only when the
/// bytes sniff as an image; none otherwise, so that the photo stays its "[Image #n]" text.
QCoro::Task<std::optional<QString>> downloadAsDataUrl(QString address, ChatImageSources sources,
                                                      std::shared_ptr<QNetworkAccessManager> http);

/// Describes the newest unanalysed images with the vision model and inserts the description
/// after their message as a meta user message. Every failure ends the step with a debug line and
/// leaves `messages` as it was; it throws only when `library` does not hold the vision prompt.
/// `messages` must stay alive until the returned task completes.
QCoro::Task<void> runVisionPreAnalysis(MessageList &messages, OpenAiClient *visionClient,
                                       const PromptLibrary *library, SessionCostAccumulator *cost,
                                       VisionDebugLine debugLine, ChatImageSources sources,
                                       std::shared_ptr<QNetworkAccessManager> http);

}  // namespace tl
