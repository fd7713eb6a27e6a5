// For the soak only, the runtime executable resources/node is the soak
// program itself: the agent discards the runtime's standard error and keeps
// its exit status to itself, so this stands between them. It runs the real
// node with the same arguments and passes on every signal it is sent; it keeps
// node's standard error, the last bytes node wrote to the agent and the
// signals passed on; when node has ended it notes how, then ends the same way.
#pragma once

#include <cstddef>

namespace soak {

// World-writable (sticky): the runtimes run as their users.
inline constexpr const char* kRuntimeLogDir = "/var/tmp/bench-soak";
inline constexpr const char* kRealNode = "/usr/bin/node";
inline constexpr std::size_t kTailBytes = 16384;

// Files, by the wrapper's pid: runtime-<uid>-<pid>.{pid,stderr,stdout-tail,end};
// .end appears once node has ended.
int runRuntimeWrapper(char** argv);

}  // namespace soak
