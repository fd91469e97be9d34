// ThreadSanitizer's options for a build with KX_TSAN: reports go to files (one a process,
// named after it) whatever the environment the program was started with.
extern "C" const char* __tsan_default_options() { return "log_path=" KX_TSAN_LOG " second_deadlock_stack=1"; }
