/*
 * Decodes a request's query into ordered pairs, builds responses with their headers, and ties an
 * uploaded body's file to the life of its object. Query and header lookups are linear scans that
 * stop at the first match. A response starts from the defaults in its struct, and each factory
 * changes only what differs.
 */
#include "scheduler/http_types.h"

#include <QFile>
#include <QUrl>

#include <cstdio>

#include "utils/log.h"

namespace tl::backend {

BodyFile::~BodyFile() {
    // An empty path means `moveTo` has handed the file over, so nothing is removed.
    if (!path.isEmpty()) QFile::remove(path);
}

bool BodyFile::moveTo(const QString &target) {
    // On failure `path` stays set, so the destructor still removes the received file.
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) != 0) return false;
    path.clear();
    return true;
}

QueryItems parseQueryString(const QByteArray &raw) {
    QueryItems items;
    // Splitting comes before decoding, so an encoded "&" or "=" stays part of its key or value.
    // Only the first "=" divides: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
    for (const QByteArray &part : raw.split('&')) {
        if (part.isEmpty()) continue;
        const int eq = part.indexOf('=');
        QByteArray key = eq < 0 ? part : part.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        // Must precede percent-decoding, or an encoded plus would become a blank: "1%2B2+3" gives
        // "1+2 3".
        key.replace('+', ' ');
        value.replace('+', ' ');
        items.append({QString::fromUtf8(QByteArray::fromPercentEncoding(key)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return items;
}

QString HttpRequest::queryValue(const QString &key) const {
    for (const auto &[k, v] : query)
        if (k == key) return v;
    // An absent key and a key without a value both read as empty; `hasQuery` tells them apart.
    return {};
}

bool HttpRequest::hasQuery(const QString &key) const {
    for (const auto &item : query)
        if (item.first == key) return true;
    return false;
}

HttpResponse HttpResponse::json(int status, const Json &body) {
    HttpResponse r;
    r.status = status;
    r.body = jsonBytes(body);
    return r;
}

HttpResponse internalFailure(const std::exception &e) {
    // A failure of the store (a full disk, a broken file) answers this request only.
    logLine(QStringLiteral("[backend] request failed: ") + QString::fromUtf8(e.what()));
    // The exception's text goes to the log alone; the client gets a fixed message.
    return HttpResponse::json(500, Json{{"code", "XX000"}, {"message", "internal failure"}, {"details", nullptr}, {"hint", nullptr}});
}

HttpResponse HttpResponse::empty(int status) {
    HttpResponse r;
    r.status = status;
    // Clears the JSON default, as there is no body to describe.
    r.contentType.clear();
    return r;
}

void HttpResponse::setHeader(const QByteArray &name, const QByteArray &value) {
    for (auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            // The name keeps its first spelling and place; a repeated name replaces the value,
            // never adding a second line.
            h.second = value;
            return;
        }
    }
    headers.append({name, value});
}

QByteArray HttpResponse::headerValue(const QByteArray &name) const {
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

Json HttpResponse::jsonBody() const { return parseJson(body).value_or(Json()); }

QByteArray statusReason(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool isSafeHeaderText(QByteArrayView text) {
    // Without the cast, where char is signed, UTF-8 bytes such as 0xC3 (-61) would count as below
    // 0x20 and be refused.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

}  // namespace tl::backend
