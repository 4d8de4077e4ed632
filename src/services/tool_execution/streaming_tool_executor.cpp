/*
 * Keeps the calls of one answer in arrival order and moves each forward through queued, executing,
 * completed and yielded. Adding or answering a call runs State::pump, which cancels queued calls
 * after a destructive failure, hands out finished results, starts what may start and checks
 * whether a drain is over. A started call has its dispatch racing the turn's abort; both end in
 * complete(), where the first answer counts. Dispatches and abort listeners hold the state weakly,
 * and nothing here takes a lock, so the state belongs to one thread.
 */
#include "services/tool_execution/streaming_tool_executor.h"

#include <QTimer>

#include <deque>

#include "utils/shell/one_shot_event.h"

namespace tl {

namespace {

// Completed means the answer is known, yielded that it was handed to the callback. The gap between
// the two is what lets calls finish in one order and report in another.
enum class ToolStatus { queued, executing, completed, yielded };

struct TrackedTool {
    ToolCall call;
    DecodedToolArguments arguments;
    bool concurrencySafe = false;
    bool destructive = false;
    ToolStatus status = ToolStatus::queued;
    std::optional<DispatchResult> result;
};

DispatchResult internalErrorResult(const QString &text) {
    return DispatchResult(errorEnvelope(ToolErrorCodes::executorInternalError, text));
}

}  // namespace

// Shared by the executor and the calls in flight, so that a call finishing after the
// executor was dropped finds nothing to update rather than freed memory.
struct StreamingToolExecutor::State : std::enable_shared_from_this<StreamingToolExecutor::State> {
    AbortSignalPtr signal;
    ResultCallback onResult;
    std::shared_ptr<ToolRegistry> registry;
    std::optional<QString> agentId;
    std::deque<TrackedTool> tracked;  // stable references while growing at the end
    bool siblingFailed = false;
    bool draining = false;
    OneShotEvent drained;
    // Guard of pump(): `pumping` marks a running round, and `pumpAgain` records that something
    // changed meanwhile, so no request is lost and the steps never nest.
    bool pumping = false;
    bool pumpAgain = false;

    void add(const ToolCall &call, DecodedToolArguments arguments, bool safe, bool destructive) {
        TrackedTool t{call, std::move(arguments), safe, destructive, ToolStatus::queued, std::nullopt};
        // A call that arrives after the failure is stored as already completed. It never runs, but
        // still takes its place in the order and gets an answer.
        if (siblingFailed) {
            t.status = ToolStatus::completed;
            t.result = DispatchResult(abortedBySiblingEnvelope());
        }
        tracked.push_back(std::move(t));
        pump();
    }

    /// Records the answer of a call that is still executing; a late answer (the abort won
    /// the race) is dropped.
    void complete(size_t index, DispatchResult result) {
        // The index stays valid for as long as the state lives, because `tracked` only grows at
        // its end.
        TrackedTool &t = tracked[index];
        if (t.status != ToolStatus::executing) return;
        const bool failed = !envelopeOk(result.data);
        t.result = std::move(result);
        t.status = ToolStatus::completed;
        // Only a destructive call's failure stops the rest; a failed read-only call leaves its
        // siblings running. Calls already executing are not touched either, as pump() cancels
        // queued ones only.
        if (t.destructive && failed) siblingFailed = true;
        pump();
    }

    /// The finish, emit, start and drain steps, run until nothing changes. Re-entrant calls
    /// (a call answering at once, a callback adding a call) only ask for another round.
    void pump() {
        if (pumping) {
            pumpAgain = true;
            return;
        }
        pumping = true;
        auto self = shared_from_this();  // a callback may drop the executor
        do {
            pumpAgain = false;
            // Cancelling comes before emitting, so the cancelled calls are answered in this same
            // round and startQueued() finds none of them left to start.
            if (siblingFailed) {
                for (auto &t : tracked) {
                    if (t.status != ToolStatus::queued) continue;
                    t.status = ToolStatus::completed;
                    t.result = DispatchResult(abortedBySiblingEnvelope());
                }
            }
            emitCompleted();
            startQueued();
            drainCheck();
        } while (pumpAgain);
        pumping = false;
    }

    // Stops at the first call without an answer. With calls 0, 1 and 2, if 1 finishes first
    // nothing goes out; once 0 finishes, 0 and 1 are handed over together, and 2 follows when it
    // is done.
    void emitCompleted() {
        // By index: the callback may add a call, which invalidates deque iterators.
        for (size_t i = 0; i < tracked.size(); ++i) {
            TrackedTool &t = tracked[i];
            if (t.status == ToolStatus::yielded) continue;
            if (t.status != ToolStatus::completed) break;
            // Marked before the callback runs, so the result cannot be handed out a second time.
            t.status = ToolStatus::yielded;
            if (onResult) onResult(t.call, *t.result);
        }
    }

