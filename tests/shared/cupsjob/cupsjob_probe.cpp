// Calls the job identity functions from a process of its own, the way the
// agent does as the logged-in user, and prints only the result.
//
//   cupsjob_probe uuid JOBID QUEUE USER             -> the UUID, or "none"
//   cupsjob_probe printing JOBID QUEUE USER         -> the same, only while printing
//   cupsjob_probe cancel JOBID QUEUE USER [UUID]    -> "true" or "false"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "BV.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const auto jobId = static_cast<std::int32_t>(std::strtol(argv[2], nullptr, 10));
  const bool printing = !std::strcmp(argv[1], "printing");
  if ((printing || !std::strcmp(argv[1], "uuid")) && argc == 5) {
    const auto uuid =
        printing ? BVPrintingJobUUID(jobId, argv[3], argv[4]) : BVJobUUID(jobId, argv[3], argv[4]);
    std::printf("%s\n", uuid ? uuid->c_str() : "none");
    return 0;
  }
  if (!std::strcmp(argv[1], "cancel") && argc <= 6) {
    const std::optional<std::string> expected =
        argc == 6 ? std::optional<std::string>(argv[5]) : std::nullopt;
    std::printf("%s\n", BVCancelJob(jobId, argv[3], argv[4], expected) ? "true" : "false");
    return 0;
  }
  return 2;
}
