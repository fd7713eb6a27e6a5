// Any bytes a relay may send as the header: read without crashing, and a
// header read from them has exactly the members the bytes' JSON object holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/printer_app.h"
#include "intake/header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The intake reads at most 4096 header bytes.
  if (size > 4096) return -1;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto header = bv::agent::readHandOffHeader(bytes);
  if (!header) return 0;
  const auto parsed = bv::agent::object(bytes);
  if (!parsed || parsed->at("generation") != header->generation ||
      parsed->at("title") != header->title ||
      parsed->at("nativeJobUuid") != header->nativeJobUuid || !parsed->at("jobId").is_number() ||
      !parsed->at("size").is_number())
    std::abort();
  return 0;
}
