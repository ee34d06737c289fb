// SPDX-License-Identifier: Apache-2.0
#include "common/log.h"

#include <android/log.h>
#include <stdarg.h>

namespace zul {

void log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  (void)__android_log_vprint(ANDROID_LOG_INFO, kLogTag, fmt, ap);
  // Every va_start needs its va_end in this same function, so add no return between them.
  va_end(ap);
}

}  // namespace zul
