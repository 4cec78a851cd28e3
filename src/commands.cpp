/*
 * Returns false for any call, without using the reply.
 */
#include "commands.h"

bool invoke_handler(shell::Shell&, AppCtx&, const shell::Invocation&, const shell::Reply&) { return false; }
