// SPDX-License-Identifier: Apache-2.0
// State and answers of the emulated key driver, and its control interface.
// The personas sit behind a reader-writer lock: requests read them (many at
// once, whatever their persona), the control functions change them. One
// mutex guards everything else (the bounded request log, pending
// injections, the key-dump file); a request takes it only while requests are
// recorded or an injection is pending, and only to record and to take the
// injection, never while it answers. The libc entry points are in
// interpose.cc.

#include "emulator/emulator.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "driver/dek_ioctl.h"
#include "emulator/emulator_config.h"
#include "emulator/emulator_internal.h"
#include "emulator/emulator_keys.h"

namespace zul_emulator {
namespace {

constexpr int32_t kFirstKekType = 13;
constexpr int32_t kLastKekType = 16;

struct Persona {
  Persona() { memset(&keys, 0, sizeof(keys)); }
  ~Persona() { keys::cleanse(&keys, sizeof(keys)); }
  Persona(const Persona&) = delete;
  Persona& operator=(const Persona&) = delete;

  bool locked = false;
  keys::PersonaKeys keys;
};

struct Injection {
  bool fail_errno = false;
  int err = 0;
  bool fail_result = false;
  int result = 0;
  int stale_errno = 0;
  bool skip_avail = false;
  bool wrap_type = false;
  int32_t type = 0;
  bool answer = false;
  int answer_result = 0;
  int answer_err = 0;
  std::vector<unsigned char> answer_bytes;
};

struct State {
  // Guards |personas| and every persona's fields. Taken after |mu| when both
  // are held.
  std::shared_mutex personas_mu;
  std::map<int, std::unique_ptr<Persona>> personas;
  // Guards everything below.
  std::mutex mu;
  // Set while |pending| holds an injection (written under |mu|), so that a
  // request without one need not take |mu|.
  std::atomic<bool> any_pending{false};
  std::atomic<bool> recording{true};
  bool key_dump_present = false;
  std::string key_dump;
  std::function<void(int)> key_dump_hook;
  Injection pending;
  // Failures armed by fail_nth: the |nth| request of |code| counted from
  // when it was armed.
  struct NthFailure {
    unsigned long code;
    uint64_t nth;
    int err;
  };
  std::vector<NthFailure> nth_failures;
  size_t count = 0;
  size_t capacity = kDefaultRequestLogCapacity;
  size_t dropped = 0;
  std::deque<Request> requests;
};

std::atomic<bool> g_device_present{true};

// Created on first use and never destroyed, so the entry points work before
// static constructors and after static destructors have run.
State& state() {
  static State* const s = new State();
  return *s;
}

// Arms an injection: |set| writes it into the state under |mu|, and
// |any_pending| tells the next request to take it.
template <typename Set>
void arm(Set set) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  set(s);
  s.any_pending.store(true);
}

// A local copy of a request record, wiped on every path.
template <typename T>
struct Scrubbed {
  Scrubbed() { memset(&value, 0, sizeof(value)); }
  ~Scrubbed() { keys::cleanse(&value, sizeof(value)); }
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
  T value;
};

void forget_request(Request* r) {
  keys::cleanse(r->bytes.data(), r->bytes.size());
}

void forget_requests(std::deque<Request>* requests) {
  for (Request& r : *requests) forget_request(&r);
  requests->clear();
}

// Drops the oldest requests until at most |capacity| are kept.
void trim_requests(State& s) {
  while (s.requests.size() > s.capacity) {
    forget_request(&s.requests.front());
    s.requests.pop_front();
    ++s.dropped;
  }
}

bool is_private_kek(int32_t type) {
  return type == static_cast<int32_t>(KEK_TYPE_DH_PRIV) ||
         type == static_cast<int32_t>(KEK_TYPE_ECDH256_PRIV);
}

bool is_kek_type(int32_t type) {
  return type >= kFirstKekType && type <= kLastKekType;
}

// Size of the request record of |code|; 0 for an unknown code.
size_t record_size(unsigned long code) {
  switch (code) {
    case zul::DEK_GET_KEK:
      return sizeof(zul::dek_arg_get_kek);
    case zul::DEK_ENCRYPT_DEK:
    case zul::DEK_DECRYPT_DEK:
      return sizeof(zul::dek_arg_crypt_dek);
    case zul::DEK_IS_KEK_AVAIL:
      return sizeof(zul::dek_arg_is_kek_avail);
    default:
      return 0;
  }
}

// Associated data of a wrapped record: persona id and type, little-endian.
void wrap_aad(int32_t userid, uint32_t type, unsigned char aad[8]) {
  const uint32_t id = static_cast<uint32_t>(userid);
  for (int i = 0; i < 4; ++i) {
    aad[i] = static_cast<unsigned char>(id >> (8 * i));
    aad[4 + i] = static_cast<unsigned char>(type >> (8 * i));
  }
}

// The answers below work on a copy of the request record and return 0 or
// the errno value; the caller copies the record back on 0 only.

int get_kek(const Persona& p, zul::dek_arg_get_kek* rec) {
  if (!is_kek_type(rec->kek_type)) return EINVAL;
  if (p.locked && is_private_kek(rec->kek_type)) return EACCES;
  rec->kek = p.keys.keks[rec->kek_type - kFirstKekType];
  return 0;
}

int is_kek_avail(const Persona& p, zul::dek_arg_is_kek_avail* rec) {
  const bool avail = is_kek_type(rec->kek_type) &&
                     !(p.locked && is_private_kek(rec->kek_type));
  rec->avail = avail ? 1 : 0;
  return 0;
}

int wrap(const Persona& p, const Injection& inj, zul::dek_arg_crypt_dek* rec) {
  if (p.locked) return EIO;
  const uint32_t n = rec->dek.len;
  if (n == 0 || n > kMaxWrappableDekLen) return EINVAL;
  const uint32_t type =
      static_cast<uint32_t>(inj.wrap_type ? inj.type : kWrappedDekType);
  unsigned char aad[8];
  wrap_aad(rec->userid, type, aad);
  Scrubbed<_key> edek;
  if (!keys::seal(p.keys.sym, aad, sizeof(aad), rec->dek.buf, n,
                  edek.value.buf)) {
    return ENOMEM;
  }
  edek.value.type = type;
  edek.value.len = n + kWrapOverhead;
  rec->edek = edek.value;
  return 0;
}

int unwrap(const Persona& p, zul::dek_arg_crypt_dek* rec) {
  if (p.locked) return EACCES;
  const uint32_t len = rec->edek.len;
  if (len < kWrapOverhead + 1 || len > DEK_MAXLEN) return EINVAL;
  unsigned char aad[8];
  wrap_aad(rec->userid, rec->edek.type, aad);
  Scrubbed<_key> dek;
  if (!keys::unseal(p.keys.sym, aad, sizeof(aad), rec->edek.buf, len,
                    dek.value.buf)) {
    return EBADMSG;
  }
  dek.value.type = rec->edek.type;
  dek.value.len = len - kWrapOverhead;
  rec->dek = dek.value;
  return 0;
}

// Copies the record at |arg| in, finds its persona, runs |answer| and copies
// the record back when it succeeds.
template <typename Record, typename Answer>
int serve(State& s, void* arg, Answer answer) {
  Scrubbed<Record> rec;
  memcpy(&rec.value, arg, sizeof(Record));
  std::shared_lock<std::shared_mutex> personas(s.personas_mu);
  const auto it = s.personas.find(rec.value.userid);
  if (it == s.personas.end()) return ENOENT;
  const int err = answer(*it->second, &rec.value);
  if (err == 0) memcpy(arg, &rec.value, sizeof(Record));
  return err;
}

int answer(State& s, const Injection& inj, unsigned long code, void* arg) {
  if (record_size(code) == 0) return ENOTTY;
  if (arg == nullptr) return EFAULT;
  switch (code) {
    case zul::DEK_GET_KEK:
      return serve<zul::dek_arg_get_kek>(s, arg, get_kek);
    case zul::DEK_ENCRYPT_DEK:
      return serve<zul::dek_arg_crypt_dek>(
          s, arg, [&inj](const Persona& p, zul::dek_arg_crypt_dek* rec) {
            return wrap(p, inj, rec);
          });
    case zul::DEK_DECRYPT_DEK:
      return serve<zul::dek_arg_crypt_dek>(s, arg, unwrap);
    case zul::DEK_IS_KEK_AVAIL:
      if (inj.skip_avail) return 0;
      return serve<zul::dek_arg_is_kek_avail>(s, arg, is_kek_avail);
    default:
      return ENOTTY;
  }
}

void record(State& s, unsigned long code, const void* arg) {
  ++s.count;
  if (s.capacity == 0) {
    ++s.dropped;
    return;
  }
  Request r;
  r.code = code;
  r.address = arg;
  const size_t size = record_size(code);
  if (size != 0 && arg != nullptr) {
    const unsigned char* p = static_cast<const unsigned char*>(arg);
    r.bytes.assign(p, p + size);
  }
  s.requests.push_back(std::move(r));
  trim_requests(s);
}

// Counts a request of |code| against the failures armed by fail_nth; true
// with |*err| set when one of them falls due (it is then used up).
bool nth_failure_due(State& s, unsigned long code, int* err) {
  bool due = false;
  for (auto it = s.nth_failures.begin(); it != s.nth_failures.end();) {
    if (it->code != code) {
      ++it;
      continue;
    }
    if (--it->nth == 0) {
      if (!due) {
        due = true;
        *err = it->err;
      }
      it = s.nth_failures.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

Persona* find(State& s, int userid) {
  const auto it = s.personas.find(userid);
  return it == s.personas.end() ? nullptr : it->second.get();
}

}  // namespace

namespace internal {

bool device_present() { return g_device_present.load(); }

int device_ioctl(unsigned long code, void* arg) {
  State& s = state();
  int result = 0;
  int err = 0;
  try {
    Injection inj;
    if (s.recording.load() || s.any_pending.load()) {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.recording.load()) record(s, code, arg);
      if (s.any_pending.load()) {
        inj = std::move(s.pending);
        s.pending = Injection();
        s.any_pending.store(false);
      }
      if (!s.nth_failures.empty()) {
        int nth_err = 0;
        if (nth_failure_due(s, code, &nth_err) && !inj.fail_errno &&
            !inj.fail_result && !inj.answer) {
          inj.fail_errno = true;
          inj.err = nth_err;
        }
        if (!s.nth_failures.empty()) s.any_pending.store(true);
      }
    }
    if (inj.fail_errno) {
      result = -1;
      err = inj.err;
    } else if (inj.fail_result) {
      result = inj.result;
      err = inj.stale_errno;
    } else if (inj.answer) {
      const size_t n = std::min(inj.answer_bytes.size(), record_size(code));
      if (arg != nullptr && n > 0) memcpy(arg, inj.answer_bytes.data(), n);
      result = inj.answer_result;
      err = result != 0 ? inj.answer_err : 0;
    } else {
      err = answer(s, inj, code, arg);
      result = err == 0 ? 0 : -1;
    }
  } catch (const std::bad_alloc&) {
    result = -1;
    err = ENOMEM;
  }
  if (result != 0) errno = err;
  return result;
}

bool key_dump_content(std::string* content) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  content->assign(s.key_dump_present ? s.key_dump : std::string());
  return s.key_dump_present;
}

void key_dump_opened(int fd) {
  State& s = state();
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    hook = s.key_dump_hook;
  }
  if (hook) hook(fd);
}

}  // namespace internal

}  // namespace zul_emulator

