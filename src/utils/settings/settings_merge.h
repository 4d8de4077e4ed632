#pragma once
// Deep merge of settings layers, lowest first: objects merge key by key, arrays are joined
// with repeated scalars removed (only when both layers hold an array), any other later value
// wins, a later null included. Keys keep the order in which they first appeared.
#include <QList>

#include "utils/json.h"

namespace tl {

Json mergeSettingsJson(const QList<Json> &layers);

}  // namespace tl
