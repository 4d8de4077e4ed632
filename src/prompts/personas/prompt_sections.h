#pragma once
// The computed sections of the system prompt.
#include <QString>

#include <optional>

namespace tl {

struct PromptContext;

/// "# Session-specific guidance" with the items that the visible tools and flags call for;
/// nothing when no item applies.
std::optional<QString> buildSessionGuidance(const PromptContext &context);
/// "# Language" for a set reply language; nothing otherwise.
std::optional<QString> buildLanguageSection(const PromptContext &context);
/// Where MCP servers are configured; nothing without a platform.
std::optional<QString> buildMcpPlatform(const PromptContext &context);

}  // namespace tl
