#pragma once
// Storage for bytes that may hold a client's credential (the server's read
// buffer, a request's header fields): every block is overwritten with zeros
// before it goes back to the heap, so a freed head leaves nothing behind.
#include <cstddef>
#include <new>

namespace vorn::http {

// Overwrites n bytes in a way the compiler cannot drop.
void wipeBytes(void* data, std::size_t n);

template <class T>
class WipingAllocator {
 public:
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipeBytes(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vorn::http
