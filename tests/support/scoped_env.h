// Sets or unsets an environment variable of the test process for one scope, and puts back
// what was there before.
#pragma once
#include <cstdlib>
#include <string>

struct scoped_env {
  std::string name;
  std::string old;
  bool had = false;
  // A null value unsets the variable.
  scoped_env(const char* n, const char* value) : name(n) {
    if (const char* v = std::getenv(n)) {
      had = true;
      old = v;
    }
    if (value) {
      setenv(n, value, 1);
    } else {
      unsetenv(n);
    }
  }
  ~scoped_env() {
    if (had) {
      setenv(name.c_str(), old.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;
};
