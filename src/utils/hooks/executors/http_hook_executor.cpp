#include "utils/hooks/executors/http_hook_executor.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "utils/bounded_reply_body.h"
#include "utils/ecma_regex.h"
#include "utils/errors.h"
#include "utils/hooks/executors/hook_latch.h"
#include "utils/hooks/executors/hook_output.h"

namespace tl {

namespace {
constexpr auto kHttpHookTimeout = std::chrono::seconds(600);
enum HttpRace { kHttpAnswered = 0, kHttpTimedOut = 1, kHttpAborted = 3 };
}  // namespace

std::shared_ptr<HttpHookExecutor> HttpHookExecutor::shared() {
    static auto instance = std::make_shared<HttpHookExecutor>();
    return instance;
}

QString HttpHookExecutor::interpolate(const QString &value, const QProcessEnvironment &environment,
                                      const QSet<QString> &allowed) {
    static const EcmaRegex variable(QStringLiteral("\\$\\{([A-Z_][A-Z0-9_]*)\\}|\\$([A-Z_][A-Z0-9_]*)"));
    QString out;
    qsizetype last = 0;
    auto it = variable.globalMatch(value);
    while (it.hasNext()) {
        const auto m = it.next();
        out += value.mid(last, m.capturedStart() - last);
        const QString name = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
        if (allowed.contains(name) && environment.contains(name)) out += environment.value(name);
        last = m.capturedEnd();
    }
    out += value.mid(last);
    return out;
}

QString HttpHookExecutor::_stripCtl(const QString &value) {
    QString out = value;
    out.remove(QLatin1Char('\r'));
    out.remove(QLatin1Char('\n'));
    out.remove(QChar(u'\0'));
    return out;
}

QString HttpHookExecutor::shortUrl(const QString &url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return url;
    return parsed.host() + parsed.path();
}

std::vector<std::pair<QString, QString>> HttpHookExecutor::_buildHeaders(const HttpHookConfig &config,
                                                                        const QProcessEnvironment &environment) {
    std::vector<std::pair<QString, QString>> headers{{QStringLiteral("content-type"), QStringLiteral("application/json")},
                                                     {QStringLiteral("accept"), QStringLiteral("application/json")}};
    QSet<QString> allowed;
    if (config.allowedEnvVars) allowed = QSet<QString>(config.allowedEnvVars->begin(), config.allowedEnvVars->end());
    if (!config.headers) return headers;
    for (const auto &[name, value] : *config.headers) {
        const QString cleaned = _stripCtl(interpolate(value, environment, allowed));
        const QString cleanName = _stripCtl(name);
        std::erase_if(headers, [&](const auto &h) { return h.first.compare(cleanName, Qt::CaseInsensitive) == 0; });
        headers.emplace_back(cleanName, cleaned);
    }
    return headers;
}

HookExecutionResult HttpHookExecutor::_parseResponse(int status, const QByteArray &body, const QString &label,
                                                     HookEvent event, const QString &url) {
    if (status < 200 || status > 299)
        return HookExecutionResult::nonBlocking(label, QStringLiteral("HTTP ") + QString::number(status) +
                                                           QStringLiteral(" from ") + label);
    const QByteArray trimmed = body.trimmed();
    if (trimmed.isEmpty()) return HookExecutionResult::withOutcome(label, HookOutcome::success);
    const auto json = parseJson(trimmed);
    if (!json) return HookExecutionResult::nonBlocking(label, QStringLiteral("JSON validation failed: invalid JSON body"));
    if (!json->is_object())
        return HookExecutionResult::nonBlocking(label, QStringLiteral("JSON validation failed: expected a JSON object"));
    if (auto a = json->find("async"); a != json->end() && a->is_boolean() && a->get<bool>())
        return HookExecutionResult::withOutcome(label, HookOutcome::success);
    try {
        return parseSyncHookJsonOutput(url, event, label, *json);
    } catch (const TlError &e) {
        return HookExecutionResult::nonBlocking(label, QStringLiteral("http hook failed: ") + e.message());
    } catch (const std::exception &e) {
        return HookExecutionResult::nonBlocking(label, QStringLiteral("http hook failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<HookExecutionResult> HttpHookExecutor::run(HookConfigPtr config, HookInputPtr input, std::optional<int>,
                                                       HookPromptCallback, AbortSignalPtr signal) {
    if (!config || config->kind() != HookConfig::Kind::http) {
        co_return HookExecutionResult::nonBlocking(
            QStringLiteral("http:?"), QStringLiteral("HttpHookExecutor received non-http config: ") +
                                          (config ? config->typeName() : QStringLiteral("null")));
    }
    const auto &cfg = static_cast<const HttpHookConfig &>(*config);
    const QString label = QStringLiteral("http:") + shortUrl(cfg.url);
    if (signal && signal->aborted()) co_return HookExecutionResult::withOutcome(label, HookOutcome::cancelled);

    QNetworkAccessManager client;
    QNetworkRequest request{QUrl(cfg.url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : _buildHeaders(cfg, QProcessEnvironment::systemEnvironment()))
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    const QByteArray body = jsonBytes(inputToJson(*input));

    QNetworkReply *reply = client.post(request, body);
    // Taken as it arrives and cut off at the bound: an answer is one small JSON object, and one
    // that goes on would otherwise be held whole until the hook's time-out.
    BoundedReplyBody answer(reply, kHttpHookMaxResponseBytes);
    answer.follow();
    auto race = makeHookLatch();
    QObject::connect(reply, &QNetworkReply::finished, [race] { race->fire(kHttpAnswered); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [race] { race->fire(kHttpTimedOut); });
    timer.start(hookTimerLimit(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.timeout.value_or(kHttpHookTimeout))));
    if (signal) signal->addAbortListener([race] { race->fire(kHttpAborted); });

    const int how = co_await race->wait();
    timer.stop();
    HookExecutionResult result;
    if (how == kHttpAnswered) {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!answer.take()) {
            result = HookExecutionResult::nonBlocking(label, QStringLiteral("http hook response larger than ") +
                                                                 QString::number(kHttpHookMaxResponseBytes) +
                                                                 QStringLiteral(" bytes: ") + cfg.url);
        } else if (status.isValid() && status.toInt() > 0) {
            result = _parseResponse(status.toInt(), answer.bytes(), label, input->event(), cfg.url);
        } else {
            result = HookExecutionResult::nonBlocking(label, QStringLiteral("http hook network error: ") + reply->errorString());
        }
    } else if (how == kHttpTimedOut) {
        result = HookExecutionResult::nonBlocking(label, QStringLiteral("http hook timed out: ") + cfg.url);
    } else {
        result = HookExecutionResult::withOutcome(label, HookOutcome::cancelled);
    }
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    if (!reply->isFinished()) reply->abort();
    reply->deleteLater();
    co_return result;
}

}  // namespace tl
