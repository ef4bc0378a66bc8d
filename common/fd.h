// The owner of a file descriptor, and writing whole buffers through one.
#pragma once
#include <cstdint>

#include <unistd.h>

// Writes all `size` bytes at the descriptor's position, going on after short
// writes and EINTR.  true; false with errno set when a write fails.
bool fd_write_all(int fd, const uint8_t* data, uint64_t size);

// Reads exactly `size` bytes at `offset`, going on after short reads and
// EINTR.  true; false at the end of the file or when a read fails (errno set).
bool fd_pread_all(int fd, void* into, uint64_t size, uint64_t offset);

// An owned file descriptor, closed when it goes out of scope.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int d) : fd(d) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    const int d = fd;
    fd = -1;
    return d;
  }
};
