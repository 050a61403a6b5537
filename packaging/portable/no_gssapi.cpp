// What libgit2 calls of GSS-API (Kerberos), for the statically linked program: Debian ships no
// static Kerberos library. libgit2 uses it only to answer an HTTP server's "Negotiate"
// authentication, and frondelle never talks to a server, so each call reports the failure a
// system without Kerberos would; the release calls succeed, having nothing to release.
#include <cstdint>

extern "C" {

using OM_uint32 = std::uint32_t;

namespace {
constexpr OM_uint32 gss_complete = 0;
constexpr OM_uint32 gss_failure = 13U << 16;  // GSS_S_FAILURE, a routine error
}  // namespace

void* GSS_C_NT_HOSTBASED_SERVICE = nullptr;

OM_uint32 gss_indicate_mechs(OM_uint32* minor, void** /*mechanisms*/) {
    *minor = 0;
    return gss_failure;
}

OM_uint32 gss_import_name(OM_uint32* minor, void* /*name*/, void* /*type*/, void** /*output*/) {
    *minor = 0;
    return gss_failure;
}

OM_uint32 gss_init_sec_context(OM_uint32* minor, void*, void**, void*, void*, OM_uint32, OM_uint32, void*, void*,
                               void**, void*, OM_uint32*, OM_uint32*) {
    *minor = 0;
    return gss_failure;
}

OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32, int, void*, OM_uint32*, void*) {
    *minor = 0;
    return gss_failure;
}

OM_uint32 gss_delete_sec_context(OM_uint32* minor, void**, void*) {
    *minor = 0;
    return gss_complete;
}

OM_uint32 gss_release_buffer(OM_uint32* minor, void*) {
    *minor = 0;
    return gss_complete;
}

OM_uint32 gss_release_name(OM_uint32* minor, void**) {
    *minor = 0;
    return gss_complete;
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, void**) {
    *minor = 0;
    return gss_complete;
}

}  // extern "C"
