/*
 * Feeds a server-sent-events body to its consumer line by line and judges how a failed call ended.
 * guardSseStream gathers the reply's bytes in one buffer, cuts complete lines off it with
 * takeLine, decodes each strictly and yields it, and then waits for more bytes. A terminal-line
 * test passed in by the caller tells it whether an ended body was a whole answer. The other
 * functions keep no state: they sort errors and statuses into worth retrying or not, and dig a
 * readable message out of an error body.
 */
#include "services/api/sse_stream_guard.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QStringDecoder>

#include "services/api/llm_exceptions.h"
#include "services/api/llm_http.h"
#include "utils/abort_signal.h"
#include "utils/text.h"

namespace tl {
namespace {

using std::chrono::milliseconds;

// Takes the next complete line off `buffer`. A CR at the very end is only a line end once the
// body has ended: otherwise the LF of a CR LF may still be on its way.
std::optional<QByteArray> takeLine(QByteArray &buffer, bool bodyEnded) {
    for (qsizetype i = 0; i < buffer.size(); ++i) {
        const char c = buffer[i];
        if (c == '\n') {
            QByteArray line = buffer.left(i);
            buffer.remove(0, i + 1);
            return line;
        }
        if (c == '\r') {
            // With "data: x\r" in the buffer the line is held back until another byte or the end
            // of the body decides. Taking it now would turn an LF that follows into an extra empty
            // line.
            if (i + 1 == buffer.size() && !bodyEnded) return std::nullopt;
            QByteArray line = buffer.left(i);
            // CR LF goes as one line end of 2 bytes, a lone CR as 1, so "a\r\rb" gives "a" and
            // then an empty line.
            const qsizetype skip = (i + 1 < buffer.size() && buffer[i + 1] == '\n') ? 2 : 1;
            buffer.remove(0, i + skip);
            return line;
        }
    }
    return std::nullopt;
}

QString decodeStrict(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens when the result is converted to QString, so hasError() means something
    // only after this line. Whole lines come in here, so a character split between two network
    // reads has already been joined.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw StreamDecodeError(QStringLiteral("FormatException: Invalid UTF-8 byte sequence in the response stream"));
    return text;
}

bool containsAny(const QString &t, std::initializer_list<const char *> phrases) {
    for (const char *p : phrases)
        if (t.contains(QLatin1String(p))) return true;
    return false;
}

}  // namespace

QCoro::AsyncGenerator<QString> guardSseStream(QNetworkReply *response, std::function<bool(const QString &)> isTerminal,
                                              milliseconds idleLimit, AbortSignal *signal) {
    QByteArray buffer;
    bool terminalSeen = false;
    bool bodyEnded = false;
    QElapsedTimer sinceLine;
    sinceLine.start();
    for (;;) {
        buffer += response->readAll();
        if (response->isFinished()) {
            // The finished state is checked after the first read, so read once more: with
            // bodyEnded set, the buffer must hold the rest of the body.
            buffer += response->readAll();
            bodyEnded = true;
        }
        while (auto bytes = takeLine(buffer, bodyEnded)) {
            QString line = decodeStrict(*bytes);
            co_yield line;
            if (isTerminal(line)) terminalSeen = true;
            // Restarting after the yield keeps the consumer's own working time out of the idle
            // limit.
            sinceLine.restart();
        }
        if (bodyEnded) {
            // Complete lines received before a break have been yielded by now. The transport error
            // comes first, even after a terminal line, and an unfinished last line is then not
            // delivered.
            if (response->error() != QNetworkReply::NoError) throwRequestFailure(response);
            if (!buffer.isEmpty()) {  // a last line without a line end
                QString line = decodeStrict(buffer);
                buffer.clear();
                co_yield line;
                if (isTerminal(line)) terminalSeen = true;
            }
            if (!terminalSeen) throw LlmStreamTruncatedException();
            co_return;
        }
        const milliseconds left = std::max(milliseconds(0), idleLimit - milliseconds(sinceLine.elapsed()));
        const ReplyWake wake = co_await waitForReplyActivity(response, left, signal);
        if (wake == ReplyWake::aborted) {
            response->abort();
            throw RequestAbortedError();
        }
        // Bytes or an end that arrived together with the time-out win: the loop goes round and
        // reads them first.
        if (wake == ReplyWake::timedOut && response->bytesAvailable() == 0 && !response->isFinished()) {
            response->abort();
            throw LlmStreamIdleException();
        }
    }
}

bool isMessagesTerminalLine(const QString &line) {
    // 6 is the length of "event:"; trimming accepts the line with or without a space after the
    // colon.
    return line.startsWith(QLatin1String("event:")) && line.mid(6).trimmed() == QLatin1String("message_stop");
}

bool isChatCompletionsTerminalLine(const QString &line) {
    return line.startsWith(QLatin1String("data:")) && line.mid(5).trimmed() == QLatin1String("[DONE]");
}

bool isRetryableStreamError(const std::exception_ptr &error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const RequestTimeoutError &) {
        return true;
    } catch (const LlmStreamIdleException &) {
        return true;
    } catch (const LlmStreamTruncatedException &) {
        return true;
    } catch (const HttpRequestError &e) {
        // A request error is decided here by its own, longer word list and does not reach the one
        // below, which serves the other exception types. Lower-casing lets "Connection reset"
        // match.
        return containsAny(e.message().toLower(), {"connection closed", "connection reset", "connection aborted",
                                                   "connection refused", "socketexception", "timed out",
                                                   "network is unreachable", "broken pipe"});
    } catch (...) {
    }
    return containsAny(errorText(error).toLower(),
                       {"socketexception", "connection closed", "connection reset", "timed out", "network is unreachable"});
}

bool isRetryableStreamStatus(int statusCode) {
    switch (statusCode) {
    case 408: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
    }
}

std::optional<Json> tryParsePythonStyleJson(const QString &text) {
    if (auto j = parseJson(text)) return j;
    QString swapped = text;
    // {'error': 'x'} parses after the swap, while {'m': "don't"} does not. Trying the text
    // unchanged first keeps apostrophes in valid JSON intact.
    swapped.replace(QLatin1Char('\''), QLatin1Char('"'));
    return parseJson(swapped);
}

QString cutErrorBody(const QString &text) {
    if (text.size() <= 400) return text;
    return cutUtf16(text, 400) + QChar(0x2026);
}

QString extractErrorMessage(const QString &body) {
    const auto decoded = parseJson(body);
    if (decoded && decoded->is_object()) {
        auto e = decoded->find("error");
        if (e != decoded->end()) {
            if (e->is_object()) {
                auto m = e->find("message");
                if (m != e->end() && m->is_string()) {
                    const QString message = fromStd(m->get<std::string>());
                    // A message that is itself the text {'error': {'message': 'bad model'}} yields
                    // "bad model". If any step of the unwrapping fails, the outer message is
                    // returned whole.
                    const auto inner = tryParsePythonStyleJson(message);
                    if (inner && inner->is_object()) {
                        auto ie = inner->find("error");
                        if (ie != inner->end() && ie->is_object()) {
                            auto im = ie->find("message");
                            if (im != ie->end() && im->is_string()) return fromStd(im->get<std::string>());
                        }
                    }
                    return message;
                }
            } else if (e->is_string()) {
                return fromStd(e->get<std::string>());
            }
        }
    }
    return cutErrorBody(body);
}

}  // namespace tl
