// Memory for the user's document and its Base64 text: its own mapping, left
// out of core dumps, zeroed before it goes back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bv::agent {

class DocumentBuffer {
 public:
  DocumentBuffer() = default;
  // Empty (valid() false) when the memory cannot be had or kept out of dumps.
  explicit DocumentBuffer(std::size_t size);
  ~DocumentBuffer() { release(); }
  DocumentBuffer(DocumentBuffer&& other) noexcept;
  DocumentBuffer& operator=(DocumentBuffer&& other) noexcept;
  DocumentBuffer(const DocumentBuffer&) = delete;
  DocumentBuffer& operator=(const DocumentBuffer&) = delete;

  bool valid() const { return data_ != nullptr; }
  std::uint8_t* data() { return static_cast<std::uint8_t*>(data_); }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(data_); }
  char* chars() { return static_cast<char*>(data_); }
  const char* chars() const { return static_cast<const char*>(data_); }
  std::size_t size() const { return size_; }

  // Zeroes the bytes and gives the memory back; the buffer is empty after.
  void release();

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace bv::agent
