// With LD_PRELOAD, which the processes the program starts inherit: WebKit's web process, where
// the pages load and run, stops itself (SIGSTOP) before it does anything, so that a test decides
// when the pages may load by sending it SIGCONT. Every other process runs on untouched.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <string.h>

__attribute__((constructor)) static void stop_the_web_process(void) {
  if (strcmp(program_invocation_short_name, "WebKitWebProcess") == 0) raise(SIGSTOP);
}