// The driver-control interface (driver_control.h), on the state above.
namespace zul_control {

// NOLINTNEXTLINE(google-build-using-namespace): the emulator's own state
using namespace zul_emulator;

void reset() {
  State& s = state();
  {
    std::unique_lock<std::shared_mutex> personas(s.personas_mu);
    s.personas.clear();
  }
  std::lock_guard<std::mutex> lock(s.mu);
  s.recording.store(true);
  s.any_pending.store(false);
  s.key_dump_present = false;
  s.key_dump.clear();
  s.key_dump_hook = nullptr;
  s.pending = Injection();
  s.nth_failures.clear();
  s.count = 0;
  s.dropped = 0;
  s.capacity = kDefaultRequestLogCapacity;
  forget_requests(&s.requests);
  g_device_present.store(true);
}

bool add_persona(int userid) {
  State& s = state();
  {
    std::shared_lock<std::shared_mutex> personas(s.personas_mu);
    if (find(s, userid) != nullptr) return false;
  }
  // Key generation takes a while: done outside the lock.
  std::unique_ptr<Persona> persona(new Persona());
  if (!keys::generate(&persona->keys)) return false;
  std::unique_lock<std::shared_mutex> personas(s.personas_mu);
  return s.personas.emplace(userid, std::move(persona)).second;
}

void remove_persona(int userid) {
  State& s = state();
  std::unique_lock<std::shared_mutex> personas(s.personas_mu);
  s.personas.erase(userid);
}

void lock(int userid) {
  State& s = state();
  std::unique_lock<std::shared_mutex> personas(s.personas_mu);
  if (Persona* p = find(s, userid)) p->locked = true;
}

void unlock(int userid) {
  State& s = state();
  std::unique_lock<std::shared_mutex> personas(s.personas_mu);
  if (Persona* p = find(s, userid)) p->locked = false;
}

std::vector<unsigned char> kek_bytes(int userid, int type) {
  std::vector<unsigned char> bytes(sizeof(_kek), 0);
  State& s = state();
  std::shared_lock<std::shared_mutex> personas(s.personas_mu);
  const Persona* p = find(s, userid);
  if (p != nullptr && is_kek_type(type)) {
    memcpy(bytes.data(), &p->keys.keks[type - kFirstKekType], sizeof(_kek));
  }
  return bytes;
}

void set_device_present(bool present) { g_device_present.store(present); }

int open_device_descriptors() { return internal::device_descriptor_count(); }

void set_key_dump(const std::string& content) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.key_dump_present = true;
  s.key_dump = content;
}

