// SPDX-License-Identifier: Apache-2.0
// Random request records against the dek_req kernel module, checked against
// a model of the documented behaviour (docs/driver.md): each record is
// built from random bytes with fields pushed towards the boundaries, sits
// between guard bytes in a buffer filled with a pattern, and after the
// ioctl
// - the guard bytes are unchanged (nothing written outside the record);
// - a refused record is unchanged and errno is the one the model predicts;
// - an answer whose copy back faults (the record runs into a read-only
//   page) is EFAULT with the part of the record before the fault zeroed;
// - an answered record has exactly the documented layout: the in fields as
//   sent, the out fields as the persona's keys say, every byte behind a
//   length zero.
// One thread, many threads sharing one descriptor, and several processes.
// ZUL_KMOD_RECORDS sets the number of records of each test (default
// 20000), ZUL_KMOD_SEED the seed (default 1).

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "support/bytes.h"
#include "support/driver_fixture.h"
#include "uapi/dek_req.h"

namespace {

using zul_test::all_zero;
using zul_test::Bytes;

constexpr size_t kGuard = 64;
constexpr uint32_t kPoolSize = 16;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 10) : fallback;
}

// What one worker knows of the personas it drives.
struct Persona {
  int32_t id = 0;
  bool locked = false;
  dek_kek keks[DEK_KEK_TYPES] = {};
  // Records the module wrapped, with the DEK each holds.
  std::vector<dek_key> wrapped;
  std::vector<dek_key> plain;
};

struct Tally {
  uint64_t requests = 0;
  uint64_t answered = 0;
  uint64_t failures = 0;
  std::string first_failure;

  void fail(const std::string& what) {
    if (failures++ == 0) first_failure = what;
  }
  // Counts |t| in too; the first failure is the first of the tallies added.
  void add(const Tally& t) {
    requests += t.requests;
    answered += t.answered;
    if (failures == 0 && t.failures != 0) first_failure = t.first_failure;
    failures += t.failures;
  }
};

// The requests the module serves, with the size of each one's record as
// docs/driver.md gives it and how often the workers send it (in percent;
// the rest are codes it does not serve).
struct Served {
  unsigned long code;
  size_t size;
  uint32_t percent;
};
constexpr Served kServed[] = {
    {DEK_GET_KEK, 532, 24},
    {DEK_ENCRYPT_DEK, 820, 24},
    {DEK_DECRYPT_DEK, 820, 24},
    {DEK_IS_KEK_AVAIL, 12, 22},
};

// The size of the record of |code|; 0 for a code the module does not serve.
size_t record_size(unsigned long code) {
  for (const Served& q : kServed) {
    if (q.code == code) return q.size;
  }
  return 0;
}

