// SPDX-License-Identifier: Apache-2.0
// The emulated driver's configuration file and environment variables
// (emulator_config.h).

#include "emulator/emulator_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "driver/dek_ioctl.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace zul_emulator {
namespace config {
namespace {

constexpr char kPrefix[] = "ZUL_EMULATOR_";
constexpr char kConfigVar[] = "ZUL_EMULATOR_CONFIG";
constexpr char kPersonasVar[] = "ZUL_EMULATOR_PERSONAS";
constexpr char kKeyDumpVar[] = "ZUL_EMULATOR_KEY_DUMP";
constexpr char kFaultsVar[] = "ZUL_EMULATOR_FAULTS";
constexpr char kLogCapacityVar[] = "ZUL_EMULATOR_LOG_CAPACITY";
// Longest configuration file read.
constexpr size_t kMaxFileSize = size_t{1} << 20;

struct Named {
  const char* name;
  int value;
};

const Named kErrnoNames[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"ESRCH", ESRCH},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"E2BIG", E2BIG},
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},
    {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},
    {"ENOTTY", ENOTTY},
    {"ERANGE", ERANGE},
    {"ENOSYS", ENOSYS},
    {"EOVERFLOW", EOVERFLOW},
    {"EBADMSG", EBADMSG},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ECANCELED", ECANCELED},
    {"EKEYREJECTED", EKEYREJECTED},
    {"ENOKEY", ENOKEY},
    {"EKEYEXPIRED", EKEYEXPIRED},
    {"ENOTSUP", ENOTSUP},
    {"EOPNOTSUPP", EOPNOTSUPP},
};

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A decimal number from 0 to |max|, digits only.
bool number(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool fail(std::string* error, const std::string& problem) {
  *error = problem;
  return false;
}

bool add_persona_setting(const std::string& id_text, const std::string& state,
                         Config* config, std::string* error) {
  uint64_t id = 0;
  if (!number(id_text, 2147483647u, &id)) {
    return fail(error, "persona id is not a number from 0 to 2147483647");
  }
  bool locked = false;
  if (state == "locked") {
    locked = true;
  } else if (state != "unlocked" && !state.empty()) {
    return fail(error, "persona state is neither 'locked' nor 'unlocked'");
  }
  for (const PersonaSetting& p : config->personas) {
    if (p.id == static_cast<int>(id)) {
      return fail(error, "persona id given twice");
    }
  }
  config->personas_given = true;
  config->personas.push_back(PersonaSetting{static_cast<int>(id), locked});
  return true;
}

bool add_fault(const std::string& code_text, const std::string& nth_text,
               const std::string& err_text, Config* config,
               std::string* error) {
  Fault f{};
  if (!request_code(code_text, &f.code)) {
    return fail(error,
                "unknown request (DEK_GET_KEK, DEK_ENCRYPT_DEK, "
                "DEK_DECRYPT_DEK or DEK_IS_KEK_AVAIL)");
  }
  if (!number(nth_text, UINT32_MAX, &f.nth) || f.nth == 0) {
    return fail(error, "request number is not a number from 1 to 4294967295");
  }
  if (!errno_value(err_text, &f.err)) {
    return fail(error, "unknown errno (a name such as EIO, or 1 to 4095)");
  }
  config->faults.push_back(f);
  return true;
}

bool set_log_capacity(const std::string& text, Config* config,
                      std::string* error) {
  uint64_t n = 0;
  if (!number(text, kMaxLogCapacity, &n)) {
    return fail(error, "log capacity is not a number from 0 to " +
                           std::to_string(kMaxLogCapacity));
  }
  config->log_capacity = static_cast<size_t>(n);
  return true;
}

void choose_key_dump(const std::string& content, Config* config) {
  config->key_dump_present = content != "absent";
  config->key_dump = config->key_dump_present ? content : std::string();
}

// Reads the regular file at |path| whole. Anything else is refused without
// being read: opening a FIFO does not wait for a writer (O_NONBLOCK), and a
// directory or device is refused once opened.
bool read_file(const std::string& path, std::string* text, std::string* error) {
  const int fd =
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return fail(error, "cannot open " + path + ": " + strerror(errno));
  }
  struct stat st {};
  bool ok = true;
  if (fstat(fd, &st) != 0) {
    ok = fail(error, "cannot read " + path + ": " + strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    ok = fail(error, path + ": not a regular file");
  }
  text->clear();
  char buf[4096];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = fail(error, "cannot read " + path + ": " + strerror(errno));
    } else if (text->append(buf, static_cast<size_t>(n)).size() >
               kMaxFileSize) {
      ok = fail(error, path + ": longer than " + std::to_string(kMaxFileSize) +
                           " bytes");
    }
  }
  (void)close(fd);
  return ok;
}

