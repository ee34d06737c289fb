// SPDX-License-Identifier: Apache-2.0
// The emulated driver as integrators run it: its configuration file and
// environment variables (emulator/emulator_config.h), its bounded request
// log, injected failures reaching the library, and the LD_PRELOAD build
// configured end to end (a client program run under it).

#include "emulator/emulator_config.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/dek_ioctl.h"
#include "emulator/emulator.h"
#include "support/driver_fixture.h"
#include "support/log_capture.h"
#include "zul_crypto.h"

namespace {

using zul_emulator::config::Config;

std::string code_name(unsigned long code) {
  for (const char* name : {"DEK_GET_KEK", "DEK_ENCRYPT_DEK", "DEK_DECRYPT_DEK",
                           "DEK_IS_KEK_AVAIL"}) {
    unsigned long c = 0;
    if (zul_emulator::config::request_code(name, &c) && c == code) return name;
  }
  return "?";
}

// Parses |text|, named "cfg" in messages, into |config|; the parser's
// error is the failure message.
testing::AssertionResult parses(const std::string& text, Config* config) {
  std::string error;
  if (zul_emulator::config::parse_text(text, "cfg", config, &error)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << error;
}

// A configuration in one line, for comparing with a table's expectation.
std::string describe(const Config& c) {
  std::string s = "personas";
  // Personas follow in the order the configuration holds them, and an unlocked one gets no suffix:
  // "persona 10 locked" and then "persona 0 unlocked" give "personas 10:locked 0".
  if (!c.personas_given) s += " default";
  for (const auto& p : c.personas) {
    s += " " + std::to_string(p.id) + (p.locked ? ":locked" : "");
  }
  s += c.key_dump_present ? "; key_dump '" + c.key_dump + "'"
                          : std::string("; key_dump absent");
  for (const auto& f : c.faults) {
    // The errno is printed as a number whichever way it was written, so "fault DEK_ENCRYPT_DEK 2
    // EIO" comes out as "fault DEK_ENCRYPT_DEK 2 5".
    s += "; fault " + code_name(f.code) + " " + std::to_string(f.nth) + " " +
         std::to_string(f.err);
  }
  s += "; log " + std::to_string(c.log_capacity);
  s += c.device_present ? "; present" : "; absent";
  return s;
}

// What describe() gives for a configuration that sets nothing. The tables compare the whole
// string, so a line that changes a setting other than its own fails too.
const char kDefault[] = "personas default; key_dump '0'; log 1024; present";

struct GoodCase {
  const char* text;
  const char* config;
};

// The highest accepted values stand here: persona 2147483647, request number 4294967295, errno
// 4095 and log capacity 1048576. The values one above them stand in kBadCases. A repeated key_dump
// or device line is allowed and the last one wins, while a repeated persona id is refused. Tabs,
// runs of blanks and a carriage return at the end of a line count as blanks between words.
const GoodCase kGoodCases[] = {
    {"", kDefault},
    {"\n\n   \n", kDefault},
    {"# a comment\n  # indented comment", kDefault},
    {"persona 0", "personas 0; key_dump '0'; log 1024; present"},
    {"persona 10 locked\npersona 0 unlocked",
     "personas 10:locked 0; key_dump '0'; log 1024; present"},
    {"  persona\t2147483647   locked  \r",
     "personas 2147483647:locked; key_dump '0'; log 1024; present"},
    {"key_dump 1", "personas default; key_dump '1'; log 1024; present"},
    {"key_dump 0\nkey_dump 1",
     "personas default; key_dump '1'; log 1024; present"},
    {"key_dump absent", "personas default; key_dump absent; log 1024; present"},
    {"fault DEK_ENCRYPT_DEK 2 EIO",
     "personas default; key_dump '0'; fault DEK_ENCRYPT_DEK 2 5; log 1024; "
     "present"},
    {"fault DEK_GET_KEK 1 13\nfault DEK_DECRYPT_DEK 4294967295 EBADMSG",
     "personas default; key_dump '0'; fault DEK_GET_KEK 1 13; fault "
     "DEK_DECRYPT_DEK 4294967295 74; log 1024; present"},
    {"fault DEK_IS_KEK_AVAIL 3 4095",
     "personas default; key_dump '0'; fault DEK_IS_KEK_AVAIL 3 4095; log 1024; "
     "present"},
    {"log_capacity 0", "personas default; key_dump '0'; log 0; present"},
    {"log_capacity 1048576",
     "personas default; key_dump '0'; log 1048576; present"},
    {"device absent", "personas default; key_dump '0'; log 1024; absent"},
    {"device absent\ndevice present", kDefault},
};

TEST(EmulatorConfig, GoodLines) {
  for (const GoodCase& c : kGoodCases) {
    SCOPED_TRACE(c.text);
    // A new Config for each row, so that no setting of an earlier row can carry over into the
    // next.
    Config config;
    EXPECT_TRUE(parses(c.text, &config));
    EXPECT_EQ(c.config, describe(config));
  }
}

struct BadCase {
  const char* text;
  const char* error;
};

const BadCase kBadCases[] = {
    {"personas 0",
     "cfg:1: unknown setting (persona, key_dump, fault, log_capacity, "
     "device)"},
    {"persona", "cfg:1: 'persona' takes 1 or 2 values, not 0"},
    {"persona 1 locked now", "cfg:1: 'persona' takes 1 or 2 values, not 3"},
    {"persona -1", "cfg:1: persona id is not a number from 0 to 2147483647"},
    {"persona 2147483648",
     "cfg:1: persona id is not a number from 0 to 2147483647"},
    {"persona 0x10", "cfg:1: persona id is not a number from 0 to 2147483647"},
    {"persona 3 Locked",
     "cfg:1: persona state is neither 'locked' nor 'unlocked'"},
    {"persona 3\n# ok\npersona 3 locked", "cfg:3: persona id given twice"},
    {"key_dump", "cfg:1: 'key_dump' takes 1 value, not 0"},
    {"key_dump 1 2", "cfg:1: 'key_dump' takes 1 value, not 2"},
    {"fault DEK_ENCRYPT_DEK 1", "cfg:1: 'fault' takes 3 values, not 2"},
    {"fault ENCRYPT 1 EIO",
     "cfg:1: unknown request (DEK_GET_KEK, DEK_ENCRYPT_DEK, DEK_DECRYPT_DEK "
     "or DEK_IS_KEK_AVAIL)"},
    {"fault DEK_ENCRYPT_DEK 0 EIO",
     "cfg:1: request number is not a number from 1 to 4294967295"},
    {"fault DEK_ENCRYPT_DEK 4294967296 EIO",
     "cfg:1: request number is not a number from 1 to 4294967295"},
    {"fault DEK_ENCRYPT_DEK 1 EWHAT",
     "cfg:1: unknown errno (a name such as EIO, or 1 to 4095)"},
    {"fault DEK_ENCRYPT_DEK 1 0",
     "cfg:1: unknown errno (a name such as EIO, or 1 to 4095)"},
    {"fault DEK_ENCRYPT_DEK 1 4096",
     "cfg:1: unknown errno (a name such as EIO, or 1 to 4095)"},
    {"fault DEK_ENCRYPT_DEK 1 eio",
     "cfg:1: unknown errno (a name such as EIO, or 1 to 4095)"},
    {"log_capacity 1048577",
     "cfg:1: log capacity is not a number from 0 to 1048576"},
    {"log_capacity many",
     "cfg:1: log capacity is not a number from 0 to 1048576"},
    {"device gone", "cfg:1: device is neither 'present' nor 'absent'"},
    {"persona 1\n\npersona 2 # two",
     "cfg:3: 'persona' takes 1 or 2 values, "
     "not 3"},
};

TEST(EmulatorConfig, BadLines) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.text);
    Config config;
    std::string error;
    EXPECT_FALSE(
        zul_emulator::config::parse_text(c.text, "cfg", &config, &error));
    EXPECT_EQ(c.error, error);
  }
}

