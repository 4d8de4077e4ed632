// The custom model connection test against the scripted model server.
#include <gtest/gtest.h>

#include "services/api/llm_exceptions.h"
#include "services/api/model_validator.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// The default name has spaces around it on purpose: the messages expected below say 'm1', so the
// name must be trimmed before it is used.
AiSubModel validatedEndpoint(AiModelProtocol protocol, const QString &baseUrl, const QString &name = QStringLiteral(" m1 "),
                    const QString &key = QStringLiteral("sk-test")) {
    AiSubModel sub;
    sub.protocol = protocol;
    sub.baseUrl = baseUrl;
    sub.model = name;
    sub.apiKey = key;
    return sub;
}

class ModelValidatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Successful checks are remembered beyond a single test, so a leftover entry could answer
        // without a request and leave a scripted turn unused.
        resetModelValidationCacheForTesting();
        ASSERT_TRUE(server.start());
    }
    test::ScriptedModelServer server;
};

// Each row also leaves the fields after the reported one blank, which proves the order name, base
// URL, key. Values made of spaces count as empty.
TEST_F(ModelValidatorTest, EmptyFieldsAreNamedInOrder) {
    const struct { AiSubModel sub; QString message; } cases[] = {
        {validatedEndpoint(AiModelProtocol::openaiCompat, "", "   ", ""), "Model name cannot be empty"},
        {validatedEndpoint(AiModelProtocol::openaiCompat, " ", "m", ""), "Base URL cannot be empty"},
        {validatedEndpoint(AiModelProtocol::openaiCompat, "http://x", "m", "  "), "API key cannot be empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        EXPECT_EQ(runTask(validateModel(c.sub)), (ModelValidationResult{false, c.message}));
    }
    // Blank fields are caught before anything goes over the network.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ModelValidatorTest, ASuccessIsRememberedUntilAnyFieldChanges) {
    for (AiModelProtocol protocol : {AiModelProtocol::varavavav, AiModelProtocol::openaiCompat}) {
        test::ScriptedTurn ok;
        ok.textChunks = {"Hi"};
        server.enqueue(ok);
        const AiSubModel sub = validatedEndpoint(protocol, server.baseUrl());
        EXPECT_TRUE(runTask(validateModel(sub)).valid);
        // Taken after the first check instead of assuming 1, because the server's request log
        // keeps growing across both protocol passes.
        const int sent = server.requests().size();
        const Json body = server.requests().last().json;
        // The probe asks for a single output token, which keeps the cost of testing a connection
        // minimal.
        EXPECT_EQ(body.value("max_tokens", 0), 1);
        EXPECT_TRUE(runTask(validateModel(sub)).valid);
        EXPECT_EQ(server.requests().size(), sent) << "an unchanged valid configuration sends nothing";
        // No turn was queued for the repeated check above, as it must not reach the server. This
        // one serves the next call, where the key alone differs and makes the remembered success
        // no longer apply.
        server.enqueue(ok);
        EXPECT_TRUE(runTask(validateModel(validatedEndpoint(protocol, server.baseUrl(), " m1 ", "sk-other"))).valid);
        EXPECT_EQ(server.requests().size(), sent + 1);
    }
}

TEST_F(ModelValidatorTest, ProviderErrorsBecomeReadableMessages) {
    // A rejected key gives a fixed text without the provider's wording. A missing model is
    // recognised by status 404 or, under status 400, by the error type not_found_error; another
    // 400 passes the provider's message on after a prefix.
    const struct {
        AiModelProtocol protocol;
        int status;
        QByteArray body;
        QString message;
    } cases[] = {
        {AiModelProtocol::openaiCompat, 401, R"({"error":{"message":"bad key"}})", "Authentication failed. Please check your API credentials."},
        {AiModelProtocol::varavavav, 401, R"({"error":{"message":"bad key"}})", "Authentication failed. Please check your API credentials."},
        {AiModelProtocol::openaiCompat, 404, "{}", "Model 'm1' not found"},
        {AiModelProtocol::openaiCompat, 400, R"({"error":{"type":"not_found_error","message":"model: m1"}})", "Model 'm1' not found"},
        {AiModelProtocol::openaiCompat, 400, R"({"error":{"type":"invalid_request_error","message":"bad temperature"}})",
         "API error: bad temperature"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        test::ScriptedTurn turn;
        turn.httpStatus = c.status;
        turn.errorBody = c.body;
        server.enqueue(turn);
        // The last three rows use an identical configuration yet expect different results, so this
        // also shows that a failure is not remembered the way a success is.
        const ModelValidationResult result = runTask(validateModel(validatedEndpoint(c.protocol, server.baseUrl())));
        EXPECT_FALSE(result.valid);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST_F(ModelValidatorTest, AnUnreachableEndpointIsANetworkError) {
    // TLS spoken to a plain-HTTP port fails below HTTP.
    const QString https = QStringLiteral("https://127.0.0.1:%1").arg(server.port());
    for (AiModelProtocol protocol : {AiModelProtocol::varavavav, AiModelProtocol::openaiCompat}) {
        // No turn is queued because the handshake fails before an HTTP request exists. With no
        // status to interpret, both protocols must give the same general text.
        const ModelValidationResult result = runTask(validateModel(validatedEndpoint(protocol, https)));
        EXPECT_EQ(result.message, QStringLiteral("Network error. Please check your internet connection."));
    }
}

}  // namespace

}  // namespace TL_UNITY_ID
