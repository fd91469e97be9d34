// A walk that takes one call per level of directories: paths reach one level for every two
// bytes, so it runs on a stack reserved for that depth, whatever the process's own stack limit
// (pages are used only as deep as the walk goes). Without such a stack it runs on its own.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <exception>

constexpr size_t walk_stack_bytes = size_t{1} << 30;

template <class F>
void on_walk_stack(F& body) {
  struct call {
    F& body;
    std::exception_ptr failure;
  } c{body, nullptr};
  const auto run = [](void* p) -> void* {
    call& on = *static_cast<call*>(p);
    try {
      on.body();
    } catch (...) {
      on.failure = std::current_exception();
    }
    return nullptr;
  };
  bool ran = false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    pthread_t thread;
    if (pthread_attr_setstacksize(&attr, walk_stack_bytes) == 0 && pthread_create(&thread, &attr, run, &c) == 0) {
      pthread_join(thread, nullptr);
      ran = true;
    }
    pthread_attr_destroy(&attr);
  }
  if (!ran) body();
  if (c.failure) std::rethrow_exception(c.failure);
}
