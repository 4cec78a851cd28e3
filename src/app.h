#pragma once

// The program's entry: builds the window shell, runs setup and the event loop until the
// application ends. Returns the process exit status.
int run(int argc, char** argv);