void remove_key_dump() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.key_dump_present = false;
  s.key_dump.clear();
}

void on_key_dump_open(std::function<void(int fd)> hook) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.key_dump_hook = std::move(hook);
}

void fail_next_errno(int err) {
  arm([&](State& s) {
    s.pending.fail_errno = true;
    s.pending.err = err;
  });
}

void fail_next_result(int result, int stale_errno) {
  arm([&](State& s) {
    s.pending.fail_result = true;
    s.pending.result = result;
    s.pending.stale_errno = stale_errno;
  });
}

void succeed_without_avail_next() {
  arm([](State& s) { s.pending.skip_avail = true; });
}

void wrap_type_next(int32_t type) {
  arm([&](State& s) {
    s.pending.wrap_type = true;
    s.pending.type = type;
  });
}

void answer_next(int result, int err, const std::vector<unsigned char>& bytes) {
  arm([&](State& s) {
    s.pending.answer = true;
    s.pending.answer_result = result;
    s.pending.answer_err = err;
    s.pending.answer_bytes = bytes;
  });
}

size_t request_count() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.count;
}

std::vector<Request> requests() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return std::vector<Request>(s.requests.begin(), s.requests.end());
}

size_t dropped_requests() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.dropped;
}

size_t request_log_capacity() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.capacity;
}

void set_request_log_capacity(size_t capacity) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.capacity = capacity;
  trim_requests(s);
}

void record_requests(bool on) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.recording.store(on);
}

void clear_requests() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.count = 0;
  s.dropped = 0;
  forget_requests(&s.requests);
}

const char* unsupported(Feature) { return nullptr; }

}  // namespace zul_control

namespace zul_emulator {

void fail_nth(unsigned long code, uint64_t nth, int err) {
  if (nth == 0) return;
  arm([&](State& s) {
    s.nth_failures.push_back(State::NthFailure{code, nth, err});
  });
}

}  // namespace zul_emulator