// Leaves the driver without personas, key-dump file or device, after one
// line on stderr naming |error|. Returns false.
bool refuse(const std::string& error) {
  reset();
  set_device_present(false);
  (void)fprintf(stderr,
                "zul_emulator: %s; configuration refused, /dev/dek_req is "
                "absent\n",
                error.c_str());
  return false;
}

}  // namespace

bool request_code(const std::string& name, unsigned long* code) {
  const struct {
    const char* name;
    unsigned long code;
  } kCodes[] = {
      {"DEK_GET_KEK", zul::DEK_GET_KEK},
      {"DEK_ENCRYPT_DEK", zul::DEK_ENCRYPT_DEK},
      {"DEK_DECRYPT_DEK", zul::DEK_DECRYPT_DEK},
      {"DEK_IS_KEK_AVAIL", zul::DEK_IS_KEK_AVAIL},
  };
  for (const auto& c : kCodes) {
    if (name == c.name) {
      *code = c.code;
      return true;
    }
  }
  return false;
}

bool errno_value(const std::string& text, int* err) {
  for (const Named& n : kErrnoNames) {
    if (text == n.name) {
      *err = n.value;
      return true;
    }
  }
  uint64_t v = 0;
  if (!number(text, 4095, &v) || v == 0) return false;
  *err = static_cast<int>(v);
  return true;
}

bool parse_line(const std::string& line, Config* config, std::string* error) {
  const std::vector<std::string> w = words_of(line);
  if (w.empty() || w[0][0] == '#') return true;
  const std::string& key = w[0];
  const auto arity = [&](size_t least, size_t most) {
    if (w.size() - 1 >= least && w.size() - 1 <= most) return true;
    std::string want = std::to_string(least);
    if (most != least) want += " or " + std::to_string(most);
    *error = "'" + key + "' takes " + want + " value" + (most == 1 ? "" : "s") +
             ", not " + std::to_string(w.size() - 1);
    return false;
  };
  if (key == "persona") {
    if (!arity(1, 2)) return false;
    return add_persona_setting(w[1], w.size() > 2 ? w[2] : std::string(),
                               config, error);
  }
  if (key == "key_dump") {
    if (!arity(1, 1)) return false;
    choose_key_dump(w[1], config);
    return true;
  }
  if (key == "fault") {
    if (!arity(3, 3)) return false;
    return add_fault(w[1], w[2], w[3], config, error);
  }
  if (key == "log_capacity") {
    if (!arity(1, 1)) return false;
    return set_log_capacity(w[1], config, error);
  }
  if (key == "device") {
    if (!arity(1, 1)) return false;
    if (w[1] != "present" && w[1] != "absent") {
      return fail(error, "device is neither 'present' nor 'absent'");
    }
    config->device_present = w[1] == "present";
    return true;
  }
  return fail(error,
              "unknown setting (persona, key_dump, fault, log_capacity, "
              "device)");
}

bool parse_text(const std::string& text, const std::string& where,
                Config* config, std::string* error) {
  const std::vector<std::string> lines = split(text, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string problem;
    if (!parse_line(lines[i], config, &problem)) {
      *error = where;
      *error += ":" + std::to_string(i + 1) + ": ";
      *error += problem;
      return false;
    }
  }
  return true;
}

bool parse_file(const std::string& path, Config* config, std::string* error) {
  std::string text;
  if (!read_file(path, &text, error)) return false;
  if (text.find('\0') != std::string::npos) {
    return fail(error, path + ": not a text file (holds a zero byte)");
  }
  return parse_text(text, path, config, error);
}

