/*
 * Passes the outcome of network calls to one process-wide sink and sorts Qt's network errors into
 * unreachable or not.
 */
#include "utils/network_reports.h"

namespace tl {
namespace {
// A function-local static is built on first use, so a sink can be set or reported to even while
// other globals are still being initialised.
NetworkReportSink &networkReportSink() {
    static NetworkReportSink sink;
    return sink;
}
}  // namespace

void setNetworkReportSink(NetworkReportSink sink) { networkReportSink() = std::move(sink); }

void reportNetworkFailure() {
    if (networkReportSink()) networkReportSink()(false);
}

void reportNetworkSuccess() {
    if (networkReportSink()) networkReportSink()(true);
}

// Errors not listed count as reached, so a new kind must be added here to be treated as
// unreachable.
bool isUnreachableNetworkError(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

}  // namespace tl
