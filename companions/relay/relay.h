// The relay's two halves: the root listener that accepts filter connections
// and takes on the user's identity, and the job carrier that runs as the user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bv::relay {

// A message on standard error. Never document content or titles: callers name
// only the user id and the job id.
void say(const std::string& text);

// Plain decimal as every per-user path spells it: no sign, no leading zero.
bool parseDecimal(std::string_view text, std::uint32_t* out);

// Exactly n bytes from fd by the deadline, however they trickle in.
bool readBy(int fd, void* into, std::size_t n, std::chrono::steady_clock::time_point deadline);

// Carries one job between the filter's connection and the user's agent; runs
// as that user, so the agent sees the relay program running as its user.
// Returns the process's exit status.
int forward(int filter, std::uint32_t uid);

}  // namespace bv::relay
