#pragma once
// The self-update configuration that this executable was built with.
#include "app/self_update.h"

// Everything but the executable's path and the relaunch, which the entry point supplies.
SelfUpdateConfig program_update_config();
