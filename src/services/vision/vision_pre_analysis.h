#pragma once
// For models that pair a chat model with a separate vision model: before a turn, the newest
// images the user sent go to the vision model with the user's text, and its description is put
// into the conversation, so that the chat model gets the images as text. A marker message makes
// this run once per image message.
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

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

/// The image at `address` as a "data:<type>;base64,..." URL: "file://" addresses are read from
/// disk (type by the bytes' signature), others fetched with an HTTP GET (type from the response's
/// content type). None for an empty file, a status outside 2xx, or any error; errors are reported
/// through `debugLine`.
QCoro::Task<std::optional<QString>> downloadAsDataUrl(QString address, QNetworkAccessManager *http,
                                                      VisionDebugLine debugLine = {});

/// Describes the newest unanalysed images with the vision model and inserts the description
/// after their message as a meta user message. Every failure ends the step with a debug line and
/// leaves `messages` as it was; it throws only when `library` does not hold the vision prompt.
/// `messages` must stay alive until the returned task completes.
QCoro::Task<void> runVisionPreAnalysis(MessageList &messages, OpenAiClient *visionClient,
                                       const PromptLibrary *library, SessionCostAccumulator *cost,
                                       VisionDebugLine debugLine, QNetworkAccessManager *http);

}  // namespace tl
