#pragma once
// One HTTP connection of a loop (HttpLoop), from its first byte to its end or to its upgrade to a
// realtime socket.
#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "connections/connection_table.h"
#include "connections/request_framing.h"
#include "scheduler/http_types.h"
#include "service/client_presence.h"
#include "service/response_stream.h"

namespace tl::backend {

class HttpLoop;

/// One client connection, read by its one parser from its first byte to its end. It stays open
/// for the client's next request unless the client asked to close it. Its answers leave in the
/// order of its requests, also when a later request is answered first (an earlier one waiting on
/// a function's peer, say).
class HttpConnection : public QObject {
public:
    /// Where a connection is in its life. It reads requests (between them or within a head:
    /// Reading) and their bodies (ReceivingBody) until one asks to close it (LastRequestRead), one
    /// is refused (Refused: what comes after is read and dropped) or it becomes a realtime socket
    /// (HandedOver). It then closes once its last answer is out (Closing), has its socket close
    /// (Closed), and is freed once the socket has ended (Gone), which may come at any point.
    enum class State { Reading, ReceivingBody, LastRequestRead, Refused, Closing, Closed, HandedOver, Gone };
    /// Whether a connection ever goes from `from` to `to`.
    static bool mayGo(State from, State to);
    /// How many times, in this process, a connection was asked to make a change of state that it
    /// never makes (each is logged, and not made unless it says where the socket has gone).
    static quint64 strayTransitions();

    HttpConnection(HttpLoop &loop, QTcpSocket *socket, std::unique_ptr<ConnectionSlot> slot);
    ~HttpConnection() override;

    /// Whether the connection waits for a request and owes nothing, with no bytes of one come
    /// (also none still in the kernel: a request that has arrived unread is held all the same).
    bool isIdle() const;
    /// Whether the connection sends a request to authentication, and nothing before it is owed,
    /// whose small body has not come whole in the time a client that sends it at once takes: it
    /// may make room for another sign-in as an idle connection does.
    bool isStalledSignIn() const;
    /// Since when an idle connection has idled, or a stalled sign-in's body has been coming.
    qint64 idleSince() const { return isIdle() ? _idleSince : _receivingSince; }
    Owner owner() const { return _slot->owner(); }
    /// Since when the body of this connection's sign-in has been coming (0: none is coming), from
    /// any thread.
    qint64 signInBodySince() const { return _signInBodySince.load(); }
    /// Since when the connection has waited for a request with nothing owed, as its loop last
    /// saw it (0: it has not), from any thread; its own thread tells for sure (isIdle).
    qint64 idleAsSeen() const { return _idleAsSeen.load(); }
    /// Taken to make room by another loop (its place is given back): closes the connection if it
    /// is still idle; one that has begun a request meanwhile holds it and stays (keepPlace).
    void evictIfIdle();
    /// Closes the connection if its sign-in is still stalled, for one that needs its room (which
    /// has been given already); one whose body has come meanwhile holds a request and stays.
    void evictIfStalled();
    /// A connection that stays after its place was given up takes it back; with its owner at its
    /// own cap again, it closes once it has answered what it holds.
    void keepPlace();
    /// Leaves the connections that may be asked to make room from another loop: before it ends,
    /// or hands its place over to a realtime socket.
    void unlistHttp();
    void unlistSigningIn();
    /// A sign-in on this connection opened `user`'s session: its place moves from the sign-in room
    /// to the user, whose next request it carries, so that the room's crowd, making room, does not
    /// close it in the moment before that request comes. Kept in the room when the user holds as
    /// many as it may.
    void signedInAs(const Owner &user);
    /// Gives the connection's place up, from any thread (the slot has its own lock).
    void givePlaceUp() { _slot->release(); }
    bool placeGivenUp() const { return _slot->released(); }
    void evict();
    /// Answers a connection that came past the limit of all at once, and closes it once its
    /// client has had the time to send its request (read and dropped): closing with its request
    /// unread would reset the connection, and the client could lose the answer.
    void turnAway();

    quint64 serial() const { return _serial; }

