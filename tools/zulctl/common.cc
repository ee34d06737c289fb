// SPDX-License-Identifier: Apache-2.0
//
// Errors, arguments, record files and the key device for the subcommands.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zulctl.h"
#include "zulctl_help.h"

namespace zulctl {

void fail(const std::string& where, const std::string& field,
          const std::string& message) {
  throw Error{kFailed, where, field, message};
}

void usage_error(const std::string& command, const std::string& message) {
  throw Error{kUsage, command, "",
              message + " (see 'zulctl " + command + " --help')"};
}

void wipe(void* p, size_t len) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (len-- > 0) *v++ = 0;
}

// ---------------------------------------------------------------------------
// Arguments.

Args::Args(const std::string& command, const std::vector<std::string>& argv,
           const std::vector<std::string>& flags,
           const std::vector<std::string>& valued)
    : command_(command) {
  auto known = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  bool options_done = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (options_done || a.size() < 2 || a[0] != '-') {
      operands_.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "--help" || a == "-h") throw Help{command};
    std::string name = a;
    std::string value;
    bool has_value = false;
    const size_t eq = a.find('=');
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (known(flags, name) || known(kCommonFlags, name)) {
      if (has_value) usage_error(command, "option '" + name + "' takes no value");
      options_.emplace_back(name, "");
    } else if (known(valued, name)) {
      if (!has_value) {
        if (i + 1 >= argv.size()) {
          usage_error(command, "option '" + name + "' needs a value");
        }
        value = argv[++i];
      }
      options_.emplace_back(name, value);
    } else {
      usage_error(command, "unknown option '" + a + "'");
    }
  }
}

bool Args::has(const std::string& name) const {
  for (const auto& o : options_) {
    if (o.first == name) return true;
  }
  return false;
}

std::string Args::value(const std::string& name,
                        const std::string& fallback) const {
  std::string v = fallback;
  for (const auto& o : options_) {
    if (o.first == name) v = o.second;  // the last one given wins
  }
  return v;
}

void Args::expect_operands(size_t min, size_t max,
                           const std::string& synopsis) const {
  if (operands_.size() < min || operands_.size() > max) {
    usage_error(command_, (operands_.size() < min ? "missing operand"
                                                  : "too many operands") +
                              std::string(": zulctl ") + command_ + " " +
                              synopsis);
  }
}

Common common_options(const Args& args) {
  Common c;
  c.hex_output = args.has("--hex");
  c.show_secret = args.has("--show-secret");
  c.verbose = args.has("--verbose");
  return c;
}

// ---------------------------------------------------------------------------
// Record files.

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kKey:
      return "_key";
    case Kind::kKek:
      return "_kek";
    case Kind::kKekShort:
      return "_kek_short";
    case Kind::kSsKey:
      return "_ss_key";
  }
  return "?";
}

size_t kind_size(Kind kind) {
  switch (kind) {
    case Kind::kKey:
      return sizeof(_key);
    case Kind::kKek:
      return sizeof(_kek);
    case Kind::kKekShort:
      return sizeof(_kek_short);
    case Kind::kSsKey:
      return sizeof(_ss_key);
  }
  return 0;
}

namespace {

constexpr size_t kMaxFileSize = 64 * 1024;
constexpr Kind kAllKinds[] = {Kind::kKey, Kind::kKek, Kind::kKekShort,
                              Kind::kSsKey};

bool kind_of_size(size_t size, Kind* kind) {
  for (Kind k : kAllKinds) {
    if (kind_size(k) == size) {
      *kind = k;
      return true;
    }
  }
  return false;
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hexadecimal digits with white space between them; false on any
// other byte or an odd number of digits.
bool decode_hex_text(const std::vector<unsigned char>& text,
                     std::vector<unsigned char>* out) {
  out->clear();
  int high = -1;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    const int d = hex_digit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      out->push_back(static_cast<unsigned char>(high << 4 | d));
      high = -1;
    }
  }
  return high < 0 && !out->empty();
}

std::string sizes_list() {
  return "408 (_key), 524 (_kek), 264 (_kek_short) or 36 (_ss_key) bytes";
}

}  // namespace

