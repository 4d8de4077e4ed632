#pragma once
// Waiting on a network reply from coroutines: for its start (status and headers), for its
// whole body, or for its body as server-sent events. A reply that is aborted or destroyed
// meanwhile ends every wait.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/mcp/transport/mcp_transport_connection.h"

class QNetworkReply;
class QNetworkRequest;

namespace tl {

using McpHeaderList = QList<QPair<QString, QString>>;
/// Appends or replaces (names compared without regard to case, keeping the first place).
void mcpPutHeader(McpHeaderList &headers, const QString &name, const QString &value);
void mcpApplyHeaders(QNetworkRequest &request, const McpHeaderList &headers);

/// Completes on the reply's next sign of life (data, headers, end, destruction) or after
/// `limit`; false when the limit passed first.
QCoro::Task<bool> mcpWaitForReplyActivity(QPointer<QNetworkReply> reply, std::optional<std::chrono::milliseconds> limit);
/// Waits until the status is known or the reply ended. When `limit` passes first, aborts the
/// reply and throws McpTimeoutError "<what> did not answer within <limit>ms".
QCoro::Task<void> mcpAwaitResponseStart(QPointer<QNetworkReply> reply, std::chrono::milliseconds limit, QString what);
/// The HTTP status, 0 when there is none (the connection failed).
int mcpStatusOf(QNetworkReply *reply);
/// The whole body; waits for the end (at most `limit` when given; false in `*timedOut`).
QCoro::Task<QByteArray> mcpReadWholeBody(QPointer<QNetworkReply> reply, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                         bool *timedOut = nullptr);
/// Reads the body as server-sent events until it ends. Throws McpDecodeError on malformed
/// UTF-8 and a SocketError when the body breaks off; an aborted reply just ends.
QCoro::Task<void> mcpReadSseBody(QPointer<QNetworkReply> reply, std::function<void(const McpSseParser::Event &)> onEvent);
/// The error of a reply that ended without a status (refused, reset, host lookup).
[[noreturn]] void mcpThrowConnectionError(QNetworkReply *reply, const QString &what);

}  // namespace tl