    /// Called on the connection's thread with the answer to request `number`.
    void answer(quint64 number, const HttpResponse &r);
    void answerRefusal(quint64 number, const HttpResponse &r, bool head);
    void streamPiece(quint64 number, const QByteArray &piece);
    void streamEnd(quint64 number);

private:
    struct Pending {
        bool head = false;
        bool close = false;
        std::shared_ptr<ClientPresence> client;  // told when the connection ends before the answer
        Owner owner;  // whom the answer's bytes held in memory are charged to
    };
    struct Ready {
        QByteArray bytes;  // the head not yet written
        QByteArray body;   // a body held in memory, of which `sent` bytes are written
        qint64 sent = 0;
        HeldAnswer held;  // the body's place among the answers held
        bool close = false;
        std::shared_ptr<ResponseStream> stream;
        std::vector<QByteArray> pieces;
        bool ended = false;
        bool chunked = false;
        std::shared_ptr<QFile> file;  // the body still to be read from it
    };

    bool _pumpQueued = false;

    bool nothingOwed() const { return _next == _begun && _ready.empty() && _state != State::ReceivingBody; }
    /// Whether the next answer in order has more of its body to write once the client takes more.
    bool frontWaitsForRoom() const;
    /// Whether the next request must wait before it is read: too many are owed, or the client has
    /// not taken what was written ahead.
    bool mustWaitForRoom() const;
    /// Whether a request before `number` still waits for its answer.
    bool earlierUnanswered(quint64 number) const { return !_pending.empty() && _pending.begin()->first < number; }
    /// Sends on the request held behind an unanswered one once every answer before it has come;
    /// whether it did.
    bool dispatchHeld();

    /// Keeps an answer's body until its client takes it. One that cannot go out at once is held
    /// within its owner's share of the budget of all connections' answers; past it, a large one
    /// waits in a file of its own that goes with it (never refused: the file holds it as well).
    void keepBody(Ready &ready, quint64 number, QByteArray body, const Owner &owner);
    /// A file holding `body`, read from its start; none when it could not be written (the body
    /// then stays in memory).
    std::shared_ptr<QFile> spill(const QByteArray &body);

    std::optional<HttpResponse> judge(const HttpRequest &head, qint64 length);
    /// Places the connection in the table by the caller its head shows: a user's token (or the
    /// service's) makes it that caller's; a head without one makes it its address's, among the
    /// callers without a token, unless it asks to sign in or to open a realtime socket (each has a
    /// room). A connection once a user's stays that user's. Past a user's own cap the request is
    /// answered 503 at once; at a full table or group, the owner holding the most gives one up for
    /// an owner below its share, and a room (or an owner holding the most itself) gives up one of
    /// its own; else 503.
    std::optional<HttpResponse> place(const HttpRequest &head);
    /// Whether a head without a user's token is a step of signing in: authentication itself, or a
    /// new device's login challenge (created, then polled, before the device has any token).
    static bool startsSignIn(const HttpRequest &head);
    /// Whether a head asks to open a realtime socket.
    static bool opensRealtime(const HttpRequest &head);
    static HttpResponse busy();
    /// Every sign-in without a token shares one room, so its bodies (a few hundred bytes from any
    /// client) are held small: the room's share of the body budget then holds every one it lets in.
    static HttpResponse signInTooLarge();

    void begin(const HttpRequest &head);
    void body(QByteArrayView piece);
    void tellToContinue();
    void end();
    /// While requests wait (for an earlier answer, or for room), the socket reads nothing more from
    /// the kernel: it would read the end of a half-closed client's input there and close itself
    /// with the answers still owed. What it holds stays in its buffer; `arrived` lets it read on.
    void holdInput();
    void releaseInput();

    void arrived();

    /// The client has sent its last request and half-closed the connection: it still reads the
    /// answers. The socket would close itself, answers and all, once it reads the end of the
    /// input, so it is kept from reading on (a byte put back fills its read buffer of one byte);
    /// the connection closes once every answer is out.
    void answerBeforeClosing();
    static bool peerHasHalfClosed(QTcpSocket *socket);

    bool upgradeAcceptable() const;

    void handOver();

    /// Answers a request refused on its head (or in its body); reads no further request.
    /// `bodyDue`: the refused request's body is still read and dropped (within a grace) before the
    /// connection closes.
    void refuse(const HttpResponse &refusal, quint64 number, qint64 bodyEnd, const QString &why = QStringLiteral("refused on its head"),
                bool bodyDue = true);

    void dropInput();

