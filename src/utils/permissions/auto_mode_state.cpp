#include "utils/permissions/auto_mode_state.h"
