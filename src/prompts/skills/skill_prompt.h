#pragma once
// The prompt a skill or prompt command becomes when it is invoked: its body with the
// arguments, the path and session variables filled in and its shell snippets run.
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "prompts/skills/skill_invoke_context.h"
#include "types/command.h"
#include "types/message.h"
#include "utils/prompt_shell_execution.h"

namespace tl {

/// The standard expansion of a skill body. The snippets of the body are found before the
/// arguments are filled in: arguments never add snippets, and inside a snippet each argument
/// stands quoted as literal text of its word. `shell` is the snippets' shell (bash when none).
QCoro::Task<QString> resolveSkillPrompt(QStringList argumentNames, QString args, std::optional<QString> skillDir,
                                        SkillInvokeContext context, std::optional<LoadedFrom> loadedFrom, QString body,
                                        QString commandName, bool executeShell = true,
                                        std::optional<FrontmatterShell> shell = std::nullopt);

/// Fills the user and project skill folder variables; unchanged without a user.
QString substituteSkillDirVars(const QString &text, const SkillInvokeContext &context);

}  // namespace tl
