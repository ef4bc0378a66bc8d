/*
 * Both loops advance the pointer and shrink the remaining size by what each call moved, so a zero
 * size succeeds without any call.
 */
#include "common/fd.h"

#include <cerrno>

#include "archive/media.h"

bool fd_write_all(int fd, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

bool fd_pread_all(int fd, void* into, uint64_t size, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(into);
  while (size > 0) {
    const ssize_t n = media_pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file; retrying it would loop forever.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}