bool read_record_file(const std::string& path, RecordFile* out,
                      std::string* error) {
  out->path = path;
  out->bytes.clear();
  out->known_kind = false;
  FILE* f = path == "-" ? stdin : fopen(path.c_str(), "rbe");
  if (f == nullptr) {
    *error = strerror(errno);
    return false;
  }
  std::vector<unsigned char> raw;
  unsigned char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    raw.insert(raw.end(), chunk, chunk + n);
    if (raw.size() > kMaxFileSize) break;
  }
  const bool read_error = ferror(f) != 0;
  if (f != stdin) fclose(f);
  wipe(chunk, sizeof chunk);
  if (read_error) {
    *error = "read error";
    wipe(raw.data(), raw.size());
    return false;
  }
  Kind kind;
  if (kind_of_size(raw.size(), &kind)) {
    out->encoding = "binary";
    out->bytes = raw;
  } else {
    std::vector<unsigned char> decoded;
    if (!decode_hex_text(raw, &decoded)) {
      *error = "size: " + std::to_string(raw.size()) +
               " bytes is no record size (" + sizes_list() +
               ") and the file is not hex text";
      out->encoding = "binary";
      out->bytes = raw;
      wipe(raw.data(), raw.size());
      return false;
    }
    out->encoding = "hex";
    out->bytes = decoded;
    wipe(decoded.data(), decoded.size());
    if (!kind_of_size(out->bytes.size(), &kind)) {
      *error = "size: hex text of " + std::to_string(out->bytes.size()) +
               " bytes is no record size (" + sizes_list() + ")";
      wipe(raw.data(), raw.size());
      return false;
    }
  }
  wipe(raw.data(), raw.size());
  out->known_kind = true;
  out->kind = kind;
  return true;
}

namespace {

RecordFile load(const std::string& path) {
  RecordFile file;
  std::string error;
  if (!read_record_file(path, &file, &error)) {
    wipe(file.bytes.data(), file.bytes.size());
    const size_t colon = error.find(": ");
    if (error.compare(0, 6, "size: ") == 0) {
      fail(path, "size", error.substr(colon + 2));
    }
    fail(path, "", "cannot read: " + error);
  }
  return file;
}

}  // namespace

_key load_key(const std::string& path) {
  RecordFile file = load(path);
  if (file.kind != Kind::kKey) {
    const std::string got = kind_name(file.kind);
    wipe(file.bytes.data(), file.bytes.size());
    fail(path, "size",
         "a " + std::to_string(kind_size(file.kind)) + "-byte " + got +
             " record, where a 408-byte _key record is wanted");
  }
  _key key;
  memcpy(&key, file.bytes.data(), sizeof key);
  wipe(file.bytes.data(), file.bytes.size());
  return key;
}

_kek load_kek(const std::string& path) {
  RecordFile file = load(path);
  _kek kek;
  memset(&kek, 0, sizeof kek);
  if (file.kind == Kind::kKek) {
    memcpy(&kek, file.bytes.data(), sizeof kek);
  } else if (file.kind == Kind::kKekShort) {
    memcpy(&kek, file.bytes.data(), sizeof(_kek_short));  // widened, zero-filled
  } else {
    const std::string got = kind_name(file.kind);
    wipe(file.bytes.data(), file.bytes.size());
    fail(path, "size",
         "a " + std::to_string(kind_size(file.kind)) + "-byte " + got +
             " record, where a 524-byte _kek (or 264-byte _kek_short) is wanted");
  }
  wipe(file.bytes.data(), file.bytes.size());
  return kek;
}

std::string to_hex(const unsigned char* p, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

void write_record(const std::string& path, const void* record, size_t size,
                  const Common& common) {
  std::string text;
  const unsigned char* bytes = static_cast<const unsigned char*>(record);
  if (common.hex_output) {
    text = to_hex(bytes, size) + "\n";
    bytes = reinterpret_cast<const unsigned char*>(text.data());
    size = text.size();
  }
  std::string dir = ".";
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const std::string err = strerror(errno);
    wipe(&text[0], text.size());
    fail(path, "", "cannot create a temporary file in " + dir + ": " + err);
  }
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < size) {
    const ssize_t w = write(fd, bytes + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  const int err = errno;
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  wipe(&text[0], text.size());
  if (!ok || rename(name.data(), path.c_str()) != 0) {
    const std::string reason = strerror(ok ? errno : err);
    unlink(name.data());
    fail(path, "", "cannot write: " + reason);
  }
}

// ---------------------------------------------------------------------------
// The key device.

Device::Device(int persona) : ctx_(nullptr) {
  errno = 0;
  ctx_ = new_ZUL_CRYPTO(persona);
  if (ctx_ == nullptr) {
    const int err = errno;
    fail("/dev/dek_req", "",
         "cannot open the key device for persona " + std::to_string(persona) +
             (err != 0 ? std::string(": ") + strerror(err) : std::string()));
  }
}

Device::~Device() { free_ZUL_CRYPTO(ctx_); }

}  // namespace zulctl
