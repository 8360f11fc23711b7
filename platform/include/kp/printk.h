// Kernel log. A message printed directly starts with the level marker: byte 0x01 and one digit.
#pragma once

#include "types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

// Level of a message that carries no marker.
#define KP_DEFAULT_MESSAGE_LEVEL 4

#define KP_PRINTF(f, a) __attribute__((format(printf, f, a)))

KP_EXTERN_C_BEGIN
int printk(const char* format, ...) KP_PRINTF(1, 2);
KP_EXTERN_C_END

#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
