/*
 * Creates, polls and confirms sign-in challenges through one backend function, choosing the
 * operation by the "action" in the request body. Those three calls share a helper that turns each
 * status other than 200 into an exception, so the methods only judge the shape of a good answer.
 * The id and secret from creation go into the polls, and the hashed token that a poll may bring
 * goes to the exchange, which talks to the client directly.
 */
#include "services/login_challenge_service.h"

#include "services/supabase/backend_client.h"
#include "services/supabase/supabase_client_provider.h"

namespace tl {
namespace {

const char *const kLoginChallengeFunction = "login-challenge";

/// Calls the function; an error status is the client's function error, a success other than
/// 200 the given state error.
QCoro::Task<Json> callLoginChallenge(BackendClient *client, Json body, QString notOkMessage) {
    const QString name = QString::fromLatin1(kLoginChallengeFunction);
    auto invoke = client->invokeFunction(name, body);
    const FunctionResponse response = co_await invoke;
    if (response.status < 200 || response.status >= 300) {
        BackendError error;
        error.status = response.status;
        error.body = response.data;
        // The message is taken from "error", then from "message", then from the fixed text below,
        // so the exception never carries an empty one.
        error.code = jsonString(response.data, "code");
        error.message = jsonString(response.data, "error", jsonString(response.data, "message"));
        if (error.message.isEmpty()) error.message = QStringLiteral("Edge function returned a non-2xx status code");
        throw BackendException(error);
    }
    // Reached only by other 2xx statuses: a 204, for example, throws the caller's own message
    // here.
    if (response.status != 200) throw StateError(notOkMessage);
    co_return response.data;
}

// Missing and null both mean none; a value of another kind throws, so a malformed answer is not
// mistaken for an absent field.
std::optional<QString> challengeOptionalText(const Json &answer, const char *key) {
    if (!answer.contains(key) || answer[key].is_null()) return std::nullopt;
    if (!answer[key].is_string()) throw ChallengeTypeError(QStringLiteral("\"%1\" is not a text").arg(QLatin1String(key)));
    return fromStd(answer[key].get<std::string>());
}

}  // namespace

QCoro::Task<CreatedChallenge> LoginChallengeService::createChallenge(QString deviceName) {
    const Json body{{"action", "create"}, {"device_name", deviceName}};
    auto call = callLoginChallenge(_client, body, QStringLiteral("创建登录二维码失败"));
    const Json answer = co_await call;
    if (!answer.is_object() || !answer.contains("challenge_id") || !answer["challenge_id"].is_string())
        throw ChallengeTypeError(QStringLiteral("The answer holds no text \"challenge_id\""));
    CreatedChallenge created;
    created.challengeId = fromStd(answer["challenge_id"].get<std::string>());
    // A missing secret becomes an empty text, which getChallenge treats like no secret and leaves
    // out of the request.
    created.pollSecret = challengeOptionalText(answer, "poll_secret").value_or(QString());
    co_return created;
}

QCoro::Task<LoginChallenge> LoginChallengeService::getChallenge(QString challengeId, std::optional<QString> pollSecret) {
    Json body{{"action", "get"}, {"challenge_id", challengeId}};
    if (pollSecret && !pollSecret->isEmpty()) body["poll_secret"] = *pollSecret;
    auto call = callLoginChallenge(_client, body, QStringLiteral("查询登录状态失败"));
    const Json answer = co_await call;
    if (!answer.is_object()) throw ChallengeTypeError(QStringLiteral("The answer is not a JSON object"));
    LoginChallenge challenge;
    // Without a status the challenge counts as pending, so isPending() holds and a polling caller
    // can go on.
    challenge.status = challengeOptionalText(answer, "status").value_or(QStringLiteral("pending"));
    challenge.hashedToken = challengeOptionalText(answer, "hashed_token");
    challenge.deviceName = challengeOptionalText(answer, "device_name");
    // Anything but an object is ignored here instead of throwing, because the account is only
    // shown and the sign-in does not depend on it.
    if (const auto by = answer.find("confirmed_by"); by != answer.end() && by->is_object()) {
        // Its name and its e-mail, whichever there are: "主人 (owner@example.com)".
        QString name = jsonString(*by, "display_name").trimmed();
        if (name.isEmpty()) name = jsonString(*by, "username").trimmed();
        const QString email = jsonString(*by, "email").trimmed();
        if (!email.isEmpty()) name = name.isEmpty() ? email : name + QStringLiteral(" (") + email + u')';
        // The id is used only when display name, user name and e-mail are all blank; if it is
        // blank too, confirmedBy stays none.
        if (name.isEmpty()) name = jsonString(*by, "user_id").trimmed();
        if (!name.isEmpty()) challenge.confirmedBy = name;
    }
    co_return challenge;
}

QCoro::Task<void> LoginChallengeService::confirmChallenge(QString challengeId) {
    const Json body{{"action", "confirm"}, {"challenge_id", challengeId}};
    auto call = callLoginChallenge(_client, body, QStringLiteral("确认登录失败"));
    // The answer's content is dropped; returning without an exception is the confirmation.
    co_await call;
}

QCoro::Task<void> LoginChallengeService::exchangeSession(QString hashedToken) {
    const QString type = QStringLiteral("magiclink");
    auto verify = _client->verifyOtpTokenHash(hashedToken, type);
    co_await verify;
}

// The service holds only a plain pointer, so returning it by value is cheap and copies share the
// one client.
LoginChallengeService loginChallengeServiceProvider() { return LoginChallengeService(&supabaseClientProvider()); }

}  // namespace tl
