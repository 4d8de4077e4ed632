#pragma once
// Errors of the shell commands embedded in skill and command prompts.
#include "utils/errors.h"

namespace tl {

/// A prompt-embedded shell command may not run ("Permission denied", "Shell execution is unavailable").
class PromptShellPermissionError : public TlError {
public:
    using TlError::TlError;
};

}  // namespace tl
