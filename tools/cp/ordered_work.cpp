#include "tools/cp/ordered_work.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "platform/host_file.h"

namespace {

struct work_entry {
  work_item item;     // without `run`: text the handing thread wrote meanwhile
  std::string text;   // what was written on standard error for it
  bool done = false;  // under the mutex
};

// Set in a worker only while its job runs; null in the owner, which is how capture_write tells
// them apart.
thread_local work_entry* current = nullptr;

// Jobs are let go to the workers this many at a time, or all when the owner waits: a wake-up
// per job costs more than a small file takes to write.
constexpr size_t wake_batch = 8;

// A worker's stack: its jobs go no deeper than writing one file. Small, too, so that no huge
// page can back it where the kernel gives them unasked.
constexpr size_t worker_stack_bytes = 256 * 1024;

}  // namespace

struct ordered_work {
  std::mutex m;
  std::condition_variable to_owner;
  // One for each job in `queue` that the workers may take, and one for each worker at the end.
  std::counting_semaphore<> to_workers{0};
  size_t held_back = 0;  // jobs queued and not counted in `to_workers` yet; the owner's
  std::deque<work_entry*> queue;                      // not taken by a worker yet
  std::deque<std::unique_ptr<work_entry>> sequence;   // handed out, not retired; the owner's
  std::vector<pthread_t> threads;
  bool retiring = false;
  size_t bytes = 0;
  size_t max_bytes = 0, max_jobs = 0;
  FILE* own_stderr = nullptr;
  FILE* capture = nullptr;
};

namespace {

ssize_t capture_write(void* cookie, const char* buf, size_t n) {
  ordered_work& w = *static_cast<ordered_work*>(cookie);
  if (current) {
    current->text.append(buf, n);
    return static_cast<ssize_t>(n);
  }
  // Text the owner writes while jobs are outstanding waits behind them: after jobs A and B it goes
  // into a third entry, which later owner text extends. During retirement it is written at once,
  // as its turn has come.
  if (!w.retiring && !w.sequence.empty()) {
    work_entry* back = w.sequence.back().get();
    if (back->item.run || back->item.retire) {
      auto text = std::make_unique<work_entry>();
      text->done = true;
      back = text.get();
      w.sequence.push_back(std::move(text));
    }
    back->text.append(buf, n);
    return static_cast<ssize_t>(n);
  }
  return host_write_all(STDERR_FILENO, buf, n) ? static_cast<ssize_t>(n) : -1;
}

void* work_loop(void* arg) {
  ordered_work& w = *static_cast<ordered_work*>(arg);
  for (;;) {
    work_entry* e = nullptr;
    {
      w.to_workers.acquire();
      std::lock_guard<std::mutex> lock(w.m);
      if (w.queue.empty()) return nullptr;
      e = w.queue.front();
      w.queue.pop_front();
    }
    current = e;
    e->item.run();
    current = nullptr;
    {
      std::lock_guard<std::mutex> lock(w.m);
      e->done = true;
    }
    w.to_owner.notify_one();
  }
}

bool front_done(ordered_work& w) {
  std::lock_guard<std::mutex> lock(w.m);
  return !w.sequence.empty() && w.sequence.front()->done;
}

void retire_done(ordered_work& w) {
  while (front_done(w)) {
    std::unique_ptr<work_entry> e = std::move(w.sequence.front());
    w.sequence.pop_front();
    w.bytes -= e->item.bytes;
    w.retiring = true;
    if (e->item.retire) {
      // A retire function receives the captured text and must print it itself if it is to be seen.
      e->item.retire(e->text);
    } else {
      host_write_all(STDERR_FILENO, e->text.data(), e->text.size());
    }
    w.retiring = false;
  }
}

void let_go(ordered_work& w) {
  if (w.held_back == 0) return;
  w.to_workers.release(static_cast<std::ptrdiff_t>(w.held_back));
  w.held_back = 0;
}

void wait_front(ordered_work& w) {
  let_go(w);
  std::unique_lock<std::mutex> lock(w.m);
  w.to_owner.wait(lock, [&] { return w.sequence.empty() || w.sequence.front()->done; });
}

}  // namespace

ordered_work* work_start(unsigned threads, size_t max_bytes, size_t max_jobs) {
  auto w = std::make_unique<ordered_work>();
  w->max_bytes = max_bytes;
  w->max_jobs = max_jobs;
  const cookie_io_functions_t io = {nullptr, capture_write, nullptr, nullptr};
  w->capture = fopencookie(w.get(), "w", io);
  if (!w->capture) return nullptr;
  std::setvbuf(w->capture, nullptr, _IONBF, 0);
  pthread_attr_t attr;
  const bool attr_made = pthread_attr_init(&attr) == 0;
  if (attr_made) pthread_attr_setstacksize(&attr, worker_stack_bytes);
  for (unsigned i = 0; i < threads; ++i) {
    pthread_t id;
    if (pthread_create(&id, attr_made ? &attr : nullptr, work_loop, w.get()) != 0) break;
    w->threads.push_back(id);
  }
  if (attr_made) pthread_attr_destroy(&attr);
  if (w->threads.empty()) {
    std::fclose(w->capture);
    return nullptr;
  }
  std::fflush(stderr);
  w->own_stderr = stderr;
  stderr = w->capture;
  return w.release();
}

void work_submit(ordered_work& w, work_item item) {
  retire_done(w);
  while (!w.sequence.empty() && (w.bytes + item.bytes > w.max_bytes || w.sequence.size() >= w.max_jobs)) {
    wait_front(w);
    retire_done(w);
  }
  auto e = std::make_unique<work_entry>();
  e->item = std::move(item);
  w.bytes += e->item.bytes;
  work_entry* raw = e.get();
  {
    std::lock_guard<std::mutex> lock(w.m);
    w.sequence.push_back(std::move(e));
    w.queue.push_back(raw);
  }
  if (++w.held_back >= wake_batch) let_go(w);
}

void work_release(ordered_work& w) { let_go(w); }

void work_after(ordered_work& w, std::function<void()> retire) {
  retire_done(w);
  if (w.sequence.empty()) {
    retire();
    return;
  }
  auto e = std::make_unique<work_entry>();
  e->item.retire = [retire = std::move(retire)](std::string&) { retire(); };
  // No worker sees this entry; being done from the start, it retires as soon as everything before
  // it has.
  e->done = true;
  w.sequence.push_back(std::move(e));
}

void work_settle(ordered_work& w) {
  while (!w.sequence.empty()) {
    wait_front(w);
    retire_done(w);
  }
}

bool work_pending(const ordered_work& w) { return !w.sequence.empty(); }

void work_stop(ordered_work* w) {
  if (!w) return;
  work_settle(*w);
  // A worker that finds no job ends.
  w->to_workers.release(static_cast<std::ptrdiff_t>(w->threads.size()));
  for (pthread_t t : w->threads) pthread_join(t, nullptr);
  stderr = w->own_stderr;
  std::fclose(w->capture);
  delete w;
}
