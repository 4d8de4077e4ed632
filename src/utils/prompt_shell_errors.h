#pragma once
// Errors of the shell commands embedded in skill and command prompts. One definition, in the
// prompt-shell header, so that no two translation units (or unity batches) see two classes of
// the same name.
#include "utils/prompt_shell_execution.h"
