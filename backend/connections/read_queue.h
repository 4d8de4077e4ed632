#pragma once
// The queues moved to queues/; this name stays until the HTTP server names them there.
#include "queues/read_queue.h"