struct EnvCase {
  // NAME=VALUE strings, passed straight to the parser, so the rows need no change to the
  // environment of the test process.
  std::vector<std::string> entries;
  bool ok;
  const char* result;  // the configuration, or the error
};

// Names that do not start with ZUL_EMULATOR_ are passed over, but an unknown name with that start
// is an error, so a misspelt variable does not go unnoticed. Lists are split at commas and their
// items at colons, and errors count items from 1. A comma at the end adds an empty item:
// "DEK_ENCRYPT_DEK:1:EIO," fails at item 2, though its first item is good.
const EnvCase kEnvCases[] = {
    {{}, true, kDefault},
    {{"HOME=/root", "ZULX=1"}, true, kDefault},
    {{"ZUL_EMULATOR_PERSONAS=0,10:locked"},
     true,
     "personas 0 10:locked; key_dump '0'; log 1024; present"},
    {{"ZUL_EMULATOR_PERSONAS=7:unlocked"},
     true,
     "personas 7; key_dump '0'; log 1024; present"},
    {{"ZUL_EMULATOR_KEY_DUMP=1"},
     true,
     "personas default; key_dump '1'; log 1024; present"},
    {{"ZUL_EMULATOR_KEY_DUMP=absent"},
     true,
     "personas default; key_dump absent; log 1024; present"},
    {{"ZUL_EMULATOR_FAULTS=DEK_ENCRYPT_DEK:1:EIO,DEK_GET_KEK:2:13"},
     true,
     "personas default; key_dump '0'; fault DEK_ENCRYPT_DEK 1 5; fault "
     "DEK_GET_KEK 2 13; log 1024; present"},
    {{"ZUL_EMULATOR_LOG_CAPACITY=16"},
     true,
     "personas default; key_dump '0'; log 16; present"},
    {{"ZUL_EMULATOR_PERSONA=0"},
     false,
     "ZUL_EMULATOR_PERSONA: unknown variable"},
    {{"ZUL_EMULATOR_PERSONAS="},
     false,
     "ZUL_EMULATOR_PERSONAS: item 1: persona id is not a number from 0 to "
     "2147483647"},
    {{"ZUL_EMULATOR_PERSONAS=0,0"},
     false,
     "ZUL_EMULATOR_PERSONAS: item 2: persona id given twice"},
    {{"ZUL_EMULATOR_PERSONAS=1:"},
     false,
     "ZUL_EMULATOR_PERSONAS: item 1 is not ID[:locked]"},
    {{"ZUL_EMULATOR_PERSONAS=0,1:locked:x"},
     false,
     "ZUL_EMULATOR_PERSONAS: item 2 is not ID[:locked]"},
    {{"ZUL_EMULATOR_PERSONAS=1:closed"},
     false,
     "ZUL_EMULATOR_PERSONAS: item 1: persona state is neither 'locked' nor "
     "'unlocked'"},
    {{"ZUL_EMULATOR_KEY_DUMP=1 2"},
     false,
     "ZUL_EMULATOR_KEY_DUMP: not one word"},
    {{"ZUL_EMULATOR_KEY_DUMP="}, false, "ZUL_EMULATOR_KEY_DUMP: not one word"},
    {{"ZUL_EMULATOR_FAULTS=DEK_ENCRYPT_DEK:1"},
     false,
     "ZUL_EMULATOR_FAULTS: item 1 is not CODE:NTH:ERRNO"},
    {{"ZUL_EMULATOR_FAULTS=DEK_ENCRYPT_DEK:1:EIO,"},
     false,
     "ZUL_EMULATOR_FAULTS: item 2 is not CODE:NTH:ERRNO"},
    {{"ZUL_EMULATOR_FAULTS=DEK_ENCRYPT_DEK:x:EIO"},
     false,
     "ZUL_EMULATOR_FAULTS: item 1: request number is not a number from 1 to "
     "4294967295"},
    {{"ZUL_EMULATOR_LOG_CAPACITY=-1"},
     false,
     "ZUL_EMULATOR_LOG_CAPACITY: log capacity is not a number from 0 to "
     "1048576"},
    {{"ZUL_EMULATOR_CONFIG="}, false, "ZUL_EMULATOR_CONFIG: empty file name"},
    {{"ZUL_EMULATOR_CONFIG=/nonexistent/zul.conf"},
     false,
     "cannot open /nonexistent/zul.conf: No such file or directory"},
};

