/*
 * Table that maps each fuzz target's name to its function.
 */
#include "fuzz/targets.h"

// The pair of null pointers closes the table, so new targets go above it.
const fuzz_target fuzz_targets[] = {
    {"partitions", fuzz_partitions},
    {"text", fuzz_text},
    {"fs", fuzz_fs},
    {"env", fuzz_env},
    {"ls", fuzz_ls},
    {"owners", fuzz_owners},
    {"write", fuzz_write},
    {"source_qcow", fuzz_source_qcow},
    {"source_vmdk", fuzz_source_vmdk},
    {"source_vhdi", fuzz_source_vhdi},
    {"source_vdi", fuzz_source_vdi},
    {"source_libdsk", fuzz_source_libdsk},
    {"source_archive", fuzz_source_archive},
    {nullptr, nullptr},
};
