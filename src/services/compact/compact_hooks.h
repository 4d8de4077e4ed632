#pragma once
// The hook inputs a compaction receives from the agent service.
#include <QString>

#include <functional>

namespace tl {

enum class HookEvent;
struct HookEventBundle;

/// The hooks configured for one event in one session (the hook registry's bundleFor).
using HookRegistryRef = std::function<HookEventBundle(HookEvent, const QString &sessionId)>;

}  // namespace tl
