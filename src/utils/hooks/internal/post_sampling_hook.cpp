#include "utils/hooks/internal/post_sampling_hook.h"

#include "utils/hooks/hook_registry.h"

namespace tl {

namespace {
SecretScanFunction &scanner() {
    static SecretScanFunction scan;
    return scan;
}
}  // namespace

void setSecretScanFunction(SecretScanFunction scan) { scanner() = std::move(scan); }

QCoro::Task<HookResult> SecretScannerHook::check(std::optional<QString> assistantText) const {
    if (!assistantText || assistantText->isEmpty() || !scanner()) co_return HookContinue{};
    QStringList ids;
    for (const auto &id : scanner()(*assistantText)) {
        if (!ids.contains(id)) ids << id;
    }
    if (ids.isEmpty()) co_return HookContinue{};
    co_return HookBlock{QStringLiteral("Your output appears to contain secret credentials (detected: ") +
                        ids.join(QStringLiteral(", ")) +
                        QStringLiteral("). Do NOT echo API keys, tokens, or other credentials back to the user. "
                                       "Redact the values and try again.")};
}

InternalHookEntry internalEntryFor() {
    InternalHookEntry entry;
    entry.event = HookEvent::postSampling;
    entry.name = QStringLiteral("secret_scanner");
    entry.callback = [](HookInputPtr input) -> QCoro::Task<HookExecutionResult> {
        HookExecutionResult result = HookExecutionResult::withOutcome(QStringLiteral("secret_scanner"), HookOutcome::success);
        if (input->event() == HookEvent::postSampling) {
            const auto &sampling = static_cast<const PostSamplingInput &>(*input);
            const SecretScannerHook hook;
            const HookResult verdict = co_await hook.check(sampling.assistantText);
            if (const auto *block = std::get_if<HookBlock>(&verdict)) {
                result.outcome = HookOutcome::blocking;
                result.error = block->message;
            }
        }
        co_return result;
    };
    return entry;
}

void initBuiltinInternalHooks() { globalHookRegistry().registerInternal(internalEntryFor()); }

}  // namespace tl
