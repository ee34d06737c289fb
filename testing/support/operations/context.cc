// SPDX-License-Identifier: Apache-2.0
// The client context and the kernel-path operations (support/operations.h),
// through the emulated driver.

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/wipe.h"
#include "emulator/emulator.h"
#include "support/bytes.h"
#include "support/operations.h"
#include "support/operations/shared.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace zul_test {
namespace {

// Opens, releases and uses a client context against the emulated driver, each as an operation with
// its own checks. The constructors reset the emulation and then add the persona of this one user,
// and both steps come before a context is opened for it. Run() makes the call and leaves its
// outcome in members, which the check methods read afterwards. KernelPath keeps one context for
// its whole life, while FreeContext needs a new one from Prepare() for each Run(), since Run()
// gives it up.
constexpr int kOperationUser = 5150;

class NewContext : public Operation {
 public:
  NewContext() {
    zul_control::reset();
    EXPECT_TRUE(zul_control::add_persona(kOperationUser));
  }
  // The context is released inside the window, after its fields were read,
  // so that what the call allocated is accounted for.
  bool Run() override {
    _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kOperationUser);
    if (ctx == nullptr) return false;
    fields_ok_ = ctx->userid == kOperationUser && ctx->fd >= 0 &&
                 ctx->ops == &ecdh_ops && ctx->flags == 0;
    descriptors_ = zul_control::open_device_descriptors();
    free_ZUL_CRYPTO(ctx);
    return true;
  }
  void CheckSuccess() override {
    EXPECT_TRUE(fields_ok_);
    EXPECT_EQ(descriptors_, 1);
    EXPECT_EQ(zul_control::open_device_descriptors(), 0);
  }
  void CheckFailure() override {
    EXPECT_EQ(zul_control::open_device_descriptors(), 0);
    EXPECT_EQ(failure_log, std::vector<std::string>{"new_ZUL_CRYPTO failed\n"});
  }

 private:
  bool fields_ok_ = false;
  int descriptors_ = 0;
};

// Releasing a context, which wipes the whole block before it goes back to
// the allocator. The block holds no key today, so its reserved area is
// filled with registered bytes that the scan at release must not find.
class FreeContext : public Operation {
 public:
  FreeContext() : pattern_(material("context reserved area", kReservedLen)) {
    zul_control::reset();
    EXPECT_TRUE(zul_control::add_persona(kOperationUser));
  }
  ~FreeContext() override { free_ZUL_CRYPTO(ctx_); }
  void Prepare() override {
    ctx_ = new_ZUL_CRYPTO(kOperationUser);
    ASSERT_NE(ctx_, nullptr);
    memcpy(ctx_->reserved, pattern_.data(), kReservedLen);
  }
  bool Run() override {
    free_ZUL_CRYPTO(ctx_);
    ctx_ = nullptr;
    return true;
  }
  void CheckSuccess() override {
    EXPECT_EQ(zul_control::open_device_descriptors(), 0);
  }
  void CheckFailure() override { ADD_FAILURE() << "free_ZUL_CRYPTO failed"; }
  void RegisterSecrets() override { secret("context reserved area", pattern_); }

 private:
  // Taken from the struct itself, so the pattern still covers the whole area if the field changes
  // size.
  static constexpr size_t kReservedLen = sizeof(_ZUL_CRYPTO::reserved);
  Bytes pattern_;
  _ZUL_CRYPTO* ctx_ = nullptr;
};

// The kernel-path requests, on one context.
class KernelPath : public Operation {
 public:
  explicit KernelPath(KernelRequest kind)
      : kind_(kind), dek_(plain_key(32, "operation kernel dek")) {
    zul_control::reset();
    EXPECT_TRUE(zul_control::add_persona(kOperationUser));
    ctx_ = new_ZUL_CRYPTO(kOperationUser);
    EXPECT_NE(ctx_, nullptr);
    if (ctx_ != nullptr) {
      _key dek = dek_;
      EXPECT_GE(encrypt_dek(ctx_, &dek, &edek_), 0);
    }
    // The driver refuses a record whose tag does not check out.
    if (kind_ == KernelRequest::kDecryptRefused) edek_.buf[20] ^= 1;
    zul_control::clear_requests();
  }
  ~KernelPath() override { free_ZUL_CRYPTO(ctx_); }
  void Prepare() override {
    fill(out_, 0x44);
    fill(kek_, 0x44);
    dek_in_ = dek_;
    edek_in_ = edek_;
  }
  bool Run() override {
    if (ctx_ == nullptr) return false;
    switch (kind_) {
      case KernelRequest::kEncrypt:
        return encrypt_dek(ctx_, &dek_in_, &out_) >= 0;
      case KernelRequest::kDecrypt:
      case KernelRequest::kDecryptRefused:
        return decrypt_edek(ctx_, &edek_in_, 0, &out_) == 0;
      case KernelRequest::kAvailable:
        return is_kek_available(ctx_, KEK_TYPE_ECDH256_PRIV) == 1;
      case KernelRequest::kGetPrivateKek:
        return zul_drv_get_kek(ctx_->fd, kOperationUser, KEK_TYPE_ECDH256_PRIV,
                               &kek_) == 0;
    }
    return false;
  }
  void CheckSuccess() override {
    switch (kind_) {
      case KernelRequest::kEncrypt: {
        _key back;
        ASSERT_EQ(decrypt_edek(ctx_, &out_, 0, &back), 0);
        EXPECT_EQ(content_or_empty(back), content_or_empty(dek_));
        break;
      }
      case KernelRequest::kDecrypt:
        EXPECT_EQ(content_or_empty(out_), content_or_empty(dek_));
        break;
      case KernelRequest::kDecryptRefused:
        ADD_FAILURE() << "a damaged record was unwrapped";
        break;
      case KernelRequest::kAvailable:
        break;
      case KernelRequest::kGetPrivateKek:
        EXPECT_EQ(content_or_empty(kek_),
                  content_or_empty(record_from<_kek>(zul_control::kek_bytes(
                      kOperationUser, KEK_TYPE_ECDH256_PRIV))));
        break;
    }
  }
  void CheckFailure() override { ADD_FAILURE() << "no allocation expected"; }
  void RegisterSecrets() override {
    secret("DEK", content_or_empty(dek_));
    if (kind_ == KernelRequest::kGetPrivateKek) {
      const Bytes kek =
          zul_control::kek_bytes(kOperationUser, KEK_TYPE_ECDH256_PRIV);
      const _kek k = record_from<_kek>(kek);
      secret("private KEK", k.buf, k.len);
    }
  }
  void WipeOutputs() override {
    zul::wipe_object(dek_in_);
    zul::wipe_object(out_);
    zul::wipe_object(kek_);
  }

 private:
  KernelRequest kind_;
  _ZUL_CRYPTO* ctx_ = nullptr;
  _key dek_, edek_{}, dek_in_, edek_in_, out_;
  _kek kek_;
};

}  // namespace

OperationFactory new_context_operation() { return make<NewContext>(); }

OperationFactory free_context_operation() { return make<FreeContext>(); }

OperationFactory kernel_path_operation(KernelRequest request) {
  return make<KernelPath>(request);
}

}  // namespace zul_test
