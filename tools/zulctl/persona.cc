// SPDX-License-Identifier: Apache-2.0
//
// zulctl persona: what the system does with a persona's keys, from the
// command line, through the kernel driver's provisioning device
// /dev/dek_persona (root only; docs/driver.md). add makes a persona's keys
// with the library, writes them to a keys file (the system's copy, which
// it keeps to unlock with; nothing installed is ever read back from the
// driver) and installs them; lock takes the symmetric key and the private
// KEKs away again; unlock installs them from the keys file; remove removes
// the persona.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "output.h"
#include "uapi/dek_req.h"
#include "zulctl.h"

namespace zulctl {
namespace {

const char kPersonaDevice[] = "/dev/dek_persona";

static_assert(sizeof(dek_persona_keys) == DEK_PERSONA_KEYS_SIZE,
              "the keys record");
static_assert(sizeof(dek_kek) == sizeof(_kek), "a KEK record");

std::string persona_words(int persona) {
  return "persona " + std::to_string(static_cast<uint32_t>(persona));
}

// The reason a request on the provisioning device failed with |err|.
std::string reason(unsigned long code, int err) {
  switch (err) {
    case ENOENT:
      return "no such persona";
    case EEXIST:
      return "the persona exists already";
    case ENOSPC:
      return "the driver holds as many personas as it can";
    case EALREADY:
      return "the persona is not locked";
    case EINVAL:
      return code == DEK_PERSONA_UNLOCK
                 ? "the keys file's public KEKs are not the persona's"
                 : "the driver refuses the keys";
    default:
      return strerror(err);
  }
}

// One request on the provisioning device; fails with the reason.
void persona_request(unsigned long code, void* arg, int persona) {
  const int fd = open(kPersonaDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    fail(kPersonaDevice, "",
         std::string("cannot open the provisioning device: ") + strerror(err) +
             (err == EPERM || err == EACCES ? " (it takes root)" : ""));
  }
  const int rc = ioctl(fd, code, arg);
  const int err = errno;
  (void)close(fd);
  if (rc != 0)
    fail(kPersonaDevice, "", persona_words(persona) + ": " + reason(code, err));
}

// The keys file: the record as the driver takes it, exactly.
void read_keys(const std::string& path, int persona, dek_persona_keys* keys) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail(path, "file", strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(sizeof(*keys))) {
    (void)close(fd);
    fail(path, "size",
         "a keys file is a regular file of " + std::to_string(sizeof(*keys)) +
             " bytes (zulctl persona add writes one)");
  }
  const ssize_t n = read(fd, keys, sizeof(*keys));
  (void)close(fd);
  if (n != static_cast<ssize_t>(sizeof(*keys))) {
    fail(path, "file", "cannot read the keys");
  }
  if (keys->userid != persona) {
    fail(path, "userid",
         "the keys of " + persona_words(keys->userid) + ", not of " +
             persona_words(persona));
  }
}

// Fresh keys of the library's making: the symmetric key from generate_dek,
// a DH group-14 pair (13, 14) and a P-256 pair (15, 16).
void make_keys(int persona, dek_persona_keys* keys) {
  memset(keys, 0, sizeof(*keys));
  keys->userid = persona;
  Secret<_key> sym;
  if (generate_dek(sym.get()) != 0 || sym.get()->len != sizeof(keys->sym)) {
    fail("persona add", "", "the library could not make a symmetric key");
  }
  memcpy(keys->sym, sym.get()->buf, sizeof(keys->sym));
  Secret<_kek> pub, priv;
  if (dh_GenKeyPair(pub.get(), priv.get()) != 0) {
    fail("persona add", "", "the library could not make a DH pair");
  }
  memcpy(&keys->keks[0], pub.get(), sizeof(_kek));
  memcpy(&keys->keks[1], priv.get(), sizeof(_kek));
  if (ecdh_GenKeyPair(pub.get(), priv.get()) != 0) {
    fail("persona add", "", "the library could not make a P-256 pair");
  }
  memcpy(&keys->keks[2], pub.get(), sizeof(_kek));
  memcpy(&keys->keks[3], priv.get(), sizeof(_kek));
}

Common persona_common(const Args& args) {
  Common common;
  common.force = args.has("--force");
  common.quiet = args.has("--quiet");
  return common;
}

}  // namespace

int cmd_persona(const std::vector<std::string>& argv) {
  Args args("persona", argv);
  if (args.operands().empty()) {
    usage_error("persona", "an action: add, lock, unlock or remove");
  }
  const std::string& action = args.operands()[0];
  const int persona = persona_of(args);
  const Common common = persona_common(args);
  if (action == "add" || action == "unlock") {
    args.expect_operands(2, 2, "[--persona N] " + action + " KEYS");
    const std::string& path = args.operands()[1];
    Secret<dek_persona_keys> keys;
    if (action == "add") {
      Output out(path, common, true);
      make_keys(persona, keys.get());
      out.stage(keys.get(), sizeof(dek_persona_keys));
      // The copy is kept before the driver has the keys: an add that fails
      // leaves it unpublished, an add that succeeds has one to unlock with.
      persona_request(DEK_PERSONA_ADD, keys.get(), persona);
      try {
        out.publish();
      } catch (...) {
        // Keys nobody keeps would lock the persona for good: take it out.
        int32_t id = persona;
        const int fd = open(kPersonaDevice, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
          (void)ioctl(fd, DEK_PERSONA_REMOVE, &id);
          (void)close(fd);
        }
        throw;
      }
      report_line(common, persona_words(persona) + " added; its keys are in " +
                              printable(path));
    } else {
      read_keys(path, persona, keys.get());
      persona_request(DEK_PERSONA_UNLOCK, keys.get(), persona);
      report_line(common, persona_words(persona) + " unlocked");
    }
    return kOk;
  }
  if (action == "lock" || action == "remove") {
    args.expect_operands(1, 1, "[--persona N] " + action);
    int32_t id = persona;
    persona_request(action == "lock" ? DEK_PERSONA_LOCK : DEK_PERSONA_REMOVE,
                    &id, persona);
    report_line(common, persona_words(persona) +
                            (action == "lock" ? " locked" : " removed"));
    return kOk;
  }
  usage_error("persona",
              "unknown action '" + action + "' (add, lock, unlock or remove)");
}

}  // namespace zulctl
