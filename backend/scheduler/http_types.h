#pragma once
// The backend's view of one HTTP exchange, independent of the socket that carried it, so
// that every route can be driven directly from tests.
#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <exception>
#include <memory>

#include "store/rest_query.h"
#include "utils/json.h"

namespace tl::backend {

class ClientPresence;
class ResponseStream;
struct CheckedCaller;
struct ParsedRows;

/// Splits a raw query string: "&"-separated, "+" read as a blank, percent-decoded.
QueryItems parseQueryString(const QByteArray &raw);

/// A request body received into a file of the data folder (the bytes of an object being
/// stored), so that no upload is held in memory. The file goes with the last reference, unless
/// `moveTo` has put it in its place.
struct BodyFile {
    QString path;
    qint64 size = 0;
    ~BodyFile();
    /// Renames the file to `target` (replacing what is there); false when that failed.
    bool moveTo(const QString &target);
};

struct HttpRequest {
    QByteArray method;              // upper case: GET, POST, PATCH, PUT, DELETE, HEAD
    QString path;                   // decoded path, without the query
    QueryItems query;
    QHash<QByteArray, QByteArray> headers;  // names lower-cased
    QByteArray body;
    /// Set instead of `body` for a body received into a file.
    std::shared_ptr<BodyFile> bodyFile;
    QString peerAddress;
    /// Who sent it, as a server thread found from its head before it was queued (see
    /// BackendService::refusalBeforeBody); none when its head was not checked.
    std::shared_ptr<const CheckedCaller> checkedCaller;
    /// The JSON body of a write to the tables, parsed and checked against its bounds on the
    /// server thread that received it (see RestService::readBody), so that the one thread that
    /// writes never parses; none until then.
    std::shared_ptr<const Json> parsedBody;
    /// Set instead of `parsedBody` for the rows of an insert: the body as the parser's document,
    /// from which each row's values are bound where they lie, without a row object per row.
    std::shared_ptr<const ParsedRows> parsedRows;
    /// Set by the HTTP server on a request that may wait on the network (see ClientPresence):
    /// tells whether its client is still there for the answer.
    std::shared_ptr<ClientPresence> client;

    qint64 bodySize() const { return bodyFile ? bodyFile->size : body.size(); }

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    QString queryValue(const QString &key) const;
    bool hasQuery(const QString &key) const;
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray contentType = "application/json; charset=utf-8";
    /// When set, the body is written as the stream produces it (chunked) and `body` is unused.
    std::shared_ptr<ResponseStream> stream;
    /// When set, the body is this open file, read as the client takes it (a stored object), and
    /// `body` is unused: a download is never held in memory whole.
    std::shared_ptr<QFile> file;

    static HttpResponse json(int status, const Json &body);
    static HttpResponse empty(int status);
    void setHeader(const QByteArray &name, const QByteArray &value);
    QByteArray headerValue(const QByteArray &name) const;
    /// The body parsed as JSON (null when empty or malformed); for tests and logs.
    Json jsonBody() const;
};

/// The answer to a request whose handling failed in the store (a full disk, a broken file); the
/// failure is logged.
HttpResponse internalFailure(const std::exception &e);


QByteArray statusReason(int status);
/// Whether a header name or value can be written as it is: no control characters (a tab aside),
/// so that no value can end its line and start another header or the body.
bool isSafeHeaderText(QByteArrayView text);

}  // namespace tl::backend
