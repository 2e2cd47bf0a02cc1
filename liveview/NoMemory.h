// For tests of what happens when no memory is left: linked into a test
// program, it replaces the global operator new and delete with ones that fail
// on demand.
#ifndef VESTRA_LIVEVIEW_NOMEMORY_H_
#define VESTRA_LIVEVIEW_NOMEMORY_H_

namespace vestra_test {

// While on, every operator new of the calling thread throws std::bad_alloc.
void SetNoMemory(bool on);

}  // namespace vestra_test

#endif  // VESTRA_LIVEVIEW_NOMEMORY_H_