class Worker {
 public:
  Worker(int fd, uint64_t seed, std::vector<Persona>* personas)
      : fd_(fd), rng_(seed), personas_(personas) {
    // A page the record may run into: touching it faults.
    void* m = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      edge_ = static_cast<unsigned char*>(m);
      if (mprotect(edge_ + kPage, kPage, PROT_NONE) != 0) {
        munmap(edge_, 2 * kPage);
        edge_ = nullptr;
      }
    }
    // A page the record may run into that reads but takes no writes.
    m = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) ro_edge_ = static_cast<unsigned char*>(m);
  }
  ~Worker() {
    if (edge_ != nullptr) munmap(edge_, 2 * kPage);
    if (ro_edge_ != nullptr) munmap(ro_edge_, 2 * kPage);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run(uint64_t count, Tally* tally) {
    for (uint64_t i = 0; i < count && tally->failures < 20; ++i) {
      if (i % 512 == 511) toggle_a_lock();
      one_request(tally);
    }
  }

 private:
  static constexpr size_t kPage = 4096;

  uint32_t below(uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_);
  }
  uint32_t any32() { return static_cast<uint32_t>(rng_()); }
  bool chance(uint32_t percent) { return below(100) < percent; }

  void toggle_a_lock() {
    Persona& p = (*personas_)[below(static_cast<uint32_t>(personas_->size()))];
    p.locked = !p.locked;
    if (p.locked) {
      zul_control::lock(p.id);
    } else {
      zul_control::unlock(p.id);
    }
  }

  Persona* persona_of(int32_t id) {
    for (Persona& p : *personas_) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }

  int32_t pick_userid() {
    if (chance(85)) {
      return (*personas_)[below(static_cast<uint32_t>(personas_->size()))].id;
    }
    const int32_t odd[] = {0, -1, INT32_MIN, INT32_MAX,
                           static_cast<int32_t>(any32())};
    return odd[below(5)];
  }

  int32_t pick_kek_type() {
    if (chance(80)) return static_cast<int32_t>(13 + below(4));
    const int32_t odd[] = {0, 12, 17, -13, static_cast<int32_t>(any32())};
    return odd[below(5)];
  }

  uint32_t pick_len(uint32_t max_ok) {
    switch (below(8)) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return max_ok;
      case 3:
        return max_ok + 1;
      case 4:
        return DEK_KEY_MAXLEN + below(3);
      case 5:
        return any32();
      default:
        return 1 + below(max_ok);
    }
  }

  unsigned long pick_code() {
    uint32_t r = below(100);
    for (const Served& q : kServed) {
      if (r < q.percent) return q.code;
      r -= q.percent;
    }
    // The same numbers with another size, direction or type letter, and
    // anything at all.
    const unsigned long odd[] = {0x43347702UL, 0xC0047703UL, 0x40047809UL,
                                 0x4004770AUL, 0x00007702UL, 0x80047702UL,
                                 any32()};
    return odd[below(7)];
  }

  // Fills the record for |code|; returns the errno the model expects (0:
  // answered) and, for a decrypt of a pool record, its DEK in |expect_dek|.
  int build(unsigned long code, unsigned char* rec, size_t size,
            dek_key* expect_dek) {
    for (size_t i = 0; i < size; ++i)
      rec[i] = static_cast<unsigned char>(rng_());
    if (size == 0) return ENOTTY;
    const int32_t userid = pick_userid();
    memcpy(rec, &userid, 4);
    Persona* p = persona_of(userid);
    switch (code) {
      case DEK_GET_KEK: {
        auto* r = reinterpret_cast<dek_arg_get_kek*>(rec);
        r->kek_type = pick_kek_type();
        if (p == nullptr) return ENOENT;
        if (r->kek_type < 13 || r->kek_type > 16) return EINVAL;
        if (p->locked && (r->kek_type == 14 || r->kek_type == 16)) {
          return EACCES;
        }
        return 0;
      }
      case DEK_IS_KEK_AVAIL: {
        auto* r = reinterpret_cast<dek_arg_is_kek_avail*>(rec);
        r->kek_type = pick_kek_type();
        if (chance(50)) r->avail = 0;
        return p == nullptr ? ENOENT : 0;
      }
      case DEK_ENCRYPT_DEK: {
        auto* r = reinterpret_cast<dek_arg_crypt_dek*>(rec);
        r->dek.len = pick_len(DEK_MAX_WRAPPABLE_LEN);
        if (p == nullptr) return ENOENT;
        if (p->locked) return EIO;
        if (r->dek.len == 0 || r->dek.len > DEK_MAX_WRAPPABLE_LEN) {
          return EINVAL;
        }
        return 0;
      }
      default: {  // DEK_DECRYPT_DEK
        auto* r = reinterpret_cast<dek_arg_crypt_dek*>(rec);
        bool pristine = false;
        if (p != nullptr && !p->wrapped.empty() && chance(70)) {
          const uint32_t k = below(static_cast<uint32_t>(p->wrapped.size()));
          r->edek = p->wrapped[k];
          *expect_dek = p->plain[k];
          pristine = true;
          switch (below(6)) {
            case 0:
              r->edek.buf[below(r->edek.len)] ^=
                  static_cast<unsigned char>(1u << below(8));
              pristine = false;
              break;
            case 1:
              r->edek.type ^= 1u << below(32);
              pristine = false;
              break;
            case 2:
              r->edek.len += chance(50) ? 1 : -1;
              pristine = false;
              break;
            default:
              // Bytes behind len carry nothing.
              if (r->edek.len < DEK_KEY_MAXLEN) {
                r->edek
                    .buf[r->edek.len + below(DEK_KEY_MAXLEN - r->edek.len)] ^=
                    0xFF;
              }
              break;
          }
        } else {
          r->edek.len = pick_len(DEK_KEY_MAXLEN);
        }
        if (p == nullptr) return ENOENT;
        if (p->locked) return EACCES;
        if (r->edek.len < DEK_WRAP_OVERHEAD + 1 ||
            r->edek.len > DEK_KEY_MAXLEN) {
          return EINVAL;
        }
        // Random bytes authenticate with probability 2^-128.
        return pristine ? 0 : EBADMSG;
      }
    }
  }

  // Checks an answered record against what was sent.
  std::string check_answer(unsigned long code, const unsigned char* sent,
                           const unsigned char* got,
                           const dek_key& expect_dek) {
    int32_t userid;
    memcpy(&userid, sent, 4);
    Persona* p = persona_of(userid);
    if (memcmp(sent, got, 4) != 0) return "userid changed";
    switch (code) {
      case DEK_GET_KEK: {
        const auto* s = reinterpret_cast<const dek_arg_get_kek*>(sent);
        const auto* g = reinterpret_cast<const dek_arg_get_kek*>(got);
        if (g->kek_type != s->kek_type) return "kek_type changed";
        if (memcmp(&g->kek, &p->keks[s->kek_type - 13], sizeof(g->kek)) != 0) {
          return "not the persona's KEK";
        }
        return "";
      }
      case DEK_IS_KEK_AVAIL: {
        const auto* s = reinterpret_cast<const dek_arg_is_kek_avail*>(sent);
        const auto* g = reinterpret_cast<const dek_arg_is_kek_avail*>(got);
        const bool is_kek = s->kek_type >= 13 && s->kek_type <= 16;
        const bool priv = s->kek_type == 14 || s->kek_type == 16;
        const int32_t want = is_kek && !(p->locked && priv) ? 1 : 0;
        if (g->kek_type != s->kek_type) return "kek_type changed";
        if (g->avail != want) return "avail " + std::to_string(g->avail);
        return "";
      }
      case DEK_ENCRYPT_DEK: {
        const auto* s = reinterpret_cast<const dek_arg_crypt_dek*>(sent);
        const auto* g = reinterpret_cast<const dek_arg_crypt_dek*>(got);
        if (memcmp(&s->dek, &g->dek, sizeof(dek_key)) != 0) {
          return "dek changed";
        }
        if (g->edek.type != DEK_WRAPPED_TYPE) return "wrapped type";
        if (g->edek.len != s->dek.len + DEK_WRAP_OVERHEAD) return "wrapped len";
        if (!all_zero(g->edek.buf + g->edek.len,
                      DEK_KEY_MAXLEN - g->edek.len)) {
          return "bytes behind the wrapped record";
        }
        dek_key plain{};
        plain.type = s->dek.type;
        plain.len = s->dek.len;
        memcpy(plain.buf, s->dek.buf, s->dek.len);
        if (p->wrapped.size() < kPoolSize) {
          p->wrapped.push_back(g->edek);
          p->plain.push_back(plain);
        } else {
          const uint32_t k = below(kPoolSize);
          p->wrapped[k] = g->edek;
          p->plain[k] = plain;
        }
        return "";
      }
      default: {
        const auto* s = reinterpret_cast<const dek_arg_crypt_dek*>(sent);
        const auto* g = reinterpret_cast<const dek_arg_crypt_dek*>(got);
        if (memcmp(&s->edek, &g->edek, sizeof(dek_key)) != 0) {
          return "edek changed";
        }
        if (g->dek.type != s->edek.type) return "unwrapped type";
        if (g->dek.len != expect_dek.len ||
            memcmp(g->dek.buf, expect_dek.buf, expect_dek.len) != 0) {
          return "unwrapped DEK";
        }
        if (!all_zero(g->dek.buf + g->dek.len, DEK_KEY_MAXLEN - g->dek.len)) {
          return "bytes behind the unwrapped DEK";
        }
        return "";
      }
    }
  }

  void one_request(Tally* tally) {
    const unsigned long code = pick_code();
    const size_t size = record_size(code);
    // The record lives between guards, at a random alignment.
    unsigned char buffer[kGuard + DEK_MAX_RECORD_SIZE + 8 + kGuard];
    const unsigned char fill = static_cast<unsigned char>(rng_());
    memset(buffer, fill, sizeof(buffer));
    unsigned char* rec = buffer + kGuard + below(8);
    dek_key expect_dek{};
    int want = build(code, rec, size, &expect_dek);
    const std::string name =
        "code " + std::to_string(code) + " size " + std::to_string(size);

    // Now and then the record runs into a page that faults, or is null.
    unsigned char* arg = rec;
    size_t writable = 0;  // of a record before the read-only page
    bool ro_answered = false;
    const uint32_t where = below(200);
    if (size != 0 && where == 0) {
      arg = nullptr;
      want = EFAULT;
    } else if (size != 0 && where == 1 && edge_ != nullptr) {
      arg = edge_ + kPage - size + 1 + below(static_cast<uint32_t>(size) - 1);
      const size_t in_page = static_cast<size_t>(edge_ + kPage - arg);
      memcpy(arg, rec, in_page);
      want = EFAULT;
    } else if (size != 0 && where == 2 && ro_edge_ != nullptr) {
      writable = 1 + below(static_cast<uint32_t>(size) - 1);
      arg = ro_edge_ + kPage - writable;
      if (mprotect(ro_edge_ + kPage, kPage, PROT_READ | PROT_WRITE) != 0) {
        tally->fail("mprotect");
        return;
      }
      memcpy(arg, rec, size);
      (void)mprotect(ro_edge_ + kPage, kPage, PROT_READ);
      ro_answered = want == 0;
      if (ro_answered) want = EFAULT;
    }
    const Bytes before(buffer, buffer + sizeof(buffer));
    const Bytes edge_before =
        edge_ != nullptr ? Bytes(edge_, edge_ + kPage) : Bytes();

    errno = 0;
    const int rc = ioctl(fd_, code, arg);
    const int err = rc == 0 ? 0 : errno;
    ++tally->requests;

    if (rc != 0 && rc != -1) {
      tally->fail(name + ": result " + std::to_string(rc));
      return;
    }
    if (edge_ != nullptr && Bytes(edge_, edge_ + kPage) != edge_before) {
      tally->fail(name + ": bytes written next to a faulting page");
      return;
    }
    if (err != want) {
      tally->fail(name + ": errno " + std::to_string(err) + ", model " +
                  std::to_string(want));
      return;
    }
    if (writable != 0) {
      // Answered: the part that takes writes is zero; refused: unchanged.
      if (ro_answered ? !all_zero(arg, writable)
                      : memcmp(arg, rec, writable) != 0) {
        tally->fail(name + ": record before a read-only page " +
                    (ro_answered ? "not cleared" : "written"));
      }
      return;
    }
    const size_t at = static_cast<size_t>(rec - buffer);
    if (memcmp(buffer, before.data(), at) != 0 ||
        memcmp(rec + size, before.data() + at + size,
               sizeof(buffer) - at - size) != 0) {
      tally->fail(name + ": guard bytes written");
      return;
    }
    if (err != 0) {
      if (memcmp(rec, before.data() + at, size) != 0) {
        tally->fail(name + ": refused record written");
      }
      return;
    }
    ++tally->answered;
    const std::string wrong =
        check_answer(code, before.data() + at, rec, expect_dek);
    if (!wrong.empty()) tally->fail(name + ": " + wrong);
  }

  int fd_;
  std::mt19937_64 rng_;
  std::vector<Persona>* personas_;
  unsigned char* edge_ = nullptr;
  unsigned char* ro_edge_ = nullptr;
};

