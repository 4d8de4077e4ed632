#pragma once
// Interactive prompt lines: a running command hook prints a one-line JSON question on standard
// output and reads the user's answer as one JSON line on standard input.
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tl {

struct HookPromptOption {
    QString key;
    QString label;
    std::optional<QString> description;
    bool operator==(const HookPromptOption &) const = default;
};

struct HookPromptRequest {
    QString prompt;  // the prompt id, echoed in the answer
    QString message;
    std::vector<HookPromptOption> options;
    std::optional<QString> source;  // the asking hook's label, set by the executor
    bool operator==(const HookPromptRequest &) const = default;
};

/// Shows a request to the user; yields the chosen option's key, or none when dismissed.
using HookPromptCallback = std::function<QCoro::Task<std::optional<QString>>(HookPromptRequest)>;

/// The request of a prompt line, or none when the line is ordinary output.
std::optional<HookPromptRequest> parseHookPromptLine(const QString &line);
/// {"prompt_response": id, "selected": key}, compact.
QString encodeHookPromptResponse(const QString &promptId, const QString &selected);
/// The output without the lines whose trimmed text is one of `promptLines`.
QString stripHookPromptLines(const QString &output, const QSet<QString> &promptLines);

}  // namespace tl
