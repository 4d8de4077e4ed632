/*
 * Fetches a web page over https and answers a prompt about it. executeData checks the input, looks
 * in the cache, fetches through the client, decodes the body, converts it to Markdown and cuts it
 * to a limit. It then either returns the text as it is or has the summariser answer from it, and
 * caches the result under address and prompt. A redirect to another host ends the call early with
 * a notice. The remaining methods describe a call or its result for display and for the
 * classifier.
 */
#include "tools/web_fetch/web_fetch_tool.h"

#include "tool_registry.h"
#include "tools/web_fetch/web_fetch_http_client.h"
#include "tools/web_fetch/web_fetch_preapproved.h"
#include "utils/errors.h"
#include "utils/html_to_markdown.h"
#include "utils/permissions/web_fetch_url.h"
#include "utils/text.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <iconv.h>

namespace tl {
namespace {

const QString kInterrupted = QStringLiteral("interrupted by user");

QString quoted(const QString &text) { return u'"' + text + u'"'; }

// Decodes strictly: an unknown charset gives none, bytes invalid in it throw.
std::optional<QString> webFetchDecodeCharset(const QByteArray &bytes, const QString &charset) {
    // The output encoding names its byte order so that iconv writes no byte order mark; the result
    // is then read directly as QChar units on a little-endian machine.
    iconv_t cd = iconv_open("UTF-16LE", charset.toLatin1().constData());
    if (cd == iconv_t(-1)) return std::nullopt;
    // Four output bytes per input byte leave ample room, because a buffer that ran out would make
    // iconv fail and be reported as invalid text. The UTF-8 bytes of "café" are 5, so the buffer
    // has 36; 8 are written, which makes 4 QChars.
    QByteArray out(bytes.size() * 4 + 16, Qt::Uninitialized);
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char *outPtr = out.data();
    size_t outLeft = size_t(out.size());
    const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    // Closed before the result is judged, so the throw below does not leak the descriptor.
    iconv_close(cd);
    if (rc == size_t(-1) || inLeft != 0)
        throw ToolExecutionError(QStringLiteral("WebFetch"), QStringLiteral("The response body is not valid ") + charset + u'.');
    const qsizetype written = out.size() - qsizetype(outLeft);
    return QString(reinterpret_cast<const QChar *>(out.constData()), written / 2);
}

}  // namespace

// A null client is replaced by a default one, so _client is set from here on.
WebFetchTool::WebFetchTool(Summariser summariser, std::shared_ptr<WebFetchHttpClient> client)
    : _summariser(std::move(summariser)), _client(client ? std::move(client) : std::make_shared<WebFetchHttpClient>()) {}

WebFetchTool::~WebFetchTool() = default;

QString WebFetchTool::description() const {
    return QStringLiteral(
        "IMPORTANT: WebFetch WILL FAIL for authenticated or private URLs. Before using this tool, check if the URL points to "
        "an authenticated service (e.g. Google Docs, Confluence, Jira, GitHub). If so, look for a specialized MCP tool that "
        "provides authenticated access.\n\n"
        "- Fetches content from a specified URL and processes it using an AI model\n"
        "- Takes a URL and a prompt as input\n"
        "- Fetches the URL content, converts HTML to markdown\n"
        "- Processes the content with the prompt using a small, fast model\n"
        "- Returns the model's response about the content\n"
        "- Use this tool when you need to retrieve and analyze web content\n\n"
        "Usage notes:\n"
        "  - IMPORTANT: If an MCP-provided web fetch tool is available, prefer using that tool instead of this one, as it "
        "may have fewer restrictions.\n"
        "  - The URL must be a fully-formed valid URL\n"
        "  - HTTP URLs will be automatically upgraded to HTTPS\n"
        "  - The prompt should describe what information you want to extract from the page\n"
        "  - This tool is read-only and does not modify any files\n"
        "  - Results may be summarized if the content is very large\n"
        "  - Includes a self-cleaning 15-minute cache for faster responses when repeatedly accessing the same URL\n"
        "  - When a URL redirects to a different host, the tool will inform you and provide the redirect URL in a special "
        "format. You should then make a new WebFetch request with the redirect URL to fetch the content.");
}

Json WebFetchTool::parametersSchema() const {
    Json props = Json::object();
    props["url"] = Json{{"type", "string"}, {"description", "The URL to fetch content from"}};
    props["prompt"] = Json{{"type", "string"}, {"description", "The prompt to run on the fetched content"}};
    return Json{{"type", "object"}, {"properties", props}, {"required", Json::array({"url", "prompt"})}, {"additionalProperties", false}};
}

std::optional<QString> WebFetchTool::renderToolUseMessage(const Json &input, bool verbose) const {
    const QString url = jsonString(input, "url");
    const QString prompt = jsonString(input, "prompt");
    if (verbose && !prompt.isEmpty()) return QStringLiteral("url: ") + quoted(url) + QStringLiteral(", prompt: ") + quoted(prompt);
    return url;
}

std::optional<QString> WebFetchTool::getToolUseSummary(const Json &input) const {
    if (!input.is_object() || !input.contains("url") || !input["url"].is_string()) return std::nullopt;
    const QString text = jsonString(input, "url");
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return text;
    return url.host();
}

std::optional<QString> WebFetchTool::getActivityDescription(const Json &input) const {
    const std::optional<QString> summary = getToolUseSummary(input);
    if (!summary) return QStringLiteral("Fetching web page");
    return QStringLiteral("Fetching ") + *summary;
}

// Builds a line such as "Fetched HTTP 200, " followed by the size, with " (cached)" at the end for
// a cache hit. Absent fields are tolerated: without a code that part is dropped, and without a
// byte count the size is that of 0 bytes.
std::optional<ToolCardResult> WebFetchTool::buildToolResultCard(const Json &data, bool) const {
    QString line = QStringLiteral("Fetched ");
    if (data.is_object() && data.contains("code") && data["code"].is_number_integer())
        line += QStringLiteral("HTTP ") + QString::number(data["code"].get<qint64>()) + QStringLiteral(", ");
    const qint64 bytes = data.is_object() && data.contains("bytes") && data["bytes"].is_number_integer() ? data["bytes"].get<qint64>() : 0;
    line += formatByteSize(bytes);
    // Only results served from the cache carry this key, hence the default of false.
    if (data.is_object() && data.value("cached", false) == true) line += QStringLiteral(" (cached)");
    ToolCardResult card;
    card.summary = line;
    return card;
}

// Joins address and prompt as "url: prompt", so that the prompt is judged along with the address.
// Without an address there is nothing to classify.
std::optional<QString> WebFetchTool::toAutoClassifierInput(const Json &input) const {
    if (!input.is_object() || !input.contains("url") || !input["url"].is_string()) return std::nullopt;
    const QString url = jsonString(input, "url");
    const QString prompt = jsonString(input, "prompt");
    return prompt.isEmpty() ? url : url + QStringLiteral(": ") + prompt;
}

// Words the status line of the redirect notice; an ordinary page keeps the reason phrase its
// server sent. A code not listed gives its number, as in "HTTP 404".
QString WebFetchTool::statusTextFromCode(int code) {
    switch (code) {
    case 200: return QStringLiteral("OK");
    case 301: return QStringLiteral("Moved Permanently");
    case 302: return QStringLiteral("Found");
    case 307: return QStringLiteral("Temporary Redirect");
    case 308: return QStringLiteral("Permanent Redirect");
    default: return QStringLiteral("HTTP ") + QString::number(code);
    }
}

// The page comes first between "---" lines, then the caller's prompt, then the guidance.
// Preapproved sites may be excerpted freely, while other pages come with limits on quoting.
QString WebFetchTool::makeSecondaryModelPrompt(const QString &markdown, const QString &prompt, bool preapproved) {
    const QString guidance =
        preapproved
            ? QStringLiteral("Provide a concise response based on the content above. Include relevant details, code examples, and "
                             "documentation excerpts as needed.")
            : QStringLiteral(
                  "Provide a concise response based only on the content above. In your response:\n"
                  " - Enforce a strict 125-character maximum for quotes from any source document. Open Source Software is ok "
                  "as long as we respect the license.\n"
                  " - Use quotation marks for exact language from articles; any language outside of the quotation should never "
                  "be word-for-word the same.\n"
                  " - You are not a lawyer and never comment on the legality of your own prompts and responses.\n"
                  " - Never produce or reproduce exact song lyrics.");
    return QStringLiteral("\nWeb page content:\n---\n") + markdown + QStringLiteral("\n---\n\n") + prompt + QStringLiteral("\n\n") +
           guidance + u'\n';
}

// An entry goes once its age exceeds the lifetime; one exactly that old stays. executeData runs
// this before its lookup, so the lookup does not meet expired entries.
void WebFetchTool::gcCache(const QDateTime &now) {
    std::erase_if(_cache, [&](const auto &entry) { return entry.second.fetchedAt.msecsTo(now) > kCacheTtlSeconds * 1000; });
}

// The charset named in the header decides; the pattern takes it with or without quotes, so
// charset="utf-8" yields utf-8. Without one, JSON is read as UTF-8 and the rest as Latin-1, which
// has a character for every byte and so cannot fail. An unknown charset falls back to Latin-1 as
// well, but bytes that are invalid in a known one throw and fail the call. The content type must
// arrive in lower case, since the JSON test is case-sensitive.
QString WebFetchTool::decodeBody(const QByteArray &body, const QString &contentType) const {
    static const QRegularExpression charsetRe(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                              QRegularExpression::CaseInsensitiveOption);
    const auto m = charsetRe.match(contentType);
    if (!m.hasMatch()) {
        if (contentType.contains(QStringLiteral("application/json"))) {
            if (auto text = webFetchDecodeCharset(body, QStringLiteral("UTF-8"))) return *text;
        }
        return QString::fromLatin1(body);
    }
    if (auto text = webFetchDecodeCharset(body, m.captured(1))) return *text;
    return QString::fromLatin1(body);
}

QCoro::Task<Json> WebFetchTool::executeData(Json input) {
    // The signal is polled between the steps and not handed to the client, so an abort during the
    // request is noticed only when the request has ended. No signal at all means that the call is
    // never interrupted.
    const AbortSignalPtr abort = currentToolAbortSignal();
    auto interrupted = [&abort] { return abort && abort->aborted(); };
    if (interrupted()) throw ToolArgumentError(kInterrupted);
    const QString urlText = jsonString(input, "url");
    const QString prompt = jsonString(input, "prompt");
    if (urlText.isEmpty()) throw ToolArgumentError(QStringLiteral("url is required"));
    if (prompt.isEmpty()) throw ToolArgumentError(QStringLiteral("prompt is required"));

    // The address the permission engine judged: a path-scoped site cannot be left by ".." after it.
    QUrl url = normalizedWebFetchUrl(urlText);
    if (!url.isValid())
        throw ToolArgumentError(QStringLiteral("Error: Invalid URL ") + quoted(urlText) + QStringLiteral(". The URL provided could not be parsed."));
    const QString scheme = url.scheme().toLower();
    // Only the web: file:, ftp: and other schemes could reach what no page should.
    if ((scheme != u"http" && scheme != u"https") || url.host().isEmpty())
        throw ToolArgumentError(QStringLiteral("Error: Invalid URL ") + quoted(urlText) + QStringLiteral(". Only http(s) URLs are supported."));
    url.setScheme(QStringLiteral("https"));
    const QString requestUrl = url.toString();

    QElapsedTimer started;
    started.start();
    const QDateTime now = _clock ? _clock() : QDateTime::currentDateTime();
    gcCache(now);
    // The null character keeps the two parts apart. Without it, an address ending in "/a" with the
    // prompt "bc" would share a key with one ending in "/ab" and the prompt "c".
    const QString key = requestUrl + QChar(0) + prompt;
    for (const auto &[k, entry] : _cache) {
        if (k != key) continue;
        Json data = Json::object();
        data["bytes"] = entry.bytes;
        data["code"] = entry.code;
        data["codeText"] = entry.codeText;
        data["result"] = entry.result;
        // Measures this lookup, not the fetch that filled the entry.
        data["durationMs"] = qint64(started.elapsed());
        data["url"] = requestUrl;
        data["cached"] = true;
        data["output"] = entry.result;
        co_return data;
    }

    // HTML, XHTML and Markdown are preferred equally, plain text comes next and anything else
    // last.
    const QList<std::pair<QByteArray, QByteArray>> headers{
        {"User-Agent", "TolvaneEngine-Agent/1.0 (compatible; WebFetch)"},
        {"Accept", "text/html,application/xhtml+xml,text/markdown,text/plain;q=0.9,*/*;q=0.8"}};
    WebFetchResponse response;
    // This copy keeps the client alive while the coroutine is suspended in the request.
    std::shared_ptr<WebFetchHttpClient> client = _client;
    // The client's own exceptions become ToolArgumentError here, with a message that names the
    // address, the size or the network failure.
    try {
        auto fetch = client->get(url, headers, _timeoutMs, kMaxBodyBytes);
        response = co_await fetch;
    } catch (const WebFetchTimeoutError &) {
        throw ToolArgumentError(QStringLiteral("Timeout while fetching ") + requestUrl);
    } catch (const WebFetchTooLargeError &error) {
        throw ToolArgumentError(QStringLiteral("Response too large (") + QString::number(error.length) +
                                QStringLiteral(" bytes); WebFetch caps at ") + QString::number(kMaxBodyBytes) + QStringLiteral(" bytes."));
    } catch (const WebFetchNetworkError &error) {
        throw ToolArgumentError(QStringLiteral("Fetch failed: ") + error.text);
    }
    if (interrupted()) throw ToolArgumentError(kInterrupted);

    const int code = response.status;
    // The client has already followed the redirects it accepts, so what arrives here is one it
    // handed back. Only a change of host produces the notice; a redirect within the host goes on
    // and its body is read like a page.
    if (code == 301 || code == 302 || code == 307 || code == 308) {
        const QString location = response.headers.value(QStringLiteral("location"));
        QUrl target(location, QUrl::StrictMode);
        if (!location.isEmpty() && target.isValid()) {
            if (target.scheme().isEmpty()) target = url.resolved(target);
            if (target.host() != url.host()) {
                const QString targetText = target.toString();
                // Repeats the new address and the prompt, so that the model can follow up with a
                // call of its own. The notice is returned before the cache is written, so a
                // repeated request asks the server again.
                const QString notice = QStringLiteral("REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: ") +
                                       requestUrl + QStringLiteral("\nRedirect URL: ") + targetText + QStringLiteral("\nStatus: ") +
                                       QString::number(code) + u' ' + statusTextFromCode(code) +
                                       QStringLiteral("\n\nTo complete your request, I need to fetch content from the redirected URL. "
                                                      "Please use WebFetch again with these parameters:\n- url: ") +
                                       quoted(targetText) + QStringLiteral("\n- prompt: ") + quoted(prompt);
                Json data = Json::object();
                // The size of the notice, not of the redirect's body.
                data["bytes"] = qint64(notice.toUtf8().size());
                data["code"] = code;
                data["codeText"] = statusTextFromCode(code);
                data["result"] = notice;
                data["durationMs"] = qint64(started.elapsed());
                data["url"] = requestUrl;
                data["output"] = notice;
                co_return data;
            }
        }
    }
    // The client enforces the cap while streaming; this guards a client that does not.
    if (response.body.size() > kMaxBodyBytes)
        throw ToolArgumentError(QStringLiteral("Response too large (") + QString::number(response.body.size()) +
                                QStringLiteral(" bytes); WebFetch caps at ") + QString::number(kMaxBodyBytes) + QStringLiteral(" bytes."));

    const QString rawType = response.headers.value(QStringLiteral("content-type"));
    // A missing type is treated as HTML for the conversion, while decodeBody gets the header as
    // sent, in lower case, and finds no charset in an empty one.
    const QString contentType = rawType.isEmpty() ? QStringLiteral("text/html") : rawType.toLower();
    const QString decoded = decodeBody(response.body, rawType.toLower());
    // Markdown and plain text bypass the converter, which would read them as HTML.
    const bool plain = contentType.contains(QStringLiteral("text/markdown")) || contentType.contains(QStringLiteral("text/plain"));
    QString text = plain ? decoded : HtmlToMarkdown().convert(decoded);
    // The marker is added after the cut, so a shortened text is longer than the limit again. With
    // a limit of 100, a text of 150 becomes 100 characters plus the marker, and the size test
    // further down then rules it out as a complete page.
    if (text.size() > kMaxMarkdownChars)
        text = text.left(kMaxMarkdownChars) + QStringLiteral("\n\n[truncated to ") + QString::number(kMaxMarkdownChars) + QStringLiteral(" chars]");

    const bool preapproved = isPreapprovedWebFetchHost(url.host().toLower(), url.path());
    QString result;
    // Only a preapproved page served as Markdown that stayed below the limit is returned word for
    // word, without using the prompt. A text of exactly the limit or a shortened one goes to the
    // summariser.
    if (preapproved && contentType.contains(QStringLiteral("text/markdown")) && text.size() < kMaxMarkdownChars) {
        result = text;
    } else {
        // Checked again so that an interrupted call does not start a model request.
        if (interrupted()) throw ToolArgumentError(kInterrupted);
        // A missing or failing summariser does not fail the tool: the page has been fetched, so
        // its text is returned with the reason in front.
        try {
            if (!_summariser) throw StateError(QStringLiteral("No active chat client for web_fetch summariser"));
            auto summary = _summariser(makeSecondaryModelPrompt(text, prompt, preapproved));
            result = co_await summary;
        } catch (const std::exception &error) {
            result = QStringLiteral("Secondary-model summary failed (") + exceptionText(error) + QStringLiteral("). Raw markdown:\n\n") + text;
        }
    }

    // The clock is read anew, so the entry's lifetime starts when the result is ready and not when
    // the request began.
    CacheEntry entry{_clock ? _clock() : QDateTime::currentDateTime(), qint64(response.body.size()), code, response.reasonPhrase, result};
    // Another call with the same key may have stored its result while this one was suspended. The
    // lookup takes the first match, so the older entry has to go before the new one is appended.
    std::erase_if(_cache, [&](const auto &e) { return e.first == key; });
    _cache.emplace_back(key, entry);

    Json data = Json::object();
    // Counts the body as received, before decoding, conversion and shortening.
    data["bytes"] = qint64(response.body.size());
    data["code"] = code;
    data["codeText"] = response.reasonPhrase;
    data["result"] = result;
    data["durationMs"] = qint64(started.elapsed());
    data["url"] = requestUrl;
    data["output"] = result;
    co_return data;
}

}  // namespace tl
