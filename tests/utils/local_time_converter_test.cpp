// Local times of many instants converted together agree with Qt's own local time, instant by
// instant, on both sides of each daylight-saving change, read newest first (as the local
// database lists rows) and oldest first, in zones with and without changes.
#include <gtest/gtest.h>

#include <ctime>

#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"
#include "utils/local_time_converter.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

/// Sets TZ for one test and puts the old value back.
class ZoneScope {
public:
    explicit ZoneScope(const char *zone) : _saved(qgetenv("TZ")) {
        qputenv("TZ", zone);
        tzset();
    }
    ~ZoneScope() {
        if (_saved.isNull()) qunsetenv("TZ");
        else qputenv("TZ", _saved);
        tzset();
    }

private:
    QByteArray _saved;
};

qint64 utcMs(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toMSecsSinceEpoch();
}

struct ZoneCase {
    const char *zone;
    std::vector<qint64> instants;  // ascending
};

void expectSameAsQt(LocalTimeConverter &converter, qint64 ms, const char *zone) {
    const QDateTime expected = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    const QDateTime got = converter.fromMSecsSinceEpoch(ms);
    SCOPED_TRACE(std::string(zone) + " at " + QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate).toStdString());
    EXPECT_EQ(got.toMSecsSinceEpoch(), ms);
    EXPECT_EQ(got.date(), expected.date());
    EXPECT_EQ(got.time(), expected.time());
    EXPECT_EQ(got.offsetFromUtc(), expected.offsetFromUtc());
    EXPECT_EQ(got.toString(QStringLiteral("MM-dd HH:mm")), expected.toString(QStringLiteral("MM-dd HH:mm")));
}

TEST(LocalTimeConverterTest, AgreesWithQtLocalTimeOnEachSideOfEveryChange) {
    const std::vector<ZoneCase> cases = {
        // Clocks go forward at 01:00 UTC on 29 March and back at 01:00 UTC on 25 October.
        {"Europe/Berlin",
         {utcMs(1965, 6, 1, 12, 0, 0), utcMs(2026, 1, 15, 9, 0, 0), utcMs(2026, 3, 29, 0, 59, 59), utcMs(2026, 3, 29, 1, 0, 0),
          utcMs(2026, 3, 29, 1, 0, 1), utcMs(2026, 7, 1, 22, 30, 0), utcMs(2026, 10, 25, 0, 59, 59), utcMs(2026, 10, 25, 1, 0, 0),
          utcMs(2026, 12, 31, 23, 30, 0), utcMs(2101, 7, 1, 12, 0, 0)}},
        // Forward at 07:00 UTC on 8 March, back at 06:00 UTC on 1 November.
        {"America/New_York",
         {utcMs(2026, 3, 8, 6, 59, 59), utcMs(2026, 3, 8, 7, 0, 0), utcMs(2026, 11, 1, 5, 59, 59), utcMs(2026, 11, 1, 6, 0, 0),
          utcMs(2026, 11, 1, 6, 30, 0)}},
        // Half an hour forward at 15:00 UTC on 3 October 2026.
        {"Australia/Lord_Howe", {utcMs(2026, 10, 3, 14, 59, 59), utcMs(2026, 10, 3, 15, 0, 0), utcMs(2027, 1, 1, 0, 0, 0)}},
        {"Asia/Shanghai", {utcMs(1991, 6, 1, 0, 0, 0), utcMs(2026, 1, 1, 15, 59, 59), utcMs(2026, 1, 1, 16, 0, 0)}},
        {"UTC", {utcMs(1969, 12, 31, 23, 59, 59), utcMs(2026, 3, 29, 1, 0, 0)}},
        // A zone given by its rule rather than its name.
        {"CET-1CEST,M3.5.0,M10.5.0/3",
         {utcMs(2026, 3, 29, 0, 59, 59), utcMs(2026, 3, 29, 1, 0, 0), utcMs(2026, 10, 25, 0, 59, 59), utcMs(2026, 10, 25, 1, 0, 0)}},
    };
    for (const ZoneCase &c : cases) {
        const ZoneScope zone(c.zone);
        LocalTimeConverter newestFirst;
        for (auto it = c.instants.rbegin(); it != c.instants.rend(); ++it) expectSameAsQt(newestFirst, *it, c.zone);
        LocalTimeConverter oldestFirst;
        for (const qint64 ms : c.instants) expectSameAsQt(oldestFirst, ms, c.zone);
    }
}

TEST(LocalTimeConverterTest, ManyInstantsWithinOneOffsetKeepTheirOwnTimes) {
    const ZoneScope zone("Europe/Berlin");
    LocalTimeConverter converter;
    // Every 97 minutes over the weeks around the spring change, newest first.
    const qint64 start = utcMs(2026, 3, 15, 0, 0, 0);
    for (qint64 ms = start + qint64(28) * 86'400'000; ms >= start; ms -= 97 * 60'000) expectSameAsQt(converter, ms, "Europe/Berlin");
}

}  // namespace

}  // namespace TL_UNITY_ID
