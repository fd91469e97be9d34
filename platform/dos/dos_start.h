// Start-up of every tool: what DOS does for a program before its main function runs. The
// program gets its own PSP, whose parent is the session's command shell, and every variable
// of the shell's environment that the process environment does not set is added to it.
// Nothing here can fail the program.
#pragma once

void dos_start(int argc, char** argv);
