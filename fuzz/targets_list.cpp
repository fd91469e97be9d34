#include "fuzz/targets.h"

const fuzz_target fuzz_targets[] = {
    {"partitions", fuzz_partitions},
    {"text", fuzz_text},
    {"fs", fuzz_fs},
    {"env", fuzz_env},
    {"ls", fuzz_ls},
    {"owners", fuzz_owners},
    {"source_libdsk", fuzz_source_libdsk},
    {"source_archive", fuzz_source_archive},
    {nullptr, nullptr},
};