    // For safe, safe, unsafe, safe: calls 0 and 1 start together, 2 must wait and holds back 3.
    // When 0 and 1 are answered, 2 runs alone, and 3 starts after it.
    void startQueued() {
        bool anyExecuting = false;
        bool allExecutingSafe = true;
        for (const auto &t : tracked) {
            if (t.status != ToolStatus::executing) continue;
            anyExecuting = true;
            allExecutingSafe = allExecutingSafe && t.concurrencySafe;
        }
        for (size_t i = 0; i < tracked.size(); ++i) {
            TrackedTool &t = tracked[i];
            if (t.status != ToolStatus::queued) continue;
            const bool mayStart = !anyExecuting || (t.concurrencySafe && allExecutingSafe);
            if (!mayStart) break;  // a later call never overtakes an earlier one
            t.status = ToolStatus::executing;
            anyExecuting = true;
            allExecutingSafe = allExecutingSafe && t.concurrencySafe;
            // The call may be answered before run() returns. `anyExecuting` then stays true for
            // this pass, and the round asked for by complete() starts whatever was held back.
            run(i);
        }
    }

    // Does nothing until drain() was called: an idle executor may still be given more calls. The
    // isCompleted() test keeps the event from being completed twice.
    void drainCheck() {
        if (!draining || drained.isCompleted()) return;
        for (const auto &t : tracked)
            if (t.status == ToolStatus::queued || t.status == ToolStatus::executing) return;
        drained.complete();
    }

    void run(size_t index) {
        // A call whose turn comes after the abort is answered as interrupted without being
        // dispatched.
        if (signal && signal->aborted()) {
            complete(index, DispatchResult(interruptedEnvelope()));
            return;
        }
        std::weak_ptr<State> weak = weak_from_this();
        try {
            if (signal) {
                // Answers for a tool that is slow to react to the abort or ignores it. If the tool
                // answered earlier, complete() sees that the call is no longer executing and drops
                // this one.
                signal->addAbortListener([weak, index] {
                    // Answer in a later step of the event loop, not inside the canceller's call.
                    QTimer::singleShot(0, [weak, index] {
                        if (auto state = weak.lock()) state->complete(index, DispatchResult(interruptedEnvelope()));
                    });
                });
            }
            // The task is not awaited, so that several calls can run at once. The coroutine takes
            // its parameters by value and therefore owns copies that outlive the entry in
            // `tracked`.
            dispatchDetached(weak, index, registry, tracked[index].call, tracked[index].arguments, signal, agentId);
        } catch (const std::exception &e) {
            complete(index, internalErrorResult(QString::fromUtf8(e.what())));
        }
    }

    static QCoro::Task<void> dispatchDetached(std::weak_ptr<State> weak, size_t index,
                                              std::shared_ptr<ToolRegistry> registry, ToolCall call,
                                              DecodedToolArguments arguments, AbortSignalPtr signal,
                                              std::optional<QString> agentId) {
        DispatchResult result;
        // Nobody awaits this task, so an exception that escaped would be lost, the call would stay
        // executing, and drain() would never complete. Each failure is therefore turned into a
        // result.
        try {
            DispatchOptions options;
            options.abortSignal = signal;
            options.agentId = std::move(agentId);
            options.toolUseId = call.id;
            auto dispatch = registry->dispatch(std::move(arguments), call.name, options);
            result = co_await dispatch;
        } catch (const std::exception &e) {
            result = internalErrorResult(QString::fromUtf8(e.what()));
        } catch (...) {
            result = internalErrorResult(QStringLiteral("Unknown exception"));
        }
        if (auto state = weak.lock()) state->complete(index, std::move(result));
    }
};

StreamingToolExecutor::StreamingToolExecutor(AbortSignalPtr signal, ResultCallback onResult,
                                             std::shared_ptr<ToolRegistry> registry, std::optional<QString> agentId)
    : _state(std::make_shared<State>()) {
    _state->agentId = std::move(agentId);
    _state->signal = std::move(signal);
    _state->onResult = std::move(onResult);
    _state->registry = std::move(registry);
}

// Does not abort running dispatches: they go on to their end, and their answers are dropped once
// the state is gone.
StreamingToolExecutor::~StreamingToolExecutor() = default;

void StreamingToolExecutor::addTool(const ToolCall &call, bool concurrencySafe, bool destructive) {
    DecodedToolArguments arguments =
        _state->registry ? _state->registry->decodeArguments(call.arguments) : decodeToolArguments(call.arguments);
    addTool(call, std::move(arguments), concurrencySafe, destructive);
}

void StreamingToolExecutor::addTool(const ToolCall &call, DecodedToolArguments arguments, bool concurrencySafe,
                                    bool destructive) {
    _state->add(call, std::move(arguments), concurrencySafe, destructive);
}

QCoro::Task<void> StreamingToolExecutor::drain() {
    // The local copy keeps the state alive across the wait, even if the executor is destroyed
    // meanwhile. With no call outstanding, the check below completes the event at once.
    auto state = _state;
    state->draining = true;
    state->drainCheck();
    co_await state->drained.wait();
}

}  // namespace tl
