/*
 * Gives every turn an empty attachment list, whatever the inputs.
 */
#include "services/prompts/prompt_attachments.h"

namespace tl {

std::vector<Attachment> buildPromptAttachments(const EnvSnapshot &, bool) { return {}; }

}  // namespace tl
