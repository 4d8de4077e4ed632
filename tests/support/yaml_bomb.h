#pragma once
// A frontmatter of a few hundred bytes whose aliases of aliases stand for `10^levels` values
// under the key "boom": what a hostile skill, agent or rule file can hold.
#include <QString>

namespace tl::test {

inline QString yamlAliasBomb(int levels, const QString &extraLines = {}) {
    QString yaml = QStringLiteral("a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n");
    for (int i = 1; i < levels; ++i) {
        yaml += QStringLiteral("a%1: &a%1 [").arg(i);
        for (int k = 0; k < 10; ++k) yaml += (k ? QStringLiteral(", *a%1") : QStringLiteral("*a%1")).arg(i - 1);
        yaml += QStringLiteral("]\n");
    }
    yaml += QStringLiteral("boom: *a%1\n").arg(levels - 1);
    return yaml + extraLines;
}

}  // namespace tl::test
