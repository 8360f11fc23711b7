// Host model of the device classes and sysfs: what tests use to look at the class directories and
// to read and write their files the way user space does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kp::host {

// Paths are relative to the class root: "c2port", "c2port/c2port0", "c2port/c2port0/flash_data".
bool sysfs_exists(const std::string& path);
// Entries of a class ("c2port": its devices) or of a device directory (its files, in creation order).
std::vector<std::string> sysfs_list(const std::string& path);
// Mode bits of a file, or -1 when there is none.
int sysfs_mode(const std::string& path);
// Size of a binary file as created (0: no limit), or -1 when there is none.
long long sysfs_size(const std::string& path);

// One read(2) or pread(2) of count bytes at offset: the bytes read (appended to out) or a negative
// error number (-EACCES for a file without the permission, -EINVAL for a negative offset, -ENOENT).
// A text file's handler fills a page buffer; a binary file's handler gets the call clipped to one
// page and to the file size.
long sysfs_read(const std::string& path, std::string& out, long long offset = 0,
                std::size_t count = 4096);
// One write(2) or pwrite(2): the bytes taken or a negative error number. A text file's handler gets
// a NUL-terminated copy of at most one page; a binary file's handler the call clipped to one page
// and to the file size (-EFBIG at or past the end).
long sysfs_write(const std::string& path, const void* data, std::size_t count, long long offset = 0);
inline long sysfs_write(const std::string& path, const std::string& text) {
  return sysfs_write(path, text.data(), text.size());
}

// Calls a binary file's handler directly, with exactly this offset and count and a buffer of count
// bytes: what a handler must survive whatever the platform's rules keep from it.
long sysfs_call_bin_read(const std::string& path, std::string& out, long long offset,
                         std::size_t count);
long sysfs_call_bin_write(const std::string& path, const void* data, std::size_t count,
                          long long offset);

// Called by device_create after the device is named and before its files are made; lets a test
// widen the window in which another thread runs.
void set_device_create_hook(std::function<void(const std::string& name)> hook);

// Classes and devices that exist now.
std::size_t live_classes();
std::size_t live_class_devices();

}  // namespace kp::host
