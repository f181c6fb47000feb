#include "pellix/platform/memory.h"

#include <cerrno>

#include <malloc.h>
#include <sys/mman.h>

namespace pellix::platform {

void return_freed_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

ReservedBytes& ReservedBytes::operator=(ReservedBytes&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ReservedBytes::~ReservedBytes() {
  if (data_) ::munmap(data_, capacity_);
}

std::expected<void, IoError> ReservedBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return {};
  // No swap is set aside for the range: only the pages written are ever charged.
  void* range = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return std::unexpected(IoError::from_errno(errno));
  if (data_) ::munmap(data_, capacity_);
  data_ = static_cast<std::uint8_t*>(range);
  capacity_ = capacity;
  return {};
}

void ReservedBytes::release() {
  if (data_) (void)::madvise(data_, capacity_, MADV_DONTNEED);
}

}  // namespace pellix::platform
