#include "common/wipe.h"

#include "common/backend.h"

namespace zul {

void wipe(void* p, size_t len) { OPENSSL_cleanse(p, len); }

}  // namespace zul
