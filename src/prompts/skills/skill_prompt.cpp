#include "prompts/skills/skill_prompt.h"

#include <QUuid>

#include <exception>
#include <memory>
#include <vector>

#include "prompts/skills/argument_substitution.h"
#include "utils/ecma_regex.h"
#include "utils/file_tools_sandbox.h"

namespace tl {

namespace {

struct PromptSnippet {
    QString placeholder;
    QString text;     // the whole snippet as written, "!`…`" or the fenced block
    QString command;  // what runs
};

/// Takes the body's shell snippets out, leaving a placeholder for each, in the forms the
/// snippet runner recognises.
QString extractSnippets(const QString &text, std::vector<PromptSnippet> &snippets, const QString &nonce) {
    static const EcmaRegex blockPattern(QStringLiteral("```!\\s*\\n?([\\s\\S]*?)\\n?```"));
    static const EcmaRegex inlinePattern(QStringLiteral("!`([^`]+)`"));
    const auto placeholderFor = [&](std::size_t index) {
        return QStringLiteral("\x01snippet-") + nonce + u'-' + QString::number(index) + u'\x01';
    };

    QString withoutBlocks;
    qsizetype last = 0;
    for (auto it = blockPattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(1).trimmed().isEmpty()) continue;
        withoutBlocks += text.mid(last, m.capturedStart() - last);
        const QString placeholder = placeholderFor(snippets.size());
        snippets.push_back({placeholder, m.captured(0), m.captured(1).trimmed()});
        withoutBlocks += placeholder;
        last = m.capturedEnd();
    }
    withoutBlocks += text.mid(last);
    if (!withoutBlocks.contains(QStringLiteral("!`"))) return withoutBlocks;

    QString out;
    last = 0;
    for (auto it = inlinePattern.globalMatch(withoutBlocks); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype start = m.capturedStart();
        if (start > 0 && !isEcmaWhitespace(withoutBlocks.at(start - 1))) continue;
        if (m.captured(1).trimmed().isEmpty()) continue;
        out += withoutBlocks.mid(last, start - last);
        const QString placeholder = placeholderFor(snippets.size());
        snippets.push_back({placeholder, m.captured(0), m.captured(1).trimmed()});
        out += placeholder;
        last = m.capturedEnd();
    }
    out += withoutBlocks.mid(last);
    return out;
}

QString fillPathAndSessionVars(QString text, const std::optional<QString> &skillDir, const SkillInvokeContext &context) {
    if (skillDir) {
        QString forward = *skillDir;
        forward.replace(u'\\', u'/');
        text.replace(QStringLiteral("${TL_SKILL_DIR}"), forward);
        text.replace(QStringLiteral("${ZAZOVA_SKILL_DIR}"), forward);
    }
    text.replace(QStringLiteral("${TL_SESSION_ID}"), context.sessionId);
    text.replace(QStringLiteral("${ZAZOVA_SESSION_ID}"), context.sessionId);
    return substituteSkillDirVars(text, context);
}

struct SnippetRun {
    QString output;
    std::exception_ptr failure;
};

QString snippetOutputText(const QString &out, const QString &err) {
    QStringList parts;
    if (!out.trimmed().isEmpty()) parts << out.trimmed();
    if (!err.trimmed().isEmpty()) parts << QStringLiteral("[stderr]\n") + err.trimmed();
    return parts.join(u'\n');
}

// The command is run as filled in, never matched again: an argument holding a backquote or a
// fence cannot cut it short.
QCoro::Task<void> runPromptSnippet(QString pattern, QString command, PromptShellRunner runner, std::shared_ptr<SnippetRun> run) {
    const QString quoted = u'"' + pattern + u'"';
    QString error;
    try {
        if (!runner) throw PromptShellPermissionError(QStringLiteral("Shell execution is unavailable"));
        auto task = runner(command);
        const PromptShellResult result = co_await std::move(task);
        run->output = snippetOutputText(result.stdoutText, result.stderrText);
        co_return;
    } catch (const PromptShellPermissionError &e) {
        error = QStringLiteral("Shell command permission check failed for pattern ") + quoted + QStringLiteral(": ") +
                (e.message().isEmpty() ? QStringLiteral("Permission denied") : e.message());
    } catch (const PromptShellError &e) {
        error = e.interrupted ? QStringLiteral("Shell command interrupted for pattern ") + quoted + QStringLiteral(": [Command interrupted]")
                              : QStringLiteral("Shell command failed for pattern ") + quoted + QStringLiteral(": ") +
                                    snippetOutputText(e.stdoutText, e.stderrText);
    } catch (const TlError &e) {
        error = QStringLiteral("[Error]\n") + e.message();
    } catch (const std::exception &e) {
        error = QStringLiteral("[Error]\n") + QString::fromUtf8(e.what());
    }
    run->failure = std::make_exception_ptr(PromptShellCommandError(error));
}

}  // namespace