// Creates |n| personas from |first| on, with their KEKs as the module hands
// them out.
std::vector<Persona> make_personas(int32_t first, int n) {
  std::vector<Persona> out;
  for (int i = 0; i < n; ++i) {
    Persona p;
    p.id = first + i;
    EXPECT_TRUE(zul_control::add_persona(p.id));
    for (int t = 0; t < DEK_KEK_TYPES; ++t) {
      const Bytes k = zul_control::kek_bytes(p.id, 13 + t);
      memcpy(&p.keks[t], k.data(), sizeof(dek_kek));
    }
    out.push_back(std::move(p));
  }
  return out;
}

// |groups| groups of two personas, one for each worker: group g has the ids
// from |first| + 10 g on.
std::vector<std::vector<Persona>> persona_groups(int groups, int32_t first) {
  std::vector<std::vector<Persona>> out;
  out.reserve(static_cast<size_t>(groups));
  for (int g = 0; g < groups; ++g) {
    out.push_back(make_personas(first + 10 * g, 2));
  }
  return out;
}

// No persona of the fixture's: each test makes those it drives.
class RandomRecords : public zul_test::DeviceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    records_ = env_number("ZUL_KMOD_RECORDS", 20000);
    seed_ = env_number("ZUL_KMOD_SEED", 1);
  }

  static void report(const char* what, const Tally& t) {
    printf("%s: %llu requests, %llu answered, %llu refused\n", what,
           static_cast<unsigned long long>(t.requests),
           static_cast<unsigned long long>(t.answered),
           static_cast<unsigned long long>(t.requests - t.answered));
  }

  uint64_t records_ = 0;
  uint64_t seed_ = 0;
};

