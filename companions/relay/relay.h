// The relay's two halves: the root listener that accepts filter connections
// and takes on the user's identity, and the job carrier that runs as the user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "belvane/contracts.h"

namespace bv::relay {

// A message on standard error. Never document content or titles: callers name
// only the user id and the job id.
void say(const std::string& text);

// Plain decimal as every per-user path spells it: no sign, no leading zero.
bool parseDecimal(std::string_view text, std::uint32_t* out);

// Exactly n bytes from fd by the deadline, however they trickle in.
bool readBy(int fd, void* into, std::size_t n, std::chrono::steady_clock::time_point deadline);

// How long the relay waits for each of the agent's answers: its status (while
// it is still busy with the job before) and its verdict. The agent may take
// its whole verdict wait, and the filter gives up a little later.
inline constexpr std::chrono::seconds kAgentWait{contract::kRelayWaitSeconds};
static_assert(kAgentWait > std::chrono::seconds(contract::kVerdictWaitSeconds) &&
                  kAgentWait < std::chrono::seconds(contract::kFilterTimeoutSeconds),
              "the relay must outwait the agent and answer before the filter gives up");

// Carries one job between the filter's connection and the user's agent; runs
// as that user, so the agent sees the relay program running as its user.
// Returns the process's exit status. Only a test waits less than kAgentWait.
int forward(int filter, std::uint32_t uid, std::chrono::seconds agentWait = kAgentWait);

}  // namespace bv::relay
