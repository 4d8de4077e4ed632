#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include "backend_service.h"
#include "utils/log.h"

namespace tl::backend {

QCoro::Task<FunctionResult> llmProxy(FunctionCall call) {
    // The upstream key lives only in the service: an anonymous caller must not spend it.
    if (!call.caller.isSignedIn()) co_return FunctionResult{401, Json{{"error", "Sign-in required"}}};
    const Json config = call.settings.value("llm_proxy", Json::object());
    const QString url = config.is_object() ? jsonString(config, "url") : QString();
    if (url.isEmpty()) co_return FunctionResult{503, Json{{"error", "The model proxy has no upstream configured"}}};
    if (call.request.method != "POST") co_return FunctionResult{405, Json{{"error", "Use POST"}}};

    QNetworkRequest req{QUrl(url)};
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setTransferTimeout(300000);
    const QString key = jsonString(config, "api_key");
    const QByteArray header = jsonString(config, "api_key_header", QStringLiteral("authorization")).toLatin1().toLower();
    if (!key.isEmpty()) {
        if (header == "authorization") req.setRawHeader("Authorization", "Bearer " + key.toUtf8());
        else req.setRawHeader(header, key.toUtf8());
    }
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.post(req, call.request.body));
    co_await qCoro(reply.get()).waitForFinished();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    if (status == 0) {
        logLine(QStringLiteral("[backend] llm-proxy upstream unreachable: ") + reply->errorString());
        co_return FunctionResult{502, Json{{"error", "The model upstream could not be reached"}}};
    }
    const auto json = parseJson(body);
    if (!json) co_return FunctionResult{502, Json{{"error", "The model upstream answered no JSON"}, {"status", status}}};
    co_return FunctionResult{status, *json};
}

}  // namespace tl::backend
