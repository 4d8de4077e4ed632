/*
 * Decides from an HTTP error's status, and where that is ambiguous from its text, whether the
 * prompt was too long.
 */
#include "services/compact/prompt_too_long_error.h"

#include "services/api/llm_exceptions.h"

namespace tl {

bool isPromptTooLongError(const std::exception &error) {
    const auto *http = dynamic_cast<const LlmHttpException *>(&error);
    if (!http) return false;
    if (http->statusCode() == 413) return true;
    // Status 400 covers many kinds of bad request, so it needs a matching phrase as well; 413 is
    // enough alone.
    if (http->statusCode() != 400) return false;
    const QString text = http->bareMessage().toLower();
    static const char *const kMarkers[] = {"prompt is too long", "prompt_too_long", "context_length_exceeded",
                                           "maximum context length", "context length exceeded"};
    for (const char *marker : kMarkers)
        if (text.contains(QLatin1String(marker))) return true;
    return false;
}

bool isPromptTooLongError(const std::exception_ptr &error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so this test must come first.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return isPromptTooLongError(e);
    } catch (...) {
        return false;
    }
}

}  // namespace tl
