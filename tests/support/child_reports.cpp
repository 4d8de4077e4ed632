/*
 * Scans a child's standard error for sanitizer reports and turns what it finds into failures of
 * the running test. The scan hands back the quoted lines as one string, and an empty one means
 * that no report failure is added. An unclean end is judged separately, so one child can add two
 * failures.
 */
#include "support/child_reports.h"

#include <QFileInfo>
#include <QList>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tl::test {

QString sanitizerReports(const QByteArray &errorOutput) {
    static const QRegularExpression first(QStringLiteral(R"((ERROR|WARNING): \w*Sanitizer|runtime error:)"));
    static const QRegularExpression summary(QStringLiteral(R"(SUMMARY: \w*Sanitizer)"));
    const QStringList lines = QString::fromUtf8(errorOutput).split(u'\n');
    QStringList quoted;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool opens = first.match(lines[i]).hasMatch();
        if (!opens && !summary.match(lines[i]).hasMatch()) continue;
        // A report without its opening line still counts by its summary.
        const qsizetype end = opens ? std::min(lines.size(), i + 40) : i + 1;
        qsizetype j = i;
        for (; j < end; ++j) {
            quoted << lines[j];
            // The summary closes the quote. With j left on it, the outer loop's increment steps
            // past, so the same summary is not quoted again as a report of its own.
            if (summary.match(lines[j]).hasMatch()) break;
        }
        i = j;
    }
    return quoted.join(u'\n');
}

void expectCleanChild(const QString &program, const QByteArray &errorOutput, const QString &unclean) {
    const QString reports = sanitizerReports(errorOutput);
    if (!reports.isEmpty())
        ADD_FAILURE() << "the child program " << program.toStdString() << " reported:\n" << reports.toStdString();
    if (!unclean.isEmpty()) {
        // Its last lines say what it was doing.
        const QList<QByteArray> lines = errorOutput.trimmed().split('\n');
        // With 25 lines the tail starts at index 15; with 4, the start of -6 is raised to 0 and
        // all are quoted.
        const QByteArray tail = lines.mid(std::max<qsizetype>(0, lines.size() - 10)).join('\n');
        ADD_FAILURE() << "the child program " << program.toStdString() << " " << unclean.toStdString()
                      << (tail.isEmpty() ? "" : "; its last lines on standard error:\n") << tail.toStdString();
    }
}

}  // namespace tl::test
