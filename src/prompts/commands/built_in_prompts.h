#pragma once
// The prompts of the built-in prompt commands (commit, security-review, review, pr-comments,
// init) as stored texts; commit and security-review embed git snippets run before sending.
#include <QString>

namespace tl::builtin_prompts {

QString commitBody();
QString securityReviewBody();
/// The review prompt ending with "PR number: " + the arguments and a line break.
QString reviewPrompt(const QString &args);
QString prCommentsBody();
QString initBody();

}  // namespace tl::builtin_prompts
