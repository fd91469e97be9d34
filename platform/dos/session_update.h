// The rewrite of the shell's memory as one update of the host session: the session is the
// memory's store between programs (platform/dos/session.h), the memory its form while a program
// runs (platform/dos/dos_memory.h).
#pragma once
#include <string>

// Brackets a rewrite of the shell's memory, from the first read to the last write. On the
// host the session is locked and read afresh at the start, and written back at the end when
// `save` is set, so that rewrites by programs running at once follow one another. Both
// return 0 or an errno value; on DOS, and for memory installed by dos_use_memory, they do
// nothing.
int dos_begin_update();
int dos_end_update(bool save);
// Where and why the last update could not reach the host session: ": <file>: <reason>", the
// file being the session or its lock; empty when nothing failed, also when a session that was
// read is damaged (which the caller finds out from the memory).
const std::string& dos_update_trouble();
