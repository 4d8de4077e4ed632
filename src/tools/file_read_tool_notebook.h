#pragma once
// The Read tool's reader of notebooks (.ipynb): every cell with its source and, for code
// cells, the text of its outputs, flattened to one text.
#include <QString>

#include "tools/file_tool_common.h"
#include "utils/json.h"

namespace tl {

inline constexpr qint64 kNotebookMaxBytes = 262144;

/// The flattened cells; `cellCount` gets the length of the "cells" list.
QString flattenNotebook(const Json &root, qint64 &cellCount);

struct NotebookReadOutcome {
    Json data;  // {"path","kind":"notebook","cell_count","content"}
    LedgerRecord record;
};

/// Reads the notebook at the path; FileToolRefusal for the refusals, StateError for a file that
/// is not UTF-8 or whose "cells" is not a list.
NotebookReadOutcome readNotebookFile(const QString &absolutePath, const QString &displayPath);

}  // namespace tl
