// SPDX-License-Identifier: Apache-2.0
// The one path by which the library writes diagnostics: the Android log,
// priority INFO, tag "ZUL.CRYPTO". Every line comes from a failure path.

#ifndef ZUL_COMMON_LOG_H_
#define ZUL_COMMON_LOG_H_

namespace zul {

inline constexpr char kLogTag[] = "ZUL.CRYPTO";

// Formats |fmt| printf-style and writes it as one INFO line under kLogTag.
void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zul

#endif  // ZUL_COMMON_LOG_H_
