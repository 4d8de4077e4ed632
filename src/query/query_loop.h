#pragma once
// One user turn of the agent: send the conversation to the model, handle the answer, run the
// tool calls it asks for and send again, until the model stops, the user cancels, a permission
// question has to be answered, a hook stops the turn or a limit is reached. Every step reports
// to the turn's event sink; the conversation list is shared with the caller and only grows
// (an escalation removes the response it retries).
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "query/loop_state.h"
#include "services/api/llm_stream_event.h"
#include "types/agent_event.h"
#include "types/llm_response.h"
#include "types/message.h"
#include "utils/abort_signal.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_result.h"

namespace tl {

class AiService;
class HookInput;
struct DispatchResult;

/// The result of a turn that passed its iteration cap.
inline constexpr const char *kAgentMaxIterations = "__agent_max_iterations__";

/// The StopFailure kind of a failed model call's text.
QString hookErrorKind(const QString &errorText);

class QueryLoop {
public:
    /// Without `systemPrompt` the prompt is composed for every request and the loop is a
    /// top-level turn (it owns the profile report).
    explicit QueryLoop(AiService *service, std::optional<QString> systemPrompt = std::nullopt);
    ~QueryLoop();

    /// Runs the turn on `messages` (appended to in place). Returns the last response's text,
    /// "" when cancelled at an iteration boundary, or kAgentMaxIterations. A failed model call
    /// is rethrown.
    QCoro::Task<QString> run(AgentEventSink onEvent, std::shared_ptr<MessageList> messages,
                             std::shared_ptr<TurnCancelToken> cancelToken = nullptr);

    static bool isLengthFinish(const QString &finishReason);

    struct Turn;

private:
    std::shared_ptr<Turn> _turn;
};

}  // namespace tl
