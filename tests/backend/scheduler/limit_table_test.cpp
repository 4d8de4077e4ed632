/*
 * Reads the limits table out of docs/backend.md and holds it against the figures in LimitTable, in
 * both directions: a part listed in the test needs a row showing its figures, and a row in the
 * docs needs a name the test knows. The Markdown becomes cells keyed by name; each figure is then
 * spelt as the docs spell it and searched for in its cell. The figures come from default options,
 * so the docs must state the defaults.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <map>
#include <set>

#include "scheduler/limits.h"
#include "support/test_paths.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

/// The rows of docs/backend.md's table of limits, by the first name in backquotes of their
/// first cell: their cells after it (per owner, without a token, young accounts, in all, past it).
std::map<QString, QStringList> documentedRows() {
    QFile file(test::sourceDir() + QStringLiteral("/docs/backend.md"));
    // EXPECT rather than ASSERT, since ASSERT can only return from a void function. Without the
    // file the text is empty, no row is found, and the caller's ASSERT_NE ends the test at its
    // first part.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    const qsizetype start = text.indexOf(QStringLiteral("## Limits, per owner and in all"));
    const qsizetype end = text.indexOf(QStringLiteral("\n## "), start + 1);
    EXPECT_GE(start, 0);
    std::map<QString, QStringList> rows;
    static const QRegularExpression firstName(QStringLiteral("`([A-Za-z]+)`"));
    for (const QString &line : text.mid(start, end - start).split(u'\n')) {
        if (!line.startsWith(QStringLiteral("| ")) || line.startsWith(QStringLiteral("| part ")) || line.startsWith(QStringLiteral("|---"))) continue;
        QStringList cells;
        // The pieces before the first bar and after the last are dropped: a row of six cells has 7
        // bars and splits into 8 pieces, of which mid(1, 6) keeps the cells. A bar inside a cell
        // would count as one cell more.
        for (const QString &cell : line.split(u'|').mid(1, line.count(u'|') - 1)) cells.push_back(cell.trimmed());
        const QRegularExpressionMatch name = firstName.match(cells.value(0));
        if (!name.hasMatch()) continue;
        cells.removeFirst();
        rows[name.captured(1)] = cells;
    }
    return rows;
}

enum class Unit { Count, Bytes };

/// A figure as the table writes it: 4,096; 8 MiB; 256 KiB.
QString written(qint64 figure, Unit unit) {
    // MiB is tried first, as its multiples are multiples of 1024 too: 8388608 gives 8 MiB, not
    // 8192 KiB, while 1572864 falls through to 1536 KiB.
    if (unit == Unit::Bytes && figure % (1024 * 1024) == 0) return QString::number(figure / (1024 * 1024)) + QStringLiteral(" MiB");
    if (unit == Unit::Bytes && figure % 1024 == 0) return QString::number(figure / 1024) + QStringLiteral(" KiB");
    // The locale is fixed so that the commas do not depend on the machine. Byte figures that are
    // no multiple of 1024 also end here, written without a unit.
    return QLocale(QLocale::English).toString(figure);
}

/// Whether `cell` holds `figure` as a whole figure (4,096 is not 96).
bool holds(const QString &cell, const QString &figure) {
    // A digit, or a comma next to a digit, on either side rules a match out: neither 4 nor 96 is
    // found in 4,096, yet 429 is found where a comma and a space follow it.
    return cell.contains(QRegularExpression(QStringLiteral("(?<!\\d)(?<!\\d,)") + QRegularExpression::escape(figure) + QStringLiteral("(?!\\d|,\\d)")));
}

// A status of 0 leaves nothing to check, so the test can pass both of a part's bounds with the
// same cell. A retryAfterSecs that is neither positive nor kUntilEarned leaves the header
// unchecked.
void expectPast(const QString &name, const QString &cell, const PastBound &past) {
    if (past.status == 0) return;
    EXPECT_TRUE(holds(cell, QString::number(past.status))) << name.toStdString() << ": " << cell.toStdString();
    if (past.retryAfterSecs > 0) {
        EXPECT_TRUE(cell.contains(QStringLiteral("`Retry-After: %1`").arg(past.retryAfterSecs))) << name.toStdString() << ": " << cell.toStdString();
    } else if (past.retryAfterSecs == PastBound::kUntilEarned) {
        EXPECT_TRUE(cell.contains(QStringLiteral("`Retry-After` until"))) << name.toStdString() << ": " << cell.toStdString();
    }
}

TEST(LimitTable, DocsShowTheCodesTable) {
    const BackendOptions options;
    const LimitTable table(options);
    // Descriptors to spare: the table's figure in all is its own bound.
    const qint64 openFiles = qint64(1) << 20;
    const PartLimit connections = LimitTable::connections(options, openFiles);
    struct Row {
        QString name;
        PartLimit limit;
        Unit unit;
        /// Figures the in-all cell shows beside the figure in all.
        std::vector<QString> besideInAll;
    };
    const std::vector<Row> parts = {
        {"kWriterQueue", LimitTable::kWriterQueue, Unit::Count, {}},
        {"kReadsWaiting", LimitTable::kReadsWaiting, Unit::Count, {}},
        {"passwordChecks", table.passwordChecks, Unit::Count, {}},
        {"passwordHashes", table.passwordHashes, Unit::Count, {}},
        {"connections", connections, Unit::Count, {}},
        {"bodies", table.bodies, Unit::Bytes,
         {written(table.keptForSmallBodies, Unit::Bytes), written(LimitTable::kSmallBodyBytes, Unit::Bytes), written(table.bodies.pastInAll, Unit::Bytes)}},
        {"heldAnswers", table.heldAnswers, Unit::Bytes, {}},
        {"kBroadcastPayload", LimitTable::kBroadcastPayload, Unit::Bytes, {}},
        {"kBroadcastDeliveries", LimitTable::kBroadcastDeliveries, Unit::Count, {}},
        {"kBroadcastBytesWaiting", LimitTable::kBroadcastBytesWaiting, Unit::Bytes, {written(LimitTable::kBroadcastBytesWaiting.pastInAll, Unit::Bytes)}},
        {"providerCalls", table.providerCalls, Unit::Count, {written(table.providerCalls.keptForNone, Unit::Count)}},
        {"providerCallsWaiting", table.providerCallsWaiting, Unit::Count, {}},
        {"loginChallenges", table.loginChallenges, Unit::Count, {}},
    };
    const std::map<QString, QStringList> documented = documentedRows();
    std::set<QString> shown;
    for (const Row &part : parts) {
        SCOPED_TRACE(part.name.toStdString());
        shown.insert(part.name);
        const auto found = documented.find(part.name);
        // This check and the one on the size must stop the test: found->second and cells[0] to
        // cells[4] are read next.
        ASSERT_NE(found, documented.end());
        const QStringList &cells = found->second;
        ASSERT_EQ(cells.size(), 5);
        const qint64 figures[] = {part.limit.perOwner, part.limit.tokenless, part.limit.young, part.limit.inAll};
        for (int column = 0; column < 4; ++column) {
            // A figure of 0 is not searched for. Only the third column must then be empty; the
            // others may say anything.
            if (figures[column] != 0) {
                EXPECT_TRUE(holds(cells[column], written(figures[column], part.unit))) << cells[column].toStdString();
            } else if (column == 2) {  // an empty cell: each young account holds the part by itself
                EXPECT_TRUE(cells[column].isEmpty()) << cells[column].toStdString();
            }
        }
        for (const QString &figure : part.besideInAll) EXPECT_TRUE(holds(cells[3], figure)) << cells[3].toStdString();
        expectPast(part.name, cells[4], part.limit.pastOwn);
        expectPast(part.name, cells[4], part.limit.pastAll);
    }
    // The rooms beside the callers without a token, and the parts told in words.
    const QString &tokenless = documented.at("connections")[1];
    EXPECT_TRUE(tokenless.contains(QStringLiteral("sign-in room, %1").arg(LimitTable::signInRoom(options, openFiles))));
    EXPECT_TRUE(tokenless.contains(QStringLiteral("realtime-joining room, %1").arg(LimitTable::joiningRoom(options, openFiles))));
    const QStringList &signUps = documented.at("signUpsPerAddress");
    EXPECT_TRUE(signUps[0].startsWith(QStringLiteral("%1 at once per address, then one every %2 s")
                                          .arg(table.signUpsPerAddress.burst)
                                          .arg(table.signUpsPerAddress.refillMs / 1000)));
    EXPECT_TRUE(signUps[3].startsWith(QStringLiteral("%1 at once, then one every %2 s").arg(table.signUpsInAll.burst).arg(table.signUpsInAll.refillMs / 1000)));
    // Milliseconds are divided as integers, so a delay that is no whole number of seconds would be
    // looked for rounded down: 1500 ms as 1 s.
    EXPECT_TRUE(documented.at("guesses")[0].contains(QStringLiteral("%1 free, then the caller waits %2 s, doubling to %3 s")
                                                         .arg(table.guesses.freeGuesses)
                                                         .arg(table.guesses.firstDelayMs / 1000)
                                                         .arg(table.guesses.maxDelayMs / 1000)));
    EXPECT_TRUE(documented.at("guesses")[0].contains(QStringLiteral("forgotten %1 minutes").arg(table.guesses.forgetMs / 60000)));
    expectPast("signUpsPerAddress", signUps[4], LimitTable::kPastSignUps);
    expectPast("guesses", documented.at("guesses")[4], LimitTable::kPastGuesses);
    // These rows are not in parts, so their names are added by hand, or the loop below would
    // report them.
    shown.insert({"readersRunning", "signUpsPerAddress", "guesses"});
    // Every row of the docs is a row of the code's.
    for (const auto &[name, cells] : documented) EXPECT_TRUE(shown.count(name)) << name.toStdString() << " is no part of LimitTable";
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
