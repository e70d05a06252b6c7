// The HTTP library, the desktop's secret store and the hash of sign-ins are loaded when the
// first of their functions is called, not when the program starts: linked at start they
// bring two dozen shared libraries with them (TLS, Kerberos, LDAP, GIO...), a quarter of
// the time the program takes to be loaded, though only sharing, the community and sign-in
// ever use them.
//
// Each function the program calls is defined here under its own name with the header's own
// prototype (the compiler checks the two agree) and forwards to the library's function. The
// first call into a library loads it and resolves its functions at once. A new function of
// these libraries fails to link until it is added to its list below.
//
// The definitions are hidden: they serve this program's calls only, and the libraries' own
// calls never reach them.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
#include <iterator>
#include <mutex>
#include <sys/socket.h>

// The type checks of curl's header make its two variadic functions macros.
#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
extern "C" {
#include <curl/curl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
}
#pragma GCC visibility pop

#define T2_CURL_FUNCTIONS(X)                                                                                           \
    X(curl_easy_cleanup)                                                                                               \
    X(curl_easy_getinfo)                                                                                               \
    X(curl_easy_init)                                                                                                  \
    X(curl_easy_nextheader)                                                                                            \
    X(curl_easy_perform)                                                                                               \
    X(curl_easy_setopt)                                                                                                \
    X(curl_easy_strerror)                                                                                              \
    X(curl_free)                                                                                                       \
    X(curl_global_init)                                                                                                \
    X(curl_mime_addpart)                                                                                               \
    X(curl_mime_data)                                                                                                  \
    X(curl_mime_filedata)                                                                                              \
    X(curl_mime_filename)                                                                                              \
    X(curl_mime_free)                                                                                                  \
    X(curl_mime_init)                                                                                                  \
    X(curl_mime_name)                                                                                                  \
    X(curl_mime_type)                                                                                                  \
    X(curl_multi_add_handle)                                                                                           \
    X(curl_multi_cleanup)                                                                                              \
    X(curl_multi_info_read)                                                                                            \
    X(curl_multi_init)                                                                                                 \
    X(curl_multi_perform)                                                                                              \
    X(curl_multi_poll)                                                                                                 \
    X(curl_multi_remove_handle)                                                                                        \
    X(curl_slist_append)                                                                                               \
    X(curl_slist_free_all)                                                                                             \
    X(curl_url)                                                                                                        \
    X(curl_url_cleanup)                                                                                                \
    X(curl_url_get)                                                                                                    \
    X(curl_url_set)

// The variadic functions of the secret store are reached through their va_list and
// hash-table forms.
#define T2_SECRET_FUNCTIONS(X)                                                                                         \
    X(secret_attributes_buildv)                                                                                        \
    X(secret_password_clearv_sync)                                                                                     \
    X(secret_password_free)                                                                                            \
    X(secret_password_lookupv_sync)                                                                                    \
    X(secret_password_storev_sync)                                                                                     \
    X(secret_service_get_sync)

#define T2_CRYPTO_FUNCTIONS(X)                                                                                         \
    X(CRYPTO_memcmp)                                                                                                   \
    X(SHA256)

