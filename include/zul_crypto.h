// SPDX-License-Identifier: Apache-2.0
// libzul_crypto: key operations of per-user file encryption.
//
// Every key travels in a fixed-size record owned by the caller. Records are
// stored for years, so their layouts below are wire formats: field order,
// widths, offsets and total sizes never change. Integer fields are 32-bit
// little-endian; length fields are compared as unsigned numbers.
//
// Results: 0 for success and -1 for failure unless a function says otherwise.
// A failure is written to the Android log at INFO under "ZUL.CRYPTO", except
// these, which log nothing: a driver request on a negative descriptor
// (zul_drv_*, and is_kek_available and DekCrypto::encryptDEK through them);
// rsa_getPublicKey's refusal, which has no result either; rsa_encryptByPub's
// failed encryption; hmacSHA256; get_DH; DekCrypto::getInstance; and, when
// memory runs out, aes_encrypt, aes_decrypt, dh_decryptEDEK or
// ecdh_decryptEDEK without a cipher context, and ecdh_decryptEDEK without a
// key object for the private KEK. Nothing is logged on success. No function
// throws.
//
// Only the pointers that a function's comment names are tested for null; all
// other pointers must point at valid records.

#ifndef ZUL_CRYPTO_H_
#define ZUL_CRYPTO_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

// The libcrypto's finite-field DH object, as OpenSSL and BoringSSL name it.
typedef struct dh_st DH;

// Marks what the library exports.
#define ZUL_EXPORT __attribute__((visibility("default")))

// Record capacities.
constexpr uint32_t DEK_MAXLEN = 400;        // _key::buf
constexpr uint32_t KEK_MAXLEN = 516;        // _kek::buf
constexpr uint32_t KEK_SHORT_MAXLEN = 256;  // _kek_short::buf
constexpr uint32_t SS_KEY_LEN = 32;         // _ss_key::buf

// Type codes (the `type` field of _key, _kek and _kek_short).
constexpr uint32_t DEK_TYPE_PLAIN = 0;          // _key: plain DEK bytes
constexpr uint32_t DEK_TYPE_RSA_ENC = 1;        // _key: RSA-encrypted block
constexpr uint32_t DEK_TYPE_DH_ENC = 5;         // _key: dh_payload
constexpr uint32_t DEK_TYPE_ECDH256_ENC = 6;    // _key: dh_payload(64), or a
                                                // carried _kek_short (len 264)
constexpr uint32_t DEK_TYPE_SS_REQUEST = 7;     // _key: fresh-pair request
constexpr uint32_t DEK_TYPE_SS = 8;             // _key: one _ss_key
constexpr uint32_t DEK_TYPE_SS_WITH_PUB = 9;    // _key: _kek_short + _ss_key
constexpr uint32_t KEK_TYPE_DH_PUB = 13;        // DH public value
constexpr uint32_t KEK_TYPE_DH_PRIV = 14;       // DH private exponent
constexpr uint32_t KEK_TYPE_ECDH256_PUB = 15;   // P-256 point, 65 bytes
constexpr uint32_t KEK_TYPE_ECDH256_PRIV = 16;  // P-256 scalar, 1 to 32 bytes

// DEK record, 408 bytes: a plain DEK, a wrapped DEK or a shared-secret result.
struct _key {
  uint32_t type;                  // a DEK_TYPE_* code, or the driver's
  uint32_t len;                   // meaningful bytes of buf
  unsigned char buf[DEK_MAXLEN];  // the DEK, payload or result
};

// KEK record, 524 bytes: a KEK handed out by the driver or one half of a
// generated key pair.
struct _kek {
  uint32_t type;                  // a KEK_TYPE_* code; none for RSA key blobs
  uint32_t len;                   // meaningful bytes of buf
  unsigned char buf[KEK_MAXLEN];  // the key
};

