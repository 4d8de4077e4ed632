#pragma once
// Findings of the programs a test starts: a sanitizer report in a child's standard error, or a
// child that did not end as asked, fails the running test (a child's own output reaches nobody
// else: CTest shows only a failed test's output).
#include <QByteArray>
#include <QString>

namespace tl::test {

/// The sanitizer reports in a program's standard error, each from its first line (an
/// AddressSanitizer error, a "runtime error:") through its summary line, at most 40 lines each;
/// empty when there is none.
QString sanitizerReports(const QByteArray &errorOutput);

/// Fails the running test when `program` reported a sanitizer finding in `errorOutput` or
/// `unclean` says how it ended other than as asked; the failure names the program and quotes.
void expectCleanChild(const QString &program, const QByteArray &errorOutput, const QString &unclean = {});

/// Every embedded backend this test process starts reports its end through expectCleanChild.
void watchChildPrograms();

}  // namespace tl::test