TEST(EmulatorConfig, Environment) {
  for (const EnvCase& c : kEnvCases) {
    SCOPED_TRACE(c.entries.empty() ? std::string("(none)") : c.entries[0]);
    Config config;
    std::string error;
    EXPECT_EQ(c.ok, zul_emulator::config::parse_environment(c.entries, &config,
                                                            &error));
    EXPECT_EQ(c.result, c.ok ? describe(config) : error);
  }
}

// A file of the test's own, removed with it.
class TempFile {
 public:
  // mkstemp() creates the file and fills in its name; the text is then written through that name.
  // When it fails, path_ stays empty and the destructor has nothing to remove.
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/zul_emulator_config_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      path_ = name;
      (void)close(fd);
      std::ofstream(path_) << text;
    }
  }
  ~TempFile() {
    if (!path_.empty()) (void)unlink(path_.c_str());
  }
  // Two objects with one path would both unlink it, the first while the other may still need the
  // file.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(EmulatorConfig, FileThenVariables) {
  TempFile file(
      "persona 3 locked\nkey_dump 1\nfault DEK_GET_KEK 2 EIO\n"
      "log_capacity 5\n");
  ASSERT_FALSE(file.path().empty());
  struct Case {
    std::vector<std::string> extra;
    const char* config;
  };
  const Case cases[] = {
      {{},
       "personas 3:locked; key_dump '1'; fault DEK_GET_KEK 2 5; log 5; "
       "present"},
      {{"ZUL_EMULATOR_PERSONAS=4", "ZUL_EMULATOR_KEY_DUMP=0",
        "ZUL_EMULATOR_FAULTS=DEK_DECRYPT_DEK:1:EACCES",
        "ZUL_EMULATOR_LOG_CAPACITY=9"},
       "personas 4; key_dump '0'; fault DEK_GET_KEK 2 5; fault "
       "DEK_DECRYPT_DEK 1 13; log 9; present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.size());
    std::vector<std::string> entries = c.extra;
    entries.push_back("ZUL_EMULATOR_CONFIG=" + file.path());
    Config config;
    std::string error;
    EXPECT_TRUE(
        zul_emulator::config::parse_environment(entries, &config, &error))
        << error;
    EXPECT_EQ(c.config, describe(config));
  }
  TempFile bad("persona 1\nlog_capacity lots\n");
  Config config;
  std::string error;
  EXPECT_FALSE(zul_emulator::config::parse_environment(
      {"ZUL_EMULATOR_CONFIG=" + bad.path()}, &config, &error));
  EXPECT_EQ(bad.path() + ":2: log capacity is not a number from 0 to 1048576",
            error);
}