// Short KEK record, 264 bytes: P-256 key halves of ecdh_gen_keypair.
struct _kek_short {
  uint32_t type;  // KEK_TYPE_ECDH256_PUB or KEK_TYPE_ECDH256_PRIV
  uint32_t len;   // meaningful bytes of buf
  unsigned char buf[KEK_SHORT_MAXLEN];  // the point or scalar
};

// Shared-secret record, 36 bytes: SHA-256 of an ECDH shared secret.
struct _ss_key {
  uint32_t len;                   // SS_KEY_LEN
  unsigned char buf[SS_KEY_LEN];  // the secret
};

// Payload of a DH- or ECDH-wrapped DEK with len 312. Bytes of efek and dpub
// beyond efek_len and dpub_len are zero.
struct dh_payload {
  uint32_t efek_len;        // bytes of efek in use
  uint32_t dpub_len;        // bytes of dpub in use
  unsigned char efek[48];   // AES-256-CBC of a DEK of up to 47 bytes
  unsigned char dpub[256];  // the wrapping side's ephemeral public value
};

// Payload of an ECDH-wrapped DEK with len 344 (DEKs of 48 to 79 bytes).
struct dh_payload64 {
  uint32_t efek_len;        // bytes of efek in use
  uint32_t dpub_len;        // bytes of dpub in use
  unsigned char efek[80];   // AES-256-CBC of a DEK of 48 to 79 bytes
  unsigned char dpub[256];  // the wrapping side's ephemeral public point
};

// Public-key operations descriptor. Every operation takes the input record,
// the output record and the key record, and returns 0 or -1.
struct _crypto_ops {
  char name[32];  // NUL-terminated, remaining bytes zero
  int32_t id;     // 2 for ECDH
  int (*encryptDEK)(_key* dek, _key* edek, _kek* kek);      // wraps a DEK
  int (*decryptEDEK)(_key* edek, _key* dek, _kek* kek);     // unwraps it
  int (*deriveSS)(_key* request, _key* result, _kek* kek);  // shared secret
};

// Client context, 3160 bytes on 32-bit targets.
struct _ZUL_CRYPTO {
  int32_t userid;          // persona id sent with every driver request
  int32_t fd;              // open descriptor of "/dev/dek_req"
  uint32_t flags;          // tested by is_flg_set; zero at creation
  const _crypto_ops* ops;  // &ecdh_ops
  unsigned char reserved[6 * sizeof(_kek)];  // zero; never read or written
};

static_assert(sizeof(_key) == 408, "_key layout");
static_assert(sizeof(_kek) == 524, "_kek layout");
static_assert(sizeof(_kek_short) == 264, "_kek_short layout");
static_assert(sizeof(_ss_key) == 36, "_ss_key layout");
static_assert(sizeof(dh_payload) == 312, "dh_payload layout");
static_assert(sizeof(dh_payload64) == 344, "dh_payload64 layout");
static_assert(offsetof(_key, buf) == 8 && offsetof(_kek, buf) == 8 &&
                  offsetof(_kek_short, buf) == 8 && offsetof(_ss_key, buf) == 4,
              "record headers");
static_assert(offsetof(dh_payload, efek) == 8 &&
                  offsetof(dh_payload, dpub) == 56 &&
                  offsetof(dh_payload64, efek) == 8 &&
                  offsetof(dh_payload64, dpub) == 88,
              "payload layout");
static_assert(offsetof(_crypto_ops, name) == 0 &&
                  offsetof(_crypto_ops, id) == 32 &&
                  offsetof(_crypto_ops, encryptDEK) == 32 + sizeof(void*),
              "_crypto_ops layout");
static_assert(sizeof(_crypto_ops) == 32 + sizeof(void*) + 3 * sizeof(void*),
              "_crypto_ops size");
