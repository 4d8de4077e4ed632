/*
 * Asks a web geocoder for the name of a point or the point of a name, and reduces its JSON to one
 * small result. Both public coroutines build a path with the key last or nearly so and hand it to
 * get(), which adds the configured address, limits time and size, and throws on a failed exchange.
 * They catch those exceptions themselves, log them masked and return an empty or unavailable
 * result. A reply counts as success when the HTTP status is 200 and the JSON "status" is the
 * number 0.
 */
#include "app/orchard/map_pages_geocoder.h"

#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrl>

#include "utils/application_network.h"
#include "utils/bounded_reply_body.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/preferences.h"

namespace tl::orchard {
namespace {

constexpr int kTimeoutMs = 8000;
// A place or an address comes back in a few kilobytes: an answer that goes on past this is not
// one, and is not held.
constexpr qint64 kMaxAnswerBytes = 2 * 1024 * 1024;

// Writes the fewest digits that still read back as the same double, so 39.9 goes out as "39.9"
// with no rounding of the point.
QString shortest(double value) { return QString::number(value, 'g', QLocale::FloatingPointShortest); }

// A stored value that is blank counts as absent and gives the fallback; others come back trimmed.
QString preference(const char *key, const QString &fallback) {
    const auto value = Preferences::instance().getString(QString::fromLatin1(key));
    return value && !value->trimmed().isEmpty() ? value->trimmed() : fallback;
}

// For a status other than 200 the body stays null, so callers look at httpStatus first.
struct Answer {
    int httpStatus = 0;
    Json body;  // the decoded object when the status is 200
};

/// "&key=" and the configured key.
QString keyParameter() {
    // Encoding matters to the masking too: a key "a&b" becomes "a%26b", which redactGeocoderKey()
    // covers whole, while a bare "&" would end its match early.
    return QStringLiteral("&key=") + QString::fromUtf8(QUrl::toPercentEncoding(preference(kGeocoderKeyPreference, QString())));
}

/// GETs the service's path (its query carrying the key); throws with a key-free text when no
/// address is configured, on a transport failure or a body that is not a JSON object.
QCoro::Task<Answer> get(QString pathAndQuery) {
    QNetworkAccessManager *network = applicationNetwork();
    // The service's address is configuration only: without it the service is unavailable.
    const QString base = preference(kGeocoderUrlPreference, QString());
    if (base.isEmpty()) throw std::runtime_error("the geocoding service is not configured");
    QNetworkRequest request(QUrl(base + pathAndQuery));
    request.setTransferTimeout(kTimeoutMs);
    // The reply is released through the event loop, also when an exception leaves the coroutine.
    // `bytes` is declared after it and is therefore destroyed first.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(network->get(request), [](QNetworkReply *r) { r->deleteLater(); });
    BoundedReplyBody bytes(reply.get(), kMaxAnswerBytes);
    // The text names the limit of kMaxAnswerBytes, so the two change together.
    if (!co_await bytes.takeUntilFinished()) throw std::runtime_error("the answer is larger than 2 MiB");
    Answer answer;
    answer.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt also sets an error for HTTP failures such as 404. Status 0 means no HTTP response
    // arrived, and just that case throws; a 404 is returned as a status.
    if (reply->error() != QNetworkReply::NoError && answer.httpStatus == 0)
        throw std::runtime_error(redactGeocoderKey(reply->errorString()).toStdString());
    if (answer.httpStatus != 200) co_return answer;
    const auto body = parseJson(bytes.bytes());
    if (!body || !body->is_object()) throw std::runtime_error("the answer is not a JSON object");
    answer.body = *body;
    co_return answer;
}

QString text(const Json &object, const char *key) {
    return object.is_object() && object.contains(key) && object[key].is_string() ? fromStd(object[key].get<std::string>()) : QString();
}

// dump() prints the status whatever its JSON type; a missing one shows as "null".
QString statusAndMessage(const Json &body) {
    return fromStd(body.contains("status") ? body["status"].dump() : std::string("null")) + u' ' + text(body, "message");
}

}  // namespace

QString redactGeocoderKey(QString text) {
    // The word boundary leaves "monkey=1" alone, and the match stops at "&", white space or a
    // quote: "?key=abc&get_poi=0" becomes "?key=***&get_poi=0".
    static const QRegularExpression key(QStringLiteral("(\\bkey=)[^&\\s\"']*"));
    return text.replace(key, QStringLiteral("\\1***"));
}

QCoro::Task<std::optional<QString>> reverseGeocode(double lat, double lon) {
    try {
        const Answer answer = co_await get(QStringLiteral("/ws/geocoder/v1/?location=") + shortest(lat) + u',' + shortest(lon) + keyParameter() +
                                           QStringLiteral("&get_poi=0"));
        if (answer.httpStatus == 200) {
            const Json &body = answer.body;
            if (body.contains("status") && body["status"].is_number() && body["status"].get<double>() == 0) {
                const Json result = body.contains("result") ? body["result"] : Json();
                if (result.is_object() && result.contains("address_component") && result["address_component"].is_object()) {
                    QString joined;
                    // Parts are joined without a separator, and a missing or non-string part adds
                    // nothing.
                    for (const char *part : {"city", "district", "street"}) joined += text(result["address_component"], part);
                    if (!joined.isEmpty()) co_return joined;
                }
                const QString address = text(result, "address");
                if (!address.isEmpty()) co_return address;
            } else {
                logLine(QStringLiteral("[location] tencent error: ") + redactGeocoderKey(statusAndMessage(body)));
            }
        }
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[location] tencent reverse failed: ") + redactGeocoderKey(QString::fromUtf8(error.what())));
    }
    // This desktop has no reverse geocoder of its own to ask instead.
    logLine(QStringLiteral("[location] native geocode failed: no platform geocoder on this desktop"));
    co_return std::nullopt;
}

// The text is taken by value, so the coroutine owns it across its suspension.
QCoro::Task<PlaceSearchResult> searchPlace(QString text) {
    PlaceSearchResult out;
    try {
        const Answer answer = co_await get(QStringLiteral("/ws/place/v1/suggestion?keyword=") +
                                           QString::fromUtf8(QUrl::toPercentEncoding(text.trimmed())) + keyParameter());
        if (answer.httpStatus != 200) co_return out;
        const Json &body = answer.body;
        if (!(body.contains("status") && body["status"].is_number() && body["status"].get<double>() == 0)) {
            logLine(QStringLiteral("[location] tencent suggestion error: ") + redactGeocoderKey(statusAndMessage(body)));
            co_return out;
        }
        // The service has answered by now, so the early returns below mean "nothing usable" and no
        // longer the default "unavailable".
        out.kind = PlaceSearchResult::Kind::nothingUsable;
        const Json data = body.contains("data") ? body["data"] : Json();
        if (!data.is_array() || data.empty() || !data[0].is_object() || !data[0].contains("location")) co_return out;
        const Json &location = data[0]["location"];
        if (!location.is_object() || !location.contains("lat") || !location["lat"].is_number() || !location.contains("lng") ||
            !location["lng"].is_number())
            co_return out;
        out = {PlaceSearchResult::Kind::found, location["lat"].get<double>(), location["lng"].get<double>()};
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[location] tencent suggestion failed: ") + redactGeocoderKey(QString::fromUtf8(error.what())));
        // Set again because the exception may come after the kind was changed above.
        out.kind = PlaceSearchResult::Kind::unavailable;
    }
    co_return out;
}

}  // namespace tl::orchard
