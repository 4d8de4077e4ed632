/*
 * Runs one chat call as a stream of events, with a second attempt when the first is lost early.
 * Each attempt opens a reply, passes its lines from guardSseStream to a fresh parser and yields
 * what the parser appends; finish adds the closing events once reading ends. The flags delivered
 * and headArrived record how far an attempt got, and the code after the try block uses them to
 * choose between a network failure and another attempt.
 */
#include "services/api/streaming_call.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QUrl>

#include <qcoro/qcorotimer.h>

#include "services/api/llm_exceptions.h"
#include "services/api/sse_stream_guard.h"
#include "utils/log.h"

namespace tl {
namespace {
// Reasoning deltas do not count, so an attempt that had shown only reasoning may still be
// repeated.
bool isVisible(const LlmStreamEvent &event) {
    return std::holds_alternative<LlmTextDelta>(event) || std::holds_alternative<LlmToolCallReady>(event);
}
}  // namespace

QString decodeBody(const QByteArray &body) { return QString::fromUtf8(body); }

QCoro::AsyncGenerator<LlmStreamEvent> runStreamingCall(StreamingCallSpec spec) {
    constexpr int maxAttempts = 2;
    QElapsedTimer stopwatch;
    stopwatch.start();
    AbortSignal *signal = spec.signal.get();
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        if (signal && signal->aborted()) co_return;
        bool delivered = false;
        bool headArrived = false;
        // Kept for use after the handler, because co_await is not allowed inside a catch block.
        std::exception_ptr failure;
        try {
            ReplyPtr reply = co_await spec.open();
            headArrived = true;
            const int status = httpStatusOf(reply.get());
            if (status < 200 || status > 299) {
                const QString body = decodeBody(co_await readWholeBody(reply.get(), spec.timeouts.responseHead, signal));
                // A retryable status on attempt 1 throws nothing: failure stays empty and control
                // goes on to the pause.
                if (!(isRetryableStreamStatus(status) && attempt == 1))
                    throw LlmHttpException(status, spec.errorMessage(status, body, attempt));
            } else {
                auto parser = spec.newParser();
                std::vector<LlmStreamEvent> out;
                {
                    // The generator reads through the raw reply pointer; the enclosing block
                    // destroys it before the reply is released.
                    auto lines = guardSseStream(reply.get(), spec.isTerminal, spec.timeouts.streamIdle, signal);
                    for (auto it = co_await lines.begin(); it != lines.end(); co_await ++it) {
                        const bool more = parser->onLine(*it, out);
                        for (auto &event : out) {
                            if (isVisible(event)) delivered = true;
                            co_yield event;
                        }
                        out.clear();
                        if (!more) break;
                    }
                }
                reply.reset();  // the answer is complete: release the connection
                parser->finish(out);
                for (auto &event : out) {
                    if (isVisible(event)) delivered = true;
                    if (const auto *done = std::get_if<LlmStreamDone>(&event); done && spec.onDone)
                        spec.onDone(*done, double(stopwatch.elapsed()));
                    co_yield event;
                }
                co_return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (signal && signal->aborted()) co_return;
            // The user is shown one network-failure text for every lost connection; the log
            // keeps which endpoint failed and how (refused, reset, timed out…).
            logLine(QStringLiteral("[llm] %1 attempt %2 failed: %3")
                        .arg(QUrl(spec.endpoint).toString(QUrl::RemoveUserInfo), QString::number(attempt),
                             errorText(failure)));
            if (!isRetryableStreamError(failure)) std::rethrow_exception(failure);
            if (delivered || attempt == maxAttempts || (headArrived && !spec.resendAfterHead)) throw networkFailureException();
        }
        // Reached only after attempt 1, so the pause is 400 ms; an abort during it is noticed at
        // the top of the loop.
        co_await QCoro::sleepFor(std::chrono::milliseconds(400 * attempt));
    }
}

}  // namespace tl
