#pragma once
// Where transport code tells the interface's network status that a call could not reach its
// server (for want of a network) or that one completed. Without a sink the reports go nowhere.
#include <QNetworkReply>

#include <functional>

namespace tl {

/// Called with false for a failure, true for a success.
using NetworkReportSink = std::function<void(bool reached)>;
void setNetworkReportSink(NetworkReportSink sink);

void reportNetworkFailure();
void reportNetworkSuccess();

/// Whether a reply's error means the server could not be reached (an answer with an HTTP
/// error status, or a call the caller aborted, does not).
bool isUnreachableNetworkError(QNetworkReply::NetworkError error);

}  // namespace tl
