/*
 * Checks how Timestamp::parseIso8601 reads text as an instant and how toIso8601 writes it back in
 * UTC. Text with a zone is shifted to UTC, text without one is taken as local time, and malformed
 * or impossible dates give an empty optional.
 */
#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

#include "types/timestamp.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(Timestamp, ReadsIsoFormsAndWritesUtcWithMillisecondsOrMicroseconds) {
    // Three fraction digits are written when the microseconds are whole milliseconds, otherwise
    // six. A seventh digit is cut, not rounded: .1234567 gives .123456. The offset is subtracted,
    // so 01:00 at +02 lands on 23:00 the day before. The 1969 row lies 500 microseconds before the
    // epoch, where division that truncates toward zero would split the value wrongly.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000Z"},
        {"2024-05-01T10:00:00.1Z", "2024-05-01T10:00:00.100Z"},
        {"2024-05-01T10:00:00.123Z", "2024-05-01T10:00:00.123Z"},
        {"2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123456Z"},
        {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
        {"2024-05-01T10:00:00.1234567Z", "2024-05-01T10:00:00.123456Z"},
        {"2024-05-01t10:00:00,5z", "2024-05-01T10:00:00.500Z"},
        {"2024-05-01T10:00Z", "2024-05-01T10:00:00.000Z"},
        {"2024-05-01T10:00:00+08:00", "2024-05-01T02:00:00.000Z"},
        {"2024-05-01T10:00:00.250-0530", "2024-05-01T15:30:00.250Z"},
        {"2024-05-01T01:00:00+02", "2024-04-30T23:00:00.000Z"},
        {"2024-02-29T23:59:59.999999Z", "2024-02-29T23:59:59.999999Z"},
        {"1969-12-31T23:59:59.999500Z", "1969-12-31T23:59:59.999500Z"},
        {"1900-01-01T00:00:00Z", "1900-01-01T00:00:00.000Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        auto ts = Timestamp::parseIso8601(QString::fromLatin1(c.in));
        ASSERT_TRUE(ts.has_value());
        EXPECT_EQ(ts->toIso8601(), QString::fromLatin1(c.out));
        EXPECT_EQ(Timestamp::parseIso8601(ts->toIso8601()), ts);  // no precision lost on the way back
    }
}

TEST(Timestamp, TextWithoutZoneIsLocalTime) {
    const auto withTime = Timestamp::parseIso8601(QStringLiteral("2024-05-01T10:00:00.250"));
    ASSERT_TRUE(withTime.has_value());
    // The expected value is built in the machine's own zone, so the test does not depend on where
    // it runs.
    const QDateTime local(QDate(2024, 5, 1), QTime(10, 0, 0, 250), Qt::LocalTime);
    EXPECT_EQ(withTime->msecsSinceEpoch(), local.toMSecsSinceEpoch());
    const auto dateOnly = Timestamp::parseIso8601(QStringLiteral("2024-05-01"));
    ASSERT_TRUE(dateOnly.has_value());
    EXPECT_EQ(dateOnly->msecsSinceEpoch(), QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch());
}

TEST(Timestamp, RejectsWhatIsNotAnInstant) {
    // Near misses of accepted forms: seconds may be left out but minutes may not, and an hour
    // offset needs two digits, so +02 parses and +8 does not.
    for (const char *text : {"", "yesterday", "2024-5-1T10:00:00Z", "2024-02-30T10:00:00Z", "2024-05-01T24:00:00Z",
                             "2024-05-01T10:61:00Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zjunk",
                             "2024-05-01X10:00:00Z", "2024-05-01T10:00:00+8", "2024-05-01T10"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Timestamp::parseIso8601(QString::fromLatin1(text)).has_value());
    }
}

}  // namespace TL_UNITY_ID
