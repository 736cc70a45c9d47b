// The process's simulation context and the per-thread binding.
#include "context/simulation_context.h"

namespace context {

namespace {

thread_local SimulationContext* t_bound = nullptr;

}  // namespace

SimulationContext& ctx() {
  if (t_bound) return *t_bound;
  static SimulationContext instance;
  return instance;
}

ContextBinding::ContextBinding(SimulationContext& c) : m_previous(t_bound) { t_bound = &c; }

ContextBinding::~ContextBinding() { t_bound = m_previous; }

}  // namespace context
