#pragma once
// The four shared state holders the root offers to every page. Each notifies
// its listeners through `changed`.

#include "app/core/account_state.h"
#include "app/core/connection_controller.h"
#include "app/core/engine_settings.h"
