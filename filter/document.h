// The job's document in memory: a spool file is mapped, a pipe is read into
// one growing buffer.
#pragma once

#include <cstddef>

namespace bv::filter {

class Document {
 public:
  enum class Load { Ok, TooLarge, Failed };

  Document() = default;
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Takes the whole of fd, at most `limit` bytes. A regular file read from its
  // start is mapped instead of read; should it shrink underneath, touching
  // the lost pages ends the process with status 1 and no message, as a
  // failed read of it would.
  Load load(int fd, std::size_t limit, std::size_t chunk);

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  // The most the document maps for `limit` bytes read in `chunk`s: the
  // largest document and the chunk that shows it ends, in whole huge pages.
  static constexpr std::size_t room(std::size_t limit, std::size_t chunk) {
    return (limit + chunk + kHugePage - 1) / kHugePage * kHugePage;
  }

 private:
  bool mapFile(int fd, std::size_t size);
  Load readAll(int fd, std::size_t sizeHint, std::size_t limit, std::size_t chunk);
  bool reserve(std::size_t want, std::size_t limit, std::size_t chunk);

  char* data_ = nullptr;
  std::size_t size_ = 0, mapped_ = 0;
  bool isFile_ = false;
};

}  // namespace bv::filter
