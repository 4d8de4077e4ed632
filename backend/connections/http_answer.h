#pragma once
// What goes out for an answer: the bytes of its head, the answer to a connection past a limit of
// connections, and the hand-back of a streamed body to its producer.
#include <QByteArray>

#include <memory>

#include "scheduler/http_types.h"
#include "service/response_stream.h"

namespace tl::backend {

/// The head of an answer with the framing header(s) given (its length, or chunked).
QByteArray responseHead(const HttpResponse &r, bool close, const QByteArray &framing);
/// The head of an answer whose body's length is known; `head`: the answer to a HEAD request.
QByteArray lengthHead(const HttpResponse &r, bool head, bool close);
/// The head and the body held in memory (not a file's) of an answer.
QByteArray responseBytes(const HttpResponse &r, bool head, bool close);
/// The answer to a connection past a limit of connections.
HttpResponse tooManyConnections();

/// Tells a stream's producer, on its own thread, that nobody reads it any more; the last
/// reference to it goes there too.
void abandon(std::shared_ptr<ResponseStream> stream);
/// Lets go of a stream on its own thread.
void letGo(std::shared_ptr<ResponseStream> stream);

}  // namespace tl::backend
