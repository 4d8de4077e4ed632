#pragma once
// The interface the four kinds of hook executor implement.
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/abort_signal.h"
#include "utils/hooks/executors/hook_prompt.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_result.h"

namespace tl {

class HookExecutor {
public:
    virtual ~HookExecutor() = default;
    /// Runs one hook for one occurrence. `index` is the hook's position among the hooks this
    /// dispatch started; `requestPrompt` lets a running hook ask the user; when `signal` is
    /// raised the hook is stopped and reported cancelled. Never throws: every failure is a result.
    virtual QCoro::Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr input, std::optional<int> index,
                                                 HookPromptCallback requestPrompt, AbortSignalPtr signal) = 0;
};

using HookExecutorPtr = std::shared_ptr<HookExecutor>;

}  // namespace tl
