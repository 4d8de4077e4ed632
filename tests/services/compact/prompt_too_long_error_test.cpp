#include "services/compact/prompt_too_long_error.h"

#include <gtest/gtest.h>

#include "services/api/llm_exceptions.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(CompactPromptTooLong, RecognisesContextOverflowRefusals) {
    const struct {
        int status;
        const char *message;
        bool expected;
    } cases[] = {
        {413, "Request Entity Too Large", true},
        {413, "", true},
        {400, "prompt is too long: 210000 tokens > 200000 maximum", true},
        {400, "Prompt Is Too Long", true},
        {400, R"({"error":{"code":"context_length_exceeded"}})", true},
        {400, "error type PROMPT_TOO_LONG", true},
        {400, "This model's maximum context length is 128000 tokens", true},
        {400, "Context length exceeded", true},
        {400, "invalid temperature", false},
        {429, "prompt is too long", false},
        {500, "context_length_exceeded", false},
        {0, "prompt is too long", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.message);
        const LlmHttpException error(c.status, QString::fromUtf8(c.message));
        EXPECT_EQ(isPromptTooLongError(error), c.expected);
        EXPECT_EQ(isPromptTooLongError(std::make_exception_ptr(error)), c.expected);
    }
}

TEST(CompactPromptTooLong, OtherErrorsAreNotRecognised) {
    EXPECT_FALSE(isPromptTooLongError(StateError("prompt is too long")));
    EXPECT_FALSE(isPromptTooLongError(LlmProtocolException("context_length_exceeded")));
    EXPECT_FALSE(isPromptTooLongError(std::exception_ptr()));
    EXPECT_FALSE(isPromptTooLongError(std::make_exception_ptr(42)));
}

}  // namespace TL_UNITY_ID
