#pragma once
// Sends the event's input JSON to a configured endpoint and reads the answer with the hook
// output protocol. Redirects are never followed: a redirect status is an answer like any other.
#include <QProcessEnvironment>
#include <QSet>

#include <utility>
#include <vector>

#include "utils/hooks/hook_executor.h"

namespace tl {

/// The longest answer read from a hook's endpoint; a longer one is cut off and fails the hook.
inline constexpr qint64 kHttpHookMaxResponseBytes = qint64(4) << 20;

class HttpHookExecutor : public HookExecutor {
public:
    static std::shared_ptr<HttpHookExecutor> shared();

    QCoro::Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr input, std::optional<int> index,
                                         HookPromptCallback requestPrompt, AbortSignalPtr signal) override;

    /// Replaces $NAME and ${NAME} by the variable's value when NAME is allowed and set, else by
    /// nothing; other dollar signs stay.
    static QString interpolate(const QString &value, const QProcessEnvironment &environment, const QSet<QString> &allowed);
    /// Host and path of the URL (no scheme, port, query or fragment); the URL itself when it
    /// does not parse.
    static QString shortUrl(const QString &url);

private:
    /// JSON content type and accept, then the configured headers with their values expanded
    /// (allowed variables only) and cleaned; a configured name replaces a default (any case).
    static std::vector<std::pair<QString, QString>> _buildHeaders(const HttpHookConfig &config,
                                                                  const QProcessEnvironment &environment);
    /// Removes carriage returns, line feeds and NUL characters.
    static QString _stripCtl(const QString &value);
    static HookExecutionResult _parseResponse(int status, const QByteArray &body, const QString &label, HookEvent event,
                                              const QString &url);
};

}  // namespace tl
