#pragma once
// One network manager for the short requests of parts that hold none of their own. It belongs to
// the application object, so it ends with the event loop its thread serves: a manager left for
// the process's exit (a static, or one deleted later with no loop left to turn) kept its thread
// connecting while the process ended, and crashed it.
#include <QNetworkAccessManager>

namespace tl {

/// The application's shared manager, made on first use on the application's thread; a manager of
/// its own (parented to nothing) where no application object exists.
QNetworkAccessManager *applicationNetwork();

}  // namespace tl
