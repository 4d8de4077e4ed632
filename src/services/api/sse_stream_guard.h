#pragma once
// What the streaming model clients share: the guarded line stream of a server-sent-events
// body, the classification of failures as worth one more attempt, and the readable message of
// a provider's error body.
#include <QString>

#include <qcoro/qcoroasyncgenerator.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "utils/json.h"

class QNetworkReply;

namespace tl {

class AbortSignal;

/// Turns a streamed response (status already found to be 2xx) into its text lines: strict
/// UTF-8, any line ending (LF, CR, CR LF), empty lines kept, line ends removed. Fails with
/// LlmStreamIdleException when `idleLimit` passes without a line, with
/// LlmStreamTruncatedException when the body ends before a line for which `isTerminal` held,
/// with StreamDecodeError on malformed UTF-8, and with the transport failure when the body
/// breaks off. A set `signal` ends the wait with RequestAbortedError. Destroying the generator
/// stops reading. The reply stays owned by the caller.
QCoro::AsyncGenerator<QString> guardSseStream(QNetworkReply *response, std::function<bool(const QString &)> isTerminal,
                                              std::chrono::milliseconds idleLimit = std::chrono::milliseconds(90000),
                                              AbortSignal *signal = nullptr);

/// The Messages API's terminal line: "event:" followed by "message_stop".
bool isMessagesTerminalLine(const QString &line);
/// The chat-completions terminal line: "data:" followed by "[DONE]".
bool isChatCompletionsTerminalLine(const QString &line);

/// Whether a failed streaming attempt is worth another one: time-outs, idle and cut streams,
/// and connection-level failures recognised by their words.
bool isRetryableStreamError(const std::exception_ptr &error);
/// True exactly for 408, 429, 500, 502, 503 and 504.
bool isRetryableStreamStatus(int statusCode);

/// The readable message of a provider's error body: the error's message (unwrapping a nested
/// error written as JSON text, even with single quotes), an error string, or the body itself
/// cut to 400 characters followed by "…".
QString extractErrorMessage(const QString &body);
/// Decodes JSON; failing that, decodes it again with every ' replaced by ".
std::optional<Json> tryParsePythonStyleJson(const QString &text);
/// `text` when it has at most 400 characters, else its first 400 and "…".
QString cutErrorBody(const QString &text);

}  // namespace tl
