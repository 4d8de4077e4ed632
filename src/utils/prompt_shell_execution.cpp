/*
 * Finds the shell snippets in a prompt, starts them all, waits for them all and only then changes
 * the text. Each match gets an Outcome at the same index, which its runOne coroutine fills with
 * output or an error. A counter shared by the coroutines numbers failures as they happen, so the
 * earliest one can be thrown after the wait.
 */
#include "utils/prompt_shell_execution.h"

#include "utils/ecma_regex.h"

#include <memory>
#include <vector>

namespace tl {

namespace {

struct ShellMatch {
    QString pattern;
    QString command;
};

// Output "ok" with error text "warn" gives "ok", "[stderr]" and "warn" on three lines. Two blank
// streams give an empty string, which removes the snippet from the prompt.
QString formatBashOutput(const QString &out, const QString &err) {
    QStringList parts;
    if (!out.trimmed().isEmpty()) parts << out.trimmed();
    if (!err.trimmed().isEmpty()) parts << QStringLiteral("[stderr]\n") + err.trimmed();
    return parts.join(u'\n');
}

struct Outcome {
    bool ok = false;
    QString output;
    QString error;
    int failureOrder = 0;
};

// Parameters are taken by value because the coroutine outlives the call that starts it. The two
// handlers for derived types must stay ahead of TlError, which would otherwise catch them and lose
// the pattern from the message.
QCoro::Task<void> runOne(PromptShellRunner runner, ShellMatch match, std::shared_ptr<Outcome> outcome, std::shared_ptr<int> failures) {
    const QString quoted = u'"' + match.pattern + u'"';
    try {
        const PromptShellResult result = co_await runner(match.command);
        outcome->ok = true;
        outcome->output = formatBashOutput(result.stdoutText, result.stderrText);
        co_return;
    } catch (const PromptShellPermissionError &e) {
        outcome->error = QStringLiteral("Shell command permission check failed for pattern ") + quoted + QStringLiteral(": ") +
                         (e.message().isEmpty() ? QStringLiteral("Permission denied") : e.message());
    } catch (const PromptShellError &e) {
        outcome->error = e.interrupted ? QStringLiteral("Shell command interrupted for pattern ") + quoted + QStringLiteral(": [Command interrupted]")
                                       : QStringLiteral("Shell command failed for pattern ") + quoted + QStringLiteral(": ") +
                                             formatBashOutput(e.stdoutText, e.stderrText);
    } catch (const TlError &e) {
        outcome->error = QStringLiteral("[Error]\n") + e.message();
    } catch (const std::exception &e) {
        outcome->error = QStringLiteral("[Error]\n") + QString::fromUtf8(e.what());
    }
    outcome->failureOrder = ++*failures;
}

}  // namespace

QCoro::Task<QString> executeShellCommandsInPrompt(QString text, PromptShellRunner runner) {
    static const EcmaRegex blockPattern(QStringLiteral("```!\\s*\\n?([\\s\\S]*?)\\n?```"));
    static const EcmaRegex inlinePattern(QStringLiteral("!`([^`]+)`"));
    static const EcmaRegex whitespace(QStringLiteral("\\s"));

    std::vector<ShellMatch> matches;
    for (auto it = blockPattern.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        const QString command = m.captured(1).trimmed();
        if (!command.isEmpty()) matches.push_back({m.captured(0), command});
    }
    if (text.contains(QStringLiteral("!`"))) {
        for (auto it = inlinePattern.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            const qsizetype start = m.capturedStart();
            // An inline snippet counts only at the start of the text or after whitespace, so
            // "a!`ls`" is left out.
            if (start > 0 && !whitespace.test(QString(text.at(start - 1)))) continue;
            const QString command = m.captured(1).trimmed();
            if (!command.isEmpty()) matches.push_back({m.captured(0), command});
        }
    }
    if (matches.empty()) co_return text;

    auto failures = std::make_shared<int>(0);
    std::vector<std::shared_ptr<Outcome>> outcomes;
    std::vector<QCoro::Task<void>> running;
    for (const auto &match : matches) {
        outcomes.push_back(std::make_shared<Outcome>());
        running.push_back(runOne(runner, match, outcomes.back(), failures));
    }
    // QCoro tasks start when called, so the snippets are already under way and this loop only
    // waits for them to end.
    for (auto &task : running) co_await std::move(task);

    const Outcome *firstFailure = nullptr;
    for (const auto &outcome : outcomes) {
        // The lowest number is the failure that happened first, not the first in the text: if
        // snippet 1 fails as number 2 and snippet 2 as number 1, snippet 2's error is thrown.
        if (!outcome->ok && (!firstFailure || outcome->failureOrder < firstFailure->failureOrder)) firstFailure = outcome.get();
    }
    if (firstFailure) throw PromptShellCommandError(firstFailure->error);

    for (std::size_t i = 0; i < matches.size(); ++i) {
        const qsizetype at = text.indexOf(matches[i].pattern);
        // Blocks are replaced before inline snippets. An inline snippet inside a block was matched
        // too, but its pattern can vanish with the block, and its output is then dropped.
        if (at >= 0) text.replace(at, matches[i].pattern.size(), outcomes[i]->output);
    }
    co_return text;
}

}  // namespace tl
