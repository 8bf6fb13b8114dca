// Runs the agent's start-up sequence as its main does, shows what a child
// process inherits, and exits through the exit sequence.
#include "agent/core/Startup.h"
#include "agent/core/Trace.h"

#include <cstdio>
#include <cstdlib>

int main() {
  Processor::startupOrExit();
  Processor::initTraceEnvironment();
  std::fflush(stdout);
  // A child sees what the agent set in its environment.
  int rc = std::system("env | grep '^ENV_TRACE_' | sort");
  Processor::shutdown();
  for (const auto& line : Processor::lifecycleLog()) std::printf("%s\n", line.c_str());
  return rc == 0 ? 0 : 1;
}