    /// Writes the answers that are next in order; a streamed one as far as it has come. Only the
    /// flush at the end can find the client gone (and run `gone` within it): nothing of the
    /// connection is read after it until that has been ruled out.
    void pump();

    /// Closes once the last answer is out and a refused request's body has come (or its time is up).
    void closeWhenDone();
    /// Times the client's taking of what was written: a client that takes none of it for the
    /// idle time loses its connection, and what it held is given back.
    void watchDrain();

    /// The timer of what the connection waits for: the rest of a head, the next bytes of a body,
    /// or the next request.
    void rearm();
    void timedOut();

    /// When the body being received has had its time: the grace, and as long again as its bytes
    /// so far take at the slowest rate allowed (see BackendOptions::bodyGraceMs).
    qint64 bodyDueAt() const;
    /// Answers 408 to a request whose body has come too slowly, and closes its connection once
    /// the answers owed before it are out: the rest of a body that slow is not waited for.
    void bodyTooSlow();

    /// The client has gone. This can run inside any call that writes to the socket (a failed
    /// flush ends the socket there and then), with the caller still holding parts of this
    /// connection: nothing is freed now, the connection only marks itself gone (every method
    /// stops at that mark) and is freed on the next turn of the loop, its streams abandoned then.
    void gone();

    /// Every change of state goes through here (see mayGo).
    void enter(State to);
    /// Whether the connection is on its way to closing: refused, or closing.
    bool ending() const { return _state == State::Refused || closing(); }
    bool closing() const { return _state == State::Closing || _state == State::Closed || _state == State::Gone; }
    /// Whether no further request is read: the last one asked to close the connection, or one was
    /// refused (from then on what comes is read and dropped). The parser follows nothing more then.
    bool readsNoMore() const { return _framing.halted(); }

    enum class Waiting { Request, Head, Body, Answer, Drain };

    HttpLoop &_loop;
    const quint64 _serial;  // its slot's, kept once the slot has gone with a realtime socket
    QTcpSocket *_socket;
    std::unique_ptr<ConnectionSlot> _slot;
    RequestFraming _framing;
    State _state = State::Reading;
    QTimer _timer;
    Waiting _waiting = Waiting::Answer;
    qint64 _idleSince = 0;
    std::atomic<qint64> _idleAsSeen{0};
    qint64 _tookAt = 0;  // when the client last took some of what was written
    // Bytes read from the socket and not yet followed: requests that wait for room.
    QByteArray _unread;
    bool _paused = false;
    bool _continueOwed = false;  // the request being received expects "100 Continue", not yet sent
    // The request being received.
    qint64 _receivingSince = 0;
    qint64 _bodySince = 0;    // when its body's time started: its head, or the "100 Continue" it waited for
    qint64 _bodyBytes = 0;    // of its body come so far
    qint64 _bodyHeardAt = 0;  // when the silence of its body began to be timed
    std::atomic<qint64> _signInBodySince{0};
    bool _listedSigningIn = false;  // among the limits' signingInConnections (or taken from there to close)
    HttpRequest _request;
    QFile _bodyOut;
    bool _bodyError = false;
    BodyShare _headReserved;  // taken from the budget by the judge of the head just read
    std::shared_ptr<const CheckedCaller> _headCaller;  // its caller, as the judge found it
    BodyShare _receivingReserved;  // taken for the body being received
    bool _overBudget = false;
    std::map<quint64, BodyShare> _reserved;  // taken for the bodies of requests not yet answered
    std::set<quint64> _http10;
    // Where a possible upgrade began.
    qint64 _transactionAt = -1;
    qsizetype _transactionHeads = 0;
    qint64 _arrived = 0;
    qint64 _refusedBodyEnd = -1;
    // A refused request's body still to be read (and dropped) before the connection closes:
    // until `_refusedBodyEnd` (-1: unknown) or the end of its grace.
    bool _refusedBodyDue = false;
    bool _closeAfterAnswers = false;  // it stays without a place of its own (keepPlace)
    bool _halfClosed = false;  // the client sends nothing more and reads the answers owed
    bool _inputHeld = false;   // the socket reads no further input from the kernel (holdInput)
    quint64 _begun = 0;
    quint64 _next = 0;
    std::map<quint64, Pending> _pending;
    std::map<quint64, Ready> _ready;
    std::optional<std::pair<quint64, HttpRequest>> _held;  // waits for the answers before it
};

}  // namespace tl::backend
