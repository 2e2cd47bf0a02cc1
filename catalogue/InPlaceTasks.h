// Continuations that run where their antecedent completes.
#ifndef VESTRA_CATALOGUE_INPLACETASKS_H_
#define VESTRA_CATALOGUE_INPLACETASKS_H_

#include <pplx/pplxtasks.h>

#include <memory>

namespace vestra {

// Task options whose scheduler runs a continuation at once, on the thread that
// completed the task before it, instead of handing it to another thread of the
// HTTP library's pool. Only for continuations that are short and never block:
// a hand-over would cost more than they do.
inline pplx::task_options OnCompletingThread() {
  class RunInPlace final : public pplx::scheduler_interface {
   public:
    void schedule(pplx::TaskProc_t proc, void* param) override { proc(param); }
  };
  static const auto scheduler = std::make_shared<RunInPlace>();
  return pplx::task_options(std::static_pointer_cast<pplx::scheduler_interface>(scheduler));
}

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_INPLACETASKS_H_
