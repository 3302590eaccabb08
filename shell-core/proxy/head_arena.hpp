#pragma once
// The memory of a page's request heads: each connection has a block that the fields of its
// heads take from, one head after another, instead of an allocation per field. Once everything
// taken from the block is given back (a head and its body parser are gone) the next head starts
// at its beginning again. A head too large for the block takes the rest from the heap.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace quillmore::shell_core {

class HeadArena {
 public:
  HeadArena() = default;
  HeadArena(const HeadArena&) = delete;
  HeadArena& operator=(const HeadArena&) = delete;

  void* allocate(std::size_t bytes, std::size_t align) {
    if (live_ == 0) used_ = 0;
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at + bytes <= BYTES) {
      used_ = at + bytes;
      ++live_;
      return block_ + at;
    }
    return ::operator new (bytes, std::align_val_t{align});
  }

  void deallocate(void* pointer, std::size_t bytes, std::size_t align) {
    auto address = reinterpret_cast<std::uintptr_t>(pointer);
    auto start = reinterpret_cast<std::uintptr_t>(block_);
    if (address >= start && address < start + BYTES) {
      --live_;
      return;
    }
    ::operator delete (pointer, bytes, std::align_val_t{align});
  }

 private:
  // Room for the head of a usual browser request, cookies and all.
  static constexpr std::size_t BYTES = 4096;
  alignas(std::max_align_t) char block_[BYTES];
  std::size_t used_ = 0;
  std::size_t live_ = 0;  // allocations taken from the block and not yet given back
};

// An allocator that takes from a connection's HeadArena; one made without an arena (a head
// built in a test) uses the heap.
template <typename T>
class HeadAllocator {
 public:
  // NOLINTBEGIN(readability-identifier-naming): the names an allocator is known by
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  // NOLINTEND(readability-identifier-naming)

  HeadAllocator() = default;
  explicit HeadAllocator(HeadArena* arena) : arena_(arena) {}
  template <typename U>
  HeadAllocator(const HeadAllocator<U>& other) : arena_(other.arena()) {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t count) {
    if (!arena_) return std::allocator<T>{}.allocate(count);
    return static_cast<T*>(arena_->allocate(count * sizeof(T), alignof(T)));
  }
  void deallocate(T* pointer, std::size_t count) {
    if (!arena_) return std::allocator<T>{}.deallocate(pointer, count);
    arena_->deallocate(pointer, count * sizeof(T), alignof(T));
  }

  HeadArena* arena() const { return arena_; }

 private:
  HeadArena* arena_ = nullptr;
};

template <typename T, typename U>
bool operator==(const HeadAllocator<T>& a, const HeadAllocator<U>& b) {
  return a.arena() == b.arena();
}

}  // namespace quillmore::shell_core
