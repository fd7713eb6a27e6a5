/*
 * Prepares a user's account on disk and describes the agent process to run there; agentSpawn only
 * fills in a Spawn, which the caller has to run.
 */
#include "bvtest/agent.h"

#include <sys/stat.h>

#include "bvtest/sandbox.h"

namespace bvtest {

bool isSocket(const std::string& path) {
  struct stat st {};
  // A failed lstat, as on a missing path, also gives false.
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void connectAccount(uid_t uid) {
  const std::string home = homeOf(uid);
  // Parents come before children, and each level is named so that it gets the user's ownership and
  // mode 0700 too.
  for (const std::string dir : {"/.local", "/.local/share", "/.local/share/com.belvane.printer"})
    makeDir(home + dir, 0700, uid, uid);
  writeFile(home + "/.local/share/com.belvane.printer/state.json",
            R"({"connected":true,"jobs":[]})", 0600, uid, uid);
}

Spawn agentSpawn(uid_t uid) {
  return Spawn{.argv = {"/opt/belvane/app/Belvane", "--background"},
               .env = userEnv(uid, {"QT_QPA_PLATFORM=offscreen",
                                    "XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"}),
               .uid = uid,
               .cwd = homeOf(uid),
               .timeout = std::chrono::hours(24)};
}

}  // namespace bvtest
