// Shared between the host model's source files only.
#pragma once

#include <cstdarg>
#include <string>

namespace kp::host {
// Logs one message; a level marker at the start of the formatted text sets its level, and prefix
// (if any) goes between the marker and the text.
void log_message(const char* format, va_list args, const char* prefix);
// Called by reset(): each part of the model forgets its records.
void reset_slab_records();
void reset_time_records();
void reset_skb_records();
// Forgets buffers never freed (after they were reported).
void forget_live_skbs();
void forget_slab_blocks();
void forget_percpu_blocks();
void reset_random_records();
// Logs one message at the given level with the prefix in front of the formatted text.
void log_message_at(int level, const std::string& prefix, const char* format, va_list args);
}  // namespace kp::host
