#pragma once
// The system-prompt composition lives with the personas; this header keeps older includes
// working.
#include "prompts/personas/persona.h"
#include "prompts/personas/system_prompt.h"
