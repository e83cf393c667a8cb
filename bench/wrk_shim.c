/* Preloaded into wrk to make every reconnect a full TLS handshake, and to count them.
 *
 * wrk keeps the SSL object of a connection slot and reconnects with it; the session kept
 * in it (or handed back through SSL_set_session) resumes, so a "Connection: close" run
 * would measure resumptions. With BENCH_FULL=1 this shim makes SSL_set_session a no-op and
 * drops the kept session before each handshake. Either way it counts the handshakes that
 * completed and those that resumed, and writes the counts and the negotiated suite to the
 * file named by BENCH_SHIM_OUT when wrk exits.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long handshakes, resumed;
static char suite[64], version[32];

static int full_only(void) {
  const char *v = getenv("BENCH_FULL");
  return v != NULL && strcmp(v, "1") == 0;
}

int SSL_set_session(SSL *ssl, SSL_SESSION *session) {
  static int (*real)(SSL *, SSL_SESSION *);
  if (full_only()) return 1;
  if (real == NULL) real = (int (*)(SSL *, SSL_SESSION *))dlsym(RTLD_NEXT, "SSL_set_session");
  return real(ssl, session);
}

int SSL_connect(SSL *ssl) {
  static int (*real)(SSL *);
  static int (*set_session)(SSL *, SSL_SESSION *);
  if (real == NULL) real = (int (*)(SSL *))dlsym(RTLD_NEXT, "SSL_connect");
  if (set_session == NULL) set_session = (int (*)(SSL *, SSL_SESSION *))dlsym(RTLD_NEXT, "SSL_set_session");
  if (full_only() && SSL_in_before(ssl) && SSL_get_session(ssl) != NULL) set_session(ssl, NULL);
  int r = real(ssl);
  if (r == 1) {
    __atomic_add_fetch(&handshakes, 1, __ATOMIC_RELAXED);
    if (SSL_session_reused(ssl)) __atomic_add_fetch(&resumed, 1, __ATOMIC_RELAXED);
    if (suite[0] == '\0') {
      snprintf(suite, sizeof suite, "%s", SSL_get_cipher_name(ssl));
      snprintf(version, sizeof version, "%s", SSL_get_version(ssl));
    }
  }
  return r;
}

__attribute__((destructor)) static void report(void) {
  const char *path = getenv("BENCH_SHIM_OUT");
  if (path == NULL) return;
  FILE *f = fopen(path, "w");
  if (f == NULL) return;
  fprintf(f, "{\"handshakes\": %lu, \"resumed\": %lu, \"suite\": \"%s\", \"version\": \"%s\"}\n", handshakes, resumed,
          suite, version);
  fclose(f);
}
