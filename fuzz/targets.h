// The bodies of the fuzz targets, shared by the libFuzzer programs and by the regression test
// that replays every input that once failed.
#pragma once
#include <cstddef>
#include <cstdint>

int fuzz_partitions(const uint8_t* data, size_t size);
int fuzz_text(const uint8_t* data, size_t size);
int fuzz_fs(const uint8_t* data, size_t size);
int fuzz_env(const uint8_t* data, size_t size);
int fuzz_ls(const uint8_t* data, size_t size);
int fuzz_owners(const uint8_t* data, size_t size);
int fuzz_write(const uint8_t* data, size_t size);
// The image sources of VM disks (each a no-op where its library was not built in).
int fuzz_source_qcow(const uint8_t* data, size_t size);
int fuzz_source_vmdk(const uint8_t* data, size_t size);
int fuzz_source_vhdi(const uint8_t* data, size_t size);
int fuzz_source_vdi(const uint8_t* data, size_t size);
int fuzz_source_libdsk(const uint8_t* data, size_t size);
int fuzz_source_archive(const uint8_t* data, size_t size);

struct fuzz_target {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};
// Every target of this build, ended by a null name.
extern const fuzz_target fuzz_targets[];