namespace {

#define T2_ENUMERATOR(name) name,
#define T2_NAME(name) #name,
enum class Curl { T2_CURL_FUNCTIONS(T2_ENUMERATOR) count };
enum class Secret { T2_SECRET_FUNCTIONS(T2_ENUMERATOR) count };
enum class Crypto { T2_CRYPTO_FUNCTIONS(T2_ENUMERATOR) count };
const char* const kCurlNames[] = { T2_CURL_FUNCTIONS(T2_NAME) };
const char* const kSecretNames[] = { T2_SECRET_FUNCTIONS(T2_NAME) };
const char* const kCryptoNames[] = { T2_CRYPTO_FUNCTIONS(T2_NAME) };
#undef T2_ENUMERATOR
#undef T2_NAME

// One library's functions, resolved all at once by the first call into it.
template <typename Symbol, size_t count> class OnDemand {
public:
    constexpr OnDemand(const char* soname, const char* const (&names)[count])
        : m_soname(soname)
        , m_names(names)
    {
    }

    void* operator[](Symbol symbol)
    {
        static_assert(size_t(Symbol::count) == count);
        std::call_once(m_once, [this] { load(); });
        return m_functions[size_t(symbol)];
    }

private:
    void load()
    {
        // These libraries are as much a part of the installation as the program, which would
        // not have started without them when they were linked.
        void* library = dlopen(m_soname, RTLD_NOW | RTLD_LOCAL);
        if (!library)
            cannotLoad(dlerror());
        for (size_t i = 0; i < count; ++i)
            if (!(m_functions[i] = dlsym(library, m_names[i])))
                cannotLoad(m_names[i]);
    }

    [[noreturn]] void cannotLoad(const char* what) const
    {
        std::fprintf(stderr, "Tessaro2 cannot load %s: %s\n", m_soname, what);
        std::abort();
    }

    const char* m_soname;
    const char* const* m_names;
    std::once_flag m_once;
    void* m_functions[count] = {};
};

// Sonames of the library generations the headers describe.
// Made before any code runs, so a call from another file's static initialiser finds them.
constinit OnDemand<Curl, std::size(kCurlNames)> g_curl("libcurl.so.4", kCurlNames);
constinit OnDemand<Secret, std::size(kSecretNames)> g_secret("libsecret-1.so.0", kSecretNames);
constinit OnDemand<Crypto, std::size(kCryptoNames)> g_crypto(
    "libcrypto.so." G_STRINGIFY(OPENSSL_VERSION_MAJOR), kCryptoNames);

} // namespace

#define T2_CURL(name) reinterpret_cast<decltype(&::name)>(g_curl[Curl::name])
#define T2_SECRET(name) reinterpret_cast<decltype(&::name)>(g_secret[Secret::name])
#define T2_CRYPTO(name) reinterpret_cast<decltype(&::name)>(g_crypto[Crypto::name])

namespace {

// A variadic call of the secret store made through its hash-table form: the attributes as
// the library builds them from the arguments, or `failed` when they do not fit the schema
// (the library has said why, as its variadic form would).
template <typename Result, typename Call>
Result withAttributes(const SecretSchema* schema, va_list arguments, Result failed, const Call& call)
{
    GHashTable* attributes = T2_SECRET(secret_attributes_buildv)(schema, arguments);
    if (!attributes)
        return failed;
    const Result result = call(attributes);
    g_hash_table_unref(attributes);
    return result;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return T2_CURL(curl_global_init)(flags); }
CURL* curl_easy_init(void) { return T2_CURL(curl_easy_init)(); }
void curl_easy_cleanup(CURL* curl) { T2_CURL(curl_easy_cleanup)(curl); }
CURLcode curl_easy_perform(CURL* curl) { return T2_CURL(curl_easy_perform)(curl); }
const char* curl_easy_strerror(CURLcode code) { return T2_CURL(curl_easy_strerror)(code); }
void curl_free(void* p) { T2_CURL(curl_free)(p); }

curl_header* curl_easy_nextheader(CURL* easy, unsigned int origin, int request, curl_header* previous)
{
    return T2_CURL(curl_easy_nextheader)(easy, origin, request, previous);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    // The option's number says what its one argument is.
    va_list arguments;
    va_start(arguments, option);
    const auto setopt = T2_CURL(curl_easy_setopt);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = setopt(curl, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = setopt(curl, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T) // a function, passed as the pointer it is
        result = setopt(curl, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = setopt(curl, option, va_arg(arguments, curl_off_t));
    else
        result = setopt(curl, option, va_arg(arguments, curl_blob*));
    va_end(arguments);
    return result;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    // Every kind of answer is written through the one pointer given.
    va_list arguments;
    va_start(arguments, info);
    void* answer = va_arg(arguments, void*);
    va_end(arguments);
    return T2_CURL(curl_easy_getinfo)(curl, info, answer);
}

curl_mime* curl_mime_init(CURL* easy) { return T2_CURL(curl_mime_init)(easy); }
void curl_mime_free(curl_mime* mime) { T2_CURL(curl_mime_free)(mime); }
curl_mimepart* curl_mime_addpart(curl_mime* mime) { return T2_CURL(curl_mime_addpart)(mime); }
CURLcode curl_mime_name(curl_mimepart* part, const char* name) { return T2_CURL(curl_mime_name)(part, name); }

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size)
{
    return T2_CURL(curl_mime_data)(part, data, size);
}

CURLcode curl_mime_filedata(curl_mimepart* part, const char* filename)
{
    return T2_CURL(curl_mime_filedata)(part, filename);
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* filename)
{
    return T2_CURL(curl_mime_filename)(part, filename);
}

CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype) { return T2_CURL(curl_mime_type)(part, mimetype); }

CURLM* curl_multi_init(void) { return T2_CURL(curl_multi_init)(); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return T2_CURL(curl_multi_cleanup)(multi); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) { return T2_CURL(curl_multi_add_handle)(multi, easy); }

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) { return T2_CURL(curl_multi_remove_handle)(multi, easy); }

