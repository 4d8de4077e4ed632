#pragma once
// The retry frame of a streaming chat call, shared by both wire protocols: at most two
// attempts, 400 ms apart; a retried attempt starts over with an empty state; once text or a
// tool call reached the listener, a lost connection fails with the network-failure error.
#include <QString>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <vector>

#include "services/api/llm_http.h"
#include "services/api/llm_stream_event.h"
#include "utils/abort_signal.h"

namespace tl {

/// Reads the lines of one attempt's stream and turns them into events.
class SseAttemptParser {
public:
    virtual ~SseAttemptParser() = default;
    /// Handles one line, appending the events to deliver. Returns false when the answer is
    /// complete and reading must stop at once.
    virtual bool onLine(const QString &line, std::vector<LlmStreamEvent> &out) = 0;
    /// The end of a complete answer: the remaining events, LlmStreamDone last.
    virtual void finish(std::vector<LlmStreamEvent> &out) = 0;
};

struct StreamingCallSpec {
    /// Sends one attempt and returns the reply once its head has arrived.
    std::function<QCoro::Task<ReplyPtr>()> open;
    /// The message of the failure for an error status (body decoded as UTF-8).
    std::function<QString(int status, const QString &body, int attempt)> errorMessage;
    std::function<bool(const QString &)> isTerminal;
    std::function<std::unique_ptr<SseAttemptParser>()> newParser;
    /// Runs just before LlmStreamDone is delivered, with the milliseconds since the call began.
    std::function<void(const LlmStreamDone &, double elapsedMs)> onDone;
    /// Where the call goes; a failed attempt is logged with it.
    QString endpoint;
    AbortSignalPtr signal;
    LlmTimeouts timeouts;
    /// Whether an attempt whose response head arrived may be sent again. Not through the model
    /// proxy: the proxy ran that call, and a new attempt would be a second, billed call.
    bool resendAfterHead = true;
};

/// Runs the call. A set abort signal ends the stream quietly (no error, no LlmStreamDone).
QCoro::AsyncGenerator<LlmStreamEvent> runStreamingCall(StreamingCallSpec spec);

/// Decodes a response body as UTF-8 (malformed bytes replaced), as error bodies are read.
QString decodeBody(const QByteArray &body);

}  // namespace tl
