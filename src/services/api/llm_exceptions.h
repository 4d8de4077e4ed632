#pragma once
// The failures of model access. Every transport, authentication and network failure that
// leaves a chat call is an LlmHttpException (status 0 when no HTTP status applies); an error
// event inside a stream carries status 200.
#include <QString>

#include <exception>

#include "utils/errors.h"

namespace tl {

class LlmHttpException : public TlError {
public:
    LlmHttpException(int statusCode, const QString &message);
    int statusCode() const { return _statusCode; }
    /// The message alone when the status is 0, else "LLM HTTP <status>: <message>".
    const QString &text() const { return TlError::message(); }
    /// The message as given, without the status prefix.
    const QString &bareMessage() const { return _bareMessage; }

private:
    int _statusCode;
    QString _bareMessage;
};

/// A response that does not have the shape of its protocol. Text: "LLM Protocol: <message>".
class LlmProtocolException : public TlError {
public:
    explicit LlmProtocolException(const QString &message);
    const QString &bareMessage() const { return _bareMessage; }

private:
    QString _bareMessage;
};

/// The server went silent in the middle of a stream.
class LlmStreamIdleException : public TlError {
public:
    LlmStreamIdleException();
};

/// The stream ended before the protocol's terminal line.
class LlmStreamTruncatedException : public TlError {
public:
    LlmStreamTruncatedException();
};

/// A whole answer longer than the client reads: "模型响应过大：回复超过 N MiB，已停止接收。".
class LlmResponseTooLargeException : public TlError {
public:
    explicit LlmResponseTooLargeException(qint64 maxBytes);
};

/// A request or a stream exceeded its time limit.
class RequestTimeoutError : public TlError {
public:
    using TlError::TlError;
};

/// The caller's abort signal ended a request. Message: "Operation aborted".
class RequestAbortedError : public TlError {
public:
    RequestAbortedError();
};

/// A failure of the HTTP client below any HTTP status: host lookup, refused, closed or reset
/// connections, TLS, an unreachable network, an aborted request. The text names the fault in
/// fixed words ("Connection refused", "Failed host lookup", "HandshakeException", …) whatever
/// the network library called it, so that classification and user messages do not depend on it.
class HttpRequestError : public TlError {
public:
    enum class Kind { hostLookup, connectionRefused, connectionClosed, connectionReset, tls, networkUnreachable, aborted, other };
    HttpRequestError(Kind kind, const QString &message) : TlError(message), _kind(kind) {}
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

/// The body of a stream was not valid UTF-8.
class StreamDecodeError : public TlError {
public:
    using TlError::TlError;
};

/// The one network-failure error: status 0, "网络异常：与模型服务的连接已中断，请检查网络后重试。".
LlmHttpException networkFailureException();
/// Whatever the error, the network-failure error.
LlmHttpException toNetworkException(const std::exception_ptr &error);

/// The text form of any error, as classification and messages read it.
QString errorText(const std::exception_ptr &error);

}  // namespace tl
