/*
 * Runs an async generator to its end and keeps both what it yielded and the exception that stopped
 * it. collect fills a Collected through drainLines, and the accessors of Collected then pick out
 * text, tool calls or the status.
 */
#pragma once
// Drains a model event stream in a test: every event, and the error it ended with.
#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <vector>

#include "services/api/llm_exceptions.h"
#include "services/api/llm_stream_event.h"

namespace tl::test {

struct Collected {
    std::vector<LlmStreamEvent> events;
    std::exception_ptr error;

    QString text() const {
        QString t;
        for (const auto &e : events)
            if (auto *d = std::get_if<LlmTextDelta>(&e)) t += d->text;
        return t;
    }
    QString reasoning() const {
        QString t;
        for (const auto &e : events)
            if (auto *d = std::get_if<LlmReasoningDelta>(&e)) t += d->text;
        return t;
    }
    std::vector<ToolCall> toolCalls() const {
        std::vector<ToolCall> calls;
        for (const auto &e : events)
            if (auto *c = std::get_if<LlmToolCallReady>(&e)) calls.push_back(c->toolCall);
        return calls;
    }
    // Only a done event in last place counts; with no events, or another event after it, the
    // result is null. The pointer refers into events and is invalid once that vector changes.
    const LlmStreamDone *done() const {
        return events.empty() ? nullptr : std::get_if<LlmStreamDone>(&events.back());
    }
    QString errorMessage() const { return errorText(error); }
    // Rethrowing is how the type behind an exception_ptr is found. No error and an error of
    // another type both give -1.
    int httpStatus() const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const LlmHttpException &e) {
            return e.statusCode();
        } catch (...) {
        }
        return -1;
    }
};

// Writes *error only on failure, so the caller must pass a valid pointer to a null exception_ptr
// that outlives the task.
template <typename T>
QCoro::Task<std::vector<T>> drainLines(QCoro::AsyncGenerator<T> gen, std::exception_ptr *error) {
    std::vector<T> out;
    try {
        // Both begin() and ++ resume the generator and can throw, so both stay inside the try.
        auto it = co_await gen.begin();
        while (it != gen.end()) {
            out.push_back(*it);
            co_await ++it;
        }
    } catch (...) {
        *error = std::current_exception();
    }
    co_return out;
}

inline QCoro::Task<Collected> collect(QCoro::AsyncGenerator<LlmStreamEvent> gen) {
    Collected c;
    c.events = co_await drainLines<LlmStreamEvent>(std::move(gen), &c.error);
    co_return c;
}

}  // namespace tl::test
