#pragma once
// Memory for bodies that arrive piece by piece: one address range reserved up front and backed by
// pages only where bytes have been written. Growing into it copies nothing and fills nothing, and
// release() hands the pages back while keeping the range, so a holder that goes quiet costs nothing.
// Also the return of the heap's freed pages after a large job.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "pellix/platform/io_error.h"

namespace pellix::platform {

// Hands the pages of freed heap memory back to the system. The allocator keeps what a thread freed in
// that thread's own arena, between what is still in use, so after a job that built much and dropped
// it the pages stay resident until that same thread allocates again.
void return_freed_memory();
// What the heap holds free for reuse, over every arena: what return_freed_memory may hand back, part
// of it handed back already. Each arena is locked in turn while it is counted.
std::uint64_t heap_free_bytes();
// Fixes the allocator's two thresholds for good: blocks of `mmap_threshold` bytes and more come from
// the system and go back to it as they are freed, and an arena's heap gives back its free end past
// `trim_threshold`. Left to itself glibc raises both after each large block freed, until each thread's
// arena keeps up to 64 MiB nothing uses, which return_freed_memory cannot take back either.
void set_freed_memory_bounds(std::size_t mmap_threshold, std::size_t trim_threshold);

class ReservedBytes {
public:
  ReservedBytes() = default;
  ReservedBytes(ReservedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  ReservedBytes& operator=(ReservedBytes&& other) noexcept;
  ~ReservedBytes();

  // Reserves `capacity` bytes of address space the first time; later calls with the same or a smaller
  // capacity keep the range. Nothing is backed by memory until it is written.
  std::expected<void, IoError> reserve(std::size_t capacity);
  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Gives the pages back to the system; the range stays reserved and reads as zero bytes afterwards.
  void release();

private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace pellix::platform
