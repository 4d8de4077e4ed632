// Every character the interface draws must have a glyph in an installed font; one that has
// none is drawn as an empty box (icons made of symbol characters are the usual victims).
#include "support/test_paths.h"
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

/// The code points the installed fonts cover together, as fontconfig reports them.
Ranges installedFontCoverage() {
    QProcess fcList;
    fcList.start(QStringLiteral("fc-list"), {QStringLiteral("--format"), QStringLiteral("%{charset}\\n")});
    if (!fcList.waitForFinished(30000)) return {};
    Ranges ranges;
    for (const QString &part : QString::fromUtf8(fcList.readAllStandardOutput()).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        const QStringList ends = part.split(u'-');
        bool okFirst = false, okLast = true;
        const uint first = ends[0].toUInt(&okFirst, 16);
        const uint last = ends.size() > 1 ? ends[1].toUInt(&okLast, 16) : first;
        if (okFirst && okLast) ranges.emplace_back(char32_t(first), char32_t(last));
    }
    return ranges;
}

bool covered(const Ranges &ranges, char32_t c) {
    for (const auto &[first, last] : ranges)
        if (first <= c && c <= last) return true;
    return false;
}

/// Characters that are never drawn on their own: combining marks (variation selectors), format
/// characters (joiners), controls and separators.
bool drawnOnItsOwn(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Other_Format:
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_PrivateUse:
    case QChar::Other_Surrogate: return false;
    default: return c > 0x7E;
    }
}

TEST(InterfaceGlyphs, EveryCharacterOfTheInterfaceSourcesHasAFont) {
    const Ranges fonts = installedFontCoverage();
    ASSERT_FALSE(fonts.empty()) << "fc-list reported no fonts";
    // The QML files and the texts the C++ side hands them (labels, icon tables, messages).
    std::map<char32_t, QString> missing;
    int files = 0;
    QDirIterator it((tl::test::sourceDir() + QStringLiteral("/src")), {"*.qml", "*.js", "*.cpp", "*.h"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        ++files;
        for (char32_t c : QString::fromUtf8(file.readAll()).toStdU32String())
            if (drawnOnItsOwn(c) && !covered(fonts, c) && !missing.count(c)) missing[c] = path;
    }
    EXPECT_GT(files, 100);
    for (const auto &[c, path] : missing)
        ADD_FAILURE() << "U+" << QString::number(uint(c), 16).toUpper().toStdString() << " ("
                      << QString::fromStdU32String(std::u32string(1, c)).toStdString() << ") in " << path.toStdString()
                      << " has no glyph in any installed font";
}

}  // namespace

}  // namespace TL_UNITY_ID