QString substituteSkillDirVars(const QString &input, const SkillInvokeContext &context) {
    if (!context.userId || context.userId->isEmpty() || !FileToolsSandbox::isWarmed()) return input;
    QString text = input;
    const QString userSkills = FileToolsSandbox::skillsPath(*context.userId);
    const QString projectId =
        context.projectId && !context.projectId->isEmpty() ? *context.projectId : QStringLiteral("default-sandbox");
    const QString projectSkills = FileToolsSandbox::projectSkillsPath(*context.userId, projectId);
    text.replace(QStringLiteral("${TL_USER_SKILLS_DIR}"), userSkills);
    text.replace(QStringLiteral("${ZAZOVA_USER_SKILLS_DIR}"), userSkills);
    text.replace(QStringLiteral("${TL_PROJECT_SKILLS_DIR}"), projectSkills);
    text.replace(QStringLiteral("${ZAZOVA_PROJECT_SKILLS_DIR}"), projectSkills);
    return text;
}

QCoro::Task<QString> resolveSkillPrompt(QStringList argumentNames, QString args, std::optional<QString> skillDir,
                                        SkillInvokeContext context, std::optional<LoadedFrom> loadedFrom, QString body,
                                        QString commandName, bool executeShell, std::optional<FrontmatterShell> shell) {
    Q_UNUSED(commandName);
    QString text = skillDir ? QStringLiteral("Base directory for this skill: ") + *skillDir + QStringLiteral("\n\n") + body : body;
    const bool runsSnippets = executeShell && loadedFrom != LoadedFrom::mcp;
    if (!runsSnippets) co_return fillPathAndSessionVars(substituteArguments(text, args, argumentNames), skillDir, context);

    std::vector<PromptSnippet> snippets;
    const QString nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString plain = extractSnippets(text, snippets, nonce);
    QString filled = substituteArgumentReferences(plain, args, argumentNames);
    bool substituted = filled != plain;
    const SnippetShell snippetShell = shell == FrontmatterShell::powershell ? SnippetShell::powershell : SnippetShell::bash;
    for (PromptSnippet &snippet : snippets) {
        const QString quoted = substituteArgumentsInSnippet(snippet.command, args, argumentNames, snippetShell);
        substituted = substituted || quoted != snippet.command;
        snippet.command = fillPathAndSessionVars(quoted, skillDir, context);
        snippet.text = fillPathAndSessionVars(substituteArgumentReferences(snippet.text, args, argumentNames), skillDir, context);
    }
    if (!substituted && !args.isEmpty()) filled += QStringLiteral("\n\nARGUMENTS: ") + args;
    filled = fillPathAndSessionVars(filled, skillDir, context);
    if (snippets.empty()) co_return filled;

    // Every snippet runs at once; the first failure in body order fails the expansion.
    std::vector<std::shared_ptr<SnippetRun>> runs;
    std::vector<QCoro::Task<void>> running;
    for (const PromptSnippet &snippet : snippets) {
        runs.push_back(std::make_shared<SnippetRun>());
        running.push_back(runPromptSnippet(snippet.text, snippet.command, context.shellRunner, runs.back()));
    }
    for (auto &task : running) co_await std::move(task);
    for (const auto &run : runs)
        if (run->failure) std::rethrow_exception(run->failure);
    for (std::size_t i = 0; i < snippets.size(); ++i) {
        const qsizetype at = filled.indexOf(snippets[i].placeholder);
        if (at >= 0) filled.replace(at, snippets[i].placeholder.size(), runs[i]->output);
    }
    co_return filled;
}

}  // namespace tl
