// Preloaded into the gui tests of the AddressSanitizer tree and every process they start: keeps
// Mesa's driver (*_dri.so) mapped once its loader closes it. The driver keeps allocations in its
// own globals until the process ends; unmapped at SDL_GL_UnloadLibrary, those globals no longer
// count as roots, and the leak check reports the blocks as leaks of an "<unknown module>" that no
// suppression can name. Mapped, they are reachable and nothing is reported.
//
// Plain C without the sanitizers: it also loads into the programs a test starts that are not
// sanitized (Xvfb, mpv, python). ASan's own dlclose interceptor reaches this one through
// RTLD_NEXT, so it works in sanitized processes as well.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <string.h>

static int is_gl_driver(const char* path) {
  const char* suffix = "_dri.so";
  size_t n = strlen(path), k = strlen(suffix);
  return n >= k && strcmp(path + n - k, suffix) == 0;
}

int dlclose(void* handle) {
  static int (*next)(void*);
  if (next == NULL) next = (int (*)(void*))dlsym(RTLD_NEXT, "dlclose");
  struct link_map* map = NULL;
  if (handle != NULL && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != NULL && map->l_name != NULL &&
      is_gl_driver(map->l_name)) {
    // The reference this takes is never given back: the driver stays until the process ends.
    (void)dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
  return next(handle);
}
