#pragma once
// One file a search tool found, as its result card lists it.
#include <QString>

namespace tl {

struct SearchFileHit {
    QString abs;  // absolute path (result key "abs")
    QString rel;  // the path shown (result key "rel")
    bool operator==(const SearchFileHit &) const = default;
};

}  // namespace tl
