#pragma once
// Running one job of the desktop's secret service with a time limit: a service that never
// answers (no desktop session) must not hold up whoever asked.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>
#include <qt6keychain/keychain.h>

namespace tl {

/// Starts the job (which it owns from here) and waits at most `limitMs`: the job's error code,
/// or none when it did not answer in time (its late answer then reaches nobody). A caller that
/// wants a read's text connects to the job's `finished` before calling.
QCoro::Task<std::optional<QKeychain::Error>> runKeychainJob(QKeychain::Job *job, int limitMs, QString *errorString);

}  // namespace tl
