#pragma once
// The full-page error shown in place of the chat when the conversation's model cannot be used:
// the error sorted into a network problem, a missing configuration or anything else.
#include <QString>

namespace tl {

enum class ChatErrorCategory { networkRestriction, missingConfig, unknown };

ChatErrorCategory classifyChatError(const QString &errorText);
/// "networkRestriction", "missingConfig" or "unknown".
QString chatErrorCategoryName(ChatErrorCategory category);
/// The message of the configuration and generic cards: the text without "StateError: ".
QString chatErrorMessage(const QString &errorText);
/// The network card's raw error: the whole text, cut to 240 characters followed by "…".
QString chatErrorRawText(const QString &errorText);
/// The network card's fixed explanation, line by line.
QString chatErrorNetworkExplanation();

}  // namespace tl
