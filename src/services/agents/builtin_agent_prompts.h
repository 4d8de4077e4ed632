#pragma once
// The system prompts of the built-in sub-agents (fixed English texts).
#include <QString>

namespace tl::builtin_agent_prompts {

QString generalPurpose();
QString sessionMemory();
QString explore();
QString plan();
QString verification();

}  // namespace tl::builtin_agent_prompts
