// SPDX-License-Identifier: Apache-2.0
//
// Errors, arguments, record files and the key device for the subcommands.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "inspect.h"
#include "output.h"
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

namespace {

// The long name of a table option ("-o, --output" -> "--output").
std::string long_name(const OptionSpec& o) {
  const std::string name = o.name;
  const size_t comma = name.find(", ");
  return comma == std::string::npos ? name : name.substr(comma + 2);
}

}  // namespace

Args::Args(const std::string& command, const std::vector<std::string>& argv)
    : command_(command) {
  std::vector<std::string> flags, valued;
  const CommandSpec* spec = find_command(command);
  std::vector<OptionSpec> options =
      spec ? spec->options : std::vector<OptionSpec>();
  if (spec && spec->common_options) {
    options.insert(options.end(), common_option_specs().begin(),
                   common_option_specs().end());
  }
  for (const OptionSpec& o : options)
    (o.value ? valued : flags).push_back(long_name(o));
  parse(argv, flags, valued);
}

void Args::parse(const std::vector<std::string>& argv,
                 const std::vector<std::string>& flags,
                 const std::vector<std::string>& valued) {
  const std::string& command = command_;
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
    std::string name = a == "-o" ? std::string("--output") : a;
    std::string value;
    bool has_value = false;
    const size_t eq = a.find('=');
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (known(flags, name)) {
      if (has_value)
        usage_error(command, "option '" + name + "' takes no value");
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
  // -o/--output OUT stands for the last operand, OUT.
  if (has("--output")) operands_.push_back(value("--output", ""));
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
    usage_error(
        command_,
        (operands_.size() < min ? "missing operand" : "too many operands") +
            std::string(": zulctl ") + command_ + " " + synopsis);
  }
}

Common common_options(const Args& args) {
  Common c;
  c.hex_output = args.has("--hex");
  c.show_secret = args.has("--show-secret");
  c.verbose = args.has("--verbose");
  c.force = args.has("--force");
  c.quiet = args.has("--quiet");
  return c;
}

uint32_t number_option(const Args& args, const std::string& name,
                       uint32_t fallback, uint32_t min, uint32_t max) {
  if (!args.has(name)) return fallback;
  const std::string text = args.value(name, "");
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v < min ||
      v > max) {
    usage_error(args.command(), name + " takes " + std::to_string(min) +
                                    " to " + std::to_string(max) + ", not '" +
                                    text + "'");
  }
  return static_cast<uint32_t>(v);
}

uint32_t dek_len_option(const Args& args) {
  const std::string text = args.value("--dek-len", "32");
  if (text == "any") return 0;
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v < 1 ||
      v > static_cast<long>(DEK_MAXLEN)) {
    usage_error(args.command(), "--dek-len takes 1 to " +
                                    std::to_string(DEK_MAXLEN) +
                                    " or 'any', not '" + text + "'");
  }
  return static_cast<uint32_t>(v);
}

void require_dek_len(const std::string& path, const std::string& field,
                     uint32_t got, uint32_t want, const std::string& under) {
  if (want == 0 || got == want) return;
  fail(path, field,
       "unwraps " + under + " to " + std::to_string(got) + " bytes, not " +
           std::to_string(want) +
           ": most likely not wrapped under this KEK (--dek-len any accepts "
           "it); nothing written");
}

namespace {

// The length of the UTF-8 sequence at |s|[i], or 0 when it is none.
size_t utf8_length(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80         ? 1
             : (c >> 5) == 6  ? 2
             : (c >> 4) == 14 ? 3
             : (c >> 3) == 30 ? 4
                              : 0;
  if (n == 0 || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4) ||
      i + n > s.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  const unsigned char d =
      static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
  if ((n == 3 && c == 0xE0 && d < 0xA0) || (n == 3 && c == 0xED && d >= 0xA0) ||
      (n == 4 && c == 0xF0 && d < 0x90) || (n == 4 && c == 0xF4 && d >= 0x90)) {
    return 0;  // overlong, a surrogate, or past U+10FFFF
  }
  return n;
}

}  // namespace

std::string printable(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8_length(text, i);
    if (n == 0 || c < 0x20 || c == 0x7F || c == '\\') {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

void print_error_line(const std::string& where, const std::string& field,
                      const std::string& message, const std::string& prefix) {
  std::string line = "zulctl: " + prefix;
  if (!where.empty()) line += printable(where) + ": ";
  if (!field.empty()) line += field + ": ";
  line += printable(message);
  (void)fprintf(stderr, "%s\n", line.c_str());
}

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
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

// Decodes hexadecimal digits with white space between them into |out|
// (whose capacity bounds the result); false on any other byte, an odd
// number of digits, or more bytes than |out| holds. |*decoded| counts the
// bytes the text holds.
bool decode_hex_text(const SecretBytes& text, SecretBytes* out,
                     size_t* decoded) {
  int high = -1;
  *decoded = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text.data()[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    const int d = hex_digit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
      continue;
    }
    ++*decoded;
    (void)out->push(static_cast<unsigned char>(high << 4 | d));
    high = -1;
  }
  return high < 0 && *decoded > 0;
}

std::string sizes_list() {
  return "408 (_key), 524 (_kek), 264 (_kek_short) or 36 (_ss_key) bytes";
}

// Reads up to kMaxFileSize + 1 bytes of |path| into |raw|; false with the
// reason in |error|.
bool read_raw(const std::string& path, SecretBytes* raw, std::string* error) {
  const bool is_stdin = path == "-";
  if (is_stdin && in_batch()) {
    *error = "file: '-' (standard input) is not taken inside a batch";
    return false;
  }
  const int fd =
      is_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("file: cannot read: ") + strerror(errno);
    return false;
  }
  bool ok = true;
  while (raw->size() < raw->capacity()) {
    const ssize_t n =
        read(fd, raw->data() + raw->size(), raw->capacity() - raw->size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("file: cannot read: ") + strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    raw->resize(raw->size() + static_cast<size_t>(n));
  }
  if (!is_stdin) close(fd);
  return ok;
}

}  // namespace

