#pragma once
// Recognises a model's refusal of a request that no longer fits its context window.
#include <exception>

namespace tl {

/// True for an LlmHttpException with status 413, or with status 400 and a message that,
/// lower-cased, names an over-long prompt or an exceeded context length.
bool isPromptTooLongError(const std::exception &error);
/// The same test for a captured exception; false for none or a non-standard exception.
bool isPromptTooLongError(const std::exception_ptr &error);

}  // namespace tl