bool parse_environment(const std::vector<std::string>& entries, Config* config,
                       std::string* error) {
  const char* const known[] = {kConfigVar, kPersonasVar, kKeyDumpVar,
                               kFaultsVar, kLogCapacityVar};
  const char* value[5] = {};
  for (const std::string& e : entries) {
    if (e.compare(0, strlen(kPrefix), kPrefix) != 0) continue;
    const size_t eq = e.find('=');
    const std::string name = e.substr(0, eq);
    bool found = false;
    for (size_t i = 0; i < 5; ++i) {
      if (name == known[i]) {
        value[i] = eq == std::string::npos ? "" : e.c_str() + eq + 1;
        found = true;
      }
    }
    if (!found) return fail(error, name + ": unknown variable");
  }
  const auto problem = [error](const char* var, const std::string& what) {
    return fail(error, std::string(var) + ": " + what);
  };
  if (value[0] != nullptr) {
    if (*value[0] == '\0') return problem(kConfigVar, "empty file name");
    if (!parse_file(value[0], config, error)) return false;
  }
  if (value[1] != nullptr) {
    config->personas.clear();
    config->personas_given = true;
    const std::vector<std::string> items = split(value[1], ',');
    for (size_t i = 0; i < items.size(); ++i) {
      const std::vector<std::string> parts = split(items[i], ':');
      std::string item = "item " + std::to_string(i + 1);
      std::string why;
      if (parts.size() > 2 || (parts.size() > 1 && parts[1].empty())) {
        return problem(kPersonasVar, item + " is not ID[:locked]");
      }
      if (!add_persona_setting(parts[0], parts.size() > 1 ? parts[1] : "",
                               config, &why)) {
        return problem(kPersonasVar, item.append(": ").append(why));
      }
    }
  }
  if (value[2] != nullptr) {
    const std::vector<std::string> w = words_of(value[2]);
    if (w.size() != 1 || w[0] != value[2]) {
      return problem(kKeyDumpVar, "not one word");
    }
    choose_key_dump(w[0], config);
  }
  if (value[3] != nullptr) {
    const std::vector<std::string> items = split(value[3], ',');
    for (size_t i = 0; i < items.size(); ++i) {
      const std::vector<std::string> parts = split(items[i], ':');
      std::string item = "item " + std::to_string(i + 1);
      if (parts.size() != 3) {
        return problem(kFaultsVar, item + " is not CODE:NTH:ERRNO");
      }
      std::string why;
      if (!add_fault(parts[0], parts[1], parts[2], config, &why)) {
        return problem(kFaultsVar, item.append(": ").append(why));
      }
    }
  }
  if (value[4] != nullptr) {
    std::string why;
    if (!set_log_capacity(value[4], config, &why)) {
      return problem(kLogCapacityVar, why);
    }
  }
  return true;
}

bool apply_config(const Config& config, std::string* error) {
  reset();
  set_request_log_capacity(config.log_capacity);
  if (!config.personas_given) {
    if (!add_persona(0)) return fail(error, "cannot create persona 0");
  }
  for (const PersonaSetting& p : config.personas) {
    if (!add_persona(p.id)) {
      return fail(error, "cannot create persona " + std::to_string(p.id));
    }
    if (p.locked) lock(p.id);
  }
  if (config.key_dump_present) set_key_dump(config.key_dump);
  for (const Fault& f : config.faults) fail_nth(f.code, f.nth, f.err);
  set_device_present(config.device_present);
  return true;
}

bool configure(const std::vector<std::string>& entries, bool secure_execution) {
  Config config;
  std::string error;
  if (secure_execution) {
    // Whoever started the process may not be whoever it runs as: nothing
    // they set is read, no file they name is opened.
    const bool any =
        std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
          return e.compare(0, strlen(kPrefix), kPrefix) == 0;
        });
    if (any) {
      (void)fprintf(stderr,
                    "zul_emulator: secure-execution process, ZUL_EMULATOR_* "
                    "ignored\n");
    }
  } else if (!parse_environment(entries, &config, &error)) {
    return refuse(error);
  }
  return apply_config(config, &error) || refuse(error);
}

bool configure_from_environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, kPrefix, strlen(kPrefix)) == 0) entries.emplace_back(*e);
  }
  return configure(entries, getauxval(AT_SECURE) != 0);
}

}  // namespace config
}  // namespace zul_emulator