bool read_record_file(const std::string& path, RecordFile* out,
                      std::string* error) {
  out->path = path;
  out->known_kind = false;
  out->bytes.resize(0);
  SecretBytes raw(kMaxFileSize + 1);
  if (!read_raw(path, &raw, error)) return false;
  out->size = raw.size();
  out->encoding = "binary";
  if (raw.size() > kMaxFileSize) {
    *error = "size: larger than " + std::to_string(kMaxFileSize) +
             " bytes, no record (" + sizes_list() + ")";
    return false;
  }
  Kind kind;
  if (kind_of_size(raw.size(), &kind)) {
    memcpy(out->bytes.data(), raw.data(), raw.size());
    out->bytes.resize(raw.size());
  } else {
    size_t decoded = 0;
    if (!decode_hex_text(raw, &out->bytes, &decoded)) {
      out->bytes.resize(0);
      *error = "size: " + std::to_string(raw.size()) +
               " bytes is no record size (" + sizes_list() +
               ") and the file is not hex text";
      return false;
    }
    out->encoding = "hex";
    out->size = decoded;
    if (!kind_of_size(decoded, &kind)) {
      out->bytes.resize(0);
      *error = "size: hex text of " + std::to_string(decoded) +
               " bytes is no record size (" + sizes_list() + ")";
      return false;
    }
  }
  out->known_kind = true;
  out->kind = kind;
  return true;
}

namespace {

// Reads |path| into |file|; fails naming the file and the field.
void load(const std::string& path, RecordFile* file) {
  std::string error;
  if (!read_record_file(path, file, &error)) {
    const size_t colon = error.find(": ");
    fail(path, error.substr(0, colon), error.substr(colon + 2));
  }
}

}  // namespace

void load_key(const std::string& path, _key* out) {
  RecordFile file;
  load(path, &file);
  if (file.kind != Kind::kKey) {
    fail(path, "size",
         "a " + std::to_string(kind_size(file.kind)) + "-byte " +
             kind_name(file.kind) +
             " record, where a 408-byte _key record is wanted");
  }
  memcpy(out, file.bytes.data(), sizeof *out);
}

void load_kek(const std::string& path, _kek* out) {
  RecordFile file;
  load(path, &file);
  memset(out, 0, sizeof *out);
  if (file.kind == Kind::kKek) {
    memcpy(out, file.bytes.data(), sizeof *out);
  } else if (file.kind == Kind::kKekShort) {
    memcpy(out, file.bytes.data(), sizeof(_kek_short));  // widened, zero-filled
  } else {
    fail(path, "size",
         "a " + std::to_string(kind_size(file.kind)) + "-byte " +
             kind_name(file.kind) +
             " record, where a 524-byte _kek (or 264-byte _kek_short) is "
             "wanted");
  }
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

FILE* report_stream(const Common& common) {
  if (common.quiet) return nullptr;
  return record_on_stdout() ? stderr : stdout;
}

void report_line(const Common& common, const std::string& line) {
  FILE* f = report_stream(common);
  if (f != nullptr) (void)fprintf(f, "%s\n", line.c_str());
}

void report_written(const Common& common, const std::string& path,
                    const void* rec, Kind kind) {
  const Report r =
      inspect_bytes(static_cast<const unsigned char*>(rec), kind, false);
  std::string s = printable(path) + ": " + r.record;
  if (r.has_type) {
    s += ", type " + std::to_string(r.type);
    if (!r.type_name.empty()) s += " (" + r.type_name + ")";
  }
  if (r.has_len) s += ", len " + std::to_string(r.len);
  if (!r.form.empty()) s += ", " + r.form;
  report_line(common, s);
}

void show_secret(const Common& common, const char* label,
                 const unsigned char* p, size_t len) {
  if (!common.show_secret) return;
  FILE* f = record_on_stdout() ? stderr : stdout;
  const std::unique_ptr<SecretBytes> hex = hex_line(p, len);
  (void)fprintf(f, "%s ", label);
  (void)fwrite(hex->data(), 1, hex->size(), f);
  (void)fflush(f);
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