static_assert(offsetof(_ZUL_CRYPTO, fd) == 4 &&
                  offsetof(_ZUL_CRYPTO, flags) == 8 &&
                  offsetof(_ZUL_CRYPTO, ops) == (sizeof(void*) == 4 ? 12 : 16),
              "_ZUL_CRYPTO header");
static_assert(sizeof(_ZUL_CRYPTO) == (sizeof(void*) == 4 ? 3160 : 3168),
              "_ZUL_CRYPTO size");

// ---------------------------------------------------------------------------
// DEK service. The methods are instance methods of a stateless singleton;
// none of them uses the instance.
class ZUL_EXPORT DekCrypto {
 public:
  DekCrypto() {}

  // Returns the one instance, creating it on first use (thread-safe). Returns
  // null only if that first allocation fails.
  static DekCrypto* getInstance();

  // Returns 1 when |value| lies from 100 to 105, otherwise 0.
  int isValid(int value);

  // Fills dek->buf[0..31] with random bytes and sets type 0, len 32; bytes 32
  // to 399 keep their contents. Returns 0, or -1 (dek untouched) if the
  // random generator fails.
  int genDek(_key* dek);

  // Has the driver wrap the plain |dek| (type 0, len 1..400) into |edek|.
  // Returns the type code the driver wrote into |edek|, -22 for a null |ctx|
  // or |dek| or a bad dek, -1 if the request failed. On failure both records
  // are left as they were.
  int encryptDEK(_ZUL_CRYPTO* ctx, _key* dek, _key* edek);

  // Has the driver unwrap |edek| into |dek|; |reserved| is never read.
  // Returns 0 (dek->type set to 0), -22 for a null |ctx| or |dek| or an edek
  // with len 0 (records untouched), or -1 if the request failed (all 408
  // bytes of |dek| zeroed).
  int decryptEDEK(_ZUL_CRYPTO* ctx, _key* edek, int reserved, _key* dek);

  // The instance getInstance returns; null until it is first created.
  static DekCrypto* _instance;
};

// ---------------------------------------------------------------------------
// Driver requests on a descriptor of "/dev/dek_req". A negative |fd| returns
// -1 at once: no request, no log line, records untouched. On failure the
// caller's records are not written. The request record is wiped on every
// path.

// On success writes the 524-byte KEK of |kek_type| into |kek|.
ZUL_EXPORT int zul_drv_get_kek(int fd, int userid, int kek_type, _kek* kek);
// Wraps |dek|. On success |dek| and |edek| receive the driver's records.
ZUL_EXPORT int zul_drv_encrypt_dek(int fd, int userid, _key* dek, _key* edek);
// Unwraps |edek| (note the order). On success |dek| and |edek| receive the
// driver's records.
ZUL_EXPORT int zul_drv_decrypt_dek(int fd, int userid, _key* edek, _key* dek);
// Returns the driver's answer, 0 when the request failed, -1 for a negative
// |fd|.
ZUL_EXPORT int zul_drv_is_kek_avail(int fd, int userid, int kek_type);

// ---------------------------------------------------------------------------
// DH group 14 (RFC 3526). Returns a new DH object holding p and g, or null.
// The caller releases it with DH_free.
ZUL_EXPORT DH* get_DH();

// AES-256-CBC with PKCS#7 padding. |key| is 32 bytes, |iv| 16 bytes. The
// output of aes_encrypt must hold 16 * (len / 16 + 1) bytes; the output of
// aes_decrypt must hold |len| bytes. Returns the number of bytes written, or
// -1 (the output may then hold part of a result).
ZUL_EXPORT int aes_encrypt(unsigned char* in, unsigned int len,
                           unsigned char* key, unsigned char* iv,
                           unsigned char* out);
// The decryption of aes_encrypt, as described there.
ZUL_EXPORT int aes_decrypt(unsigned char* in, unsigned int len,
                           unsigned char* key, unsigned char* iv,
                           unsigned char* out);

