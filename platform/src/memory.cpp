/*
 * Wraps glibc's heap controls, which do nothing elsewhere, and gives each ReservedBytes one
 * anonymous mapping that reserve creates, release empties and the destructor unmaps.
 */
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

std::uint64_t heap_free_bytes() {
#ifdef __GLIBC__
  return ::mallinfo2().fordblks;
#else
  return 0;
#endif
}

void set_freed_memory_bounds(std::size_t mmap_threshold, std::size_t trim_threshold) {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap_threshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_threshold));
#else
  (void)mmap_threshold;
  (void)trim_threshold;
#endif
}

ReservedBytes& ReservedBytes::operator=(ReservedBytes&& other) noexcept {
  if (this != &other) {
    // Unmapped before its address is overwritten; emptying `other` then keeps its destructor from
    // unmapping the range taken over.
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
  // The old range goes only once the new one exists, so a failed call changes nothing. Its bytes
  // are not carried over, and pointers into it end here.
  if (data_) ::munmap(data_, capacity_);
  data_ = static_cast<std::uint8_t*>(range);
  capacity_ = capacity;
  return {};
}

void ReservedBytes::release() {
  // The capacity stays, so a later reserve of that size maps nothing new.
  if (data_) (void)::madvise(data_, capacity_, MADV_DONTNEED);
}

}  // namespace pellix::platform
