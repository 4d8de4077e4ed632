/*
 * Builds the fixed message texts of the model-access errors and funnels network faults into one
 * status-0 error, so callers see the same wording whatever the cause.
 */
#include "services/api/llm_exceptions.h"

namespace tl {
namespace {
// Status 0 means that no HTTP answer applies, so no prefix is added; 429 with "busy" becomes "LLM
// HTTP 429: busy".
QString httpText(int status, const QString &message) {
    return status == 0 ? message : QStringLiteral("LLM HTTP %1: %2").arg(status).arg(message);
}
}  // namespace

LlmHttpException::LlmHttpException(int statusCode, const QString &message)
    : TlError(httpText(statusCode, message)), _statusCode(statusCode), _bareMessage(message) {}

LlmProtocolException::LlmProtocolException(const QString &message)
    : TlError(QStringLiteral("LLM Protocol: ") + message), _bareMessage(message) {}

LlmStreamIdleException::LlmStreamIdleException()
    : TlError(QStringLiteral("模型响应超时：流式输出长时间无数据，连接可能已中断。")) {}

LlmStreamTruncatedException::LlmStreamTruncatedException()
    : TlError(QStringLiteral("模型响应被截断：流在正常结束前中断。")) {}

// The shift divides by 1048576 and rounds down, so 8388608 bytes read as 8.
LlmResponseTooLargeException::LlmResponseTooLargeException(qint64 maxBytes)
    : TlError(QStringLiteral("模型响应过大：回复超过 %1 MiB，已停止接收。").arg(maxBytes >> 20)) {}

RequestAbortedError::RequestAbortedError() : TlError(QStringLiteral("Operation aborted")) {}

LlmHttpException networkFailureException() {
    return LlmHttpException(0, QStringLiteral("网络异常：与模型服务的连接已中断，请检查网络后重试。"));
}

// The argument is ignored, so the original cause is lost here.
LlmHttpException toNetworkException(const std::exception_ptr &) { return networkFailureException(); }

QString errorText(const std::exception_ptr &error) { return exceptionText(error, QStringLiteral("Unknown error")); }

}  // namespace tl