TEST_F(RandomRecords, OneThread) {
  std::vector<Persona> personas = make_personas(100, 3);
  Worker worker(fd_, seed_, &personas);
  Tally tally;
  worker.run(records_, &tally);
  report("one thread", tally);
  EXPECT_EQ(0u, tally.failures) << tally.first_failure;
  EXPECT_GT(tally.answered, tally.requests / 10);
}

// Threads share one descriptor; each drives (and locks) its own personas.
TEST_F(RandomRecords, ThreadsOnOneDescriptor) {
  constexpr int kThreads = 4;
  std::vector<std::vector<Persona>> personas = persona_groups(kThreads, 200);
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Worker worker(fd_, seed_ * 1000 + static_cast<uint64_t>(t), &personas[t]);
      worker.run(records_ / kThreads, &tallies[t]);
    });
  }
  for (std::thread& th : threads) th.join();
  Tally all;
  for (const Tally& t : tallies) all.add(t);
  report("threads on one descriptor", all);
  EXPECT_EQ(0u, all.failures) << all.first_failure;
}

// Processes with descriptors of their own, each driving its own personas.
TEST_F(RandomRecords, SeveralProcesses) {
  constexpr int kProcesses = 3;
  std::vector<std::vector<Persona>> personas = persona_groups(kProcesses, 300);
  std::vector<pid_t> children;
  for (int c = 0; c < kProcesses; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(zul_test::kDriverDevice, O_RDWR | O_CLOEXEC);
      if (fd < 0) _exit(2);
      Worker worker(fd, seed_ * 7919 + static_cast<uint64_t>(c), &personas[c]);
      Tally tally;
      worker.run(records_ / kProcesses, &tally);
      if (tally.failures != 0) {
        // The child ends with its verdict either way.
        (void)fprintf(stderr, "process %d: %s\n", c,
                      tally.first_failure.c_str());
      }
      report("one process", tally);
      (void)fflush(stdout);  // the parent reads the child's exit status
      _exit(tally.failures == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
}

}  // namespace
