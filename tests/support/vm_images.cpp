/*
 * Holds the table of container formats and drives qemu-img through run_tool to produce them. A
 * test picks a format, asks vm_skip_reason whether it can run here, and then has vm_convert write
 * the image. Failures of qemu-img travel as text, with an empty string for success.
 */
#include "tests/support/vm_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/sources/image_source.h"
#include "tests/support/run_tool.h"

const std::vector<vm_format>& vm_formats() {
  static const std::vector<vm_format> v = {
      {"qcow2", "qcow2", {"-O", "qcow2"}},
      {"qcow2_compressed", "qcow2", {"-O", "qcow2", "-c"}},
      {"vmdk_sparse", "VMDK", {"-O", "vmdk", "-o", "subformat=monolithicSparse"}},
      {"vmdk_stream", "VMDK", {"-O", "vmdk", "-o", "subformat=streamOptimized"}},
      {"vhd_fixed", "VHD", {"-O", "vpc", "-o", "subformat=fixed"}},
      {"vhd_dynamic", "VHD", {"-O", "vpc", "-o", "subformat=dynamic"}},
      {"vhdx", "VHDX", {"-O", "vhdx"}},
      {"vdi_dynamic", "VDI", {"-O", "vdi"}},
      {"vdi_static", "VDI", {"-O", "vdi", "-o", "static=on"}},
  };
  return v;
}

// The reference points into the static table, so it stays valid until the program ends; an unknown
// name throws.
const vm_format& vm_format_named(const std::string& name) {
  for (const vm_format& f : vm_formats()) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no VM format " + name);
}

std::string qemu_img_path() {
  for (const char* p : {"/usr/bin/qemu-img", "/usr/local/bin/qemu-img", "/bin/qemu-img"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string vm_skip_reason(const vm_format& f) {
  if (qemu_img_path().empty()) return "qemu-img is not installed (Debian's qemu-utils): no VM disk images to read";
  // The separators added at both ends make the search match whole entries: "VHD" is looked for as
  // ", VHD,", which ", VHDX," does not contain.
  const std::string built = ", " + source_formats() + ",";
  if (built.find(", " + f.kx_format + ",") == std::string::npos) {
    return f.kx_format + " is not built in (its library was not found at build time)";
  }
  return "";
}

std::string run_qemu_img(const std::vector<std::string>& args) {
  // Conversions get 120 seconds instead of the default 30; one killed at that limit is reported
  // with status -2.
  const tool_result r = run_tool(qemu_img_path(), args, {}, "", 120);
  return r.status == 0 ? "" : "qemu-img failed (" + std::to_string(r.status) + "): " + r.err;
}

std::string vm_convert(const std::string& raw, const vm_format& f, const std::string& dir) {
  // "/a/disk.img" as vhdx gives dir + "/disk.img.vhdx". Without a slash rfind gives npos, which
  // plus 1 wraps to 0, so the whole name is used.
  const std::string out = dir + "/" + raw.substr(raw.rfind('/') + 1) + "." + f.name;
  std::vector<std::string> args = {"convert", "-f", "raw"};
  args.insert(args.end(), f.args.begin(), f.args.end());
  args.push_back(raw);
  args.push_back(out);
  const std::string err = run_qemu_img(args);
  EXPECT_EQ(err, "") << f.name;
  return err.empty() ? out : "";
}
