// Start-up of every tool: what DOS does for a program before its main function runs.
#pragma once

void dos_start(int argc, char** argv);
