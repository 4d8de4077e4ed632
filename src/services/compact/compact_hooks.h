#pragma once
// The hooks around a compaction: PreCompact, PostCompact and the SessionStart hooks run with
// source "compact", and the lines that tell the user which of them ran.
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "types/message.h"

namespace tl {

enum class HookEvent;
struct HookEventBundle;
struct AggregatedHookResult;
class HookDispatcher;
class HookInput;

/// The hooks configured for one event in one session (the hook registry's bundleFor).
using HookRegistryRef = std::function<HookEventBundle(HookEvent, const QString &sessionId)>;

/// Runs the event's hooks of the session with `matchQuery` for the matchers; none when there is
/// no dispatcher or registry or no hook for the event.
QCoro::Task<std::optional<AggregatedHookResult>> dispatchCompactHooks(std::shared_ptr<HookDispatcher> dispatcher,
                                                                      HookRegistryRef registry,
                                                                      std::shared_ptr<const HookInput> input,
                                                                      QString matchQuery);

/// The SessionStart hooks with source "compact": one meta message per hook output, then one
/// with the additional contexts joined by blank lines when there are any.
QCoro::Task<MessageList> runSessionStartHooks(std::shared_ptr<HookDispatcher> dispatcher, HookRegistryRef registry,
                                              QString sessionId);

/// One line per hook execution: "<event> [<hook>] completed successfully: <output>" or "failed…".
QStringList hookDisplayLines(const QString &eventName, const AggregatedHookResult &result);

}  // namespace tl
