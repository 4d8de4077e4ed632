/*
 * Carries events from a transport to its listeners through the Qt event loop, and turns raw bytes
 * and lines into text, events and JSON fragments. Messages, errors and the end of the stream go
 * through one queued dispatch, so listeners see them in the order they were added. The line
 * splitter and the event parser keep state between calls: feed them in stream order, and call
 * finish when the input ends to get what is still pending. Their errors are thrown to whoever
 * feeds them and are not put on the stream.
 */
#include "services/mcp/transport/mcp_transport_connection.h"

#include <QPointer>
#include <QStringDecoder>

namespace tl {

McpIncoming::ListenerId McpIncoming::listen(Listener listener) {
    const ListenerId id = _nextId++;
    _listeners.emplace_back(id, std::move(listener));
    return id;
}

// Works at once, even for events already queued, because dispatch looks the id up again before it
// calls a listener.
void McpIncoming::cancel(ListenerId id) {
    std::erase_if(_listeners, [id](const auto &entry) { return entry.first == id; });
}

void McpIncoming::dispatch(std::function<void(const Listener &)> call) {
    // Delivered on a later turn of the loop, so a listener never runs inside the transport's
    // own reading code (it may close the transport).
    QMetaObject::invokeMethod(
        this,
        [this, call = std::move(call)] {
            // A listener may destroy this object; the guard stops the loop before it touches the
            // members again.
            QPointer<McpIncoming> alive(this);
            // Callbacks may call listen or cancel, which would change the vector under the loop,
            // so it runs over a copy.
            const auto snapshot = _listeners;
            for (const auto &[id, listener] : snapshot) {
                if (!alive) return;
                // When listener 1 cancels listener 2 from its callback, 2 is still in the snapshot
                // but no longer gets this event.
                const bool stillListening = std::any_of(_listeners.begin(), _listeners.end(), [&](const auto &e) { return e.first == id; });
                if (stillListening) call(listener);
            }
        },
        Qt::QueuedConnection);
}

void McpIncoming::add(Json message) {
    if (_closed) return;
    dispatch([message = std::move(message)](const Listener &l) {
        if (l.onMessage) l.onMessage(message);
    });
}

void McpIncoming::addError(std::exception_ptr error) {
    if (_closed) return;
    dispatch([error](const Listener &l) {
        if (l.onError) l.onError(error);
    });
}

void McpIncoming::close() {
    if (_closed) return;
    // Checked when an event is added, not when it is delivered, so messages queued earlier still
    // arrive before onDone.
    _closed = true;
    dispatch([](const Listener &l) {
        if (l.onDone) l.onDone();
    });
}

QString mcpErrorText(const std::exception_ptr &error) {
    // The pointer must not be null, as rethrowing a null one is undefined.
    try {
        std::rethrow_exception(error);
    } catch (const StateError &e) {
        return QStringLiteral("Bad state: ") + e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

namespace {
QString mcpDecodeLineStrict(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end of the line an error instead of holding it
    // back for another call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) throw McpDecodeError(QStringLiteral("malformed UTF-8 in the server's output"));
    return text;
}
}  // namespace

QStringList McpLineSplitter::feed(const QByteArray &chunk) {
    QStringList lines;
    for (const QByteArray &line : _lines.feed(chunk)) lines.push_back(mcpDecodeLineStrict(line));
    return lines;
}

QStringList McpLineSplitter::finish() {
    QStringList lines;
    for (const QByteArray &line : _lines.finish()) lines.push_back(mcpDecodeLineStrict(line));
    return lines;
}

// "event: ping", "data: a", "data: b" and an empty line give the name "ping" with the data "a\nb".
// Lines with another prefix are ignored.
std::optional<McpSseParser::Event> McpSseParser::feedLine(const QString &line) {
    if (line.isEmpty()) {
        if (_data.isEmpty()) return std::nullopt;  // the pending name waits for data
        Event event{_eventName, _data.join(QLatin1Char('\n'))};
        _data.clear();
        _dataChars = 0;
        _eventName.clear();
        return event;
    }
    if (line.startsWith(QLatin1String("event:"))) {
        _eventName = line.mid(6).trimmed();
    } else if (line.startsWith(QLatin1String("data:"))) {
        QString rest = line.mid(5);
        qsizetype i = 0;
        while (i < rest.size() && rest.at(i).isSpace()) ++i;
        _data.push_back(rest.mid(i));
        // Data lines without the blank line that ends an event would otherwise pile up.
        _dataChars += rest.size() - i + 1;
        // The extra 1 per line counts the newline that join adds, so empty data lines use up the
        // limit too.
        if (_dataChars > kMcpMaxMessageBytes)
            throw LineTooLongError(QStringLiteral("an event longer than %1 characters").arg(kMcpMaxMessageBytes));
    }
    return std::nullopt;
}

std::optional<McpSseParser::Event> McpSseParser::finish() {
    if (_data.isEmpty()) return std::nullopt;
    Event event{_eventName, _data.join(QLatin1Char('\n'))};
    _data.clear();
    _dataChars = 0;
    _eventName.clear();
    return event;
}

// Braces inside strings do not count: from 'log {"a":"}"} end' comes '{"a":"}"}'. The piece is
// balanced but not yet parsed.
QString mcpExtractJsonObject(const QString &line) {
    const qsizetype start = line.indexOf(QLatin1Char('{'));
    if (start < 0) return {};
    int depth = 0;
    bool inText = false;
    bool escape = false;
    for (qsizetype i = start; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (inText) {
            if (escape) escape = false;
            else if (c == QLatin1Char('\\')) escape = true;
            else if (c == QLatin1Char('"')) inText = false;
            continue;
        }
        if (c == QLatin1Char('"')) inText = true;
        else if (c == QLatin1Char('{')) ++depth;
        else if (c == QLatin1Char('}')) {
            if (depth == 1) return line.mid(start, i - start + 1);
            --depth;
        }
    }
    return {};
}

}  // namespace tl
