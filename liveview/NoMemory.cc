/*
 * Global new and delete over malloc and free; while the calling thread's flag is set, new throws
 * std::bad_alloc, and a zero-byte request gets one byte.
 */
#include "liveview/NoMemory.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_noMemory = false;

}  // namespace

void vestra_test::SetNoMemory(bool on) { t_noMemory = on; }

void* operator new(std::size_t size) {
  if (t_noMemory) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
