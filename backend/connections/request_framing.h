#pragma once
// Reads the requests of one HTTP/1.1 connection as their bytes arrive (a head, then a body of
// Content-Length bytes or of chunks): the connection's one parser, from its first byte to its end
// or to a WebSocket upgrade. Each request is judged on its head before its body is received, and
// its body is handed on piece by piece, so that nothing decides on a body it has not needed.
#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <optional>

#include "scheduler/http_types.h"

namespace tl::backend {

class RequestFraming {
public:
    /// The answer to a request refused on its head, or none to let it go on. `bodyLength` is the
    /// length the head announces (0: no body), -1 for a chunked body not yet sent, or the length
    /// of the chunks announced so far once that passes `Limit`.
    using Judge = std::function<std::optional<HttpResponse>(const HttpRequest &head, qint64 bodyLength)>;
    /// The most bytes the body of a request may have.
    using Limit = std::function<qint64(const HttpRequest &head)>;

    /// A head longer than this is answered 431.
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;

    /// Where each request that passed its judge goes: its head, the pieces of its body (chunks
    /// already decoded) and its end. An upgrade head goes to none of them (see `upgraded`).
    struct Sink {
        std::function<void(const HttpRequest &head)> begin;
        std::function<void(QByteArrayView piece)> body;
        std::function<void()> end;
    };

    RequestFraming(Judge judge, Limit limit, Sink sink = {});

    /// Follows the next bytes of the connection; returns the answer when a request is refused.
    /// Nothing after a refused request is followed.
    std::optional<HttpResponse> follow(QByteArrayView bytes);
    /// Follows nothing more (called from a sink: the rest of the bytes given are left).
    void halt() { _state = State::Refused; }
    /// Whether it follows nothing more: it was halted, or refused a request.
    bool halted() const { return _state == State::Refused; }
    /// Stops after the request that just ended (called from the sink's `end`): `follow` returns
    /// at once, having taken only the bytes up to there (see `taken`), and goes on with the next
    /// bytes given to it.
    void pause() { _paused = true; }
    /// How many of the bytes last given to `follow` it took: all of them unless it paused.
    qsizetype taken() const { return _taken; }
    /// The refused request's head (as far as it was read).
    const HttpRequest &head() const { return _head; }
    /// The place of the refused request among the connection's requests, counted from 0.
    qsizetype refusedRequest() const { return _refusedRequest; }
    /// Where the refused request begins in the connection's bytes.
    qint64 refusedAt() const { return _headStart; }
    /// Where its body ends; -1 when unknown (chunked, or a head not read whole).
    qint64 refusedBodyEnd() const { return _refusedBodyEnd; }
    /// Whether the last head asked to switch to a WebSocket: nothing after it is followed (the
    /// head is `head()`, it began at `refusedAt()`).
    bool upgraded() const { return _state == State::Upgraded; }
    /// Whether the head being read or handed on says HTTP/1.0.
    bool http10() const { return _http10; }
    /// Where the last head read whole ended in the connection's bytes.
    qint64 headEndsAt() const { return _headEnd; }
    /// Bytes followed so far.
    qint64 position() const { return _position; }
    /// How many heads were read whole.
    qsizetype headsRead() const { return _headsRead; }
    /// Whether the bytes followed end where a request ended (its head is `head()`).
    bool betweenRequests() const { return _state == State::Head && _pending.isEmpty(); }

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Refused, Upgraded };

    /// Judges the head in `_pending`, which ends at `headEnd` in the connection's bytes.
    std::optional<HttpResponse> startRequest(qint64 headEnd);
    std::optional<HttpResponse> refuse(HttpResponse answer, qint64 bodyEnd = -1);
    /// Adds bytes to `_pending` up to and including the next line feed; true once a line is whole.
    bool takeLine(QByteArrayView bytes, qsizetype &at);

    void ended();

    Judge _judge;
    Limit _limit;
    Sink _sink;
    bool _http10 = false;
    State _state = State::Head;
    QByteArray _pending;  // the head or the chunk line being read
    HttpRequest _head;
    qint64 _left = 0;          // bytes of the body or of the chunk still to come
    qint64 _chunkedLength = 0;
    bool _paused = false;
    qsizetype _taken = 0;
    qint64 _position = 0;   // bytes of the connection followed
    qint64 _headStart = 0;  // where the current request begins
    qint64 _headEnd = 0;
    qsizetype _headsRead = 0;
    qint64 _refusedBodyEnd = -1;
    qsizetype _refusedRequest = -1;
};

}  // namespace tl::backend