CURLMcode curl_multi_perform(CURLM* multi, int* running) { return T2_CURL(curl_multi_perform)(multi, running); }

CURLMcode curl_multi_poll(
    CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret)
{
    return T2_CURL(curl_multi_poll)(multi, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) { return T2_CURL(curl_multi_info_read)(multi, queued); }

curl_slist* curl_slist_append(curl_slist* list, const char* text) { return T2_CURL(curl_slist_append)(list, text); }
void curl_slist_free_all(curl_slist* list) { T2_CURL(curl_slist_free_all)(list); }

CURLU* curl_url(void) { return T2_CURL(curl_url)(); }
void curl_url_cleanup(CURLU* handle) { T2_CURL(curl_url_cleanup)(handle); }

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags)
{
    return T2_CURL(curl_url_get)(handle, what, part, flags);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags)
{
    return T2_CURL(curl_url_set)(handle, what, part, flags);
}

SecretService* secret_service_get_sync(SecretServiceFlags flags, GCancellable* cancellable, GError** error)
{
    return T2_SECRET(secret_service_get_sync)(flags, cancellable, error);
}

void secret_password_free(gchar* password) { T2_SECRET(secret_password_free)(password); }

gchar* secret_password_lookup_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...)
{
    va_list arguments;
    va_start(arguments, error);
    gchar* password = withAttributes<gchar*>(schema, arguments, nullptr, [&](GHashTable* attributes) {
        return T2_SECRET(secret_password_lookupv_sync)(schema, attributes, cancellable, error);
    });
    va_end(arguments);
    return password;
}

gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection, const gchar* label,
    const gchar* password, GCancellable* cancellable, GError** error, ...)
{
    va_list arguments;
    va_start(arguments, error);
    const gboolean stored = withAttributes<gboolean>(schema, arguments, FALSE, [&](GHashTable* attributes) {
        return T2_SECRET(secret_password_storev_sync)(
            schema, attributes, collection, label, password, cancellable, error);
    });
    va_end(arguments);
    return stored;
}

gboolean secret_password_clear_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...)
{
    va_list arguments;
    va_start(arguments, error);
    const gboolean cleared = withAttributes<gboolean>(schema, arguments, FALSE, [&](GHashTable* attributes) {
        return T2_SECRET(secret_password_clearv_sync)(schema, attributes, cancellable, error);
    });
    va_end(arguments);
    return cleared;
}

int CRYPTO_memcmp(const void* a, const void* b, size_t length) { return T2_CRYPTO(CRYPTO_memcmp)(a, b, length); }

unsigned char* SHA256(const unsigned char* data, size_t length, unsigned char* digest)
{
    return T2_CRYPTO(SHA256)(data, length, digest);
}

} // extern "C"
