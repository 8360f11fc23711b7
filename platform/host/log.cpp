// printk and the captured log.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kp/printk.h"
#include "kp_host/model.h"
#include "model_internal.h"

namespace kp::host {
namespace {
// Formats messages and keeps them in memory, under one mutex, for tests to read back. printk goes
// through log_message, which takes the level from a marker in the text, while log_message_at is
// given the level and leaves the text as it is.
std::mutex log_mutex;
std::vector<LogLine> lines;
}  // namespace

void log_message(const char* format, va_list args, const char* prefix) {
  char buffer[1024];
  // Longer messages are cut to 1023 characters plus the terminator.
  vsnprintf(buffer, sizeof buffer, format, args);
  const char* text = buffer;
  int level = KP_DEFAULT_MESSAGE_LEVEL;
  // The marker is byte 1 and a digit from 0 to 7: byte 1 followed by "3disk" is stored as level 3,
  // text "disk".
  if (text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
    level = text[1] - '0';
    text += 2;
  }
  std::lock_guard<std::mutex> guard(log_mutex);
  lines.push_back({level, std::string(prefix ? prefix : "") + text});
}

void log_message_at(int level, const std::string& prefix, const char* format, va_list args) {
  char buffer[1024];
  vsnprintf(buffer, sizeof buffer, format, args);
  std::lock_guard<std::mutex> guard(log_mutex);
  lines.push_back({level, prefix + buffer});
}

std::vector<LogLine> log_lines() {
  std::lock_guard<std::mutex> guard(log_mutex);
  return lines;
}

std::vector<std::string> log_texts() {
  std::vector<std::string> out;
  // log_lines locks and returns a copy; holding log_mutex here as well would deadlock.
  for (const LogLine& line : log_lines()) out.push_back(line.text);
  return out;
}

void clear_log() {
  std::lock_guard<std::mutex> guard(log_mutex);
  lines.clear();
}

}  // namespace kp::host

extern "C" int printk(const char* format, ...) {
  va_list args;
  va_start(args, format);
  kp::host::log_message(format, args, nullptr);
  va_end(args);
  return 0;
}
