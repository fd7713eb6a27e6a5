// The shipped filter links libqpdf statically, and libqpdf's one crypto
// provider is GnuTLS: linked as it stands, every job would load GnuTLS and
// the eight libraries it needs and run its constructor, more than half of the
// filter's start-up, although only an encrypted document is ever decrypted.
// These are the ten calls libqpdf makes. The first one opens the library; each
// forwards to its real function, so the check of an encrypted document is
// the same code as before. They are not exported (the filter's dynamic list
// names the BV functions only), so nothing else binds to them.
#include <dlfcn.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <type_traits>

namespace {

struct GnutlsCalls {
  decltype(&::gnutls_hash_init) hashInit;
  decltype(&::gnutls_hash) hash;
  decltype(&::gnutls_hash_deinit) hashDeinit;
  decltype(&::gnutls_cipher_init) cipherInit;
  decltype(&::gnutls_cipher_encrypt2) encrypt2;
  decltype(&::gnutls_cipher_decrypt2) decrypt2;
  decltype(&::gnutls_cipher_deinit) cipherDeinit;
  decltype(&::gnutls_cipher_get_key_size) keySize;
  decltype(&::gnutls_rnd) rnd;
  decltype(&::gnutls_strerror) strerror;
};

constexpr const char* kLibgnutls = "libgnutls.so.30";
// The version the link against the library would have bound them to.
constexpr const char* kVersion = "GNUTLS_3_4";

// Null when the library or one of its calls is missing; every call that makes
// a handle then fails, and libqpdf refuses the document with that error.
const GnutlsCalls* gnutls() {
  static const GnutlsCalls* const calls = []() -> const GnutlsCalls* {
    void* lib = dlopen(kLibgnutls, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static GnutlsCalls loaded{};
    bool complete = true;
    const auto bind = [&](auto& call, const char* name) {
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(dlvsym(lib, name, kVersion));
      complete = complete && call != nullptr;
    };
    bind(loaded.hashInit, "gnutls_hash_init");
    bind(loaded.hash, "gnutls_hash");
    bind(loaded.hashDeinit, "gnutls_hash_deinit");
    bind(loaded.cipherInit, "gnutls_cipher_init");
    bind(loaded.encrypt2, "gnutls_cipher_encrypt2");
    bind(loaded.decrypt2, "gnutls_cipher_decrypt2");
    bind(loaded.cipherDeinit, "gnutls_cipher_deinit");
    bind(loaded.keySize, "gnutls_cipher_get_key_size");
    bind(loaded.rnd, "gnutls_rnd");
    bind(loaded.strerror, "gnutls_strerror");
    return complete ? &loaded : nullptr;
  }();
  return calls;
}

}  // namespace

// The calls taking a handle are only reached with one an init call made, so
// the library is loaded by then.
extern "C" {

int gnutls_hash_init(gnutls_hash_hd_t* dig, gnutls_digest_algorithm_t algorithm) {
  const GnutlsCalls* calls = gnutls();
  return calls ? calls->hashInit(dig, algorithm) : GNUTLS_E_CRYPTO_INIT_FAILED;
}

int gnutls_hash(gnutls_hash_hd_t handle, const void* text, size_t textlen) {
  return gnutls()->hash(handle, text, textlen);
}

void gnutls_hash_deinit(gnutls_hash_hd_t handle, void* digest) {
  gnutls()->hashDeinit(handle, digest);
}

int gnutls_cipher_init(gnutls_cipher_hd_t* handle, gnutls_cipher_algorithm_t cipher,
                       const gnutls_datum_t* key, const gnutls_datum_t* iv) {
  const GnutlsCalls* calls = gnutls();
  return calls ? calls->cipherInit(handle, cipher, key, iv) : GNUTLS_E_CRYPTO_INIT_FAILED;
}

int gnutls_cipher_encrypt2(gnutls_cipher_hd_t handle, const void* text, size_t textlen,
                           void* ciphertext, size_t ciphertextlen) {
  return gnutls()->encrypt2(handle, text, textlen, ciphertext, ciphertextlen);
}

int gnutls_cipher_decrypt2(gnutls_cipher_hd_t handle, const void* ciphertext, size_t ciphertextlen,
                           void* text, size_t textlen) {
  return gnutls()->decrypt2(handle, ciphertext, ciphertextlen, text, textlen);
}

void gnutls_cipher_deinit(gnutls_cipher_hd_t handle) { gnutls()->cipherDeinit(handle); }

// Declared const by the header: loading is done once and changes no answer,
// so a call the compiler merges or drops loses nothing.
size_t gnutls_cipher_get_key_size(gnutls_cipher_algorithm_t algorithm) {
  const GnutlsCalls* calls = gnutls();
  return calls ? calls->keySize(algorithm) : 0;
}

int gnutls_rnd(gnutls_rnd_level_t level, void* data, size_t len) {
  const GnutlsCalls* calls = gnutls();
  return calls ? calls->rnd(level, data, len) : GNUTLS_E_CRYPTO_INIT_FAILED;
}

const char* gnutls_strerror(int error) {
  const GnutlsCalls* calls = gnutls();
  return calls ? calls->strerror(error) : "the GnuTLS library could not be loaded";
}

}  // extern "C"
