// Preloaded into the gui tests of the AddressSanitizer tree and every process they start: keeps the
// GL stack's libraries (libglvnd's libGL and libEGL, which SDL opens and closes with each window,
// with their dispatch libraries; Mesa's driver and vendor libraries) and libdbus mapped once their
// loaders close them. They keep allocations in their own globals until the process ends;
// unmapped at SDL_GL_UnloadLibrary or SDL_Quit, those globals no longer count as roots, and the leak
// check reports the blocks as leaks of an "<unknown module>" that no suppression can name. Mapped,
// the blocks are reachable or carry their library's name, which tests/lsan.supp names. Other
// libraries unload as usual: the program's FFmpeg loader relies on it.
//
// Plain C without the sanitizers: it also loads into the programs a test starts that are not
// sanitized (Xvfb, mpv, python). ASan's own dlclose interceptor reaches this one through
// RTLD_NEXT, so it works in sanitized processes as well.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <string.h>

static int kept_mapped(const char* path) {
  const char* suffix = "_dri.so";
  size_t n = strlen(path), k = strlen(suffix);
  return (n >= k && strcmp(path + n - k, suffix) == 0) || strstr(path, "/libGL.so") != NULL ||
         strstr(path, "/libEGL.so") != NULL || strstr(path, "/libGLX_mesa.so") != NULL ||
         strstr(path, "/libEGL_mesa.so") != NULL || strstr(path, "/libdbus-1.so") != NULL;
}

int dlclose(void* handle) {
  static int (*next)(void*);
  if (next == NULL) next = (int (*)(void*))dlsym(RTLD_NEXT, "dlclose");
  struct link_map* map = NULL;
  if (handle != NULL && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != NULL && map->l_name != NULL &&
      kept_mapped(map->l_name)) {
    // The reference this takes is never given back: the library stays until the process ends.
    (void)dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
  return next(handle);
}
