// The document's memory is zeroed before it goes back to the kernel, on
// every way out: release, destruction and being assigned over. The test is
// linked with munmap wrapped (-Wl,--wrap) and looks at the bytes just before
// they are unmapped, which nothing can read afterwards.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "intake/document_buffer.h"

namespace {

struct Unmapped {
  std::size_t length = 0;
  bool zeroed = false;
};
std::vector<Unmapped> unmapped;

}  // namespace

extern "C" int __real_munmap(void* address, std::size_t length);

extern "C" int __wrap_munmap(void* address, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(address);
  unmapped.push_back(
      {length, std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; })});
  return __real_munmap(address, length);
}

namespace {

using bv::agent::DocumentBuffer;

DocumentBuffer filled(std::size_t size) {
  DocumentBuffer buffer(size);
  EXPECT_TRUE(buffer.valid());
  if (buffer.valid()) std::memset(buffer.data(), 0xA5, buffer.size());
  return buffer;
}

TEST(DocumentBuffer, IsZeroedBeforeItIsUnmappedOnEveryWayOut) {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"release", [] { filled(5000).release(); }},
      {"destruction", [] { (void)filled(70'000); }},
      {"assigned over",
       [] {
         DocumentBuffer target = filled(3);
         target = filled(9000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unmapped.clear();
    c.run();
    ASSERT_FALSE(unmapped.empty()) << "nothing was unmapped";
    for (const Unmapped& u : unmapped)
      EXPECT_TRUE(u.zeroed) << u.length << " bytes unmapped unwiped";
  }
}

}  // namespace