extern "C" {

// ---------------------------------------------------------------------------
// DEK entry points. Every failure becomes -1.

// Fills |dek| with a fresh 32-byte DEK. Returns 0 or -1 (dek untouched).
ZUL_EXPORT int generate_dek(_key* dek);
// DekCrypto::encryptDEK; returns its non-negative type code, otherwise -1.
ZUL_EXPORT int encrypt_dek(_ZUL_CRYPTO* ctx, _key* dek, _key* edek);
// DekCrypto::decryptEDEK; returns 0 or -1.
ZUL_EXPORT int decrypt_edek(_ZUL_CRYPTO* ctx, _key* edek, int reserved,
                            _key* dek);
// Zero-fills all 408 bytes of |dek|; a null |dek| is logged and ignored.
ZUL_EXPORT void zeroOut(_key* dek);
// Returns 1 when the first byte of "/sys/class/misc/dek_log/key_dump" is
// '1', otherwise 0.
ZUL_EXPORT int is_key_dump_enabled(void);

// ---------------------------------------------------------------------------
// Client context.

// Opens "/dev/dek_req" (read-write, close-on-exec) for persona |userid|.
// Returns a new context with ops = &ecdh_ops, or null (nothing left open).
ZUL_EXPORT _ZUL_CRYPTO* new_ZUL_CRYPTO(int userid);
// Closes the context's descriptor (when 1 or more), wipes and frees it. A
// null |ctx| is allowed.
ZUL_EXPORT void free_ZUL_CRYPTO(_ZUL_CRYPTO* ctx);
// Returns 1 if every bit of |flag| is set in ctx->flags, otherwise 0.
ZUL_EXPORT int is_flg_set(_ZUL_CRYPTO* ctx, int flag);
// zul_drv_is_kek_avail(ctx->fd, ctx->userid, kek_type), unchanged.
ZUL_EXPORT int is_kek_available(_ZUL_CRYPTO* ctx, int kek_type);

// The ECDH operations every context carries: "ECDH", id 2.
ZUL_EXPORT extern const _crypto_ops ecdh_ops;

// ---------------------------------------------------------------------------
// DH group-14 wrapping.

// Generates a key pair: |pub| gets type 13 and g^x mod p, |priv| type 14 and
// x, both big-endian of minimal length; bytes behind len keep their
// contents. On failure both records are left as they were.
ZUL_EXPORT int dh_GenKeyPair(_kek* pub, _kek* priv);
// Wraps the plain |dek| (type 0, len 1..47) under the type-13 |kek| into a
// type-5 |edek| of len 312 holding a dh_payload; edek->buf bytes 312..399
// keep their contents. On failure |edek| is left as it was.
ZUL_EXPORT int dh_encryptDEK(_key* dek, _key* edek, _kek* kek);
// Unwraps the type-5 |edek| with the type-14 |kek| into |dek| (type 0). A
// refused record leaves |dek| untouched; a failed decryption leaves type 0
// and len -1. The record holds no check of its own: under another private
// KEK only the cipher's padding check fails, and about one such key in 256
// passes it, giving 0 and a DEK of wrong bytes.
ZUL_EXPORT int dh_decryptEDEK(_key* edek, _key* dek, _kek* kek);
// Do nothing and return 0 (one function, two names).
ZUL_EXPORT int dh_crypt_stub(void);
// The same function as dh_crypt_stub.
ZUL_EXPORT int rsa_crypt_stub(void);

// ---------------------------------------------------------------------------
// ECDH on NIST P-256.

// Generates a key pair into two zero-filled records: |pub| type 15, len 65,
// the uncompressed point; |priv| type 16, the scalar (1 to 32 bytes). Fails
// with the records untouched before a pair exists, all zero after.
ZUL_EXPORT int ecdh_GenKeyPair(_kek* pub, _kek* priv);
// The same into _kek_short records.
ZUL_EXPORT int ecdh_gen_keypair(_kek_short* pub, _kek_short* priv);
// Wraps the plain |dek| (type 0, len 1..79) under the type-15 |kek| into a
// type-6 |edek|: len 312 (dh_payload) for DEKs of up to 47 bytes, 344
// (dh_payload64) for 48 to 79. Bytes of edek->buf behind len keep their
// contents. On failure |edek| is left as it was.
ZUL_EXPORT int ecdh_encryptDEK(_key* dek, _key* edek, _kek* kek);
// Unwraps the type-6 |edek| (len 312 or 344) with the type-16 |kek| into
// |dek| (type 0). A refused record leaves |dek| untouched; a failed
// decryption leaves type 0 and len -1. As with dh_decryptEDEK, about one
// wrong private KEK in 256 passes the padding check and gives 0 and a DEK
// of wrong bytes.
ZUL_EXPORT int ecdh_decryptEDEK(_key* edek, _key* dek, _kek* kek);
// Derives an ECDH secret. A type-7 |request| agrees with the public |kek|
// through a fresh pair: |result| gets type 9, len 300 (fresh _kek_short
// public key, then _ss_key). A type-6 |request| of len 264 carries a public
// _kek_short and agrees with the private |kek|: |result| gets type 8, len 36
// (one _ss_key). |result| is written on success only.
ZUL_EXPORT int ecdh_deriveSS(_key* request, _key* result, _kek* kek);

// ---------------------------------------------------------------------------
// Raw RSA-2048 wrapping. Blob lengths are 16-bit big-endian; the public
// exponent is 65537 and never stored. The 256-byte plaintext block starts
// with the marker "ZULK" (0x5A 0x55 0x4C 0x4B), then 0, the DEK length and
// the DEK bytes.

// Generates a |bits|-bit pair into kek->buf as M, modulus, X, private
// exponent; kek->len = M + X + 4; type and trailing bytes untouched. A pair
// that cannot be made or does not fit leaves |kek| as it was.
ZUL_EXPORT void rsa_genKeyPair(_kek* kek, int bits);
// Copies the leading M + 2 bytes of |pair| into |pub| when M <= pub->len and
// the blob fits both records; sets pub->len = M + 2. Otherwise no change and
// no log line: an unchanged |pub| is the only sign of a refusal.
ZUL_EXPORT void rsa_getPublicKey(_kek* pair, _kek* pub);
// Wraps |dek| (any type, len <= 250) under |kek| (public key or pair) into a
// type-1 |edek| of len 256. A DEK too long or a key blob refused is logged;
// a failed encryption (modulus not 256 bytes, block not below the modulus,
// libcrypto failure) is not.
ZUL_EXPORT int rsa_encryptByPub(_key* dek, _key* edek, _kek* kek);
// Unwraps the first 256 bytes of edek->buf with the pair in |kek| into |dek|
// (type 0). On failure dek->len is 0.
ZUL_EXPORT int rsa_decryptByPair(_key* edek, _key* dek, _kek* kek);

// ---------------------------------------------------------------------------
// Primitives.

// SHA-256 of |len| bytes of |data| into the 32 bytes at |out| (zeroed first;
// must not overlap |data|). Returns 0.
ZUL_EXPORT int hashSHA256(unsigned char* out, const unsigned char* data,
                          unsigned int len);
// HMAC-SHA256 into the 32 bytes at |out|. Returns 0, or -1 when no output
// length was reported.
ZUL_EXPORT int hmacSHA256(unsigned char* out, const unsigned char* data,
                          unsigned int data_len, const unsigned char* key,
                          unsigned int key_len);
// Returns end - start in milliseconds, rounded toward minus infinity, and
// stores the seconds/microseconds difference in |diff| when it is not null.
ZUL_EXPORT int64_t timeval_diff(const struct timeval* start,
                                const struct timeval* end,
                                struct timeval* diff);

}  // extern "C"

#endif  // ZUL_CRYPTO_H_
