#pragma once
// The per-turn attachments live with the personas; this header keeps older includes working.
#include "prompts/personas/prompt_attachments.h"
