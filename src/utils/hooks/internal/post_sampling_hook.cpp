/*
 * Turns a credential detector into a registered hook that can block an assistant message. The
 * registry entry's callback starts a coroutine, which hands the message text to the scanner hook
 * and translates its verdict into an execution result.
 */
#include "utils/hooks/internal/post_sampling_hook.h"

#include "utils/hooks/hook_registry.h"

namespace tl {

// Missing text, empty text or an unset detector lets the message pass.
QCoro::Task<HookResult> SecretScannerHook::check(std::optional<QString> assistantText) const {
    if (!assistantText || assistantText->isEmpty() || !_scan) co_return HookContinue{};
    QStringList ids;
    for (const auto &id : _scan(*assistantText)) {
        // Repeated ids are dropped and the first occurrence sets the order: a, b, a is reported as
        // "a, b".
        if (!ids.contains(id)) ids << id;
    }
    if (ids.isEmpty()) co_return HookContinue{};
    co_return HookBlock{QStringLiteral("Your output appears to contain secret credentials (detected: ") +
                        ids.join(QStringLiteral(", ")) +
                        QStringLiteral("). Do NOT echo API keys, tokens, or other credentials back to the user. "
                                       "Redact the values and try again.")};
}

namespace {
// The detector is taken by value: the coroutine outlives the call that started it.
QCoro::Task<HookExecutionResult> runSecretScanner(SecretScanFunction scan, HookInputPtr input) {
    HookExecutionResult result = HookExecutionResult::withOutcome(QStringLiteral("secret_scanner"), HookOutcome::success);
    // Input of another event keeps the success outcome; this check is also what makes the downcast
    // below valid.
    if (input->event() == HookEvent::postSampling) {
        const auto &sampling = static_cast<const PostSamplingInput &>(*input);
        const SecretScannerHook hook(std::move(scan));
        const HookResult verdict = co_await hook.check(sampling.assistantText);
        if (const auto *block = std::get_if<HookBlock>(&verdict)) {
            result.outcome = HookOutcome::blocking;
            result.error = block->message;
        }
    }
    co_return result;
}
}  // namespace

InternalHookEntry internalEntryFor(SecretScanFunction scan) {
    InternalHookEntry entry;
    entry.event = HookEvent::postSampling;
    entry.name = QStringLiteral("secret_scanner");
    // The callback keeps its own detector and copies it into each run, so it can be called
    // repeatedly.
    entry.callback = [scan = std::move(scan)](HookInputPtr input) { return runSecretScanner(scan, std::move(input)); };
    return entry;
}

void initBuiltinInternalHooks(SecretScanFunction scan) { globalHookRegistry().registerInternal(internalEntryFor(std::move(scan))); }

}  // namespace tl