// The file may be one its reader could not read otherwise: whatever a line
// holds, and wherever it holds it, an error names the file and the line,
// never the words found there.
TEST(EmulatorConfig, ErrorsNeverQuoteTheFile) {
  const std::string kSecret = "topsecret-token-abc123";
  const std::string lines[] = {
      kSecret,
      "persona " + kSecret,
      "persona 1 " + kSecret,
      "persona 1 locked " + kSecret,
      "key_dump 1 " + kSecret,
      "fault " + kSecret + " 1 EIO",
      "fault DEK_GET_KEK " + kSecret + " EIO",
      "fault DEK_GET_KEK 1 " + kSecret,
      "log_capacity " + kSecret,
      "device " + kSecret,
      kSecret + std::string(1, '\0'),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    TempFile file("# settings\n" + line + "\n");
    ASSERT_FALSE(file.path().empty());
    Config config;
    std::string error;
    EXPECT_FALSE(
        zul_emulator::config::parse_file(file.path(), &config, &error));
    EXPECT_EQ(0u, error.find(file.path() + ":")) << error;
    EXPECT_EQ(std::string::npos, error.find(kSecret)) << error;
  }
}

// A configuration that is not a regular file is refused without being read:
// a FIFO without a writer must not hold the process (the check runs in a
// child process that a watchdog alarm ends if the refusal blocks).
TEST(EmulatorConfig, OnlyARegularFileIsRead) {
  char dir_template[] = "/tmp/zul_emulator_dir_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(nullptr, dir);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path :
       {fifo, std::string(dir), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (pid == 0) {
      (void)alarm(10);
      Config config;
      std::string error;
      const bool parsed =
          zul_emulator::config::parse_file(path, &config, &error);
      _exit(!parsed && error == path + ": not a regular file" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  EXPECT_EQ(0, unlink(fifo.c_str()));
  EXPECT_EQ(0, rmdir(dir));
}

// In a secure-execution process whoever set the environment may not be
// whoever the process runs as: the variables are ignored, the file they name
// is never opened, and the driver starts with the defaults.
TEST(EmulatorConfig, SecureExecutionIgnoresTheEnvironment) {
  TempFile file("persona 10\nkey_dump 1\n");
  ASSERT_FALSE(file.path().empty());
  const std::vector<std::string> valid = {"ZUL_EMULATOR_CONFIG=" + file.path(),
                                          "ZUL_EMULATOR_PERSONAS=7"};
  const std::vector<std::string> invalid = {
      "ZUL_EMULATOR_CONFIG=/nonexistent/zul.conf", "ZUL_EMULATOR_BOGUS=1"};
  const struct {
    const char* name;
    std::vector<std::string> entries;
    std::vector<int> personas;  // of 0, 7 and 10, those that exist
    int key_dump;
    bool secure;
    bool accepted;
  } cases[] = {
      {"valid, normal process", valid, {7}, 1, false, true},
      {"valid, secure execution", valid, {0}, 0, true, true},
      {"invalid, normal process", invalid, {}, 0, false, false},
      {"invalid, secure execution", invalid, {0}, 0, true, true},
  };
  const std::vector<unsigned char> none(sizeof(_kek), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.accepted, zul_emulator::config::configure(c.entries, c.secure));
    std::vector<int> personas;
    for (int id : {0, 7, 10}) {
      if (zul_control::kek_bytes(id, KEK_TYPE_ECDH256_PUB) != none) {
        personas.push_back(id);
      }
    }
    EXPECT_EQ(c.personas, personas);
    EXPECT_EQ(c.key_dump, is_key_dump_enabled());
  }
  zul_control::reset();
}

// DEK_IS_KEK_AVAIL requests of persona 0, told apart by their kek_type.
class RequestLog : public zul_test::DeviceTest {
 protected:
  RequestLog() : DeviceTest(0) {}
  void send(int n) {
    for (int i = 0; i < n; ++i) {
      zul::dek_arg_is_kek_avail rec{0, i, 0};
      ASSERT_EQ(0, ioctl(fd_, zul::DEK_IS_KEK_AVAIL, &rec));
    }
  }
  static int32_t type_of(const zul_control::Request& r) {
    zul::dek_arg_is_kek_avail rec{};
    if (r.bytes.size() != sizeof(rec)) return -1;
    memcpy(&rec, r.bytes.data(), sizeof(rec));
    return rec.kek_type;
  }
};

TEST_F(RequestLog, KeepsTheMostRecent) {
  struct Case {
    size_t capacity;  // 0: the default
    int sent;
  };
  const Case cases[] = {
      {0, static_cast<int>(zul_control::kDefaultRequestLogCapacity) + 10},
      {8, 18},
      {8, 8},
      {8, 3},
      {1, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", " +
                 std::to_string(c.sent) + " requests");
    zul_control::clear_requests();
    if (c.capacity != 0) zul_control::set_request_log_capacity(c.capacity);
    const size_t capacity = zul_control::request_log_capacity();
    EXPECT_EQ(
        c.capacity != 0 ? c.capacity : zul_control::kDefaultRequestLogCapacity,
        capacity);
    send(c.sent);
    const size_t sent = static_cast<size_t>(c.sent);
    const size_t kept = std::min(sent, capacity);
    EXPECT_EQ(sent, zul_control::request_count());
    EXPECT_EQ(sent - kept, zul_control::dropped_requests());
    const std::vector<zul_control::Request> got = zul_control::requests();
    ASSERT_EQ(kept, got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(zul::DEK_IS_KEK_AVAIL, got[i].code);
      EXPECT_EQ(static_cast<int32_t>(sent - kept + i), type_of(got[i]));
    }
  }
}

TEST_F(RequestLog, CapacityChangesAndClears) {
  send(6);
  zul_control::set_request_log_capacity(4);  // the two oldest go
  EXPECT_EQ(2u, zul_control::dropped_requests());
  std::vector<zul_control::Request> got = zul_control::requests();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(2, type_of(got.front()));
  zul_control::set_request_log_capacity(0);  // counted only
  send(3);
  EXPECT_TRUE(zul_control::requests().empty());
  EXPECT_EQ(9u, zul_control::request_count());
  EXPECT_EQ(9u, zul_control::dropped_requests());
  zul_control::clear_requests();
  EXPECT_EQ(0u, zul_control::request_count());
  EXPECT_EQ(0u, zul_control::dropped_requests());
  zul_control::reset();
  EXPECT_EQ(zul_control::kDefaultRequestLogCapacity,
            zul_control::request_log_capacity());
}

// Configured failures as the library reports them: encrypt_dek calls of
// persona 0, each a fresh DEK.
TEST(EmulatorConfig, FaultsReachTheLibrary) {
  const char kFailed[] = "encrypt_dek failed \n";
  struct Case {
    const char* config;
    std::vector<int> results;  // of each encrypt_dek call: 0 or -1
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"", {0, 0, 0}, {}},
      {"fault DEK_ENCRYPT_DEK 2 EIO",
       {0, -1, 0},
       {"    sym-key unavailable, try again", kFailed}},
      {"fault DEK_ENCRYPT_DEK 1 EIO\nfault DEK_ENCRYPT_DEK 3 5",
       {-1, 0, -1, 0},
       {"    sym-key unavailable, try again", kFailed,
        "    sym-key unavailable, try again", kFailed}},
      {"fault DEK_ENCRYPT_DEK 1 ENOENT",
       {-1},
       {"    Persona does not exist, id 0", kFailed}},
      // A fault of another request leaves encrypt_dek alone.
      {"fault DEK_DECRYPT_DEK 1 EIO", {0, 0}, {}},
      {"persona 0 locked",
       {-1},
       {"    sym-key unavailable, try again", kFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Config config;
    ASSERT_TRUE(parses(c.config, &config));
    std::string error;
    ASSERT_TRUE(zul_emulator::config::apply_config(config, &error)) << error;
    _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(0);
    ASSERT_NE(nullptr, ctx);
    zul_test::LogCapture log;
    std::vector<int> results;
    for (size_t i = 0; i < c.results.size(); ++i) {
      _key dek{}, edek{};
      ASSERT_EQ(0, generate_dek(&dek));
      const int type = encrypt_dek(ctx, &dek, &edek);
      results.push_back(type < 0 ? type : 0);
    }
    EXPECT_EQ(c.results, results);
    EXPECT_EQ(c.log, log.texts());
    free_ZUL_CRYPTO(ctx);
  }
  zul_control::reset();
}

// The emulated driver and the default state, applied as the preload build
// does without any configuration.
TEST(EmulatorConfig, DefaultIsAsBefore) {
  Config config;
  std::string error;
  ASSERT_TRUE(zul_emulator::config::parse_environment({}, &config, &error));
  ASSERT_TRUE(zul_emulator::config::apply_config(config, &error)) << error;
  EXPECT_EQ(0, is_key_dump_enabled());
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(0);
  ASSERT_NE(nullptr, ctx);
  _key dek{}, edek{};
  ASSERT_EQ(0, generate_dek(&dek));
  EXPECT_LE(0, encrypt_dek(ctx, &dek, &edek));
  free_ZUL_CRYPTO(ctx);
  const std::vector<unsigned char> none(sizeof(_kek), 0);
  EXPECT_NE(none, zul_control::kek_bytes(0, KEK_TYPE_ECDH256_PUB));
  EXPECT_EQ(none, zul_control::kek_bytes(1, KEK_TYPE_ECDH256_PUB));
  EXPECT_EQ(zul_control::kDefaultRequestLogCapacity,
            zul_control::request_log_capacity());
  zul_control::reset();
}

struct ProbeRun {
  // Stays -1 when the program could not be started or waited for, and is -1 too when a signal
  // ended it; otherwise it is the exit status.
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  // read() may return less than the buffer holds, so the loop goes on until it gives 0 at the end
  // of the file or a negative value on an error.
  while ((n = read(fd, buf, sizeof(buf))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Runs the probe with the preload build of the emulated driver and |env|
// besides; stdout and stderr go to files read back afterwards.
// |program| other than the probe is a copy of the linked probe, run without
// LD_PRELOAD.
ProbeRun run_probe(const std::vector<std::string>& env,
                   const std::vector<std::string>& args,
                   const std::string& program = ZUL_EMULATOR_PROBE) {
  ProbeRun run;
  TempFile out("");
  TempFile err("");
  // LD_PRELOAD splits its list at blanks, so the library is named and its
  // folder searched: the build tree's path may hold a blank.
  const std::string preload = ZUL_EMULATOR_DRIVER_PRELOAD;
  const size_t slash = preload.rfind('/');
  std::vector<std::string> envs;
  if (program == ZUL_EMULATOR_PROBE) {
    envs = {"LD_LIBRARY_PATH=" + preload.substr(0, slash),
            "LD_PRELOAD=" + preload.substr(slash + 1)};
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> envp;
  envp.reserve(envs.size() + 1);
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argp;
  argp.reserve(argv.size() + 1);
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.path().c_str(), O_WRONLY,
                                   0);
  posix_spawn_file_actions_addopen(&actions, 2, err.path().c_str(), O_WRONLY,
                                   0);
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (auto [path, text] : {std::pair{&out, &run.out}, {&err, &run.err}}) {
    const int fd = open(path->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      *text = read_all(fd);
      (void)close(fd);
    }
  }
  return run;
}

TEST(EmulatorPreload, ConfigurationTakesEffect) {
  const char* emulator = getenv("ZUL_TEST_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    GTEST_SKIP() << "LD_PRELOAD of a host library under " << emulator;
  }
#if defined(ZUL_INSTRUMENTED_BUILD)
  GTEST_SKIP() << "a preloaded library before the sanitizer runtime";
#endif
  if (access(ZUL_EMULATOR_DRIVER_PRELOAD, R_OK) != 0 ||
      access(ZUL_EMULATOR_PROBE, X_OK) != 0) {
    GTEST_SKIP() << "the build tree's preload library and probe are not here "
                    "(a copy of the test program elsewhere)";
  }
  // Refused: the device is absent, the key-dump file too (read as 0).
  const char kRefused[] =
      "key_dump 0\n"
      "log zul_open_req_drv : open(/dev/dek_req) failed - No such file or "
      "directory\n"
      "log new_ZUL_CRYPTO failed\n"
      "context 10 no\n";
  struct Case {
    const char* name;
    const char* file;  // null: no configuration file
    std::vector<std::string> env;
    std::vector<std::string> args;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"no configuration",
       nullptr,
       {},
       {"0", "1"},
       "key_dump 0\ncontext 0 yes\nencrypt_dek 1 0\n",
       ""},
      {"persona 10 absent without configuration",
       nullptr,
       {},
       {"10", "1"},
       "key_dump 0\ncontext 10 yes\nlog     Persona does not exist, id 10\n"
       "log encrypt_dek failed \nencrypt_dek 1 -1\n",
       ""},
      {"file",
       "# integrator's settings\npersona 10\nkey_dump 1\n"
       "fault DEK_ENCRYPT_DEK 2 EIO\n",
       {},
       {"10", "3"},
       "key_dump 1\ncontext 10 yes\nencrypt_dek 1 0\n"
       "log     sym-key unavailable, try again\nlog encrypt_dek failed \n"
       "encrypt_dek 2 -1\nencrypt_dek 3 0\n",
       ""},
      {"locked persona by variable",
       nullptr,
       {"ZUL_EMULATOR_PERSONAS=0,10:locked"},
       {"10", "1"},
       "key_dump 0\ncontext 10 yes\n"
       "log     sym-key unavailable, try again\nlog encrypt_dek failed \n"
       "encrypt_dek 1 -1\n",
       ""},
      {"fault by variable over a file",
       "persona 4\n",
       {"ZUL_EMULATOR_FAULTS=DEK_ENCRYPT_DEK:1:EIO"},
       {"4", "2"},
       "key_dump 0\ncontext 4 yes\n"
       "log     sym-key unavailable, try again\nlog encrypt_dek failed \n"
       "encrypt_dek 1 -1\nencrypt_dek 2 0\n",
       ""},
      {"invalid file",
       "persona 10\nfault DEK_ENCRYPT_DEK 1 EWHAT\n",
       {},
       {"10", "1"},
       kRefused,
       ":2: unknown errno (a name such as EIO, or 1 to 4095); "
       "configuration refused, /dev/dek_req is absent\n"},
      {"a line of the file is a secret",
       "topsecret-token-abc123\n",
       {},
       {"10", "1"},
       kRefused,
       ":1: unknown setting (persona, key_dump, fault, log_capacity, device); "
       "configuration refused, /dev/dek_req is absent\n"},
      {"a directory as the file",
       nullptr,
       {"ZUL_EMULATOR_CONFIG=/"},
       {"10", "1"},
       kRefused,
       "zul_emulator: /: not a regular file; configuration refused, "
       "/dev/dek_req is absent\n"},
      {"misspelt variable",
       nullptr,
       {"ZUL_EMULATOR_PERSONA=10"},
       {"10", "1"},
       kRefused,
       "zul_emulator: ZUL_EMULATOR_PERSONA: unknown variable; "
       "configuration refused, /dev/dek_req is absent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.file != nullptr ? c.file : "");
    std::vector<std::string> env = c.env;
    if (c.file != nullptr) env.push_back("ZUL_EMULATOR_CONFIG=" + file.path());
    const ProbeRun run = run_probe(env, c.args);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(c.out, run.out);
    if (*c.err == '\0') {
      EXPECT_EQ("", run.err);
    } else {
      EXPECT_NE(std::string::npos, run.err.find(c.err)) << run.err;
      EXPECT_EQ(std::string::npos, run.err.find("topsecret")) << run.err;
      EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n'));
    }
  }
}

// True when |uid| can read |path|: every folder above it open to that user.
bool readable_by(uid_t uid, const char* path) {
  // The check runs in a child because a process that has given up root this way cannot take it
  // back.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first: after setuid() the process no longer has the right to change
    // it. access() judges by the real user and group, which both calls also set when root makes
    // them.
    const bool ok =
        setgid(uid) == 0 && setuid(uid) == 0 && access(path, R_OK) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // When fork() fails, |pid| is negative and the answer is false, so the caller skips its test.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A set-user-ID program runs in secure-execution mode (AT_SECURE): started
// with the variables set, it must start with the defaults and say so. The
// loader ignores LD_PRELOAD there, so the probe linked with the emulated
// driver is run, from a copy owned by another user (the owner it runs as)
// with the set-user-ID bit; only root can make one.
TEST(EmulatorPreload, SetUserIdProgramIgnoresTheEnvironment) {
  const char* emulator = getenv("ZUL_TEST_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    GTEST_SKIP() << "a set-user-ID program under " << emulator;
  }
#if defined(ZUL_INSTRUMENTED_BUILD)
  GTEST_SKIP() << "an instrumented set-user-ID program";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID copy";
  if (access(ZUL_EMULATOR_LINKED_PROBE, X_OK) != 0) {
    GTEST_SKIP() << "the build tree's linked probe is not here";
  }
  constexpr uid_t kNobody = 65534;
  // The copy loads the emulated driver from the build tree as its owner.
  if (!readable_by(kNobody, ZUL_EMULATOR_LINKED_PROBE)) {
    GTEST_SKIP() << "the build tree is closed to the set-user-ID owner "
                 << kNobody << " (a folder above it is private)";
  }
  char dir_template[] = "/tmp/zul_emulator_setuid_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(nullptr, dir);
  struct statvfs fs {};
  ASSERT_EQ(0, statvfs(dir, &fs));
  const std::string copy = std::string(dir) + "/probe";
  {
    std::ifstream in(ZUL_EMULATOR_LINKED_PROBE, std::ios::binary);
    std::ofstream(copy, std::ios::binary) << in.rdbuf();
  }
  const std::vector<std::string> env = {"ZUL_EMULATOR_KEY_DUMP=1",
                                        "ZUL_EMULATOR_PERSONAS=10"};
  const struct {
    const char* name;
    mode_t mode;
    const char* out;
    const char* err;
  } cases[] = {
      {"an ordinary program", 0755,
       "key_dump 1\ncontext 10 yes\nencrypt_dek 1 0\n", ""},
      {"a set-user-ID program", 04755,
       "key_dump 0\ncontext 10 yes\nlog     Persona does not exist, id 10\n"
       "log encrypt_dek failed \nencrypt_dek 1 -1\n",
       "zul_emulator: secure-execution process, ZUL_EMULATOR_* ignored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.mode & S_ISUID) != 0 && (fs.f_flag & ST_NOSUID) != 0) {
      ADD_FAILURE() << dir << " is mounted nosuid";
      continue;
    }
    // chown clears the set-user-ID bit: the mode comes after it.
    ASSERT_EQ(0, chown(copy.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, chmod(copy.c_str(), c.mode));
    ASSERT_EQ(0, chmod(dir, 0755));
    const ProbeRun run = run_probe(env, {"10", "1"}, copy);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.err, run.err);
  }
  EXPECT_EQ(0, unlink(copy.c_str()));
  EXPECT_EQ(0, rmdir(dir));
}

}  // namespace
