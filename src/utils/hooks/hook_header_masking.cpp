/*
 * Hides and restores the header values of HTTP hooks inside hooks JSON. Masking and restoring
 * share one walker, which passes over malformed levels, and both work on copies, leaving their
 * arguments unchanged.
 */
#include "utils/hooks/hook_header_masking.h"

#include <functional>

namespace tl {

namespace {

// The object tests come first, so no key is looked up in an array or a string.
bool isHttpHook(const Json &hook) {
    return hook.is_object() && hook.value("type", Json()) == Json("http") && hook.contains("headers") &&
           hook["headers"].is_object();
}

/// Calls `visit` on every hook object of a hooks settings object, with its event key.
void forEachHook(Json &hooks, const std::function<void(const std::string &event, Json &hook)> &visit) {
    if (!hooks.is_object()) return;
    for (auto event = hooks.begin(); event != hooks.end(); ++event) {
        if (!event->is_array()) continue;
        for (Json &group : *event) {
            if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
            for (Json &hook : group["hooks"]) visit(event.key(), hook);
        }
    }
}

}  // namespace

// Restoring recognises a hidden value by exact equality with this text, so both directions must
// use the same string.
QString maskedHookHeaderValue() { return QStringLiteral("<已隐藏，保持原值>"); }

Json maskHookHeaders(const Json &hook) {
    Json out = hook;
    if (!isHttpHook(out)) return out;
    for (auto &value : out["headers"]) value = maskedHookHeaderValue();
    return out;
}

Json maskHooksHeaders(const Json &hooks) {
    Json out = hooks;
    forEachHook(out, [](const std::string &, Json &hook) { hook = maskHookHeaders(hook); });
    return out;
}

Json restoreMaskedHookHeaders(const Json &next, const Json &stored) {
    Json out = next;
    const Json placeholder = maskedHookHeaderValue();
    // The walker needs a mutable value. The pointers taken below refer into this copy, so it must
    // outlive them and stay unmodified.
    Json storedCopy = stored;
    forEachHook(out, [&](const std::string &event, Json &hook) {
        if (!isHttpHook(hook)) return;
        for (auto header = hook["headers"].begin(); header != hook["headers"].end(); ++header) {
            // Any other value is one newly supplied and is kept.
            if (*header != placeholder) continue;
            const Json *sameUrl = nullptr;
            const Json *sameHeader = nullptr;
            forEachHook(storedCopy, [&](const std::string &storedEvent, Json &candidate) {
                if (storedEvent != event || !isHttpHook(candidate)) return;
                const auto value = candidate["headers"].find(header.key());
                if (value == candidate["headers"].end() || !value->is_string() || *value == placeholder) return;
                // With stored URLs a (T1) and b (T2), a placeholder under b gets T2, and one under
                // a new URL c gets T1.
                if (!sameUrl && candidate.value("url", Json()) == hook.value("url", Json())) sameUrl = &*value;
                if (!sameHeader) sameHeader = &*value;
            });
            if (sameUrl) *header = *sameUrl;
            else if (sameHeader) *header = *sameHeader;
        }
    });
    return out;
}

}  // namespace tl
