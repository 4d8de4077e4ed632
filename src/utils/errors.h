#pragma once
// Programming and configuration errors carry the fixed English messages the system defines.
#include <QString>

#include <exception>
#include <stdexcept>

namespace tl {

class TlError : public std::runtime_error {
public:
    explicit TlError(const QString &message) : std::runtime_error(message.toStdString()), _message(message) {}
    const QString &message() const { return _message; }

private:
    QString _message;
};

/// A bad argument ("Path contains null bytes").
class ArgumentError : public TlError {
public:
    using TlError::TlError;
};

/// A call made in the wrong state ("Not initialized").
class StateError : public TlError {
public:
    using TlError::TlError;
};

}  // namespace tl

namespace tl {
/// A connection-level network failure (refused, reset, host lookup): always transient.
class SocketError : public TlError {
public:
    using TlError::TlError;
};

/// An authentication request that failed in a way that may succeed when retried.
class AuthRetryableFetchError : public TlError {
public:
    using TlError::TlError;
};

/// What a failure says: a TlError's message, another exception's what(), `unknown` for anything
/// else, and an empty text for no failure.
inline QString exceptionText(const std::exception_ptr &error, const QString &unknown = QStringLiteral("unknown error")) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const TlError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return unknown;
    }
}
}  // namespace tl
