// The library of an image format, loaded the first time a drive's file is of that format.
// Linking them would make every run load them and what they bring (libarchive alone brings
// a dozen libraries, libxml2 and ICU among them): a raw image's run neither waits for them
// nor maps them.
//
// A source lists the functions it calls in an X-macro and declares the record of them:
//   #define QCOW_FUNCTIONS(X) X(libqcow_file_open) X(libqcow_file_free) ...
//   KX_SOURCE_LIBRARY(qcow_library, "libqcow.so.1", QCOW_FUNCTIONS)
// then calls qcow_library().libqcow_file_open(...) after checking qcow_library().error.
#pragma once
#include <dlfcn.h>

#include <string>

// Loads `soname` (once per process, by the dynamic loader's own count); null with `error`
// set when it cannot be.
inline void* source_library_load(const char* soname, std::string& error) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    error = std::string("cannot load ") + soname + ": " + (e ? e : "not found");
  }
  return h;
}

template <class Function>
void source_library_lookup(void* handle, const char* soname, const char* name, Function*& to, std::string& error) {
  to = reinterpret_cast<Function*>(dlsym(handle, name));
  if (!to && error.empty()) error = std::string(soname) + " lacks " + name;
}

#define KX_SOURCE_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
#define KX_SOURCE_LIBRARY_LOOKUP(name) source_library_lookup(h, soname, #name, l.name, l.error);
// Each `soname` is a string literal; `error` is empty when every function was found.
#define KX_SOURCE_LIBRARY(record, soname_text, FUNCTIONS)           \
  struct record##_functions {                                      \
    FUNCTIONS(KX_SOURCE_LIBRARY_POINTER)                           \
    std::string error;                                             \
  };                                                               \
  const record##_functions& record() {                             \
    static const record##_functions lib = [] {                     \
      record##_functions l;                                        \
      const char* const soname = soname_text;                      \
      if (void* h = source_library_load(soname, l.error)) {        \
        FUNCTIONS(KX_SOURCE_LIBRARY_LOOKUP)                        \
      }                                                            \
      return l;                                                    \
    }();                                                           \
    return lib;                                                    \
  }
