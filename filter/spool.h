// The document's place in its CUPS job, read from the name of the spool file
// that the scheduler hands the first filter of each document.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bv::filter {

// The place (1 for the first document) when `path` names the spool file
// d<job id>-<place> of job `jobId`; none for any other name (standard input,
// a file named by hand, another job's file).
std::optional<std::int32_t> documentPlace(std::string_view path, std::int32_t jobId);

}  // namespace bv::filter
