/*
 * Fetches bodies from a loopback server and checks that a reader with a bound takes a body of
 * exactly that size and cuts off a larger one. Chunks are either collected in the reader or handed
 * to a sink. The outcome is read from the reader's counters, the error on the reply and the bytes
 * the server got to send.
 */
#include "utils/bounded_reply_body.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <memory>

#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;
using tl::test::CountingLoopbackServer;
using tl::test::runTask;

TEST(BoundedReplyBody, TakesABodyUpToItsBoundAndCutsOffOneBeyond) {
    constexpr qint64 bound = qint64(1) << 20;
    // 64 MiB against a bound of 1 MiB: finite, but large enough that the server's count tells a
    // stopped transfer from a completed one.
    constexpr qint64 endless = qint64(64) << 20;
    const struct {
        const char *what;
        qint64 sent;
        // The 10 GB case sends 4096 bytes, far below the bound, so the announced length alone has
        // to cause the refusal.
        std::optional<qint64> announced;
        bool sink;
        bool whole;
    } cases[] = {
        {"exactly the bound, no length said", bound, std::nullopt, false, true},
        {"exactly the bound, its length said", bound, bound, false, true},
        {"exactly the bound, into a sink", bound, std::nullopt, true, true},
        {"one that goes on without a length", endless, std::nullopt, false, false},
        {"one that goes on, into a sink", endless, std::nullopt, true, false},
        {"one that says it holds 10 GB", 4096, qint64(10) << 30, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CountingLoopbackServer server(CountingLoopbackServer::EndlessBody{c.sent, c.announced});
        ASSERT_TRUE(server.listening());
        QNetworkAccessManager manager;
        // Declared after the manager, which is also its parent, so that the reply is deleted first
        // and not a second time.
        std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(server.url("/body")))));
        qint64 sunk = 0;
        BoundedReplyBody body(reply.get(), bound, c.sink ? BoundedReplyBody::Sink([&](const QByteArray &chunk) { sunk += chunk.size(); })
                                                         : BoundedReplyBody::Sink());
        const bool whole = runTask(body.takeUntilFinished(), 60s);
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(body.tooLarge(), !c.whole);
        EXPECT_EQ(body.take(), c.whole);  // once cut off, it stays so
        if (c.whole) {
            EXPECT_EQ(body.received(), c.sent);
            // With a sink the reader keeps no bytes, so the total comes from the sink's own count.
            EXPECT_EQ(c.sink ? sunk : qint64(body.bytes().size()), c.sent);
            EXPECT_EQ(reply->error(), QNetworkReply::NoError);
        } else {
            EXPECT_LE(body.received(), bound);
            EXPECT_LE(sunk, bound);
            EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
            EXPECT_LT(server.bytesSent(), endless / 2);  // the transfer stopped: most was never sent
        }
        if (c.sink || !c.whole) {
            EXPECT_TRUE(body.bytes().isEmpty());
        }
    }
}

}  // namespace TL_UNITY_ID
