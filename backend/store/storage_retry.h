#pragma once
// A write that finds the database busy past its wait (another connection held the lock) has
// rolled back whole, so it is tried once more before the caller is answered with an error.
// Other failures are answered at once: trying them again would fail the same way.
#include <QString>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <exception>

#include "utils/log.h"

namespace tl::backend {

inline bool isBusyStorageFailure(const std::exception &e) {
    const auto *sqliteError = dynamic_cast<const SQLite::Exception *>(&e);
    if (!sqliteError) return false;
    const int code = sqliteError->getErrorCode() & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

/// Runs `attempt`; when it throws a busy failure, runs it once more. A failure that remains is
/// handed to `answerFailure`, whose answer is returned.
template <class Attempt, class AnswerFailure>
auto retryStorageOnce(const QString &what, Attempt &&attempt, AnswerFailure &&answerFailure) -> decltype(attempt()) {
    try {
        return attempt();
    } catch (const std::exception &e) {
        if (!isBusyStorageFailure(e)) return answerFailure(e);
        logLine(QStringLiteral("[backend] storage busy on ") + what + QStringLiteral(", trying once more: ") + QString::fromUtf8(e.what()));
    }
    try {
        return attempt();
    } catch (const std::exception &e) {
        return answerFailure(e);
    }
}

}  // namespace tl::backend
