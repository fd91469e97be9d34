// Raw disk images converted by qemu-img into the VM disk formats that kx reads, for the tests
// that read the same disk raw and inside each container.
#pragma once
#include <string>
#include <vector>

struct vm_format {
  std::string name;                // for test names: qcow2, vmdk_stream...
  std::string kx_format;           // the name kx gives it in its list of formats
  std::vector<std::string> args;   // of qemu-img convert, after "-f raw"
};

// qcow2 (plain, compressed), VMDK (monolithic sparse, stream-optimized), VHD (fixed,
// dynamic), VHDX, VDI (dynamic, static).
const std::vector<vm_format>& vm_formats();
const vm_format& vm_format_named(const std::string& name);

// qemu-img's path, empty when it is not installed.
std::string qemu_img_path();

// Why a test of `f` cannot run here (no qemu-img, or its library was not built in); empty
// when it can.
std::string vm_skip_reason(const vm_format& f);

// Runs qemu-img with `args`; its standard error on a failure, else empty.
std::string run_qemu_img(const std::vector<std::string>& args);

// `raw` converted into `f`, written as dir/name (name: the raw image's file name and the
// format's); empty (and a test failure) when qemu-img fails.
std::string vm_convert(const std::string& raw, const vm_format& f, const std::string& dir);
