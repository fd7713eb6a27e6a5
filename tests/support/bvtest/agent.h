// The installed agent of a user as the sandboxed programs start it, and what
// it needs of the user's account: bench/ and tests/ start it alike.
#pragma once

#include <sys/types.h>

#include <string>

#include "bvtest/process.h"

namespace bvtest {

// Whether the path is a socket (a link to one does not count).
bool isSocket(const std::string& path);

// The reference runtime starts connected when its state file says so: the
// user's private state directory holding {"connected":true,"jobs":[]}.
void connectAccount(uid_t uid);

// /opt/belvane/app/Belvane "--background" as the user, offscreen, with the
// user's runtime directory and no session bus, in the user's home.
Spawn agentSpawn(uid_t uid);

}  // namespace bvtest
