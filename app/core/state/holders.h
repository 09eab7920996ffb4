#pragma once
// The four shared state holders the root offers to every page. Each notifies
// its listeners through `changed`.

#include "app/core/state/account_state.h"
#include "app/core/state/connection_controller.h"
#include "app/core/state/engine_settings.h"
