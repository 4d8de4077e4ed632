#pragma once
// The search engine that needs no external program: it walks the folder tree itself (honouring
// the root folder's .gitignore, version-control folders, exclusions and binary extensions) and
// tests each line of the remaining files with an ECMAScript regular expression.
#include "services/search/search_types.h"

namespace tl {

class FileSearchService : public SearchEngine {
public:
    QCoro::Task<GlobResult> glob(GlobRequest request) override;
    QCoro::Task<GrepResult> grep(GrepRequest request) override;

    /// The glob for a file-type name, or none for a name the table lacks.
    static std::optional<QString> typeGlob(const QString &type);
    /// A text longer than 20,000 characters is cut with a note saying how much was cut.
    static QString truncateTotalIfNeeded(const QString &text);
};

}  // namespace tl
