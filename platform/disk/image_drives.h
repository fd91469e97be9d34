// Which host files serve as drives: the environment variables that name the images, and the
// test whether a host file is one of them, so that nothing is ever written over an image.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The variable that names the image of a drive: KXFD0 to KXFD9 for the floppy drives 0 to 9,
// KXHD0 for drive 0x80, KXHD5 for 0x81; false for any other drive.
bool drive_variable(uint16_t drive, char* var, size_t var_size);

// The drives whose variable is set to a name, in the order of their numbers (the floppy
// drives first).
std::vector<uint16_t> configured_drives();

// The variable of a configured drive whose image or device is the host file `file` (the same
// file by device and inode, through any link, or a node of the same device), or shares with
// it a file that a block device writes to (a loop device and the file behind it); empty when
// it is none of them.
std::string drive_using_file(const struct stat& file);

// A drive variable names a file, or a member of an archive as "disks.zip#ROOT.MNX": the file
// is the text up to the last "#" when the whole text names nothing and that part names a
// regular file. `member` is empty when no member is named.
void split_member(const std::string& value, std::string& file, std::string& member);
