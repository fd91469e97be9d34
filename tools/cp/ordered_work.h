// Work done on other threads and taken back in the order it was handed out. What a job
// writes on standard error is held with the job, and so is what the handing thread writes
// there while earlier jobs are out; both reach standard error in the order of the handing
// out, so that the messages read as they would have had everything run on one thread.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

struct work_item {
  std::function<void()> run;                  // on a worker
  std::function<void(std::string&)> retire;   // on the handing thread, in order, with what `run` wrote
  size_t bytes = 0;                           // memory the job holds until it is retired
};

struct ordered_work;

// Starts `threads` workers; at most `max_bytes` of jobs and `max_jobs` jobs are out at once.
// Null when the threads or the capture of standard error cannot be had: the caller then
// does the work itself.
ordered_work* work_start(unsigned threads, size_t max_bytes, size_t max_jobs);
// Hands out a job, first retiring finished ones (and waiting for the oldest while the
// limits are reached).
void work_submit(ordered_work& w, work_item item);
// Lets the workers take every job handed out, however few are waiting.
void work_release(ordered_work& w);
// Has `retire` run on the handing thread once every job handed out before is retired (at
// once when none is out).
void work_after(ordered_work& w, std::function<void()> retire);
// Waits for every job handed out and retires them all.
void work_settle(ordered_work& w);
// True while jobs are out.
bool work_pending(const ordered_work& w);
// Settles, ends the workers and gives standard error back.
void work_stop(ordered_work* w);
